/*
 * Drives browser work as a chain of steps, where a step holds a page look and perhaps a proposal,
 * and a step without a proposal ends the loop. The preamble settles the page, takes the first
 * decision and gets the opening proposal. Each turn then checks page, budget and repetition before
 * it dispatches the proposal by kind, and the handlers answer with the next step, mostly through a
 * model turn or a navigation. Faults travel back as error values and end the run. Counters and
 * limits live in the caller's work record, while fingerprints and streaks belong to the run
 * object.
 */
#include "nomvel/agent_controller/step_loop.hpp"

#include <utility>

#include "nomvel/agent_controller/compound_form.hpp"
#include "nomvel/agent_controller/conditional_wait.hpp"
#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_inspection.hpp"
#include "nomvel/agent_controller/page_predicates.hpp"
#include "nomvel/agent_controller/page_steps.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"

namespace nomvel::agent_controller {

namespace {

using std::chrono::milliseconds;
using StepLoopResult = ControllerResult<LoopStep>;

constexpr std::uint8_t kStepLoopRepeatedEvent = 19;
constexpr std::uint8_t kStepLoopNavigationRefusedEvent = 20;
constexpr std::uint8_t kStepLoopActionOutcomeEvent = 21;
// An outcome code, carried in the payload of an action-outcome event, and not an event kind like
// the three values above.
constexpr std::uint8_t kStepLoopOutcomeUnknown = 22;
constexpr std::uint8_t kStepLoopRecentVisitCount = 2;
// Turns that must still fit under the limit before the loop adds a navigation of its own or
// reports a refused one. With a limit of 10, 8 used turns pass (8 + 2 = 10) and 9 do not.
constexpr std::uint32_t kStepLoopSnapshotTurns = 2;

// Stops at 255, because a wrap to 0 would make the rules that read these counts believe that
// nothing had been refused, paused or settled yet.
std::uint8_t step_loop_saturating_inc(std::uint8_t value) { return value == 255 ? value : value + 1; }

// The loop's end: the look it stops on, with no proposal to carry out.
LoopStep step_loop_end(PageObservation observation) { return LoopStep{std::move(observation)}; }

// The proposal stays empty, and that is what makes run() stop on a completed outcome.
LoopStep step_loop_from_outcome(StepOutcome outcome) {
  return LoopStep{std::move(outcome.observation), outcome.marker, outcome.phase};
}

// The state of one pass through the loop. The handlers return the next step instead of storing it,
// so what has to survive from turn to turn is either a field here or a field of the work record.
class StepLoopRun {
 public:
  StepLoopRun(StepWaitContext& wait, StepLoopWork& work, StepLoopPorts ports)
      : wait_(wait), work_(work), ports_(ports) {}

  // The final look is written to the work record only on a clean end. On a fault it is not written
  // here, but counters the handlers have already changed in work_ stay changed.
  asio::awaitable<ControllerResult<void>> run() {
    auto end = co_await preamble();
    if (!end) co_return std::unexpected(end.error());
    while (end->proposal) {
      end = co_await one_turn(std::move(*end));
      if (!end) co_return std::unexpected(end.error());
    }
    work_.final_observation = std::move(end->observation);
    co_return ControllerResult<void>{};
  }

 private:
  // --- Preamble ---------------------------------------------------------------------------------------------------

