#pragma once
// What the step loop reaches beyond the steps it awaits directly: the page port's questions and its action
// dispatch, the preamble's tasks, the model turns that produce the next proposal, the host feedback and proposal
// fingerprints of the provider protocol, the run budget ledger, and the steps whose worlds the task run owns (the
// navigation step, the decision turn, the compound form step, the locate and read turn, the action's preparation,
// record and settle, the suggestion follow-up and the audit backlog). The task run implements it over those. A
// granted look is read through the Extract step's port, whose bounded read it shares.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/compound_form.hpp"
#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/seams/run_waits.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/agent_controller/step_loop_rules.hpp"

namespace nomvel::agent_controller {

// One proposed browser operation with its arguments.
struct LoopProposal {
  BrowserOperationKind kind = BrowserOperationKind::Snapshot;
  bool well_formed = true;                     // false: the model side could not read its arguments
  WaitProposal wait{};                         // Wait: the duration and the condition
  std::uint8_t reason = 0;                     // ShowForHuman
  std::string address{};                       // Navigate
  std::optional<ProposedPageAction> action{};  // Act and FillForm
  friend bool operator==(const LoopProposal& a, const LoopProposal& b) {
    return a.kind == b.kind && a.reason == b.reason && a.address == b.address;
  }
};

// What a step or a model turn hands back: the look, its marker, the task phase, and the next proposal (none:
// Complete).
struct LoopStep {
  PageObservation observation{};
  std::uint64_t marker = 0;
  WorkTaskPhase phase = WorkTaskPhase::Continue;
  std::optional<LoopProposal> proposal{};
};

// The host feedback the loop answers a proposal with.
enum class LoopFeedback : std::uint8_t {
  RepeatedProposal,
  RepeatedLook,
  ThirdLook,
  Waited,
  ScreenshotUnavailable,
  DecisionIsYours,
  PageStillLoading,
  PageStillDrawing,
  SignInOptional,
  NavigationRefused,  // detail: the refusal reason
  CompoundOffer,
  ActionOutcome,  // detail: the outcome code
};
struct HostFeedback {
  LoopFeedback kind = LoopFeedback::RepeatedProposal;
  std::vector<std::uint8_t> record{};  // the provider protocol's feedback record
};

// What a model turn is given: the first look, feedback on the last proposal, a step's look (after the feedback
// when there is one), the look after an act or after a wait.
enum class LoopTurnKind : std::uint8_t { First, Feedback, AfterStep, AfterAction };
struct LoopTurnInput {
  LoopTurnKind kind = LoopTurnKind::AfterStep;
  std::optional<HostFeedback> feedback{};
  PageObservation observation{};
};

enum class InspectionProgress : std::uint8_t { Granted, Refused, Impossible };

// A prepared page action: its class, how many recent steps went to its target, and what the refusal streak
// compares.
inline constexpr std::uint8_t kCountedActionClass = 4;
struct LoopPreparedAction {
  std::uint32_t id = 0;
  std::uint8_t action_class = 0;
  std::uint8_t count = 0;
  bool own_flag = false;  // the action carries a flag of its own: no link is followed after it
  RefusedOutcome refusal{};
  std::uint64_t target_key = 0;  // the bound node's fingerprint, the key its recent visits are kept by
};
struct NotDispatched {
  std::uint8_t code = 0;
  std::uint8_t detail = 0;
};
using PreparedOrNot = std::variant<LoopPreparedAction, NotDispatched>;

struct LoopDispatch {
  std::uint32_t id = 0;
};
struct LoopSettledAction {
  PageObservation observation{};
};

// The first decision's look with its marker; the decision turn's end.
struct MarkedObservation {
  PageObservation observation{};
  std::uint64_t marker = 0;
};
struct DecisionTurnEnd {
  PageObservation observation{};
  std::uint64_t marker = 0;
  WorkTaskPhase phase = WorkTaskPhase::Continue;
  bool done = false;
};

// A navigation the loop starts: a proposal (Navigate, Back) or a pending target.
struct LoopNavigation {
  std::optional<LoopProposal> proposal{};
  std::string target{};
};

class StepLoopPort {
 public:
  virtual ~StepLoopPort() = default;

  // The page port's questions.
  virtual bool decide_first() = 0;
  virtual bool whole_work_mode() = 0;
  virtual bool decision_only_mode() = 0;
  virtual bool after_decision_question(std::uint64_t marker) = 0;
  virtual bool extraction_allowed() = 0;
  virtual bool sign_in_not_needed(const PageObservation& observation) = 0;
  virtual std::uint8_t person_answer(const PageObservation& observation) = 0;
  virtual ControllerResult<LoopDispatch> dispatch_action(const LoopPreparedAction& action) = 0;
  virtual void report_failed_action(const LoopPreparedAction& action) = 0;
  virtual ControllerResult<void> record_completed_action(const LoopSettledAction& settled) = 0;

