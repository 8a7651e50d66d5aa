/*
 * Runs the step loop against a scripted port that answers from fields and queues set by the test
 * and keeps a record of what it was asked. Steps that yield a `LoopStep` end in `next_step`, so
 * one queue of proposals sets the order of the run, whichever kind of step takes the next one. The
 * world struct joins that port to a fake page, run events, journal and inspection port on one
 * manual clock. A test sets the fields first, drives the loop with `ports()`, then reads the
 * records.
 */
#pragma once
// The step loop's port, scripted, for the loop's own tests and for the task run that drives the loop.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/step_loop.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/controller_fakes.hpp"
#include "support/page_step_fakes.hpp"
#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller::testing {

// An ordinary page: enough nodes that no challenge wait or loading re-check applies to it.
inline PageObservation loop_look(std::uint64_t generation) {
  // The nodes are default-made and alike, so the generation is what tells one look from another: 1
  // comes from the page's fallback, 4 from inspection, 9 from settling and 30 from the whole-work
  // task.
  return waits_look(generation, std::vector<SnapshotNode>(50));
}

// Finds every reference in the first frame; its scan answers a compound group when told to.
class ScriptedCompoundForms final : public CompoundFormModel {
 public:
  // The reference is ignored and the snapshot is not searched, so code that follows the location
  // needs a look with at least one node in its first frame.
  std::optional<SnapshotNodeLocation> snapshot_node_by_ref(const SemanticSnapshot&, std::uint16_t) override {
    return SnapshotNodeLocation{0, 0};
  }
  std::uint8_t scan_compound_group(std::span<const SnapshotNode>, std::size_t) override {
    return groups ? kCompoundGroupScan : 0;
  }
  bool groups = false;
  std::optional<BoundPageAction> check_action_against_node(const ActionTarget&, std::uint8_t, std::uint32_t) override {
    return std::nullopt;
  }
};

// The loop's port, scripted: every step that ends in a model turn takes the next proposal of `proposals` (none
// left: the task is Complete) and hands back the look it was given; everything it is asked is recorded.
class ScriptedLoopPort final : public StepLoopPort {
 public:
  bool decide_first() override { return decides_first; }
  bool whole_work_mode() override { return whole_work; }
  bool decision_only_mode() override { return decision_only; }
  bool after_decision_question(std::uint64_t) override { return false; }
  bool extraction_allowed() override { return extraction_allowed_here; }
  bool sign_in_not_needed(const PageObservation&) override { return sign_in_optional; }
  std::uint8_t person_answer(const PageObservation&) override { return person_answer_code; }
  // The step is recorded before the answer is chosen, so a dispatch that fails shows in `steps`
  // too. Queued answers go out in order, faults included; once they run out, dispatching succeeds
  // and echoes the action's id.
  ControllerResult<LoopDispatch> dispatch_action(const LoopPreparedAction& action) override {
    steps.push_back("dispatch");
    if (!dispatch_answers.empty()) {
      auto answer = dispatch_answers.front();
      dispatch_answers.pop_front();
      return answer;
    }
    return LoopDispatch{action.id};
  }
  void report_failed_action(const LoopPreparedAction&) override { steps.push_back("report failed"); }
  ControllerResult<void> record_completed_action(const LoopSettledAction&) override {
    steps.push_back("completed");
    return {};
  }

  asio::awaitable<ControllerResult<PageObservation>> run_first_look_task(const PageObservation& first) override {
    steps.push_back("first look");
    co_return first;
  }
  // Answers straight from its field without going through `next_step`, so it uses up no proposal.
  asio::awaitable<ControllerResult<PageObservation>> run_whole_work_task() override {
    steps.push_back("whole work");
    co_return whole_work_answer;
  }
  asio::awaitable<ControllerResult<void>> run_decision_only_task() override {
    steps.push_back("decision only");
    co_return decision_only_answer;
  }
  // Unlike the tasks around it, this adds nothing to `steps`; the marker 1 it sets is what a
  // following decision turn passes through unchanged.
  asio::awaitable<ControllerResult<MarkedObservation>> take_first_decision(const PageObservation& look) override {
    co_return MarkedObservation{look, 1};
  }
  asio::awaitable<ControllerResult<DecisionTurnEnd>> run_decision_turn(const MarkedObservation& look) override {
    steps.push_back("decision turn");
    co_return DecisionTurnEnd{look.observation, look.marker, WorkTaskPhase::Continue, false};
  }
  ControllerResult<WorkTaskPhase> check_observation_phase(const PageObservation&) override { return phase; }

