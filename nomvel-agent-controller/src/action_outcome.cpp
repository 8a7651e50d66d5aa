/*
 * Takes one page action from proposal through dispatch to a retained terminal record, with at most
 * one action pending at a time. A proposal is checked first, then admitting the dispatch fills
 * `work.pending`, and later calls assess the outcome or take it from a relay. A finished action
 * moves from `pending` to `retained_terminal` and is journalled there. The steps share the work
 * state: `pending` blocks new proposals and dispatches, `outcome` blocks a second assessment, and
 * the context's `sticky_fault` keeps the reason for many of the refusals. Page account changes are
 * checked here too, against the current account and the keys already listed.
 */
#include "nomvel/agent_controller/action_outcome.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

// The look's entry for the pending action's target, when the action is not too near its deadline to wait on it.
const TargetEntry* target_in_look(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                                  platform::Clock::time_point now, std::chrono::milliseconds margin) {
  if (!work.pending || work.model == nullptr) return nullptr;
  // Time left equal to the margin counts as too near: with 500 ms left and a margin of 500 ms the
  // result is null, with 501 ms the look is searched.
  if (work.pending->deadline - now <= margin) return nullptr;
  const auto found = std::find(look.begin(), look.end(), work.pending->target);
  // The pointer goes into the caller's `look`, so it holds only while that vector is alive and
  // unmodified.
  return found == look.end() ? nullptr : &*found;
}

ControllerFaultKind account_fault(AccountFault fault) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Account, fault));
}

}  // namespace

// True only when the look has the target and the model finds it differs from the pending one.
// False therefore does not prove the target unchanged: it also covers no pending action, no model,
// a target absent from the look, a near deadline and a nonzero relay state.
bool target_may_change(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                       platform::Clock::time_point now) {
  const auto* entry = target_in_look(work, look, now, kTargetChangeMargin);
  if (entry == nullptr || work.pending->relay_state != 0) return false;
  return !work.model->target_unchanged(work.pending->target, *entry);
}

// The counterpart of `target_may_change`, with its own margin and a wider set of relay states.
// Both can be false for the same look, for example when the target is not in it, so neither may be
// computed by negating the other.
bool target_still_present(const PendingActionWork& work, const std::vector<TargetEntry>& look,
                          platform::Clock::time_point now) {
  const auto* entry = target_in_look(work, look, now, kTargetPresenceMargin);
  if (entry == nullptr) return false;
  const auto state = work.pending->relay_state;
  // States 0, 2 and 3 go on to the comparison; state 1 and any other value answer false without
  // asking the model.
  if (state != 0 && state != 2 && state != 3) return false;
  return work.model->target_unchanged(work.pending->target, *entry);
}

// Asks the settlement model when the pending action should next be looked at. It answers with a
// time, or with `ActionSettled` after storing the outcome in `work`; anything else is a
// SettlementPending fault.
ControllerResult<std::variant<platform::Clock::time_point, ActionSettled>> next_action_due_time(
    PendingActionWork& work, platform::Clock::time_point now) {
  if (!work.pending) return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  const auto no_due_time = std::unexpected(ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::SettlementPending})));
  // The due entry is taken out before the model is asked and put back only if the action is still
  // unsettled. After a settled answer it stays empty, so asking again gives the SettlementPending
  // fault instead of settling twice.
  auto due = std::exchange(work.pending->due, std::nullopt);
  if (!due || work.model == nullptr) return no_due_time;
  auto answer = work.model->schedule(*due, now);
  if (const auto* next = std::get_if<ActionSettlementModel::NextDue>(&answer)) {
    work.pending->due = due;
    return next->at;
  }
  if (auto* settled = std::get_if<ActionSettlementModel::Settled>(&answer)) {
    work.outcome = settled->outcome;
    return ActionSettled{};
  }
  work.pending->due = due;
  return no_due_time;
}

