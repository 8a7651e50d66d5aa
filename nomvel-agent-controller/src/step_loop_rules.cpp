/*
 * Answers the step loop's questions before it goes on: whether a proposal repeats too often,
 * whether turns and calls are left, whether the phase allows an operation, and whether a look is
 * granted. Nothing here waits or calls a port; the state sits in the fingerprint set or in
 * counters the caller passes by reference. For looks, judge_snapshot counts the request,
 * note_granted_look records whether it repeated the one before, and note_settled_action starts
 * both counts afresh.
 */
#include "nomvel/agent_controller/step_loop_rules.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint32_t kLoopCallsNeeded = 2;
constexpr std::uint32_t kActCallsNeeded = 3;
constexpr std::uint8_t kSettledActionsAllowed = 3;
constexpr std::uint8_t kStreakClearingKind = 5;
constexpr std::uint8_t kStreakRepeatedAfter = 2;
constexpr std::uint8_t kSignInReason = 0;
constexpr std::uint8_t kPersonAnswerReason = 4;
constexpr std::uint8_t kPersonAnswerKnown = 7;
constexpr std::uint8_t kPersonAskRefusalsAnswered = 2;
constexpr std::uint8_t kExtractLoadingPauses = 2;
constexpr std::uint8_t kSnapshotsBeforeRefusal = 2;
constexpr std::uint8_t kRepeatedLooksBeforeRefusal = 2;
constexpr std::uint8_t kRefusedLooksBeforePause = 3;

// 255 plus 1 stays 255; wrapping to 0 would take a counter back below its threshold.
std::uint8_t rules_saturating_add(std::uint8_t value, std::uint8_t more) {
  const unsigned sum = unsigned{value} + more;
  return sum > 255 ? 255 : static_cast<std::uint8_t>(sum);
}

ControllerFaultKind rules_turn_limit() { return ControllerFaultKind::browser(BrowserFault::TurnLimit); }

// The detail counts for codes 4 and 10 alone: two code-10 refusals that need different effects are
// different refusals, while under other codes a changed detail still extends the streak.
bool rules_same_refusal(const RefusedOutcome& a, const RefusedOutcome& b) {
  if (a.kind != b.kind || a.targets != b.targets || a.value != b.value || a.code != b.code) return false;
  return (a.code != 4 && a.code != 10) || a.detail == b.detail;
}

}  // namespace

bool ProposalFingerprintSet::contains(const ProposalFingerprint& fingerprint) const {
  return std::ranges::find(listed_, fingerprint) != listed_.end();
}

void ProposalFingerprintSet::insert(const ProposalFingerprint& fingerprint) {
  if (listed_.size() >= kRecentProposalFingerprints) listed_.pop_front();
  listed_.push_back(fingerprint);
}

// The pending fingerprint is taken out whatever the answer, so it is compared with just one later
// proposal. It joins the list if the two share their first kProposalIdentityBytes bytes. The
// answer needs a match on the whole fingerprint, so a proposal with the same start but another
// tail still gets false unless it was listed itself.
bool ProposalFingerprintSet::consult(const ProposalFingerprint& fingerprint) {
  if (auto pending = std::exchange(pending_, std::nullopt)) {
    const bool same_proposal =
        std::equal(pending->begin(), pending->begin() + kProposalIdentityBytes, fingerprint.begin());
    if (same_proposal && !contains(*pending)) insert(*pending);
  }
  return contains(fingerprint);
}

ControllerResult<void> apply_repetition_rule(RepetitionState& state, bool carries_limits, bool navigation_pending) {
  state.repeats = rules_saturating_add(state.repeats, 1);
  if (state.repeats >= kProposalLoopAt) {
    return std::unexpected(ControllerFaultKind::browser(BrowserFault::ActionProposalLoop));
  }
  // Equality, not at-least: if a navigation is pending at this count, the next repeat does not
  // raise the warning late.
  if (state.repeats == kRepeatWarningAt && carries_limits && !navigation_pending) state.warning = true;
  return {};
}