  // The preamble's tasks.
  virtual asio::awaitable<ControllerResult<PageObservation>> run_first_look_task(const PageObservation& first) = 0;
  virtual asio::awaitable<ControllerResult<PageObservation>> run_whole_work_task() = 0;
  virtual asio::awaitable<ControllerResult<void>> run_decision_only_task() = 0;
  virtual asio::awaitable<ControllerResult<MarkedObservation>> take_first_decision(const PageObservation& look) = 0;
  virtual asio::awaitable<ControllerResult<DecisionTurnEnd>> run_decision_turn(const MarkedObservation& look) = 0;
  // The task phase the page port gives the look.
  virtual ControllerResult<WorkTaskPhase> check_observation_phase(const PageObservation& observation) = 0;

  // The model: its turns (the loop races each against the run's events), the feedback records and fingerprints.
  virtual asio::awaitable<ControllerResult<LoopStep>> model_turn(LoopTurnInput input) = 0;
  // The flag the model turn's transport shares with the race: raised the moment a run event wins, so the call in
  // flight stops on its own branch rather than by being dropped. None when the turn's transport keeps no flag.
  virtual RunCancellationSignal* model_turn_cancellation() { return nullptr; }
  virtual std::optional<HostFeedback> build_host_feedback(LoopFeedback kind, const LoopProposal& proposal,
                                                          const PageObservation& observation, std::uint8_t detail) = 0;
  virtual InspectionProgress inspection_progress(const LoopProposal& proposal, const PageObservation& observation) = 0;
  virtual ProposalFingerprint fingerprint_proposal(const LoopProposal& proposal,
                                                   const PageObservation& observation) = 0;
  virtual bool same_look(const LoopProposal& proposal, const PageObservation& observation) = 0;
  // The kind byte of the look: 0 for a live look the conditional wait can watch.
  virtual std::uint8_t observation_kind(const PageObservation& observation) = 0;

  // The run budget ledger: the context's model calls left, none when it refuses.
  virtual std::optional<std::uint32_t> remaining_call_budget() = 0;

  // The steps the task run carries out.
  virtual asio::awaitable<ControllerResult<LoopStep>> run_navigation_step(const LoopNavigation& navigation,
                                                                          const LoopStep& from) = 0;
  virtual asio::awaitable<ControllerResult<LoopStep>> fill_compound_form(const LoopProposal& proposal,
                                                                         const PageObservation& observation) = 0;
  virtual asio::awaitable<ControllerResult<LoopStep>> run_locate_read_turn(const LoopProposal& proposal,
                                                                           const PageObservation& observation) = 0;
  virtual asio::awaitable<ControllerResult<LoopStep>> run_suggestion_follow_up(const std::vector<std::uint8_t>& record,
                                                                               const PageObservation& observation) = 0;
  // Takes the audit events of a full ledger; it has no deadline of its own.
  virtual asio::awaitable<ControllerResult<void>> run_audit_backlog_step() = 0;
  // After the page was handed to the person (its pending outcome recorded): a holder that shows the page to the
  // person within the task and takes it back answers the step the loop goes on with; none ends the loop there, the
  // pending outcome left for the task's end.
  virtual asio::awaitable<ControllerResult<std::optional<LoopStep>>> resume_after_hand_over(const LoopStep&) {
    co_return std::nullopt;
  }
  virtual ControllerResult<PreparedOrNot> prepare_page_action(const LoopProposal& proposal,
                                                              const PageObservation& observation,
                                                              const std::vector<std::uint64_t>& recent_steps) = 0;
  virtual ControllerResult<void> record_dispatched_action(const LoopDispatch& dispatch,
                                                          const PageObservation& observation, std::uint64_t marker) = 0;
  virtual asio::awaitable<ControllerResult<LoopSettledAction>> settle_after_decision(const LoopPreparedAction& action,
                                                                                     const LoopDispatch& dispatch) = 0;
  // The text-entry suggestion of a dispatched action, if it offers one.
  virtual std::optional<std::vector<std::uint8_t>> build_suggestion_record(const LoopDispatch& dispatch) = 0;
  // The outcome record of a refused action for the model's feedback, appended to the refused-outcome lists; none
  // when it cannot be built.
  virtual std::optional<HostFeedback> build_action_outcome(const std::optional<LoopPreparedAction>& action,
                                                           std::uint8_t code, std::uint8_t detail) = 0;
  // The address of the link the action went to, when the acted-on node is a link with one.
  virtual std::optional<std::string> acted_link_address(const LoopPreparedAction& action,
                                                        const PageObservation& observation) = 0;
  // The navigation policy: none allows the address, else the refusal reason.
  virtual std::optional<std::uint8_t> check_navigation_target(std::string_view address) = 0;
  // The work's own pending navigation target that matches the proposal (objective of the third kind).
  virtual std::optional<std::string> pending_navigation_target(const LoopProposal& proposal) = 0;
  virtual void note_recent_visit(const LoopPreparedAction& action) = 0;
  // The page-readiness check: the page still shows that it is loading.
  virtual bool page_still_loading(const PageObservation& observation) = 0;
  virtual void mark_page_look(bool look) = 0;
  virtual std::vector<std::uint64_t> recent_steps() = 0;
  // The page model's compound-form reading, for the compound offer.
  virtual CompoundFormModel& compound_form_model() = 0;
};

}  // namespace nomvel::agent_controller
