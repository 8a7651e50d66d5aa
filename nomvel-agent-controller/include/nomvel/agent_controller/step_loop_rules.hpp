#pragma once
// The rules the step loop applies to every proposal before and after it dispatches it: the recent proposal
// fingerprints that recognise the same proposal on an unchanged page, the repetition rule that ends a loop of
// refusals, the turn and model-call budgets, the kinds the loop refuses outright, the outcome codes of a refused
// action and the streak of identical refusals. Plain values and counters: the loop owns them for one call.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

inline constexpr std::size_t kProposalFingerprintBytes = 64;
inline constexpr std::size_t kProposalIdentityBytes = 32;
inline constexpr std::size_t kRecentProposalFingerprints = 64;
using ProposalFingerprint = std::array<std::uint8_t, kProposalFingerprintBytes>;

// Fingerprints of proposals made again after being carried out, at most 64 (the oldest dropped first), and the
// pending slot of the proposal carried out last.
class ProposalFingerprintSet {
 public:
  bool contains(const ProposalFingerprint& fingerprint) const;
  void insert(const ProposalFingerprint& fingerprint);
  std::size_t size() const { return listed_.size(); }
  // Takes the pending fingerprint; lists it when it names the same proposal as `fingerprint` (equal first 32 bytes)
  // and is not listed yet. True when `fingerprint` is listed: the same proposal again on an unchanged page.
  bool consult(const ProposalFingerprint& fingerprint);
  // Keeps the fingerprint of a proposal the loop carried out, or answered with outcome 8.
  void set_pending(const ProposalFingerprint& fingerprint) { pending_ = fingerprint; }
  const std::optional<ProposalFingerprint>& pending() const { return pending_; }

 private:
  std::deque<ProposalFingerprint> listed_;
  std::optional<ProposalFingerprint> pending_;
};

inline constexpr std::uint8_t kRepeatWarningAt = 6;
inline constexpr std::uint8_t kProposalLoopAt = 8;

struct RepetitionState {
  std::uint8_t repeats = 0;  // saturating
  bool warning = false;      // the work's repeat warning, carried by the next model request
};
// One more refused or unproductive proposal: Browser(ActionProposalLoop) at 8; exactly the sixth sets the warning
// when the work carries limits and no navigation is pending.
ControllerResult<void> apply_repetition_rule(RepetitionState& state, bool carries_limits, bool navigation_pending);

// What the turn's budget check reads.
struct TurnBudget {
  bool carries_limits = false;
  std::uint8_t turns_used = 0;
  std::uint8_t turn_limit = 0;
  std::optional<std::uint32_t> calls_left;  // none: the budget ledger refused
};
// The check at the start of a turn: a turn and two model calls must remain, except for Extract, and ShowForHuman
// when the work allows a hand-over.
ControllerResult<void> check_turn_budget(const TurnBudget& budget, BrowserOperationKind proposal,
                                         bool handover_allowed);
// Snapshot: two more turns within the limit and two calls. Locate and Read: a turn below the limit.
ControllerResult<void> check_snapshot_budget(const TurnBudget& budget);
ControllerResult<void> check_locate_budget(const TurnBudget& budget);

// The kinds the loop refuses before any step: Forward, Reload and ResumeAfterHuman; Act in ReadyForExtraction;
// FillForm without compound filling in form mode.
ControllerResult<void> check_proposal_kind(BrowserOperationKind kind, WorkTaskPhase phase, bool form_mode);