// With a limit of 10, turns_used 8 gives 9 < 10 and goes on to the call count, while 9 leaves the
// last turn, open to Extract and an allowed ShowForHuman. Fewer than two calls left falls through
// to the same exemption. A missing call count is an Authority fault even for those two, but goes
// unread on the last turn.
ControllerResult<void> check_turn_budget(const TurnBudget& budget, BrowserOperationKind proposal,
                                         bool handover_allowed) {
  if (!budget.carries_limits) return {};
  // Counted without saturating: a counter at its largest value never finds room left.
  if (unsigned{budget.turns_used} + 1 < budget.turn_limit) {
    if (!budget.calls_left) return std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority));
    if (*budget.calls_left >= kLoopCallsNeeded) return {};
  }
  const bool exempt =
      proposal == BrowserOperationKind::Extract || (proposal == BrowserOperationKind::ShowForHuman && handover_allowed);
  if (exempt) return {};
  return std::unexpected(rules_turn_limit());
}

// 8 turns of 10 pass and 9 fail, the same edge as in check_turn_budget, but no kind is exempt and
// a missing call count reads as none left.
ControllerResult<void> check_snapshot_budget(const TurnBudget& budget) {
  if (unsigned{budget.turns_used} + 2 > budget.turn_limit) return std::unexpected(rules_turn_limit());
  if (!budget.calls_left || *budget.calls_left < kLoopCallsNeeded) return std::unexpected(rules_turn_limit());
  return {};
}

// Locating may use the last turn: 9 of 10 passes, 10 of 10 fails.
ControllerResult<void> check_locate_budget(const TurnBudget& budget) {
  if (budget.turns_used >= budget.turn_limit) return std::unexpected(rules_turn_limit());
  return {};
}

ControllerResult<void> check_proposal_kind(BrowserOperationKind kind, WorkTaskPhase phase, bool form_mode) {
  switch (kind) {
    case BrowserOperationKind::Forward:
    case BrowserOperationKind::Reload:
    case BrowserOperationKind::ResumeAfterHuman:
      return std::unexpected(ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, kind)));
    case BrowserOperationKind::Act:
      if (phase == WorkTaskPhase::ReadyForExtraction) {
        return std::unexpected(ControllerFaultKind::with(FaultKind::TaskPhase, TaskPhaseDetail{phase, kind}));
      }
      return {};
    case BrowserOperationKind::FillForm:
      if (!form_mode) return std::unexpected(contract_fault());
      return {};
    // Kinds without a case are allowed, so a new kind with a precondition must get its own case.
    default:
      return {};
  }
}

std::chrono::milliseconds plain_wait_pause(std::uint32_t requested_ms) {
  return std::min(std::chrono::milliseconds(requested_ms), kPlainWaitLimit);
}

bool pause_fits(platform::Clock::time_point now, std::chrono::milliseconds duration,
                std::optional<platform::Clock::time_point> deadline) {
  if (!deadline) return true;
  // The pause must end before the deadline: with 500 ms left, 499 fits and 500 does not.
  return *deadline > now && duration < *deadline - now;
}

std::optional<ActionOutcomeCode> action_refusal_outcome(const ControllerFaultKind& fault) {
  switch (fault.kind) {
    case FaultKind::ActionDenied:
      return ActionOutcomeCode{kOutcomeDenied};
    case FaultKind::EffectRequired:
      return ActionOutcomeCode{10, std::get<EffectClass>(fault.detail)};
    case FaultKind::AlreadyDone:
      return ActionOutcomeCode{kOutcomeAlreadyDone};
    case FaultKind::OutcomeUnknown:
      return ActionOutcomeCode{22};
    case FaultKind::WrongRecipient:
      return ActionOutcomeCode{23};
    default:
      return std::nullopt;
  }
}

// Tests the class cap before the call budget. At three settled actions a counted class is denied
// and its counter goes back to 0, so the cap does not stop the next action of that class. With an
// objective, an unknown number of calls is treated like fewer than three.
std::optional<std::uint8_t> act_without_dispatch(std::uint8_t& settled_of_class, bool counted_class, bool has_objective,
                                                 std::optional<std::uint32_t> calls_left) {
  if (settled_of_class >= kSettledActionsAllowed && counted_class) {
    settled_of_class = 0;
    return kOutcomeDenied;
  }
  if (has_objective && (!calls_left || *calls_left < kActCallsNeeded)) return kOutcomeNoCalls;
  return std::nullopt;
}

