/*
 * Replaces the services behind the page answer reader with set answers, so a test can stop the
 * reader at a chosen stage and see what it passed on. With the defaults the services succeed;
 * clearing a switch or an optional makes the matching one return nothing. Calls note their
 * arguments before they look at the switch, so a refused call is still visible.
 */
#pragma once
// The semantic model's services as the page answer reader calls them, answering by a table, and the model's own
// forms as tags: the reader only carries them between its services.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/page_answer_reader.hpp"

namespace nomvel::engine {
// Defined in the engine's namespace because the service signatures name these types there.
struct PageReadingObservation {
  int tag = 0;
};
struct PageBoundSnapshot {
  int tag = 0;
};
struct PageProposedAction {};
}  // namespace nomvel::engine

namespace page_semantic_fakes {

using namespace nomvel::engine;

// Answers by its table; records what the reader recorded in the action's progress.
struct FakeServices final : PageSemanticServices {
  bool bind = true, assemble = true, fragment = true;
  std::vector<ReadNode> nodes;
  std::vector<FragmentItem> items;
  // The number becomes the first member of the prepared actions.
  std::optional<std::size_t> prepared = 1;  // none: the preparation fails
  bool approve = true, plan = true, encode = true;
  std::uint32_t settle_budget = 250;
  // Set to none to act out a relay value that cannot be read as a verdict.
  std::optional<PageRelayVerdict> verdict = PageRelayVerdict{false, nullptr};
  std::uint8_t progress = 3;

  // The vectors keep every call in order. The optionals hold the last call's value and stay empty
  // until the service is called, so "not called" differs from any value.
  std::vector<std::string> snapshots_bound;
  std::optional<std::pair<std::size_t, std::size_t>> fragment_budget;
  std::optional<int> observation_prepared;
  std::optional<std::string> fresh_snapshot;
  std::optional<std::uint64_t> stamp;
  std::optional<std::string> verdict_read;
  std::vector<std::uint8_t> faults;
  std::optional<std::uint64_t> verdict_deadline;

  std::optional<PageSnapshotBinding> bind_snapshot(std::string_view snapshot, const PageObservationContext&) override {
    // Copied into a string, since the view need not outlive the call.
    snapshots_bound.emplace_back(snapshot);
    if (!bind) return std::nullopt;
    return PageSnapshotBinding{nodes, std::make_shared<PageBoundSnapshot>()};
  }
  std::shared_ptr<const PageReadingObservation> assemble_observation(const PageBoundSnapshot&) override {
    // Tag 7 comes back through observation_prepared, which shows that the reader handed on this
    // observation and not a default one, whose tag is 0.
    return assemble ? std::make_shared<PageReadingObservation>(PageReadingObservation{7}) : nullptr;
  }
  std::optional<std::vector<FragmentItem>> read_fragment(const PageReadingObservation&, std::size_t text_bytes,
                                                         std::size_t count) override {
    fragment_budget = {text_bytes, count};
    if (!fragment) return std::nullopt;
    return items;
  }
  std::optional<PreparedPageActions> prepare_semantic_action(const PageReadingObservation& observation,
                                                             const PageProposedAction&,
                                                             const PageActionRequestRecord&) override {
    observation_prepared = observation.tag;
    if (!prepared) return std::nullopt;
    return PreparedPageActions{*prepared, nullptr};
  }
  std::optional<PageApprovalDigest> prepared_approval_digest(const PreparedPageActions&,
                                                             std::string_view fresh) override {
    fresh_snapshot = std::string(fresh);
    if (!approve) return std::nullopt;
    return PageApprovalDigest{};
  }
  std::optional<PageDispatchPlan> plan_action_dispatch(const PreparedPageActions&, const PageApprovalDigest&,
                                                       std::uint64_t at) override {
    stamp = at;
    if (!plan) return std::nullopt;
    // Carries the caller's time and the set budget into the plan, so a deadline worked out from
    // them can be foretold.
    return PageDispatchPlan{at, settle_budget, nullptr};
  }
  std::optional<std::string> encode_relay_command(const PageDispatchPlan&) override {
    if (!encode) return std::nullopt;
    return "A1:relay";
  }
  std::optional<PageRelayVerdict> action_verdict_from_relay(std::string_view value) override {
    verdict_read = std::string(value);
    return verdict;
  }
  void record_action_fault(const DispatchedPageAction&, std::uint8_t fault) override { faults.push_back(fault); }
  // Keeps the deadline only; the verdict itself is the one the test set.
  void record_action_verdict(const DispatchedPageAction&, const PageRelayVerdict&, std::uint64_t deadline) override {
    verdict_deadline = deadline;
  }
  // Returns the set value whatever faults or verdicts were recorded before.
  std::uint8_t classify_action_progress(const DispatchedPageAction&) override { return progress; }
};

}  // namespace page_semantic_fakes