// A Wait on a look that cannot be watched pauses for the requested time, at most 3,000 ms.
inline constexpr std::chrono::milliseconds kPlainWaitLimit{3'000};
std::chrono::milliseconds plain_wait_pause(std::uint32_t requested_ms);
// A pause is taken only when it ends before the work's deadline.
bool pause_fits(platform::Clock::time_point now, std::chrono::milliseconds duration,
                std::optional<platform::Clock::time_point> deadline);

// The outcome code of an act the port refused: ActionDenied 17, EffectRequired 10 with its effect, AlreadyDone 8,
// OutcomeUnknown 22, WrongRecipient 23; none for any other fault, which ends the loop.
struct ActionOutcomeCode {
  std::uint8_t code = 0;
  std::optional<EffectClass> effect{};
  friend bool operator==(const ActionOutcomeCode&, const ActionOutcomeCode&) = default;
};
inline constexpr std::uint8_t kOutcomeDenied = 17;
inline constexpr std::uint8_t kOutcomeNoCalls = 18;
inline constexpr std::uint8_t kOutcomeAlreadyDone = 8;
std::optional<ActionOutcomeCode> action_refusal_outcome(const ControllerFaultKind& fault);

// After three settled actions of the counted class, a fourth of that class is answered 17 without dispatch and the
// counter zeroed; fewer than 3 model calls left (a work with an objective) answer 18.
std::optional<std::uint8_t> act_without_dispatch(std::uint8_t& settled_of_class, bool counted_class, bool has_objective,
                                                 std::optional<std::uint32_t> calls_left);

// The last refused outcome and how many times in a row it came.
struct RefusedOutcome {
  std::vector<std::uint16_t> targets{};
  std::uint16_t value = 0;
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
  std::uint8_t kind = 0;
};
struct RefusalStreak {
  std::optional<RefusedOutcome> last;
  std::uint8_t count = 0;
};
// True from the third identical refusal in a row; kind 5 clears the memory.
bool repeated_refusal_streak(RefusalStreak& streak, const RefusedOutcome& refusal);

// The code words of the loop's own feedback to the model.
namespace loop_feedback {
inline constexpr std::string_view kSignInOptional = "sign_in_optional";
inline constexpr std::string_view kPageStillDrawing = "page_still_drawing";
inline constexpr std::string_view kDecisionIsYours = "decision_is_yours";
inline constexpr std::string_view kPageStillLoading = "page_still_loading";
inline constexpr std::string_view kRepeatedLook = "repeated_look";
inline constexpr std::string_view kRepeatedProposal = "repeated_proposal";
inline constexpr std::string_view kWaited = "waited";
inline constexpr std::string_view kScreenshotUnavailable = "screenshot_unavailable";
}  // namespace loop_feedback

inline constexpr std::chrono::milliseconds kPersonAskPause{1'500};
inline constexpr std::chrono::milliseconds kRepeatedLookPause{1'500};
inline constexpr std::chrono::milliseconds kExtractLoadingPause{2'500};

// What the loop answers a ShowForHuman with, in the order it checks.
enum class PersonAskAnswer : std::uint8_t { SignInOptional, PageStillDrawing, DecisionIsYours, HandOver };
struct PersonAsk {
  std::uint8_t reason = 0;
  bool host_answers = false;        // the work lets the host answer sign-in and person questions
  std::uint8_t refusals = 0;        // person-ask refusals given so far
  bool sign_in_not_needed = false;  // the port's answer for the look
  bool page_barely_drawn = false;
  std::uint8_t person_answer = 0;  // the port's person-answer operation; 7: the answer is known
};
PersonAskAnswer answer_person_ask(const PersonAsk& ask);
// The feedback code word of an answer; empty for the hand-over.
std::string_view person_ask_feedback(PersonAskAnswer answer);

// An Extract on a page still loading is answered "page_still_loading" and paused on, at most twice, when the host
// may answer for the work.
bool extract_waits_for_loading(bool host_answers, std::uint8_t pauses_given, bool page_loading);
// The phase an Extract needs: the port must allow extraction here; a work with an objective of the first or second
// kind and none of the third needs ReadyForExtraction on the recorded page; a work without objectives needs it
// when the host may answer; an objective of the third kind needs none. TaskPhase with the phase and Extract else.
struct ExtractObjectives {
  bool first_or_second = false;
  bool third = false;
};
ControllerResult<void> check_extract_phase(WorkTaskPhase phase, const ExtractObjectives& objectives,
                                           bool extraction_allowed, bool host_answers, bool same_page);

// The work's look counters (saturating), zeroed by a settled action.
struct LookCounters {
  std::uint8_t snapshots = 0;       // Snapshot proposals since the last settled action
  std::uint8_t repeated_looks = 0;  // granted looks in a row that showed the previous look again
  std::uint8_t refused_looks = 0;   // looks the inspection-progress check refused
};
enum class SnapshotVerdict : std::uint8_t { Proceed, ThirdLook, RepeatedLook };
// Counts a Snapshot: the third or later since the last settled action, or a look that repeats the previous one
// with 2 or more repeated looks already, is refused (the repeated-look counter zeroed) with its own feedback.
SnapshotVerdict judge_snapshot(LookCounters& counters, bool repeats_previous_look);
// A granted look counts a repeat of the previous look, or starts the count again.
void note_granted_look(LookCounters& counters, bool repeats_previous_look);
// A refused look: from the third, with feedback pauses, the loop answers "repeated_look" and pauses 1.5 s.
bool refused_look_pauses(LookCounters& counters, bool feedback_pauses);
void note_settled_action(LookCounters& counters);

}  // namespace nomvel::agent_controller