bool AccountKeyList::contains(const AccountKey& key) const {
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

// Decides whether `next` may follow `current`, without changing the account or the key list
// itself; `commit_page_account` does that. The order of the tests decides which fault is reported
// when several apply.
ControllerResult<void> check_page_account(PageAccountWork& work, const PageAccount& next, const PageAccount& current) {
  // The account may not move while a call, an action, a settlement or run usage is still open,
  // even if `next` equals `current`.
  if (work.call_in_flight || work.action_pending || work.settlement_pending || work.unsettled_run_usage) {
    return std::unexpected(account_fault(AccountFault::Pending));
  }
  if (next.generations != current.generations || next.ids != current.ids) {
    return std::unexpected(account_fault(AccountFault::ContextChanged));
  }
  // The second generation counts only when both accounts carry one: 4 against 5 is refused, while
  // 4 against none passes this test.
  if (next.account_generation != current.account_generation ||
      (next.second_generation && current.second_generation && *next.second_generation != *current.second_generation)) {
    return std::unexpected(account_fault(AccountFault::AccountChanged));
  }
  const auto now = read_work_clock(*work.context);
  if (!now) return std::unexpected(now.error());
  // The capture time must lie between the current account's and now, both ends included. With a
  // current capture at 1000 and the clock at 5000, 999 and 5001 are refused and 1000 passes. This
  // also keeps the age computed next from going below zero.
  if (next.captured_ms > *now || next.captured_ms < current.captured_ms) {
    return std::unexpected(account_fault(AccountFault::Clock));
  }
  // An age of exactly `kAccountMaxAgeMs` is still accepted.
  if (*now - next.captured_ms > kAccountMaxAgeMs) return std::unexpected(account_fault(AccountFault::Stale));
  // The current account again: its key is listed already, and keeping it adds nothing.
  if (next == current) return {};
  // Here `next` is known to differ from `current`, so an equal key means other contents under the
  // same key. This has to come before the list lookup, which would report the listed current key
  // as Replayed.
  if (next.key == current.key) return std::unexpected(account_fault(AccountFault::Rewritten));
  if (work.keys.contains(next.key)) return std::unexpected(account_fault(AccountFault::Replayed));
  // A full list refuses the new account rather than dropping an old key, since a dropped key could
  // no longer be recognised as replayed.
  if (work.keys.full()) return std::unexpected(account_fault(AccountFault::Limit));
  return {};
}

// Makes `next` the current account if the work may go on and the check passes. On a refusal the
// account and the key list stay as they were.
ControllerResult<void> commit_page_account(PageAccountWork& work, const PageAccount& next) {
  if (auto stop = check_work_liveness(*work.context)) return std::unexpected(ControllerFaultKind::browser(*stop));
  const auto current = work.current;
  if (auto checked = check_page_account(work, next, current); !checked) {
    // Only account faults become sticky; a fault of another kind, such as a failed clock read, is
    // just returned.
    if (checked.error().is(BrowserFault::Account)) work.context->sticky_fault = *checked.error().browser_detail();
    return checked;
  }
  if (next == current) return {};
  // The account and its key are recorded together, and the check has already made sure the list
  // has room. The equal account returned earlier, so its key is not appended twice.
  work.current = next;
  work.keys.append(next.key);
  return {};
}

// ---- Proposals and dispatch admission ------------------------------------------------------------------------

namespace {

ControllerFaultKind action_refused(ActionFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Action, detail));
}

// True for an action that can be prepared in this program: one of the five listed effect classes,
// directly checkable and without extra flags. An effect class not listed gives false, so a new one
// stays with the caller until it is added here.
bool prepared_here(const ActCall::Action& action) {
  const bool effect = action.effect == EffectClass::Read || action.effect == EffectClass::LocalWrite ||
                      action.effect == EffectClass::ExternalWrite || action.effect == EffectClass::Communication ||
                      action.effect == EffectClass::Purchase;
  return effect && action.directly_checkable && !action.extra_flags;
}

