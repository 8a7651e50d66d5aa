#pragma once
// The controller's step state as the results that answer a model's call read it: the call still pending, the
// conversation so far, what the turn was recorded under, and the last verified action's progress record. Which
// phases a step passes through and which post-action conditions it waits on are the controller's; the results ask
// it through `StepPhaseChecks`.

#include <cstdint>
#include <optional>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"

namespace nomvel::agentic::agent_protocol {

// Why the controller's navigation step opened nothing.
enum class NavigationRefusalReason : std::uint8_t {
  UnobservedTarget = 0,   // not the exact destination of a public link in the current observation
  OutsideTask = 1,        // another site, or an in-page "#" address only the page's own controls reach
  AlreadyOnDocument = 2,  // the open document, at most another fragment
  DestinationVisited = 3, // opened as often as the task allows
  Redirected = 4,         // it led to the current page before
  BudgetSpent = 5,        // every page visit of the task is used
};
inline constexpr std::uint8_t kNavigationRefusalReasons = 6;

// The action-progress record of the last verified action, with the page state it was recorded against.
struct ActionProgressRecord {
  ActionProgressLedger progress{};
  std::uint64_t observation_generation = 0;
  std::uint64_t frame_generation = 0;  // the first frame's
  observation::ObservationDigest ack_digest{};
};
// Whether the record still belongs to this snapshot: both generations and the acknowledgement digest equal.
bool action_record_belongs_to(const ActionProgressRecord& record, const observation::SemanticObservation& snapshot);

// The page a step was recorded on: the context's page, the top document's frame and both generation counters.
struct StepPageIdentity {
  observation::PageContextKey page{};
  std::uint64_t frame_number = 0;
  std::uint64_t observation_generation = 0;
  std::uint64_t frame_generation = 0;
  friend bool operator==(const StepPageIdentity&, const StepPageIdentity&) = default;
};
// The snapshot's own: its header's page and generation, its first frame's number and generation. None without a
// frame.
std::optional<StepPageIdentity> snapshot_page_identity(const observation::SemanticObservation& snapshot);

struct AgentStepState {
  PendingCall pending{};
  PlanningConversation conversation{};
  ModelRoute route{};
  observation::ObservationAck acknowledged{};
  std::optional<ActionProgressRecord> action_progress{};
  NavigationRefusalReason navigation_refusal = NavigationRefusalReason::UnobservedTarget;
  std::uint64_t last_decision = 0;  // the step sequence of the last decision taken
  StepPageIdentity recorded{};
  std::uint8_t phase = 0;             // the controller's
  std::uint8_t pending_condition = 0; // the controller's; 0 none
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// The two questions about a step's phase that only the controller can answer.
class StepPhaseChecks {
 public:
  virtual ~StepPhaseChecks() = default;
  virtual bool awaits_verified_action(const AgentStepState& state) const = 0;
  virtual bool pending_condition_needs_wait(const AgentStepState& state) const = 0;
};

}  // namespace nomvel::agentic::agent_protocol