  asio::awaitable<StepLoopResult> preamble() {
    // The stages run in a fixed order, and several can end the run early by returning a step
    // without a proposal. Only the last return leads into the turn loop.
    StepLoopPort& port = ports_.loop;
    if (!wait_.work.page_states) co_return std::unexpected(contract_fault());
    const bool bound = work_.bound_to_one_grant;
    auto first = co_await observe_until_page_settles(wait_);
    if (!first) co_return std::unexpected(first.error());
    const bool decide_first = port.decide_first();
    PageObservation look = std::move(*first);
    // The first-look task's result replaces the settled look, so the challenge wait that follows
    // judges the page as the task left it.
    if (decide_first || bound) {
      auto taken = co_await port.run_first_look_task(look);
      if (!taken) co_return std::unexpected(taken.error());
      look = std::move(*taken);
    }
    auto settled = co_await wait_out_page_challenge(wait_, std::move(look));
    if (!settled) co_return std::unexpected(settled.error());
    if (settled->done) co_return step_loop_end(std::move(settled->observation));
    look = std::move(settled->observation);

    // The two modes end on different looks: decision-only work on the look taken before its task,
    // whole work on the look its task returns.
    if (port.decision_only_mode()) {
      if (auto done = co_await port.run_decision_only_task(); !done) co_return std::unexpected(done.error());
      co_return step_loop_end(std::move(look));
    }
    if (port.whole_work_mode()) {
      auto whole = co_await port.run_whole_work_task();
      if (!whole) co_return std::unexpected(whole.error());
      co_return step_loop_end(std::move(*whole));
    }
    // Work bound to one grant skips this second pass even though it ran the first-look task above.
    if (decide_first && !bound) {
      if (auto synced = wait_.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
      auto again = co_await wait_out_page_challenge(wait_, std::move(look));
      if (!again) co_return std::unexpected(again.error());
      if (again->done) co_return step_loop_end(std::move(again->observation));
      look = std::move(again->observation);
    }
    auto decided = co_await port.take_first_decision(look);
    if (!decided) co_return std::unexpected(decided.error());
    // Only a failure matters here. The decision was awaited, so the page state is asked for again
    // before the loop builds on the decided look.
    if (auto state = current_page_state(wait_.work); !state) co_return std::unexpected(state.error());
    auto phase = port.check_observation_phase(decided->observation);
    if (!phase) co_return std::unexpected(phase.error());
    if (*phase == WorkTaskPhase::Complete) co_return step_loop_end(std::move(decided->observation));
    // Both sides must agree: the port for this decision's marker, and the answers for a question
    // still pending. The answer then ends the loop without a decision turn or a model turn.
    if (port.after_decision_question(decided->marker) && ports_.answers.holds_pending_question()) {
      auto answered = co_await answer_from_page(wait_, ports_.answers, decided->observation);
      if (!answered) co_return std::unexpected(answered.error());
      co_return step_loop_end(std::move(decided->observation));
    }
    auto turn = co_await port.run_decision_turn(*decided);
    if (!turn) co_return std::unexpected(turn.error());
    if (turn->done || turn->phase == WorkTaskPhase::Complete) co_return step_loop_end(std::move(turn->observation));

    if (auto state = current_page_state(wait_.work); !state) co_return std::unexpected(state.error());
    auto opening = co_await model_turn({LoopTurnKind::First, std::nullopt, std::move(turn->observation)});
    // A fault and a step without a proposal leave the same way, because returning the whole result
    // passes either one on unchanged.
    if (!opening || !opening->proposal) co_return opening;
    // An opening ask for a person is looked at before the first turn. SignInOptional and
    // DecisionIsYours leave the proposal in place for the turn to judge again and count as a
    // refusal; the other answers hand the page over now. If a new proposal comes back from that,
    // it becomes the opening one.
    if (opening->proposal->kind == BrowserOperationKind::ShowForHuman) {
      const PersonAskAnswer answer = person_ask(*opening);
      if (answer != PersonAskAnswer::SignInOptional && answer != PersonAskAnswer::DecisionIsYours) {
        auto handed = co_await hand_over(*opening);
        if (!handed || !handed->proposal) co_return handed;
        opening = std::move(handed);
      }
    }
    // Work with a grant list and no objective extracts from the opening look whatever kind the
    // opening proposal has, and does not enter the turn loop.
    if (work_.has_grant_list && !work_.has_objective()) co_return co_await extract_once(*opening);

    // Run memory is set up only on the path that enters the turns. The fingerprints are moved out
    // and an empty set is left behind, so the run works on its own set and the work record no
    // longer holds them.
    recent_steps_ = port.recent_steps();
    fingerprints_ = std::exchange(work_.fingerprints, ProposalFingerprintSet{});
    repetition_ = {};
    work_.looks.refused_looks = 0;
    co_return opening;
  }

  // --- One turn ---------------------------------------------------------------------------------------------------

  asio::awaitable<StepLoopResult> one_turn(LoopStep step) {
    // The order of the checks matters. Page and budget come first, then the work's own navigation
    // and the compound offer, which both take the place of the proposal. Only a proposal that
    // neither displaced is judged as a look or compared with earlier fingerprints.
    StepLoopPort& port = ports_.loop;
    if (auto same = check_page_identity(wait_.page, wait_.run); !same) co_return std::unexpected(same.error());
    auto state = current_page_state(wait_.work);
    if (!state) co_return std::unexpected(state.error());
    // A backlog that has reached the threshold gets one step of work before the proposal is
    // handled. A backlog one record below it waits for a later turn.
    if (const auto& audit = state->get().audit; audit && audit->pending_count() >= kAuditBacklogRecords) {
      if (auto taken = co_await port.run_audit_backlog_step(); !taken) co_return std::unexpected(taken.error());
    }
    // The audit step may have suspended the run, so the page states are tested once more before
    // the turn relies on them.
    if (!wait_.work.page_states) co_return std::unexpected(contract_fault());
    const LoopProposal proposal = *step.proposal;
    const BrowserOperationKind kind = proposal.kind;

    if (auto budget = check_turn_budget(turn_budget(), kind, work_.handover_allowed); !budget) {
      co_return std::unexpected(budget.error());
    }
    // Here the step's own proposal is set aside: the navigation gets the target address and no
    // proposal, and the step goes along as its starting point.
    if (auto target = pending_target_for(proposal)) {
      co_return co_await navigate(LoopNavigation{std::nullopt, std::move(*target)}, step);
    }
    // Three results are possible: an error ends the run, an empty answer lets the turn go on, and
    // a filled one is already the next step. The condition lets the first and last in, so the
    // error has to be sorted out before the double dereference.
    if (auto offer = co_await compound_offer(step); !offer || *offer) {
      if (!offer) co_return std::unexpected(offer.error());
      co_return std::move(**offer);
    }

    std::optional<SnapshotVerdict> look_verdict;
    bool repeats_look = false;
    if (kind == BrowserOperationKind::Snapshot) {
      // Read before judge_snapshot is handed the same record, so the flag speaks of the looks
      // before this one.
      const bool looked_before = work_.looks.snapshots != 0;
      repeats_look = port.same_look(proposal, step.observation);
      look_verdict = judge_snapshot(work_.looks, repeats_look);
      if (looked_before) port.mark_page_look(true);
    }

    const ProposalFingerprint fingerprint = port.fingerprint_proposal(proposal, step.observation);
    // A repeated proposal is not dispatched. It is journalled, then counted by the repetition
    // rule, whose error ends the run, and only after that does the model get feedback.
    if (fingerprints_.consult(fingerprint)) {
      if (auto logged = journal(kStepLoopRepeatedEvent); !logged) co_return std::unexpected(logged.error());
      if (auto rule = repeat(); !rule) co_return std::unexpected(rule.error());
      co_return co_await feedback_turn(LoopFeedback::RepeatedProposal, step);
    }

    auto next = co_await dispatch(step, fingerprint, look_verdict, repeats_look);
    // Only a dispatched proposal that leads to another one refreshes the list. The early returns
    // above keep the older one, which act() hands to the preparation of the next action.
    if (next && next->proposal) recent_steps_ = port.recent_steps();
    co_return next;
  }

  // Chooses the handler once the kind check has passed. one_turn sets look_verdict exactly when
  // the kind is Snapshot, so the dereference in that case relies on it. A caller that passes a
  // Snapshot without a verdict would break this.
  asio::awaitable<StepLoopResult> dispatch(const LoopStep& step, const ProposalFingerprint& fingerprint,
                                           std::optional<SnapshotVerdict> look_verdict, bool repeats_look) {
    const LoopProposal& proposal = *step.proposal;
    if (auto allowed = check_proposal_kind(proposal.kind, step.phase, work_.compound_filling && work_.form_mode);
        !allowed) {
      co_return std::unexpected(allowed.error());
    }
    switch (proposal.kind) {
      case BrowserOperationKind::Snapshot:
        co_return co_await snapshot(step, fingerprint, *look_verdict, repeats_look);
      case BrowserOperationKind::Locate:
      case BrowserOperationKind::Read: {
        if (auto room = check_locate_budget(turn_budget()); !room) co_return std::unexpected(room.error());
        // Set after the budget check and before the port runs, so a proposal stopped for lack of
        // budget leaves no pending fingerprint.
        fingerprints_.set_pending(fingerprint);
        co_return co_await ports_.loop.run_locate_read_turn(proposal, step.observation);
      }
      case BrowserOperationKind::Wait:
        co_return co_await wait_step(step);
      case BrowserOperationKind::ShowForHuman:
        co_return co_await show_for_human(step);
      case BrowserOperationKind::Screenshot:
        co_return co_await screenshot(step);
      case BrowserOperationKind::Navigate:
        co_return co_await navigate_proposal(step);
      case BrowserOperationKind::Back:
        // Back passes the proposal without an address. Navigate passes both, and the navigations
        // the loop starts by itself pass an address without a proposal.
        co_return co_await navigate(LoopNavigation{proposal, {}}, step);
      case BrowserOperationKind::Extract:
        co_return co_await extract_proposal(step);
      case BrowserOperationKind::FillForm:
        co_return co_await ports_.loop.fill_compound_form(proposal, step.observation);
      case BrowserOperationKind::Act:
        co_return co_await act(step, fingerprint);
      case BrowserOperationKind::Forward:
      case BrowserOperationKind::Reload:
      case BrowserOperationKind::ResumeAfterHuman:
        break;  // refused by the kind check above
    }
    // Reached by the refused kinds, should one get past the check, and by a kind value without a
    // case of its own.
    co_return std::unexpected(contract_fault());
  }

  // --- Kinds ------------------------------------------------------------------------------------------------------

  asio::awaitable<StepLoopResult> snapshot(const LoopStep& step, const ProposalFingerprint& fingerprint,
                                           SnapshotVerdict verdict, bool repeats_look) {
    StepLoopPort& port = ports_.loop;
    const auto budget = turn_budget_with_calls();
    if (auto room = check_snapshot_budget(budget); !room) co_return std::unexpected(room.error());
    // A look turned away by its verdict does not reach the inspection check below. The model hears
    // whether it was the third look or a repeated one, together with the look it already has.
    if (verdict != SnapshotVerdict::Proceed) {
      if (auto refused = refuse_look(); !refused) co_return std::unexpected(refused.error());
      const auto feedback =
          verdict == SnapshotVerdict::ThirdLook ? LoopFeedback::ThirdLook : LoopFeedback::RepeatedLook;
      co_return co_await feedback_turn(feedback, step);
    }
    switch (port.inspection_progress(*step.proposal, step.observation)) {
      case InspectionProgress::Impossible:
        co_return std::unexpected(continuation_fault());
      case InspectionProgress::Granted: {
        // Both reads serve as checks: their values are dropped and only a failure counts, wrapped
        // as a Read fault with the inner error as its detail. They come before the look is noted
        // and the fingerprint is set, so a failed read changes neither.
        const ReadBudget read = snapshot_read_budget(work_.bound_to_one_grant, work_.grant_reads);
        if (auto bounded = ports_.extract.read_observation_bounded(step.observation, read.bytes, read.items);
            !bounded) {
          co_return std::unexpected(
              ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, bounded.error())));
        }
        if (auto captures = ports_.extract.read_retained_captures(); !captures) {
          co_return std::unexpected(
              ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, captures.error())));
        }
        note_granted_look(work_.looks, repeats_look);
        fingerprints_.set_pending(fingerprint);
        // No feedback goes along, since the fresh look is itself the answer to the proposal.
        co_return co_await inspect_then_turn(std::nullopt);
      }
      case InspectionProgress::Refused:
        break;
    }
    if (auto refused = refuse_look(); !refused) co_return std::unexpected(refused.error());
    // Asked after the refusal was recorded. If the pause rule applies, the model gets its feedback
    // with a fresh look after the pause; otherwise it gets the feedback with the look it already
    // had.
    if (refused_look_pauses(work_.looks, work_.feedback_pauses)) {
      co_return co_await feedback_pause_inspect(LoopFeedback::RepeatedLook, step, kRepeatedLookPause);
    }
    co_return co_await feedback_turn(LoopFeedback::RepeatedLook, step);
  }

  // A look the loop does not take: journalled as a Snapshot inspection that repeated, and one more repetition.
  ControllerResult<void> refuse_look() {
    if (auto logged =
            journal(work_event_kind::kInspectionEnded, static_cast<std::uint8_t>(BrowserOperationKind::Snapshot));
        !logged) {
      return logged;
    }
    if (auto logged = journal(kStepLoopRepeatedEvent); !logged) return logged;
    // Counted last, so both events are in the journal even when this refusal is the one that makes
    // the repetition rule end the run.
    return repeat();
  }

  asio::awaitable<StepLoopResult> wait_step(const LoopStep& step) {
    const LoopProposal& proposal = *step.proposal;
    // A malformed wait ends the run as a contract fault; the model gets no feedback to correct it.
    if (!proposal.well_formed) co_return std::unexpected(contract_fault());
    // Kind 0 waits for the proposed page condition, and its outcome may complete the work. Other
    // kinds get a plain pause derived from the requested duration and then a fresh look, so the
    // wait condition plays no part for them.
    if (ports_.loop.observation_kind(step.observation) == 0) {
      auto waited = co_await wait_for_page_condition(wait_, ports_.waits, work_.conditional_waits, proposal.wait,
                                                     step.observation);
      if (!waited) co_return std::unexpected(waited.error());
      co_return co_await after_step(std::move(*waited));
    }
    co_return co_await feedback_pause_inspect(LoopFeedback::Waited, step, plain_wait_pause(proposal.wait.duration_ms));
  }

  // Judges an ask without counting it: the refusal count and the repetition are left to
  // show_for_human. That lets the preamble ask about the opening step and the first turn ask again
  // about the same one.
  PersonAskAnswer person_ask(const LoopStep& step) {
    StepLoopPort& port = ports_.loop;
    const LoopProposal& proposal = *step.proposal;
    const bool drawing = page_still_drawing(proposal.reason, work_.person_ask_refusals, step.observation.snapshot,
                                            wait_.page.pause_verdict(step.observation));
    return answer_person_ask({proposal.reason, work_.host_answers, work_.person_ask_refusals,
                              port.sign_in_not_needed(step.observation), drawing,
                              port.person_answer(step.observation)});
  }

  asio::awaitable<StepLoopResult> show_for_human(const LoopStep& step) {
    const PersonAskAnswer answer = person_ask(step);
    if (answer == PersonAskAnswer::HandOver) co_return co_await hand_over(step);
    // Raised before the model hears the refusal, so a following ask is judged against the higher
    // count. The answer to the present ask was fixed above and is not affected.
    work_.person_ask_refusals = step_loop_saturating_inc(work_.person_ask_refusals);
    if (auto rule = repeat(); !rule) co_return std::unexpected(rule.error());
    switch (answer) {
      case PersonAskAnswer::SignInOptional:
        co_return co_await feedback_turn(LoopFeedback::SignInOptional, step);
      case PersonAskAnswer::PageStillDrawing:
        co_return co_await feedback_pause_inspect(LoopFeedback::PageStillDrawing, step, kPersonAskPause);
      case PersonAskAnswer::DecisionIsYours:
      // HandOver has already returned above. DecisionIsYours leaves the switch and gets its
      // feedback after it.
      case PersonAskAnswer::HandOver:
        break;
    }
    co_return co_await feedback_turn(LoopFeedback::DecisionIsYours, step);
  }

  asio::awaitable<StepLoopResult> hand_over(const LoopStep& step) {
    // Without permission the ask ends the run with an UnsupportedTool fault that names the kind,
    // and the model gets no feedback.
    if (!work_.handover_allowed) {
      co_return std::unexpected(ControllerFaultKind::browser(
          BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::ShowForHuman)));
    }
    // Asked before the hand-over is awaited, so it speaks of the look as the loop had it when it
    // let the page go.
    const bool acknowledged = ports_.extract.observation_ack_matches(step.observation);
    auto handed = hand_page_to_person(wait_, {BrowserOperationKind::ShowForHuman, step.proposal->reason},
                                      step.observation, acknowledged);
    if (!handed) co_return std::unexpected(handed.error());
    // A holder that gives the page back within the task goes on from the person's hand-back.
    auto resumed = co_await ports_.loop.resume_after_hand_over(step);
    if (!resumed) co_return std::unexpected(resumed.error());
    // Without a hand-back the loop ends on the look from before the hand-over. With one, the
    // resumed step is passed on as it is and keeps the loop going only if it holds a proposal.
    if (!*resumed) co_return step_loop_end(step.observation);
    co_return std::move(**resumed);
  }

  asio::awaitable<StepLoopResult> screenshot(const LoopStep& step) {
    // Journalled before availability is known, so an attempt that finds no screenshot also leaves
    // an event.
    if (auto logged =
            journal(work_event_kind::kInspectionEnded, static_cast<std::uint8_t>(BrowserOperationKind::Screenshot));
        !logged) {
      co_return std::unexpected(logged.error());
    }
    auto available = screenshot_available(wait_, ports_.screenshots);
    if (!available) co_return std::unexpected(available.error());
    // The empty braces are a zero pause: the feedback goes out with a fresh look at once.
    if (!*available) co_return co_await feedback_pause_inspect(LoopFeedback::ScreenshotUnavailable, step, {});
    auto taken = co_await take_screenshot_step(wait_, ports_.screenshots, step.observation);
    if (!taken) co_return std::unexpected(taken.error());
    co_return co_await page_step_answer(std::move(*taken), step);
  }

  // Turns the result of a page step into the next loop step, for screenshots and extracts alike.
  // extract() stops on feedback before it comes here, so the feedback branch serves screenshots.
  asio::awaitable<StepLoopResult> page_step_answer(PageStepAnswer answer, const LoopStep& step) {
    if (auto* outcome = std::get_if<StepOutcome>(&answer)) co_return co_await after_step(std::move(*outcome));
    if (auto* feedback = std::get_if<ProposalFeedback>(&answer)) {
      // The model hears which fault kept the screenshot from it.
      co_return co_await feedback_turn(LoopFeedback::ScreenshotUnavailable, step,
                                       static_cast<std::uint8_t>(feedback->fault.kind));
    }
    // An answer that is neither an outcome nor feedback ends the loop on the look the step started
    // from.
    co_return step_loop_end(step.observation);
  }

  asio::awaitable<StepLoopResult> navigate_proposal(const LoopStep& step) {
    const LoopProposal& proposal = *step.proposal;
    // The result holds a value when the address is refused and is empty when it may be used, the
    // reverse of the ControllerResult checks around it.
    const auto refusal = ports_.loop.check_navigation_target(proposal.address);
    if (!refusal) co_return co_await navigate(LoopNavigation{proposal, proposal.address}, step);
    if (auto logged =
            journal(work_event_kind::kInspectionEnded, static_cast<std::uint8_t>(BrowserOperationKind::Navigate));
        !logged) {
      co_return std::unexpected(logged.error());
    }
    if (auto logged = journal(kStepLoopNavigationRefusedEvent, *refusal); !logged) {
      co_return std::unexpected(logged.error());
    }
    if (auto rule = repeat(); !rule) co_return std::unexpected(rule.error());
    // Tested after the refusal was journalled and counted, so the record is complete even if the
    // run ends here for lack of turns to act on the feedback.
    if (unsigned{work_.turns_used} + kStepLoopSnapshotTurns > work_.turn_limit) {
      co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
    }
    co_return co_await feedback_turn(LoopFeedback::NavigationRefused, step, *refusal);
  }

  asio::awaitable<StepLoopResult> navigate(const LoopNavigation& navigation, const LoopStep& from) {
    auto next = co_await ports_.loop.run_navigation_step(navigation, from);
    // A navigation that yields a step starts the repeat count afresh, but the repeat warning is
    // left alone. After a failed one the count no longer matters, since the error ends the run.
    if (next) repetition_.repeats = 0;
    co_return next;
  }

  asio::awaitable<StepLoopResult> extract_proposal(const LoopStep& step) {
    // The rule gets the number of pauses already spent, and that number is raised before the
    // pause. The next extract proposal on a page that is still loading is therefore judged with
    // one pause more.
    if (extract_waits_for_loading(work_.host_answers, work_.extraction_pauses,
                                  ports_.loop.page_still_loading(step.observation))) {
      work_.extraction_pauses = step_loop_saturating_inc(work_.extraction_pauses);
      co_return co_await feedback_pause_inspect(LoopFeedback::PageStillLoading, step, kExtractLoadingPause);
    }
    // A page that no longer matches is not a fault at this point; the fact goes to the phase check
    // as one of its inputs.
    const bool same_page = check_page_identity(wait_.page, wait_.run).has_value();
    if (auto phase =
            check_extract_phase(step.phase, {work_.objective_first || work_.objective_second, work_.objective_third},
                                ports_.loop.extraction_allowed(), work_.host_answers, same_page);
        !phase) {
      co_return std::unexpected(phase.error());
    }
    co_return co_await extract(step);
  }

  asio::awaitable<StepLoopResult> extract(const LoopStep& step) {
    auto extracted =
        co_await run_extract_step(wait_, ports_.answers, ports_.extract, ports_.screenshots, step.observation);
    if (!extracted) co_return std::unexpected(extracted.error());
    // Feedback ends the run here, because page_step_answer would report it to the model as an
    // unavailable screenshot.
    if (std::holds_alternative<ProposalFeedback>(*extracted)) co_return std::unexpected(contract_fault());
    co_return co_await page_step_answer(std::move(*extracted), step);
  }

  // A work that only collects from its granted pages extracts once and ends on that look.
  asio::awaitable<StepLoopResult> extract_once(const LoopStep& step) {
    auto extracted =
        co_await run_extract_step(wait_, ports_.answers, ports_.extract, ports_.screenshots, step.observation);
    if (!extracted) co_return std::unexpected(extracted.error());
    // No model turn follows, so the outcome ends the loop whether or not it is marked complete.
    if (auto* outcome = std::get_if<StepOutcome>(&*extracted)) co_return step_loop_end(std::move(outcome->observation));
    if (std::holds_alternative<ProposalFeedback>(*extracted)) co_return std::unexpected(contract_fault());
    co_return step_loop_end(step.observation);
  }

  // --- Act --------------------------------------------------------------------------------------------------------

  asio::awaitable<StepLoopResult> act(const LoopStep& step, const ProposalFingerprint& fingerprint) {
    // An act can be turned away during preparation, by the rules on settled actions and calls, or
    // by the dispatch itself; such refusals go to the model through refused_outcome. Once
    // dispatched, it is recorded, fingerprinted and settled, in that order.
    StepLoopPort& port = ports_.loop;
    auto prepared = port.prepare_page_action(*step.proposal, step.observation, recent_steps_);
    if (!prepared) co_return std::unexpected(prepared.error());
    // There is no prepared action to pass along in this case, so the refusal is reported without
    // one and does not enter the refusal streak.
    if (const auto* skipped = std::get_if<NotDispatched>(&*prepared)) {
      co_return co_await refused_outcome(step, fingerprint, std::nullopt, skipped->code, skipped->detail, false);
    }
    const LoopPreparedAction action = std::get<LoopPreparedAction>(*prepared);
    const bool counted = action.action_class == kCountedActionClass;
    // Asked here about the settled count alone. Work with an objective is asked about a second
    // time below, with the remaining calls, so the call budget is not looked up for other work.
    if (auto code = act_without_dispatch(work_.settled_of_class, counted, false, std::nullopt)) {
      co_return co_await refused_outcome(step, fingerprint, action, *code, 0, false);
    }
    if (work_.has_objective()) {
      const auto calls = port.remaining_call_budget();
      if (!calls) co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
      if (auto code = act_without_dispatch(work_.settled_of_class, false, true, calls)) {
        co_return co_await refused_outcome(step, fingerprint, action, *code, 0, false);
      }
    }
    auto dispatched = port.dispatch_action(action);
    if (!dispatched) {
      // Only a dispatch error that maps to an outcome goes back to the model; the rest end the
      // run. The effect, if there is one, travels as the detail byte, and 0 stands in when there
      // is none.
      const auto outcome = action_refusal_outcome(dispatched.error());
      if (!outcome) co_return std::unexpected(dispatched.error());
      const auto detail = outcome->effect ? static_cast<std::uint8_t>(*outcome->effect) : std::uint8_t{0};
      co_return co_await refused_outcome(step, fingerprint, action, outcome->code, detail, false);
    }
    // Recorded before settling starts, so an act whose settling fails has still been recorded as
    // dispatched.
    if (auto recorded = port.record_dispatched_action(*dispatched, step.observation, step.marker); !recorded) {
      co_return std::unexpected(recorded.error());
    }
    fingerprints_.set_pending(fingerprint);
    // Worked out from the look the act was chosen on and before settling, because the settled page
    // may no longer show the link.
    const auto link = link_follow_target(action, step.observation);
    const auto suggestion = port.build_suggestion_record(*dispatched);

    auto settled = co_await port.settle_after_decision(action, *dispatched);
    if (!settled) co_return co_await failed_settle(step, fingerprint, action, link, settled.error());

    if (auto recorded = port.record_completed_action(*settled); !recorded) co_return std::unexpected(recorded.error());
    note_settled_action(work_.looks);
    port.mark_page_look(false);
    repetition_.repeats = 0;
    // Counts settled actions of the counted class in a row: counted, counted, other, counted gives
    // 1, 2, 0, 1.
    work_.settled_of_class = counted ? step_loop_saturating_inc(work_.settled_of_class) : 0;

    // Keeps the finished proposal because the navigation below starts from this step. Do not
    // return the step itself to end the loop: run() would see a proposal and carry the act out
    // again. The ends below go through step_loop_end, which drops it.
    LoopStep after{std::move(settled->observation), step.marker, step.phase, step.proposal};
    if (auto target = pending_or_link_target(*step.proposal, link)) {
      co_return co_await navigate(LoopNavigation{std::nullopt, std::move(*target)}, after);
    }
    // With feedback pauses switched off, a suggestion is passed over and the act goes on to the
    // completion check.
    if (suggestion && work_.feedback_pauses) {
      co_return co_await port.run_suggestion_follow_up(*suggestion, after.observation);
    }
    auto phase = port.check_observation_phase(after.observation);
    if (!phase) co_return std::unexpected(phase.error());
    if (*phase == WorkTaskPhase::Complete) co_return step_loop_end(std::move(after.observation));
    if (work_.handover_allowed) {
      auto paused = check_step_pause(wait_, after.observation);
      if (!paused) co_return std::unexpected(paused.error());
      if (*paused) co_return step_loop_end(std::move(after.observation));
    }
    // Tested last, so work that completes or pauses on its final turn ends normally and not with a
    // TurnLimit fault.
    if (work_.turns_used >= work_.turn_limit) {
      co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
    }
    co_return co_await model_turn({LoopTurnKind::AfterAction, std::nullopt, std::move(after.observation)});
  }

  // Decides what follows an act that was dispatched but did not settle. An unverified or rejected
  // act can still lead to a navigation or to feedback for the model; another fault ends the run.
  asio::awaitable<StepLoopResult> failed_settle(const LoopStep& step, const ProposalFingerprint& fingerprint,
                                                const LoopPreparedAction& action,
                                                const std::optional<std::string>& link, ControllerFaultKind fault) {
    const bool unverified = fault.is(BrowserFault::ActionUnverified);
    if (!unverified && !fault.is(BrowserFault::ActionRejected)) co_return std::unexpected(fault);
    ports_.loop.report_failed_action(action);
    LoopStep after = step;
    // The dereference below relies on the check above having let only two browser faults through.
    const auto* detail = fault.browser_detail();
    const auto* rejection = std::get_if<ActionFaultDetail>(&detail->detail);
    // Only a rejection detailed as Failed takes a new look; the other cases go on with the look
    // from before the act. If the first try fails with an error that settling can cure, one full
    // wait for the page to settle replaces it.
    if (rejection != nullptr && rejection->fault == ActionFault::Failed) {
      auto look = co_await settle_and_observe(wait_);
      if (!look && observation_retried_by_settling(look.error())) look = co_await observe_until_page_settles(wait_);
      if (!look) co_return std::unexpected(look.error());
      after.observation = std::move(*look);
    }
    if (auto target = pending_or_link_target(*step.proposal, link)) {
      co_return co_await navigate(LoopNavigation{std::nullopt, std::move(*target)}, after);
    }
    // An unverified act may have happened: the model hears that its outcome is unknown.
    const std::uint8_t code = unverified ? kStepLoopOutcomeUnknown : kOutcomeDenied;
    co_return co_await refused_outcome(after, fingerprint, action, code, 0, true);
  }

  // The shared way back to the model for an act that was refused or not confirmed. after_settle is
  // true only when the act had been dispatched and its settling failed.
  asio::awaitable<StepLoopResult> refused_outcome(const LoopStep& step, const ProposalFingerprint& fingerprint,
                                                  const std::optional<LoopPreparedAction>& action, std::uint8_t code,
                                                  std::uint8_t detail, bool after_settle) {
    StepLoopPort& port = ports_.loop;
    if (auto logged = journal(kStepLoopActionOutcomeEvent, code, detail); !logged) {
      co_return std::unexpected(logged.error());
    }
    // An act that is already done is marked like a dispatched one, while other refusals leave the
    // fingerprint unset on this path.
    if (code == kOutcomeAlreadyDone) fingerprints_.set_pending(fingerprint);
    // A refusal before dispatch is no visit. After dispatch, an unknown outcome is noted at any
    // count, a denied one only from the second time on.
    if (after_settle && action && (code == kStepLoopOutcomeUnknown || action->count >= kStepLoopRecentVisitCount)) {
      port.note_recent_visit(*action);
    }
    if (work_.handover_allowed) {
      // Comes before the repetition is counted, so a paused page ends the loop on its look and
      // cannot turn into a repetition fault.
      auto paused = check_step_pause(wait_, step.observation);
      if (!paused) co_return std::unexpected(paused.error());
      if (*paused) co_return step_loop_end(step.observation);
    }
    if (auto rule = repeat(); !rule) co_return std::unexpected(rule.error());
    bool third_in_a_row = false;
    if (action) {
      // The streak works on a copy of the action's refusal record with this code and detail filled
      // in, so a different code or detail reaches it as a different refusal.
      RefusedOutcome refusal = action->refusal;
      refusal.code = code;
      refusal.detail = detail;
      third_in_a_row = repeated_refusal_streak(streak_, refusal);
    }
    auto feedback = port.build_action_outcome(action, code, detail);
    if (!feedback) co_return std::unexpected(continuation_fault());
    // From a third refusal in a row the feedback goes out with a fresh look, provided feedback
    // pauses are on. Otherwise the model gets it with the look it already had.
    if (third_in_a_row && work_.feedback_pauses) co_return co_await inspect_then_turn(std::move(*feedback));
    co_return co_await model_turn({LoopTurnKind::Feedback, std::move(*feedback), step.observation});
  }

  std::optional<std::string> link_follow_target(const LoopPreparedAction& action, const PageObservation& look) {
    // An empty result is a normal answer and means that the link is not followed. The conditions
    // held in memory are tested before the ports are asked for calls and addresses.
    if (wait_.page.navigation_pending() || action.own_flag || !third_objective_pending()) return std::nullopt;
    if (unsigned{work_.turns_used} + kStepLoopSnapshotTurns > work_.turn_limit) return std::nullopt;
    const auto calls = ports_.loop.remaining_call_budget();
    if (!calls || *calls < kPendingNavigationCalls) return std::nullopt;
    auto address = ports_.loop.acted_link_address(action, look);
    // A refused address is dropped quietly, without the journal event and the repetition that a
    // refused proposal causes, since the model did not ask for this navigation.
    if (!address || ports_.loop.check_navigation_target(*address)) return std::nullopt;
    return address;
  }

  std::optional<std::string> pending_or_link_target(const LoopProposal& proposal,
                                                    const std::optional<std::string>& link) {
    // The work's own target wins over the link when both are there.
    if (auto own = ports_.loop.pending_navigation_target(proposal)) return own;
    return link;
  }

  // --- Turn rules -------------------------------------------------------------------------------------------------

  bool third_objective_pending() const {
    return work_.objective_third && work_.objective_substate == kPendingNavigationSubstate;
  }

  // The work's own pending navigation runs first for a look, locate, act, wait, read or screenshot, when there is
  // room for it.
  std::optional<std::string> pending_target_for(const LoopProposal& proposal) {
    switch (proposal.kind) {
      case BrowserOperationKind::Snapshot:
      case BrowserOperationKind::Locate:
      case BrowserOperationKind::Act:
      case BrowserOperationKind::Wait:
      case BrowserOperationKind::Read:
      case BrowserOperationKind::Screenshot:
        break;
      default:
        return std::nullopt;
    }
    if (!third_objective_pending() || wait_.page.navigation_pending()) return std::nullopt;
    if (unsigned{work_.turns_used} + kStepLoopSnapshotTurns > work_.turn_limit) return std::nullopt;
    // An unknown call budget counts as no room, so the proposal then goes ahead as usual. act()
    // treats the same gap as an Authority fault for work with an objective.
    const auto calls = ports_.loop.remaining_call_budget();
    if (!calls || *calls < kPendingNavigationCalls) return std::nullopt;
    return ports_.loop.pending_navigation_target(proposal);
  }

  // Offered once per call: a fill that lands in a compound field is answered with the compound-form offer.
  asio::awaitable<ControllerResult<std::optional<LoopStep>>> compound_offer(const LoopStep& step) {
    using Answer = std::optional<LoopStep>;
    const LoopProposal& proposal = *step.proposal;
    if (compound_offered_ || !work_.compound_filling || !third_objective_pending() || !proposal.action) {
      co_return Answer{};
    }
    if (!targets_compound_field(ports_.loop.compound_form_model(), *proposal.action, step.observation.snapshot)) {
      co_return Answer{};
    }
    // Set only when a fill really targets a compound field, so fills elsewhere do not use the
    // offer up. It is set before the feedback turn, and the next step cannot trigger the offer
    // again.
    compound_offered_ = true;
    if (auto valid = verify_run_registration(wait_.run, &wait_.events); !valid) {
      co_return std::unexpected(valid.error());
    }
    if (auto synced = wait_.page.sync_discovered_work(); !synced) co_return std::unexpected(synced.error());
    auto answered = co_await feedback_turn(LoopFeedback::CompoundOffer, step);
    if (!answered) co_return std::unexpected(answered.error());
    // The fill that led here is not carried out. The model's reply to the offer becomes the next
    // step, and a reply without a proposal ends the loop.
    co_return Answer{std::move(*answered)};
  }

  TurnBudget turn_budget() {
    TurnBudget budget{work_.carries_limits, work_.turns_used, work_.turn_limit, std::nullopt};
    // The calls are looked up only if a turn remains after this one: with a limit of 10, 8 used
    // turns ask (9 < 10) and 9 do not. Otherwise calls_left stays empty.
    if (work_.carries_limits && unsigned{work_.turns_used} + 1 < work_.turn_limit) {
      budget.calls_left = ports_.loop.remaining_call_budget();
    }
    return budget;
  }
  TurnBudget turn_budget_with_calls() {
    // Looks up the calls in each case, even on the last turn or for work without limits.
    return {work_.carries_limits, work_.turns_used, work_.turn_limit, ports_.loop.remaining_call_budget()};
  }

  ControllerResult<void> repeat() {
    // The warning belongs to the work record and outlasts this object, while the repeat count does
    // not. It is copied in before the rule and back out before the result is returned, so a change
    // is kept even when the rule ends the run.
    repetition_.warning = work_.repeat_warning;
    auto rule = apply_repetition_rule(repetition_, work_.carries_limits, wait_.page.navigation_pending());
    work_.repeat_warning = repetition_.warning;
    return rule;
  }

  ControllerResult<void> journal(std::uint8_t kind, std::uint8_t first = 0, std::uint8_t second = 0) {
    WorkEventBody body{kind};
    // The meaning of the two bytes depends on the kind: an action outcome stores code and detail,
    // a refused navigation stores the refusal, and a repeat event leaves both at 0.
    body.payload[0] = first;
    body.payload[1] = second;
    return push_work_event(wait_.journal, body);
  }

  // --- Feedback, pauses and model turns ---------------------------------------------------------------------------

  asio::awaitable<StepLoopResult> model_turn(LoopTurnInput input) {
    // A run event can end the wait for the model. Both port calls are arguments of one call and
    // C++ leaves their order open, so neither may rely on the other having run first.
    co_return co_await race_with_run_events(ports_.loop.model_turn(std::move(input)),
                                            ports_.loop.model_turn_cancellation(), wait_.run, wait_.events);
  }

  ControllerResult<HostFeedback> feedback(LoopFeedback kind, const LoopStep& step, std::uint8_t detail) {
    // Needs a step that still has its proposal. If the port cannot build the message, the run ends
    // with a continuation fault.
    auto built = ports_.loop.build_host_feedback(kind, *step.proposal, step.observation, detail);
    if (!built) return std::unexpected(continuation_fault());
    return std::move(*built);
  }

  asio::awaitable<StepLoopResult> feedback_turn(LoopFeedback kind, const LoopStep& step, std::uint8_t detail = 0) {
    auto built = feedback(kind, step, detail);
    if (!built) co_return std::unexpected(built.error());
    co_return co_await model_turn({LoopTurnKind::Feedback, std::move(*built), step.observation});
  }

  // The feedback goes with the fresh look the loop takes after its pause.
  asio::awaitable<StepLoopResult> feedback_pause_inspect(LoopFeedback kind, const LoopStep& step, milliseconds pause) {
    // Built before the pause, so the message refers to the look the proposal was made on and not
    // to the fresh one it is sent with.
    auto built = feedback(kind, step, 0);
    if (!built) co_return std::unexpected(built.error());
    if (pause > milliseconds::zero()) {
      if (auto paused = co_await pause_for(pause); !paused) co_return std::unexpected(paused.error());
    }
    co_return co_await inspect_then_turn(std::move(*built));
  }

  // A pause that would not end before the work's deadline is skipped.
  asio::awaitable<ControllerResult<void>> pause_for(milliseconds duration) {
    if (wait_.work.clock == nullptr) co_return std::unexpected(contract_fault());
    // A skipped pause counts as success, so the caller goes straight on to its look.
    if (!pause_fits(wait_.work.clock->now(), duration, wait_.work.deadline)) co_return ControllerResult<void>{};
    co_return co_await sleep_watching_run_events(wait_.run, wait_.events, duration);
  }

  asio::awaitable<StepLoopResult> inspect_then_turn(std::optional<HostFeedback> answer) {
    auto inspected = co_await inspect_page_state(wait_, ports_.inspection);
    if (!inspected) co_return std::unexpected(inspected.error());
    // A paused page ends the loop on the fresh look, and feedback that was waiting to go with it
    // is dropped.
    if (inspected->paused) co_return step_loop_end(std::move(inspected->observation));
    co_return co_await model_turn({LoopTurnKind::AfterStep, std::move(answer), std::move(inspected->observation)});
  }

  // A step's look goes to the model for the next proposal, unless the step completed the task.
  asio::awaitable<StepLoopResult> after_step(StepOutcome outcome) {
    if (outcome.complete) co_return step_loop_from_outcome(std::move(outcome));
    co_return co_await model_turn({LoopTurnKind::AfterStep, std::nullopt, std::move(outcome.observation)});
  }

  StepWaitContext& wait_;
  StepLoopWork& work_;
  StepLoopPorts ports_;
  RepetitionState repetition_;
  // Changed only through repeated_refusal_streak; a settled act or a navigation does not reset it
  // here.
  RefusalStreak streak_;
  ProposalFingerprintSet fingerprints_;
  std::vector<std::uint64_t> recent_steps_;
  bool compound_offered_ = false;
};

}  // namespace

asio::awaitable<ControllerResult<void>> run_work_step_loop(StepWaitContext& wait, StepLoopWork& work,
                                                           StepLoopPorts ports) {
  // The object lives in this coroutine's frame and so outlasts the steps it awaits. It keeps
  // references to wait and work, so the caller must keep both alive until the awaitable has
  // finished.
  StepLoopRun run(wait, work, ports);
  co_return co_await run.run();
}

}  // namespace nomvel::agent_controller