// The checks every act proposal and dispatch passes first: the work may go on, within its allowance, with no
// action pending.
ControllerResult<void> check_action_room(const ActionWorkState& work) {
  if (auto stop = check_work_liveness(*work.context)) return std::unexpected(ControllerFaultKind::browser(*stop));
  // A count equal to the allowance still passes: with an allowance of 3, a count of 3 goes on and
  // 4 is refused.
  if (work.action_count > work.action_allowance) {
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionLimit));
  }
  if (work.pending) return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  return {};
}

}  // namespace

// Turns a model's act call into a prepared proposal, an outcome the caller has to handle, or a
// refusal. It changes neither the action count nor `pending`; that happens in
// `admit_action_dispatch`.
ControllerResult<ActProposalResult> propose_act_action(ActionWorkState& work, const ActCall& call,
                                                       const std::vector<TargetEntry>& targets,
                                                       ActProposalRules& rules) {
  if (auto room = check_action_room(work); !room) return std::unexpected(room.error());
  // The event is written before the call is examined, so a proposal refused further down is in the
  // journal as well. Without a journal the step is skipped, but a failed write stops the proposal.
  if (work.journal) {
    WorkEventBody event{kActProposalEvent, {}};
    event.payload[0] = call.tool;
    if (!push_work_event(*work.journal, event)) {
      return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
    }
  }
  if (work.action_count == 0) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));

  if (call.tool != kActTool) return std::unexpected(action_refused({ActionFault::Tool}));
  // Exactly one action is required, which is what makes `front()` valid below.
  if (call.actions.size() != 1) return std::unexpected(action_refused({ActionFault::ActionCount}));
  auto validation = rules.validate_act_call(call);
  if (auto* refusal = std::get_if<ActionFaultDetail>(&validation)) return std::unexpected(action_refused(*refusal));
  if (auto* outcome = std::get_if<CallerOutcome>(&validation)) return std::move(*outcome);

  const auto& action = call.actions.front();
  const auto entry = std::find(targets.begin(), targets.end(), action.target);
  if (entry == targets.end()) {
    return std::unexpected(action_refused({ActionFault::Binding, BindingFailure{BindingFault::TargetIncomplete, {}}}));
  }
  // The digest is computed before the action is known to be prepared here, so a digest refusal
  // wins even for an action that would have gone to the caller.
  auto approval = rules.prepared_approval_digest(action, *entry);
  if (!approval) return std::unexpected(action_refused(approval.error()));
  if (!prepared_here(action)) return CallerOutcome{action.request};
  // The minimum settle wait binds only actions prepared here. This is the one refusal for which
  // `act_refusal_text` has words.
  if (action.settle_wait_ms < kMinimumSettleMs) return std::unexpected(action_refused({ActionFault::SettleBudget}));
  return PreparedProposal{*approval, action.request, {*entry}};
}

// Unwraps the fault layer by layer and gives text for a SettleBudget refusal alone; every other
// fault yields nothing, which callers must handle.
std::optional<std::string_view> act_refusal_text(const ControllerFaultKind& fault) {
  const auto* browser = fault.browser_detail();
  if (browser == nullptr || browser->kind != BrowserFault::Action) return std::nullopt;
  const auto* action = std::get_if<ActionFaultDetail>(&browser->detail);
  if (action == nullptr || action->fault != ActionFault::SettleBudget) return std::nullopt;
  return kSettlementWaitRefusal;
}

ControllerResult<ActionDispatchRecord> admit_action_dispatch(ActionWorkState& work, DispatchAttemptBuilder& builder) {
  if (auto room = check_action_room(work); !room) return std::unexpected(room.error());
  if (auto clock = read_work_clock(*work.context); !clock) return std::unexpected(clock.error());

  // Counted before the attempt is built, so a failed build uses up a place too: at an allowance of
  // 3 and a count of 3, the count becomes 4 and the next admission is refused.
  ++work.action_count;
  auto built = builder.build_attempt();
  if (!built) {
    const auto fault = action_refused(built.error());
    work.context->sticky_fault = *fault.browser_detail();
    return std::unexpected(fault);
  }
  // An attempt that could not be recorded is still kept as pending, so no other action can be
  // admitted over it, and its dispatch is withheld from the caller.
  if (built->attempt.unrecorded) {
    work.pending = std::move(built->attempt);
    work.context->sticky_fault = BrowserFaultKind::of(BrowserFault::Journal);
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
  }
  if (!built->dispatch) return std::unexpected(action_refused({ActionFault::State}));
  // The attempt becomes pending before the dispatch is handed out, so a second admission is
  // refused until this one is cleared.
  work.pending = std::move(built->attempt);
  return std::move(*built->dispatch);
}