// Three equal refusals in a row give counts 1, 2 and 3, and the third returns true; a different
// one starts again at 1.
bool repeated_refusal_streak(RefusalStreak& streak, const RefusedOutcome& refusal) {
  if (refusal.kind == kStreakClearingKind) {
    streak = {};
    return false;
  }
  if (streak.last && rules_same_refusal(*streak.last, refusal)) {
    streak.count = rules_saturating_add(streak.count, 1);
  } else {
    streak.count = 1;
  }
  streak.last = refusal;
  return streak.count > kStreakRepeatedAfter;
}

// The order decides when several answers apply. page_barely_drawn is tested without the host's
// limits, so it can still hold back a hand-over after two refusals, and it goes before
// DecisionIsYours.
PersonAskAnswer answer_person_ask(const PersonAsk& ask) {
  const bool host_may_answer = ask.host_answers && ask.refusals < kPersonAskRefusalsAnswered;
  if (ask.reason == kSignInReason && host_may_answer && ask.sign_in_not_needed) return PersonAskAnswer::SignInOptional;
  if (ask.page_barely_drawn) return PersonAskAnswer::PageStillDrawing;
  if (ask.reason == kPersonAnswerReason && host_may_answer && ask.person_answer == kPersonAnswerKnown) {
    return PersonAskAnswer::DecisionIsYours;
  }
  return PersonAskAnswer::HandOver;
}

std::string_view person_ask_feedback(PersonAskAnswer answer) {
  switch (answer) {
    case PersonAskAnswer::SignInOptional:
      return loop_feedback::kSignInOptional;
    case PersonAskAnswer::PageStillDrawing:
      return loop_feedback::kPageStillDrawing;
    case PersonAskAnswer::DecisionIsYours:
      return loop_feedback::kDecisionIsYours;
    case PersonAskAnswer::HandOver:
      break;
  }
  return {};
}

bool extract_waits_for_loading(bool host_answers, std::uint8_t pauses_given, bool page_loading) {
  return host_answers && pauses_given < kExtractLoadingPauses && page_loading;
}

// A false extraction_allowed is final. Otherwise the third objective passes in any phase, the
// first or second needs the ready phase and the same page, and with none of them the phase matters
// only when a host answers.
ControllerResult<void> check_extract_phase(WorkTaskPhase phase, const ExtractObjectives& objectives,
                                           bool extraction_allowed, bool host_answers, bool same_page) {
  const bool ready = phase == WorkTaskPhase::ReadyForExtraction;
  bool allowed = extraction_allowed;
  if (allowed && !objectives.third) {
    if (objectives.first_or_second) {
      allowed = ready && same_page;
    } else if (host_answers) {
      allowed = ready;
    }
  }
  if (allowed) return {};
  return std::unexpected(
      ControllerFaultKind::with(FaultKind::TaskPhase, TaskPhaseDetail{phase, BrowserOperationKind::Extract}));
}

SnapshotVerdict judge_snapshot(LookCounters& counters, bool repeats_previous_look) {
  // Judged on the count before this look: 0 and 1 pass, 2 is refused. Refused looks are counted as
  // well, so the refusals go on until note_settled_action clears the count.
  const std::uint8_t before = counters.snapshots;
  counters.snapshots = rules_saturating_add(counters.snapshots, 1);
  if (before >= kSnapshotsBeforeRefusal) {
    counters.repeated_looks = 0;
    return SnapshotVerdict::ThirdLook;
  }
  if (repeats_previous_look && counters.repeated_looks >= kRepeatedLooksBeforeRefusal) {
    counters.repeated_looks = 0;
    return SnapshotVerdict::RepeatedLook;
  }
  return SnapshotVerdict::Proceed;
}

void note_granted_look(LookCounters& counters, bool repeats_previous_look) {
  counters.repeated_looks = repeats_previous_look ? rules_saturating_add(counters.repeated_looks, 1) : 0;
}

bool refused_look_pauses(LookCounters& counters, bool feedback_pauses) {
  // Counted even when the feedback does not pause, so the first pausing refusal may already be the
  // third and pause at once.
  counters.refused_looks = rules_saturating_add(counters.refused_looks, 1);
  return feedback_pauses && counters.refused_looks >= kRefusedLooksBeforePause;
}

void note_settled_action(LookCounters& counters) {
  counters.snapshots = 0;
  counters.repeated_looks = 0;
}

}  // namespace nomvel::agent_controller
