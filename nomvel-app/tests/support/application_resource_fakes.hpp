/*
 * Lets a test play every outside party of an application resource and script its answers through
 * plain public fields. The fixture connects these fakes to the resource on top of a seated page
 * task and keeps each under its concrete type, so a test can change an answer or read a log at any
 * time. A journal write is the one exchange that stays open: the sink stores it, and the resource
 * learns the outcome only when the test answers. That needs a write to be there already, and it
 * wakes the resource afterwards. The other fakes answer within the call.
 */
#pragma once
// The seated page task with an application resource built on it: a journal sink that keeps every write and its
// completion cell (the test answers through the cell, from any thread), an approval rule that refuses as scripted,
// an admission port and a scoped context that count what they are asked.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "nomvel/agent_controller/seams/resource_controller_hooks.hpp"
#include "nomvel/app/work_resources_application/application_resource.hpp"
#include "support/seated_page_task.hpp"

namespace nomvel::app::work_resources::testing {

// Writes and answers may come from different threads, so the methods touch the list only under the
// mutex. A test that reads the fields directly has to see to that itself.
class RecordingJournalSink final : public JournalSink {
 public:
  // One shape for both kinds of write: a payload write has no record, and a record write has an
  // empty payload.
  struct Write {
    std::optional<WrittenRecord> record;
    std::vector<std::uint8_t> payload;
    std::shared_ptr<JournalCompletion> completion;
    ResourceWaker waker;
  };
  std::uint8_t write_payload(const std::vector<std::uint8_t>& payload, std::shared_ptr<JournalCompletion> completion,
                             ResourceWaker waker) override {
    std::lock_guard lock(mutex);
    writes.push_back(Write{std::nullopt, payload, std::move(completion), std::move(waker)});
    // The write is kept whatever code is returned, so a test can script a refusal in taken and
    // still see what was offered.
    return taken;
  }
  std::uint8_t write_record(const WrittenRecord& record, std::shared_ptr<JournalCompletion> completion,
                            ResourceWaker waker) override {
    std::lock_guard lock(mutex);
    writes.push_back(Write{record, {}, std::move(completion), std::move(waker)});
    return taken;
  }
  // Answers the latest write as the runtime does: into its cell, then the waker.
  void answer(std::expected<JournalAnswer, std::uint8_t> answer) {
    Write write;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the lock is free before the waker runs; a waker that led to another
      // write would otherwise block on this mutex. There must be at least one write.
      write = writes.back();
    }
    // The answer goes into the cell before the waker is called, so whoever is woken finds it
    // there.
    write.completion->store(std::move(answer));
    if (write.waker) write.waker();
  }
  // Echoes the latest plain record's item as applied.
  void apply_latest() {
    JournalAnswer a;
    {
      std::lock_guard lock(mutex);
      // If the latest write was a payload it has no record, and the answer then carries a default
      // item.
      a.item = writes.back().record ? writes.back().record->item : PageJournalItem{};
    }
    // Called after the lock is released, because answer takes the same mutex and it is not
    // recursive.
    answer(a);
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return writes.size();
  }
  // Returns a copy, which stays valid when later writes make the list grow. The completion cell in
  // it is still the shared one.
  Write latest() {
    std::lock_guard lock(mutex);
    return writes.back();
  }

  std::mutex mutex;
  std::uint8_t taken = kJournalApplied;
  std::vector<Write> writes;
};

// Permits every operation, giving the item back (of `permitted_kind` when one is set), unless a refusal is scripted.
class ScriptedEffectApproval final : public EffectApproval {
 public:
  std::expected<PageJournalItem, std::uint8_t> approval_permits_effect(const PageJournalItem& item,
                                                                       std::uint8_t operation) override {
    // Logged before the refusal is looked at, so refused operations count as asked too.
    operations.push_back(operation);
    if (refusal) return std::unexpected(*refusal);
    PageJournalItem permitted = item;
    // Byte 1 is where resource_item puts the kind, so this gives back the same item under another
    // kind, for tests in which the approval does not match the request.
    if (permitted_kind) permitted.bytes[1] = *permitted_kind;
    return permitted;
  }
  std::optional<std::uint8_t> refusal;
  std::optional<std::uint8_t> permitted_kind;
  std::vector<std::uint8_t> operations;
};

class ScriptedAdmissionPort final : public AdmissionPort {
 public:
  std::expected<AdmittedWork, PageFault> admit_page(const TakeoverClaim& claim,
                                                    std::optional<std::vector<std::uint8_t>>) override {
    // The claim is kept even when a failure is scripted, so the list counts attempts and not
    // admissions.
    claims.push_back(claim);
    if (failure) return std::unexpected(*failure);
    return work;
  }
  std::optional<PageFault> failure;
  AdmittedWork work;
  std::vector<TakeoverClaim> claims;
};

class FixedRedirect final : public PageRedirect {
 public:
  explicit FixedRedirect(bool redirected) : redirected_(redirected) {}
  bool redirected() const override { return redirected_; }

 private:
  bool redirected_;
};