// ---- Retiring finished actions -------------------------------------------------------------------------------

bool record_retained_terminal(RetainedTerminalJournal* journal, const RetainedTerminalRecord& record,
                              RetainedTerminalSite site) {
  if (journal == nullptr) return false;
  // A record that is not terminal is a programming error, not a runtime refusal, and ends the
  // process. `terminal_record_of` always sets the flag.
  if (!record.terminal) {
    std::fputs("retained terminal\n", stderr);
    std::abort();
  }
  // The replay check runs first, and a record it refuses never reaches the supervisor.
  if (!journal->check_preflight_replay(record) || !journal->supervisor_records(record)) return false;
  // Without an outcome status there is nothing to put in an event, and the record counts as kept.
  if (!record.outcome_status) return true;
  const auto kind = site == RetainedTerminalSite::TakenOutcome ? kRetainedTerminalTaken : kRetainedTerminalRecorded;
  WorkEventBody event{kind, {}};
  event.payload[0] = *record.outcome_status;
  return push_work_event(journal->journal(), event).has_value();
}

namespace {

// All five conditions must hold; a verified and settled action with a follow-up or a pending
// effect is not finished and has to stay pending.
bool action_finished(const ActionAttempt& attempt) {
  return attempt.verified && attempt.settled && !attempt.pending_effect && !attempt.follow_up &&
         attempt.settlement_final;
}

RetainedTerminalRecord terminal_record_of(const ActionAttempt& attempt) {
  RetainedTerminalRecord record{true, std::nullopt};
  if (attempt.result && attempt.result->outcome_kind) record.outcome_status = attempt.result->outcome_kind;
  return record;
}

// Keeps the action as the work's retained terminal one once its ownership is checked, and journals it.
bool retain_terminal(ActionWorkState& work, ActionAttempt action, RetainedTerminalJournal* journal,
                     ResultRevalidation& revalidation, RetainedTerminalSite site) {
  // The ownership check takes the attempt over and returns either the attempt itself or only its
  // final result.
  auto owned = check_action_owner(std::make_unique<ActionAttempt>(std::move(action)), revalidation);
  if (auto* boxed = std::get_if<BoxedAttempt>(&owned)) {
    work.retained_terminal = std::move(**boxed);
  } else {
    // Only the result is left in this case, so it is put into an otherwise default attempt and
    // both cases are stored the same way.
    ActionAttempt settled;
    settled.result = std::get<FinalResult>(owned).result;
    work.retained_terminal = std::move(settled);
  }
  // The action is stored before it is journalled, so it stays in `retained_terminal` even when
  // this returns false.
  return record_retained_terminal(journal, terminal_record_of(*work.retained_terminal), site);
}

}  // namespace

// Moves a finished pending action to the retained slot and clears the sticky fault. Success does
// not mean something was retired: it also covers open records and an unfinished action, so a
// caller that needs to know must look at `work.pending`.
ControllerResult<void> retire_finished_action(ActionWorkState& work, RetainedTerminalJournal* journal,
                                              ResultRevalidation& revalidation) {
  // While records are open or the slot's present action is not terminal, the slot must not be
  // overwritten. Nothing changes then, the sticky fault included.
  if (work.pending_records_a != 0 || work.pending_records_b != 0 || !work.retained_slot_terminal) return {};
  auto pending = std::exchange(work.pending, std::nullopt);
  if (pending && !action_finished(*pending)) {
    work.pending = std::move(pending);
    return {};
  }
  // On a failed write `pending` stays empty, because the action has already been moved out.
  if (pending && !retain_terminal(work, std::move(*pending), journal, revalidation, RetainedTerminalSite::Retired)) {
    work.context->sticky_fault = BrowserFaultKind::of(BrowserFault::Journal);
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
  }
  // Reached with nothing pending as well, so a call without an action still clears the sticky
  // fault.
  work.context->sticky_fault.reset();
  return {};
}

