/*
 * Takes a lead run from authoring to its terminal while the test decides what its neighbours
 * answer. ScriptedLeadStore plays the store: authoring passes through AuthoringPreparation and a
 * reply channel, and later reads and terminals come from queues with a fallback. ScriptedLeadTools
 * opens a real WorkRunHandle wired to a RecordingStepStore and fakes, so the steps a run sends can
 * be read from steps->sent. Scripts are looked at when the call arrives, so they have to be set
 * before the run gets there. The store and tools refer to the ManualClock, which has to outlive
 * both.
 */
#pragma once
// Scripted stand-ins for what a Work lead run asks of its neighbours: the store road, the lead tools, the request's
// folders (resolved on the real file system), the person's memories and the lead's turn loop. Each answers from a
// script the test writes and records what it was asked.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/workers.hpp"
#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/manual_clock_tasks.hpp"
#include "support/work_run_seams.hpp"

namespace lead_run_seams {

namespace wl = nomvel::app::work_lead;
namespace seams = nomvel::app::work_lead::seams;
namespace ids = nomvel::core::work::ids;
using nomvel::platform::ManualClock;

class AuthoringRecord final : public nomvel::app::WorkCommandRecord {
 public:
  std::uint8_t variant() const override { return 1; }
};

// Releases the command's admission when dropped, as the real receipt does.
class AuthoringReceipt final : public nomvel::app::WorkCommandReceipt {
 public:
  // Made after a successful admission, so one admit is matched by one release. The counter is the
  // caller's and has to outlive the receipt.
  explicit AuthoringReceipt(std::atomic<std::uint64_t>& admission) : admission_(admission) {}
  ~AuthoringReceipt() override { nomvel::app::release_work_command_admission(admission_); }

 private:
  std::atomic<std::uint64_t>& admission_;
};

struct AuthoringCommand final : nomvel::app::PreparedWorkCommand {};

class AuthoringPreparation final : public nomvel::app::WorkCommandPreparation {
 public:
  std::expected<nomvel::app::WorkCommandPrepared, std::uint8_t> prepare_work_command(
      std::atomic<std::uint64_t>& admission, std::unique_ptr<nomvel::app::WorkCommandRecord>) override {
    // A refused admission returns before a receipt exists, so nothing is released that was not
    // taken.
    if (!nomvel::app::admit_work_command(admission)) return std::unexpected(std::uint8_t{1});
    // From here the receipt owns the release: dropping the prepared command gives the admission
    // back.
    return nomvel::app::WorkCommandPrepared{std::make_unique<AuthoringReceipt>(admission),
                                            std::make_shared<AuthoringCommand>()};
  }
  std::unique_ptr<nomvel::app::WorkCommandRecord> media_command(nomvel::core::work::WorkRecordMediaRefV1) override {
    return std::make_unique<AuthoringRecord>();
  }
};

// A Work whose run is pending, ready to open.
inline seams::AuthoredWork pending_work(ids::WorkId work) {
  // Fields not named here keep their defaults; a test that needs another state changes the
  // returned value.
  seams::AuthoredWork authored;
  authored.work = work;
  authored.pending_entry = true;
  authored.named_object = true;
  authored.lead_text = "LOOKUP";
  authored.record = "authored-record";
  return authored;
}

class ScriptedLeadStore final : public seams::LeadStoreCalls {
 public:
  explicit ScriptedLeadStore(ManualClock& clock) : clock_(clock) {}