// A scoped context that answers as scripted and counts what it is asked.
class ScriptedScopedContext final : public ScopedAgentContext {
 public:
  void cancel_agent_context(std::uint8_t reason) override { cancels.push_back(reason); }
  bool arm(ResourceWaker) override { return arms; }
  std::optional<PageTaskCommand> next_command() override {
    // Commands are handed out in the order they were queued, and an empty queue means no command
    // for now, not the end of the context.
    if (commands.empty()) return std::nullopt;
    PageTaskCommand c = commands.front();
    commands.pop_front();
    return c;
  }
  std::optional<std::uint8_t> end_fault() override { return end; }
  // Never waits: the deadline is ignored and an unset drained value is returned at once, as if the
  // drain had not finished.
  std::optional<DrainedValue> wait_for_drain(Instant) override { return drained; }
  std::optional<ScopedFinalResult> take_final_result() override {
    auto out = std::move(final_result);
    // Moving from an optional leaves it engaged, so the reset is what makes a second call return
    // nothing.
    final_result.reset();
    return out;
  }
  std::uint64_t last_observation() override { return observation; }
  std::expected<PageJournalItem, std::uint8_t> build_terminal_record(const DrainedValue&,
                                                                     const PageJournalItem& current) override {
    if (terminal_failure) return std::unexpected(*terminal_failure);
    PageJournalItem terminal = current;
    // Copies the current item and changes only its kind byte, to 6, so key and journal still match
    // the item it closes.
    terminal.bytes[1] = 6;
    return terminal;
  }

  bool arms = true;
  std::deque<PageTaskCommand> commands;
  std::optional<std::uint8_t> end;
  std::optional<DrainedValue> drained;
  std::optional<ScopedFinalResult> final_result;
  std::uint64_t observation = 0;
  std::optional<std::uint8_t> terminal_failure;
  std::vector<std::uint8_t> cancels;
};

// The context exists before anything is opened, so a test can script it in advance. Every opening
// returns that same context; opened tells how often it happened, and controller keeps the hooks
// from the latest one.
class ScriptedOpener final : public ScopedContextOpener {
 public:
  std::shared_ptr<ScopedAgentContext> open_scoped_context(
      const RetainedState&, std::shared_ptr<PageLaneGroup>, ResourceWaker,
      std::shared_ptr<nomvel::agent_controller::ResourceControllerHooks> given) override {
    ++opened;
    controller = std::move(given);
    return context;
  }
  std::shared_ptr<nomvel::agent_controller::ResourceControllerHooks> controller;
  std::shared_ptr<ScriptedScopedContext> context = std::make_shared<ScriptedScopedContext>();
  int opened = 0;
};

class ScriptedArchive final : public ValueArchive {
 public:
  std::expected<std::vector<std::uint8_t>, std::uint8_t> archive_observed_value(
      const std::vector<std::uint8_t>& value, const PageJournalItem&, const std::vector<std::uint8_t>&) override {
    if (failure) return std::unexpected(*failure);
    // The value comes back unchanged, so a test can compare what was archived directly with what
    // was observed.
    return value;
  }
  std::optional<std::uint8_t> failure;
};

inline constexpr JournalId kTestJournal{0xA1, 0xA2};

// An item of `kind` with key `key` (its last byte), of the test journal unless told otherwise.
inline PageJournalItem resource_item(std::uint8_t kind, std::uint8_t key, std::uint8_t debt = 0,
                                     JournalId journal = kTestJournal) {
  PageJournalItem item;
  item.bytes[1] = kind;
  item.bytes[2] = debt;
  // The journal id starts at byte 16, clear of the kind and debt bytes before it and of the key at
  // byte 63. Bytes that are not set here keep the default of PageJournalItem.
  std::ranges::copy(journal, item.bytes.begin() + 16);
  item.bytes[63] = key;
  return item;
}

struct ResourceFixture : SeatedPageTask {
  // The base class is constructed first, so its page, hub, clock and notifier are ready to be
  // handed over here.
  ResourceFixture() {
    resource.page = page;
    resource.hub = hub;
    resource.sink = sink;
    resource.admission = admission;
    resource.approval = approval;
    resource.clock = &clock;
    // Captures its own copy of the notifier and not the fixture, so a copy of the waker kept in a
    // journal write does not depend on the fixture's address.
    resource.waker = [n = notifier] { notify_hub(*n); };
    resource.lane_group = lane_group;
    // The receiver is moved, so from here on hub events arrive at the resource and can no longer
    // be read from the fixture's channel.
    resource.hub_events = std::move(hub_channel.receiver);
    resource.scoped_opener = opener;
    resource.archive = archive;
  }
  // A record whose snapshot was applied with `items`, in phase 4 (or 2 when one still needs review).
  void install_snapshot(std::vector<PageJournalItem> items) {
    // Sets the fields directly, so no journal write or approval takes place and the logs of the
    // fakes stay empty for the test proper. The items should carry kTestJournal, the default in
    // resource_item, to match the identity set next.
    resource.journal = std::move(items);
    resource.journal_identity = kTestJournal;
    resource.phase = kPhaseReady;
  }

  // The fakes are shared with the resource and declared before it, so they are still there while
  // it is destroyed.
  std::shared_ptr<RecordingJournalSink> sink = std::make_shared<RecordingJournalSink>();
  std::shared_ptr<ScriptedEffectApproval> approval = std::make_shared<ScriptedEffectApproval>();
  std::shared_ptr<ScriptedAdmissionPort> admission = std::make_shared<ScriptedAdmissionPort>();
  std::shared_ptr<PageLaneGroup> lane_group = std::make_shared<PageLaneGroup>();
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
  std::shared_ptr<ScriptedArchive> archive = std::make_shared<ScriptedArchive>();
  ApplicationResource resource;
};

}  // namespace nomvel::app::work_resources::testing
