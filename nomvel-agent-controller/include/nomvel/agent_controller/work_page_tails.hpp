#pragma once
// The tails that finish a step of a page work: the observation wait, clicks on nodes the task port names, the click
// loop, the read and rows decisions and the wait tool turn. Each is bounded by its own rounds and the work's
// deadline. The waits themselves (the executor's reads and actions, pauses raced against the context watch, the
// step loop's observations) and the decision calls are the page-state layer's and the model side's: the tails reach
// them through `WorkPageWaits`, whose every wait already races the work's context watch.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/work_page.hpp"

namespace nomvel::agent_controller {

// What a step hands to the step loop.
struct WorkObservation {
  std::shared_ptr<const SemanticSnapshot> snapshot;
  std::uint64_t ack = 0;
  std::uint64_t generation = 0;
  std::uint8_t look_status = 0;
};
struct StepState {
  std::optional<WorkObservation> observation;
  std::optional<std::uint64_t> kept_ack;  // the top frame's acknowledgement the observation wait read against
  std::uint64_t observation_generation = 0;
  std::uint8_t last_outcome_code = 0;
  bool terminal = false;
  bool challenge_text = false;  // the page shows a challenge
};

std::size_t snapshot_node_count(const SemanticSnapshot& snapshot);

enum class ClickWait : std::uint8_t { MutationQuiet };
enum class ClickVerification : std::uint8_t { PageChanged };
struct ClickAdmission {
  std::uint16_t node = 0;
  EffectClass effect = EffectClass::Read;
  ClickWait wait = ClickWait::MutationQuiet;
  std::chrono::milliseconds quiet{0};
  ClickVerification verification = ClickVerification::PageChanged;
  std::chrono::milliseconds settle_budget{0};
  friend bool operator==(const ClickAdmission&, const ClickAdmission&) = default;
};
struct SettledAction {
  std::optional<WorkObservation> observation;
};

// A message the work's mailbox took during a wait; it is kept for the step loop.
struct PageEventMessage {
  std::uint64_t id = 0;
};
struct PauseElapsed {};
// How a pause under the context watch ended: elapsed, a mailbox message, or the watch's fault.
using PauseEnd = std::variant<PauseElapsed, PageEventMessage, ControllerFaultKind>;

struct ReadDecision {
  std::uint32_t questions = 0;
};
struct ChallengeAnswer {
  bool present = false;
};
using ChallengeEnd = std::variant<ChallengeAnswer, PageEventMessage, ControllerFaultKind>;
struct RowsDecision {
  std::optional<ReadDecision> read;
  std::uint8_t code = 0;
};

// A model call of a tool, as far as the wait tool reads it.
struct ToolCall {
  BrowserOperationKind tool = BrowserOperationKind::Wait;
};
// How the assembly of a tool result failed.
struct AssemblyContract {
  RequestContractField field = RequestContractField::ProviderKind;
};
struct AssemblyEncoding {};
struct AssemblyPolicy {
  PolicyFault reason = PolicyFault::Invariant;
};
struct AssemblyOther {};
using AssemblyFailure = std::variant<AssemblyContract, AssemblyEncoding, AssemblyPolicy, AssemblyOther>;
ControllerFaultKind assembly_fault(const AssemblyFailure& failure);

struct BrowsingTurnEnd {
  std::chrono::milliseconds elapsed{0};
};

class WorkPageWaits {
 public:
  virtual ~WorkPageWaits() = default;
  virtual bool has_document_handle() = 0;
  virtual std::optional<std::uint64_t> top_frame_observation_ack(const StepState& state) = 0;
  virtual ControllerResult<WorkObservation> request_from_executor(const ObservationReadLimits& limits,
                                                                  std::uint64_t ack) = 0;
  virtual ControllerResult<WorkObservation> full_observation() = 0;
  virtual ControllerResult<WorkObservation> timed_observation() = 0;
  virtual bool check_action_against_node(const ClickAdmission& admission) = 0;
  virtual ControllerResult<SettledAction> settle_executor_action(const ClickAdmission& admission) = 0;
  virtual PauseEnd pause_under_watch(std::chrono::milliseconds pause) = 0;
  // False when the page-event buffer is full.
  virtual bool push_page_event(const PageEventMessage& message) = 0;
  virtual ControllerResult<std::optional<WorkObservation>> read_known_app(const WorkObservation& latest) = 0;
  virtual std::optional<ReadDecision> run_read_decision(const WorkObservation& latest,
                                                        const FirstDescriptor& descriptor) = 0;
  virtual ControllerResult<void> run_read_decision_call(const ReadDecision& decision) = 0;
  virtual ChallengeEnd decide_page_challenge_under_watch() = 0;
  virtual void signal_run_cancellation() = 0;
  virtual RowsDecision choose_record_rows(std::optional<ChallengeAnswer> answer) = 0;
  // The wait tool turn's model side.
  virtual bool route_supports(BrowserOperationKind tool) = 0;
  virtual std::expected<std::size_t, EncodingFailure> render_observation_for_model() = 0;
  virtual ControllerResult<void> admit_controller_model_call() = 0;
  virtual std::expected<void, AssemblyFailure> assemble_tool_result(const ToolCall& call) = 0;
  virtual ControllerResult<BrowsingTurnEnd> run_browsing_turn() = 0;
};

// What the step tails ask the task port beyond the step commit.
class WorkTailPort {
 public:
  virtual ~WorkTailPort() = default;
  virtual void set_busy(bool busy) = 0;
  virtual ControllerResult<std::optional<std::uint16_t>> next_click_node(const WorkObservation& latest) = 0;
  virtual ControllerResult<bool> page_has_what_task_needs(const WorkObservation& latest) = 0;
  virtual ControllerResult<void> close_ready_rounds(const WorkObservation& latest) = 0;
};

struct WorkTail {
  ControllerWork& work;
  WorkPageWaits& waits;
  WorkTailPort& port;
};

inline constexpr std::chrono::milliseconds kNamedClickQuiet{100};
inline constexpr std::chrono::milliseconds kRoundClickQuiet{300};
inline constexpr std::chrono::milliseconds kClickSettleBudget{2'000};
inline constexpr std::chrono::milliseconds kClickRoundPause{400};
inline constexpr int kClickLoopRounds = 4;
inline constexpr std::chrono::milliseconds kReadyRoundPause{500};
inline constexpr int kReadyRounds = 5;
inline constexpr std::uint8_t kReadDecisionCode = 26;

namespace work_event_kind {
inline constexpr std::uint8_t kClickRound = 11;
inline constexpr std::uint8_t kDecision = 10;
}  // namespace work_event_kind

// Journals one event in the current journal context; a refused append is Browser(Journal), and the journal's
// refusal becomes its first fault when it holds none yet.
ControllerResult<void> journal_work_event(ControllerWork& work, std::uint8_t kind,
                                          std::span<const std::uint8_t> payload = {});

// The event of a tool step, carrying the tool.
ControllerResult<void> journal_tool_event(ControllerWork& work, BrowserOperationKind tool);

ControllerResult<StepState> wait_for_observation(WorkTail tail, const WorkStep& step, StepState state);
ControllerResult<WorkObservation> click_named_node(WorkTail tail, const WorkStep& step, std::uint16_t node);
ControllerResult<WorkObservation> click_round_with_journal(WorkTail tail, const WorkStep& step, std::uint16_t node);
// A new observation, or none when the step loop goes on with its own.
ControllerResult<std::optional<WorkObservation>> run_click_loop(WorkTail tail, const WorkStep& step);
// The read decision's tail; on success the latest observation is the work's current one, which it answers.
ControllerResult<WorkObservation> run_read_decision_tail(WorkTail tail, const WorkStep& step, WorkObservation latest);
// Whether a read ran. `request_kinds` is the step's request list; `count` goes into the decision event.
ControllerResult<bool> run_rows_decision_tail(WorkTail tail, const WorkStep& step,
                                              std::span<const std::uint8_t> request_kinds, std::uint32_t count);

struct TurnCounter {
  std::uint32_t used = 0;
  std::uint32_t limit = 0;
};
ControllerResult<BrowsingTurnEnd> run_wait_tool_turn(WorkTail tail, const ToolCall& call, TurnCounter turns);

}  // namespace nomvel::agent_controller