  asio::awaitable<ControllerResult<LoopStep>> model_turn(LoopTurnInput input) override {
    // Recorded before the hook and the hang, so a turn that never answers can still be seen in
    // `turns`.
    turns.push_back({input.kind, input.feedback ? std::optional(input.feedback->kind) : std::nullopt});
    if (on_turn) on_turn();
    if (turns_hang) {
      manual_asio_timer::ManualTimer never(co_await asio::this_coro::executor);
      // Moving the clock on in ordinary steps does not reach its largest time point, so the turn
      // stays suspended until its wait is cancelled. The proposal queue is untouched, since
      // `next_step` comes after the wait.
      never.expires_at(manual_asio_timer::ManualAsioClock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    co_return next_step(std::move(input.observation));
  }
  RunCancellationSignal* model_turn_cancellation() override { return turn_cancellation; }
  std::optional<HostFeedback> build_host_feedback(LoopFeedback kind, const LoopProposal&, const PageObservation&,
                                                  std::uint8_t detail) override {
    // Kept before the check below, so feedback that could not be built still leaves its detail
    // behind.
    feedback_details.push_back(detail);
    if (feedback_unbuildable) return std::nullopt;
    return HostFeedback{kind, {}};
  }
  InspectionProgress inspection_progress(const LoopProposal&, const PageObservation&) override { return progress; }
  // Two proposals match here when kind, reason and address length agree: "/one" and "/two" both
  // put 4 in the third byte. The look counts through the low byte of its generation, so
  // generations 1 and 257 look the same.
  ProposalFingerprint fingerprint_proposal(const LoopProposal& proposal, const PageObservation& look) override {
    ProposalFingerprint fingerprint{};
    fingerprint[0] = static_cast<std::uint8_t>(proposal.kind);
    fingerprint[1] = proposal.reason;
    fingerprint[2] = static_cast<std::uint8_t>(proposal.address.size());
    fingerprint[kProposalIdentityBytes] = static_cast<std::uint8_t>(look.snapshot_generation);
    // The counter goes in after the identity bytes, so repeated proposals still share their
    // identity while the whole fingerprint differs. It starts at 1 and wraps after 255, so values
    // repeat after 256 fingerprints.
    if (unique_fingerprints) fingerprint[kProposalIdentityBytes + 1] = ++fingerprints;
    return fingerprint;
  }
  bool same_look(const LoopProposal&, const PageObservation&) override { return looks_repeat; }
  std::uint8_t observation_kind(const PageObservation&) override { return look_kind; }
  std::optional<std::uint32_t> remaining_call_budget() override { return calls; }

  asio::awaitable<ControllerResult<LoopStep>> run_navigation_step(const LoopNavigation& navigation,
                                                                  const LoopStep& from) override {
    steps.push_back("navigate " + navigation.target);
    co_return next_step(from.observation);
  }
  asio::awaitable<ControllerResult<LoopStep>> fill_compound_form(const LoopProposal&,
                                                                 const PageObservation& look) override {
    steps.push_back("fill");
    co_return next_step(look);
  }
  asio::awaitable<ControllerResult<LoopStep>> run_locate_read_turn(const LoopProposal&,
                                                                   const PageObservation& look) override {
    steps.push_back("locate");
    co_return next_step(look);
  }
  asio::awaitable<ControllerResult<LoopStep>> run_suggestion_follow_up(const std::vector<std::uint8_t>&,
                                                                       const PageObservation& look) override {
    steps.push_back("suggestion");
    co_return next_step(look);
  }
  asio::awaitable<ControllerResult<void>> run_audit_backlog_step() override {
    steps.push_back("audit");
    co_return ControllerResult<void>{};
  }
  // Gives the same answer whatever the proposal, and leaves it in place for the next call.
  ControllerResult<PreparedOrNot> prepare_page_action(const LoopProposal&, const PageObservation&,
                                                      const std::vector<std::uint64_t>&) override {
    steps.push_back("prepare");
    return prepared;
  }
  ControllerResult<void> record_dispatched_action(const LoopDispatch&, const PageObservation&, std::uint64_t) override {
    return {};
  }
  asio::awaitable<ControllerResult<LoopSettledAction>> settle_after_decision(const LoopPreparedAction&,
                                                                             const LoopDispatch&) override {
    steps.push_back("settle");
    // The fault is checked after recording, so a failed settling also leaves "settle" in `steps`.
    // The field is not cleared, so later settlings fail as well until the test resets it.
    if (settle_fault) co_return std::unexpected(*settle_fault);
    co_return LoopSettledAction{loop_look(9)};
  }
  std::optional<std::vector<std::uint8_t>> build_suggestion_record(const LoopDispatch&) override { return suggestion; }
  std::optional<HostFeedback> build_action_outcome(const std::optional<LoopPreparedAction>&, std::uint8_t code,
                                                   std::uint8_t detail) override {
    // The feedback carries just the code, so the detail has to be read from here.
    outcomes.emplace_back(code, detail);
    return HostFeedback{LoopFeedback::ActionOutcome, {code}};
  }
  std::optional<std::string> acted_link_address(const LoopPreparedAction&, const PageObservation&) override {
    return link;
  }
  std::optional<std::uint8_t> check_navigation_target(std::string_view address) override {
    if (address.starts_with("refused")) return std::uint8_t{9};
    return std::nullopt;
  }
  std::optional<std::string> pending_navigation_target(const LoopProposal&) override { return pending_target; }
  void note_recent_visit(const LoopPreparedAction&) override { steps.push_back("recent visit"); }
  bool page_still_loading(const PageObservation&) override { return loading; }
  void mark_page_look(bool look) override { page_looks.push_back(look); }
  std::vector<std::uint64_t> recent_steps() override { return {}; }
  CompoundFormModel& compound_form_model() override { return compound; }
  asio::awaitable<ControllerResult<std::optional<LoopStep>>> resume_after_hand_over(const LoopStep& step) override {
    // Counts the calls, including those that give nothing back.
    ++hand_backs;
    if (!gives_back) co_return std::nullopt;
    // Runs before `next_step`, so the hook can still queue the proposal that this very step will
    // carry.
    if (on_hand_back) on_hand_back();
    co_return next_step(step.observation);
  }

  // The hook runs before the queue is read, so it may add the proposal about to be taken. `handed`
  // rises for each step, even one that finds the queue empty: with two proposals and three steps
  // the hook is given 0, 1 and 2, and the third step keeps its default proposal.
  ControllerResult<LoopStep> next_step(PageObservation look) {
    if (on_next) on_next(handed);
    ++handed;
    LoopStep step{std::move(look), 0, phase_of_steps};
    if (!proposals.empty()) {
      step.proposal = proposals.front();
      proposals.pop_front();
    }
    return step;
  }
  // Turns without feedback are left out, so positions here do not line up with `turns`: three
  // turns with feedback on the second alone give one entry.
  std::vector<LoopFeedback> feedback_kinds() const {
    std::vector<LoopFeedback> kinds;
    for (const auto& [kind, feedback] : turns) {
      if (feedback) kinds.push_back(*feedback);
    }
    return kinds;
  }

  // The holder gives a handed-over page back within the task (its next step the script's next proposal).
  bool gives_back = false;
  std::function<void()> on_hand_back;
  int hand_backs = 0;
  std::deque<LoopProposal> proposals;
  // Goes onto the steps that `next_step` builds; `phase` below is separate and answers the check
  // of an observation, so a test may need to set both.
  WorkTaskPhase phase_of_steps = WorkTaskPhase::Continue;
  bool decides_first = false;
  bool whole_work = false;
  bool decision_only = false;
  ControllerResult<PageObservation> whole_work_answer = loop_look(30);
  ControllerResult<void> decision_only_answer;
  bool extraction_allowed_here = true;
  bool sign_in_optional = false;
  std::uint8_t person_answer_code = 0;
  std::deque<ControllerResult<LoopDispatch>> dispatch_answers;
  ControllerResult<WorkTaskPhase> phase = WorkTaskPhase::Continue;
  std::function<void()> on_turn;
  bool turns_hang = false;  // a model turn never answers
  // Not owned: the signal has to outlive its use by the loop.
  RunCancellationSignal* turn_cancellation = nullptr;
  std::function<void(std::size_t)> on_next;  // given how many proposals were handed out before this one
  std::size_t handed = 0;
  bool feedback_unbuildable = false;
  InspectionProgress progress = InspectionProgress::Granted;
  bool unique_fingerprints = false;
  std::uint8_t fingerprints = 0;
  bool looks_repeat = false;
  std::uint8_t look_kind = 1;
  // Returned as it stands and not lowered by turns, so a test that wants the budget to run down
  // changes it itself, for example in `on_turn`.
  std::optional<std::uint32_t> calls = 10;
  ControllerResult<PreparedOrNot> prepared = PreparedOrNot{LoopPreparedAction{1}};
  std::optional<ControllerFaultKind> settle_fault;
  std::optional<std::vector<std::uint8_t>> suggestion;
  std::optional<std::string> link;
  std::optional<std::string> pending_target;
  bool loading = false;
  ScriptedCompoundForms compound;

  std::vector<std::string> steps;
  std::vector<std::pair<LoopTurnKind, std::optional<LoopFeedback>>> turns;
  std::vector<std::uint8_t> feedback_details;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> outcomes;
  std::vector<bool> page_looks;
};

// A page work's world for the loop: its context with the run clock, the run's registration and events, the page,
// the journal, the work's counters, the scripted loop port and the steps' stand-ins, on the manual clock.
struct StepLoopWorld {
  StepLoopWorld() {
    context.clock = &manual.clock;
    context.page_states = page_states;
    context.clock_source = std::make_shared<FakeRunClock>(1'000, releases);
    context.window = {0, std::numeric_limits<std::uint64_t>::max()};
    // The page state and the world point at the same ledger, so what is written through the state
    // can be read from `audit`. Putting another ledger in `audit` later would not change the one
    // the state uses.
    page_states->state.audit = audit;
    journal = *create_work_event_journal({}, manual.clock);
    // Replaces the fake page's default answer, a shutdown fault, so that looking at the page with
    // an empty script succeeds.
    page.fallback = loop_look(1);
    inspection.observation = loop_look(4);
    inspection.turn_counter = {0, 200};
    inspection.calls = 100;
    work.turn_limit = 100;
  }
  // The ports refer to this world's own members, so the world must outlive the loop that runs on
  // them.
  StepLoopPorts ports() { return {port, inspection, waits, screenshots, answers, extract}; }

  // Must stay ahead of `events` and `page`: both are built from this clock, and the page reads the
  // time as it is made. Being first, it is also destroyed last, after the members that refer to
  // it.
  ManualWaitClock manual;
  asio::io_context io;
  ReleaseCount releases;
  std::shared_ptr<FakePageStateSource> page_states = std::make_shared<FakePageStateSource>();
  std::shared_ptr<FakeAuditLedger> audit = std::make_shared<FakeAuditLedger>();
  BrowserContextState context;
  AgentRunRegistration registration;
  FakeRunEvents events{manual.clock};
  FakeWorkPage page{manual.clock};
  std::shared_ptr<WorkEventJournal> journal;
  StepLoopWork work;
  ScriptedLoopPort port;
  FakeInspectionPort inspection;
  FakeConditionalWait waits;
  FakeScreenshotPort screenshots;
  FakeExtractionPort answers;
  FakeExtractStep extract;
};

}  // namespace nomvel::agent_controller::testing