  std::expected<seams::LeadRunContext, std::uint8_t> prepare_run_context(const seams::LeadContextSelection&) override {
    if (context_failure) return std::unexpected(*context_failure);
    return seams::LeadRunContext{};
  }
  std::expected<std::unique_ptr<nomvel::app::WorkCommandRecord>, std::uint8_t> build_authoring_command() override {
    // Counted before the check, so a refused build counts too.
    ++authoring_builds;
    if (record_check) return std::unexpected(*record_check);
    return std::make_unique<AuthoringRecord>();
  }
  nomvel::app::WorkCommandPreparation& preparation() override { return preparation_; }
  nomvel::base::ReplyReceiver<seams::AuthoringReply> authoring_reply(nomvel::app::WorkCommandReceipt&) override {
    // With `reply` set, the answer is already in the channel when the receiver is handed out.
    // Otherwise the sender is kept in reply_sender and the run waits until the test sends through
    // it; a second call replaces a sender kept before.
    auto [sender, receiver] = nomvel::base::make_reply<seams::AuthoringReply>(clock_);
    if (reply) sender.send(*reply);
    else reply_sender.emplace(std::move(sender));
    return std::move(receiver);
  }
  asio::awaitable<std::expected<seams::BegunRun, std::uint8_t>> begin_run(std::optional<std::int64_t> deadline) override {
    // The deadline is recorded even when the begin is refused. A begin that succeeds gets three
    // fresh identifiers.
    begins.push_back(deadline);
    if (begin_refusal) co_return std::unexpected(*begin_refusal);
    co_return seams::BegunRun{ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                              ids::WorkPlanNodeId::generate()};
  }
  asio::awaitable<std::optional<seams::WorkSnapshot>> read_work_snapshot() override {
    ++reads;
    // Runs before the queue is looked at, so the hook can put in the very snapshot this read
    // returns. answer_newest_question depends on this order.
    if (on_read) on_read();
    // A queued entry may itself be empty, which plays a read that finds nothing. With A and an
    // empty entry queued, the reads answer A, nothing, and from then on `otherwise`.
    if (snapshots.empty()) co_return otherwise;
    auto snapshot = std::move(snapshots.front());
    snapshots.pop_front();
    co_return snapshot;
  }
  asio::awaitable<std::optional<std::uint8_t>> send_input(seams::RunInputItem input) override {
    // Kept even when input_refusal is set, so the test sees what was refused.
    inputs.push_back(std::move(input));
    co_return input_refusal;
  }
  asio::awaitable<std::optional<std::uint8_t>> close_step(ids::WorkStepId step, std::string ended_ms) override {
    closed.emplace_back(step, std::move(ended_ms));
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<std::string>> write_run_end() override {
    ++run_ends;
    co_return std::string("run-end");
  }
  asio::awaitable<seams::StoreAnswer> send_terminal(bool with_result, std::uint8_t outcome) override {
    terminals.emplace_back(with_result, outcome);
    // Once the queue is used up the send succeeds with a fixed record. To test a retry, queue just
    // the refusals: with one queued, the second send gets this answer.
    if (terminal_answers.empty()) co_return seams::StoreAnswer{std::nullopt, "terminal-record"};
    auto answer = terminal_answers.front();
    terminal_answers.pop_front();
    co_return answer;
  }
  asio::awaitable<void> record_question_expiry(ids::WorkStepId question) override {
    expiries.push_back(question);
    co_return;
  }
  std::unique_ptr<seams::WorkChangeSubscription> subscribe_work_changes() override {
    // The run gets a null subscription here, and it is not counted.
    if (!sends_changes) return nullptr;
    ++subscriptions;
    return std::make_unique<Changes>(*this);
  }
  void set_run_status(std::uint8_t code) override { statuses.push_back(code); }
  // Just noted: the deadline the handle was opened with does not change.
  void move_run_deadline(std::chrono::steady_clock::duration waited) override { deadline_moves.push_back(waited); }

  // Script.
  std::optional<std::uint8_t> context_failure;
  std::optional<std::uint8_t> record_check;
  std::optional<seams::AuthoringReply> reply;
  std::optional<std::uint8_t> begin_refusal;
  std::deque<std::optional<seams::WorkSnapshot>> snapshots;
  // An empty snapshot from the start, so an unscripted read succeeds and shows no questions. Clear
  // it to make unscripted reads find nothing.
  std::optional<seams::WorkSnapshot> otherwise = seams::WorkSnapshot{};
  std::optional<std::uint8_t> input_refusal;
  std::deque<seams::StoreAnswer> terminal_answers;
  // Called at every change wait and every read.
  std::function<void()> on_change;
  std::function<void()> on_read;

  // Record.
  std::optional<nomvel::base::ReplySender<seams::AuthoringReply>> reply_sender;
  int authoring_builds = 0;
  std::vector<std::optional<std::int64_t>> begins;
  int reads = 0;
  std::vector<seams::RunInputItem> inputs;
  std::vector<std::pair<ids::WorkStepId, std::string>> closed;
  int run_ends = 0;
  std::vector<std::pair<bool, std::uint8_t>> terminals;
  std::vector<ids::WorkStepId> expiries;
  // A store without change notices: the waits look at the Work on their own.
  bool sends_changes = true;
  // A change the subscription reports at its next look without waiting.
  bool change_waiting = false;
  int subscriptions = 0;
  // Equal to `subscriptions` once the run has dropped the subscriptions it took.
  int subscriptions_ended = 0;
  std::vector<std::uint8_t> statuses;
  std::vector<std::chrono::steady_clock::duration> deadline_moves;

 private:
  class Changes final : public seams::WorkChangeSubscription {
   public:
    // Writes to the store, even from its destructor, so the store has to outlive the subscription.
    explicit Changes(ScriptedLeadStore& store) : store_(store) {}
    ~Changes() override { ++store_.subscriptions_ended; }
    // Returns without waiting on the clock, so a run that waits for a change goes on at once.
    // on_change is therefore the place to alter the script before the next read.
    asio::awaitable<void> next_change() override {
      if (store_.on_change) store_.on_change();
      co_return;
    }
    // Reports the change once: the exchange clears the flag, and the next look answers false until
    // the test sets it again.
    bool change_pending() override { return std::exchange(store_.change_waiting, false); }

   private:
    ScriptedLeadStore& store_;
  };

  ManualClock& clock_;
  AuthoringPreparation preparation_;
};

// Takes every step it is sent, but for the refusals scripted per step kind index; records what it took.
class RecordingStepStore final : public wl::WorkStepStore {
 public:
  asio::awaitable<std::expected<ids::WorkStepId, nomvel::core::work::WorkRefusal>> send(
      wl::StepRequest request) override {
    // Recorded before the refusal is looked at, so `sent` holds refused steps as well as taken
    // ones.
    sent.push_back(request);
    // With an empty entry and then a refusal queued, the first step is taken, the second refused,
    // and the third and later ones are taken because the queue is empty.
    if (!refusals.empty()) {
      const auto refusal = refusals.front();
      refusals.pop_front();
      if (refusal) co_return std::unexpected(*refusal);
    }
    // Answers the identifier the caller put into the step, so a test can match the answer with
    // `sent`.
    co_return request.step.id;
  }
  // One entry per send; nothing takes the step.
  std::deque<std::optional<nomvel::core::work::WorkRefusal>> refusals;
  std::vector<wl::StepRequest> sent;
};

class ScriptedLeadTools final : public seams::LeadTools {
 public:
  explicit ScriptedLeadTools(ManualClock& clock) : clock_(clock) {}