// Fetches the outcome for `ordinal` from the relay. A fault reported by the relay is not returned
// as an error but left in `sticky_fault`, so callers have to look there.
ControllerResult<void> take_action_outcome(ActionWorkState& work, std::uint32_t ordinal, OutcomeRelay& relay,
                                           RetainedTerminalJournal* journal, ResultRevalidation& revalidation) {
  if (!work.pending) return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  auto answer = relay.take_outcome(ordinal);
  if (std::holds_alternative<OutcomeRelay::NothingYet>(answer)) return {};
  ActionFaultDetail reason;
  if (auto* settled = std::get_if<OutcomeRelay::Settled>(&answer)) {
    reason = settled->reason;
    work.outcome = settled->outcome;
    // The same slot conditions as in `retire_finished_action`, plus a bound on the ordinal. Above
    // the bound the outcome is stored but the action stays pending.
    if (ordinal <= kRetiringOutcomeOrdinals && work.pending_records_a == 0 && work.pending_records_b == 0 &&
        work.retained_slot_terminal) {
      auto action = std::move(*work.pending);
      // Moving the value out leaves the optional engaged, so it has to be reset for the action to
      // stop counting as pending.
      work.pending.reset();
      retain_terminal(work, std::move(action), journal, revalidation, RetainedTerminalSite::TakenOutcome);
    }
  } else {
    reason = std::get<ActionFaultDetail>(answer);
  }
  work.context->sticky_fault = BrowserFaultKind::with(BrowserFault::Action, reason);
  return {};
}

// ---- Assessing the outcome -----------------------------------------------------------------------------------

ControllerResult<SettledActionOutcome> assess_action_outcome(ActionWorkState& work, const PendingAction& action,
                                                             const std::vector<TargetEntry>& look,
                                                             OutcomeAssessor& assessor,
                                                             RetainedTerminalJournal* terminal_journal,
                                                             ResultRevalidation& revalidation) {
  if (!work.pending) return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionPending));
  // Refusals sent through this helper also leave a browser fault sticky on the work. Those
  // returned directly, such as an outcome already present, do not.
  const auto stop_with = [&](ControllerFaultKind fault) -> ControllerResult<SettledActionOutcome> {
    if (const auto* browser = fault.browser_detail()) work.context->sticky_fault = *browser;
    return std::unexpected(fault);
  };
  if (work.outcome) return std::unexpected(action_refused({ActionFault::Settlement}));

  const auto entry = std::find(look.begin(), look.end(), action.target);
  if (entry == look.end()) {
    return stop_with(
        action_refused({ActionFault::Verification, VerificationFailure{VerificationFault::TargetMissing}}));
  }
  const auto verdict = assessor.relay_verdict(*entry);
  // Both flags are needed for the stale refusal; a verdict with just one of them goes on to
  // `build_outcome`.
  if (verdict.invalid && verdict.stale_approval) {
    return stop_with(
        action_refused({ActionFault::Verification, VerificationFailure{VerificationFault::StaleEvidence}}));
  }
  if (!action.due) return stop_with(action_refused({ActionFault::SettlementPending}));

  auto built = assessor.build_outcome(verdict, *action.due);
  if (auto* refusal = std::get_if<ActionFaultDetail>(&built)) return stop_with(action_refused(*refusal));
  if (std::holds_alternative<OutcomeAssessor::NoOutcome>(built)) return stop_with(continuation_fault());
  const auto& assessed = std::get<OutcomeAssessor::Assessed>(built);
  // An unsettled outcome is stored and reported as unverified without a sticky fault. Being
  // stored, it blocks another assessment until it is cleared, as `settle_executor_action` does.
  if (!assessed.settled) {
    work.outcome = assessed.outcome;
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionUnverified));
  }

  if (auto refused = assessor.accept_settled_outcome(assessed.outcome)) {
    return stop_with(action_refused({ActionFault::Policy, *refused}));
  }
  // Stored only after the policy accepted it, but before reporting and journalling, so a journal
  // failure below leaves the outcome in place.
  work.outcome = assessed.outcome;
  const auto journal_refused = [&] { return stop_with(ControllerFaultKind::browser(BrowserFault::Journal)); };
  if (!assessor.check_and_report(assessed.outcome)) return journal_refused();
  // The order is fixed: a follow-up event, if there is one, precedes the assessed event. Both
  // carry the same outcome bytes.
  for (const auto kind : {kOutcomeFollowUpEvent, kOutcomeAssessedEvent}) {
    if (kind == kOutcomeFollowUpEvent && !assessed.follow_up) continue;
    WorkEventBody event{kind, {}};
    std::copy(assessed.outcome.bytes.begin(), assessed.outcome.bytes.end(), event.payload.begin());
    if (work.journal && !push_work_event(*work.journal, event)) return journal_refused();
  }
  // An action that is not finished stays pending although its outcome is returned, and can be
  // retired later.
  if (action_finished(*work.pending)) {
    auto finished = std::move(*work.pending);
    work.pending.reset();
    if (!retain_terminal(work, std::move(finished), terminal_journal, revalidation,
                         RetainedTerminalSite::AssessedFirst)) {
      return journal_refused();
    }
  }
  return assessed.outcome;
}