  std::shared_ptr<wl::WorkRunHandle> open_run_handle(const seams::AuthoredWork&, const seams::BegunRun& begun,
                                                     const seams::LeadRunContext&,
                                                     nomvel::platform::Clock::time_point deadline) override {
    deadlines.push_back(deadline);
    wl::WorkRunSetup setup;
    setup.limits = limits;
    // Holds a plain pointer to the tools, so they have to outlive the handle's events. A shared
    // pointer would form a cycle, since last_run keeps the handle alive.
    setup.observer = [this](const wl::WorkRunEvent& event) { events.push_back(event); };
    setup.control = control;
    setup.site_names = sites;
    setup.folders = screening;
    setup.clock = &clock_;
    setup.chosen_folders = granted_folders;
    // Runs after the fields above are filled and before the setup is moved away, so what the hook
    // writes wins over the scripted values.
    if (open_run_handle_hook) open_run_handle_hook(setup);
    last_run = wl::new_work_run_handle(begun.execution, begun.attempt, begun.node, "reply",
                                       nomvel::core::work::WorkOutputReview::Mechanical, steps, std::move(setup));
    return last_run;
  }
  std::vector<seams::LeadSkill> run_skills(std::string_view, bool narrow) override {
    narrowed.push_back(narrow);
    return skills;
  }
  seams::PartSiteVerdict check_part_site(const std::vector<seams::PartRegistryEntry>& registry, std::string_view site,
                                         std::string_view) override {
    // Compares the whole site text: with "one" in the registry, "one" is refused with "again one",
    // while "one/a" is accepted.
    for (const auto& entry : registry) {
      if (entry.site == site) return {seams::PartSiteVerdict::Kind::Refuse, "again " + entry.site};
    }
    return {seams::PartSiteVerdict::Kind::Accept, {}};
  }

  // Copied into the setup when a handle is opened; later changes reach just the handles opened
  // after them.
  nomvel::core::work::runtime::WorkExecutionLimits limits{1'000, 1'000, 10, 60, 4};
  std::vector<std::string> granted_folders;
  std::function<void(wl::WorkRunSetup&)> open_run_handle_hook;
  std::vector<seams::LeadSkill> skills;
  // Shared by the handles these tools open, so with several runs `sent` holds their steps
  // together, in the order sent.
  std::shared_ptr<RecordingStepStore> steps = std::make_shared<RecordingStepStore>();
  std::shared_ptr<work_run_seams::ScriptedRunControl> control = std::make_shared<work_run_seams::ScriptedRunControl>();
  std::shared_ptr<work_run_seams::FakeSiteNames> sites = std::make_shared<work_run_seams::FakeSiteNames>();
  std::shared_ptr<work_run_seams::FakeFolderScreening> screening =
      std::make_shared<work_run_seams::FakeFolderScreening>();
  std::vector<wl::WorkRunEvent> events;
  std::vector<nomvel::platform::Clock::time_point> deadlines;
  std::vector<bool> narrowed;
  std::shared_ptr<wl::WorkRunHandle> last_run;

 private:
  ManualClock& clock_;
};

// Answers the run's newest question with `answer` (or leaves it unanswered) at each read of the Work.
inline void answer_newest_question(ScriptedLeadStore& store, ScriptedLeadTools& tools,
                                   std::optional<std::string> answer) {
  // Replaces an earlier on_read. The store and tools are captured by reference and have to live as
  // long as the hook; the answer is copied.
  store.on_read = [&store, &tools, answer] {
    // Goes backwards so that the latest Ask is found first; earlier questions are left out of the
    // snapshot. With no Ask sent yet nothing is queued, and the read falls back to the script.
    for (auto it = tools.steps->sent.rbegin(); it != tools.steps->sent.rend(); ++it) {
      if (!std::holds_alternative<nomvel::core::work::runtime::step_kind::Ask>(it->step.kind)) continue;
      seams::WorkSnapshot snapshot;
      snapshot.questions.push_back({it->step.id, true, answer});
      // Put at the front so that this same read takes it ahead of scripted snapshots. The read
      // pops it again, so the queue does not grow.
      store.snapshots.push_front(snapshot);
      return;
    }
  };
}

// Folders on the real file system: words beginning "~/" (under the home) or "/"; a folder names itself.
class DiskRequestFolders final : public seams::RequestFolders {
 public:
  std::vector<std::string> extract_request_folders(std::string_view request, std::string_view home) override {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < request.size()) {
      // After the last word find gives npos, which min brings down to the length; `at` then passes
      // the end and the loop stops. Two spaces in a row give an empty word, which neither test
      // below accepts.
      const std::size_t end = std::min(request.find(' ', at), request.size());
      std::string word(request.substr(at, end - at));
      at = end + 1;
      // Dropping just the "~" keeps the slash: with the home "/home/me", "sort ~/docs now" gives
      // "/home/me/docs". Punctuation stays part of the word, and a folder named twice is listed
      // twice.
      if (word.starts_with("~/")) word = std::string(home) + word.substr(1);
      if (word.starts_with("/")) out.push_back(word);
    }
    return out;
  }
  std::optional<std::string> resolve_named_folder(std::string_view path, std::string_view) override {
    std::error_code error;
    // The overload with an error code answers false for a path that does not exist instead of
    // throwing. A plain file is no folder here either.
    if (std::filesystem::is_directory(std::filesystem::path(path), error)) return std::string(path);
    return std::nullopt;
  }
  std::string folder_display_name(std::string_view path) override {
    // "/home/me/docs" gives "docs"; a path that ends in a slash gives an empty name.
    return std::filesystem::path(path).filename().string();
  }
  std::string render_folders_block(wl::WorkRunHandle&, const std::vector<seams::FolderRequestResult>& results) override {
    // Holds the results of the latest call, including an empty list. Two results render as
    // "FOLDERS(2)" on a line of its own, none as an empty string.
    rendered = results;
    return results.empty() ? std::string() : "\nFOLDERS(" + std::to_string(results.size()) + ")\n";
  }
  std::vector<seams::FolderRequestResult> rendered;
};

class ListedMemory final : public seams::PersonalMemory {
 public:
  // The question asked is ignored; the whole list comes back each time.
  asio::awaitable<std::vector<seams::RecalledMemory>> recall_memories(std::string) override { co_return memories; }
  std::vector<seams::RecalledMemory> memories;
};

// Ends with the scripted loop end; while `hold` is set it waits on the manual timer, 1 ms at a time.
class ScriptedTurns final : public seams::LeadTurns {
 public:
  asio::awaitable<seams::LeadLoopEnd> run_lead_turns(std::shared_ptr<wl::LeadRun> run) override {
    // Recorded before the hold, so a test can reach the LeadRun while the loop is kept waiting.
    runs.push_back(run);
    // The flag is shared with the test and read again after each wait, so setting it to false lets
    // the loop go within 1 ms of manual time. A null pointer means no hold.
    while (hold && *hold) {
      manual_asio_timer::ManualTimer wait(co_await asio::this_coro::executor);
      wait.expires_after(std::chrono::milliseconds(1));
      // The wait gives control back to the io context; without it the loop would spin and the test
      // could not clear the flag. as_tuple returns a timer error as a value instead of throwing
      // it.
      co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    // Runs after the hold and before `end` is read, so the hook can still choose how the loop
    // ends.
    if (on_turns) on_turns(*run);
    co_return end;
  }
  seams::LeadLoopEnd end{false, 0};
  std::shared_ptr<bool> hold;
  std::function<void(wl::LeadRun&)> on_turns;
  std::vector<std::shared_ptr<wl::LeadRun>> runs;
};

// Runs the task to its end on `io` for at most `max_ms` of manual time; a task that throws or does not end fails
// the test.
template <class T>
T finish_on_manual_clock(asio::io_context& io, ManualClock& clock, asio::awaitable<T> task, int max_ms) {
  std::optional<T> out = manual_clock_tasks::run_on_manual_clock(io, clock, std::move(task), max_ms);
  // EXPECT_TRUE notes the failure and goes on, so value() on the next line throws when there is no
  // result; that stops the test here instead of letting it use a missing value. T cannot be void,
  // since the result is kept in an optional.
  EXPECT_TRUE(out.has_value());
  return std::move(out).value();
}

}  // namespace lead_run_seams