// ---- The executor's action step ------------------------------------------------------------------------------

asio::awaitable<ControllerResult<void>> settle_executor_action(ActionWorkState& work, ExecutorActionStep& step,
                                                               RetainedTerminalJournal* terminal_journal,
                                                               ResultRevalidation& revalidation) {
  // The preparation steps run in order and each failure ends the coroutine before anything is
  // journalled or awaited. The references passed in must outlive the suspended coroutine.
  if (auto checked = step.check_step_outcome(); !checked) co_return checked;
  if (!step.has_journal_context()) co_return std::unexpected(contract_fault());
  if (!step.ledger_accepts_targets()) co_return std::unexpected(contract_fault());
  if (work.action_count == 0) co_return std::unexpected(contract_fault());
  if (auto prepared = step.bind_and_prepare(); !prepared) co_return prepared;

  if (!step.read_journal_clock()) co_return std::unexpected(contract_fault());
  step.read_turn_captures();
  if (work.journal) {
    WorkEventBody event{kActProposalEvent, {}};
    event.payload[0] = kActReason;
    if (!push_work_event(*work.journal, event)) {
      co_return std::unexpected(ControllerFaultKind::browser(BrowserFault::Journal));
    }
  }

  auto settled = co_await step.settle_after_decision();
  if (settled) {
    step.take_pending_report();
    // A settlement without a value is a success with nothing to adopt.
    if (!*settled) co_return ControllerResult<void>{};
    co_return step.adopt(**settled);
  }
  // Only browser faults can be recovered by retiring the action; others leave at once, with the
  // report, outcome and pending action untouched.
  if (!settled.error().is(FaultKind::Browser)) co_return std::unexpected(settled.error());
  step.take_pending_report();
  work.outcome.reset();
  // Remembered because retiring succeeds in several cases. If an action was pending and is now
  // gone, the settlement fault is dropped and the step succeeds; if none was pending, or it is
  // still there, the original fault is returned.
  const bool was_pending = work.pending.has_value();
  auto retired = retire_finished_action(work, terminal_journal, revalidation);
  if (!retired) co_return retired;
  if (was_pending && !work.pending) co_return ControllerResult<void>{};
  co_return std::unexpected(settled.error());
}

}  // namespace nomvel::agent_controller
