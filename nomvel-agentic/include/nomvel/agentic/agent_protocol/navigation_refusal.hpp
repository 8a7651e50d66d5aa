#pragma once
// A navigate call the controller decided not to carry out is still answered: the model gets a fixed refusal result
// for that call together with the current observation, and the next turn is built at once. Nothing on the page
// changes and no budget is charged; the only thing that can fail is the state the answer would stand on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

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

std::string_view navigation_refusal_code(NavigationRefusalReason reason);
std::string_view navigation_refusal_guidance(NavigationRefusalReason reason);
// {"code","executed":false,"guidance","observation_unchanged":true,"status":"refused"}, compact.
std::string navigation_refusal_result(NavigationRefusalReason reason);

// The action-progress record of the last verified action, with the page state it was recorded against.
struct VerifiedActionRecord {
  ActionProgressLedger progress{};
  std::uint64_t observation_generation = 0;
  std::uint64_t frame_generation = 0;  // the first frame's
  observation::ObservationDigest ack_digest{};
};
// Whether the record still belongs to this snapshot: both generations and the acknowledgement digest equal.
bool action_record_belongs_to(const VerifiedActionRecord& record, const observation::SemanticObservation& snapshot);

// The controller's step state as the refusal reads it: the model's pending navigate call, the conversation so far,
// the route and acknowledgement recorded for the turn, the last verified action's record and the reason.
struct NavigationRefusalState {
  PendingCall pending{};
  PlanningConversation conversation{};
  ModelRoute route{};
  observation::ObservationAck acknowledged{};
  std::optional<VerifiedActionRecord> action_progress{};
  NavigationRefusalReason reason = NavigationRefusalReason::UnobservedTarget;
  [[no_unique_address]] MoveOnlyRecord move_only{};
};

// What the next turn is prepared with: the ledger and the live context it is admitted for, and the live navigation
// state's answer.
struct TurnPreparation {
  RunBudgetLedger& ledger;
  const AgentContextRecord& context;
  GrantReference grant{};
  const NavigationStateCheck& navigation_state_unchanged;
};
// The decision the navigate call came with.
struct DecisionRecord {
  TurnIdentity identity{};
  StepRecord step{};
  std::vector<StepRecord> step_history{};
  TurnPageRecord page_position{};
};

inline constexpr std::size_t kMaxContinuedObservationBytes = 32'768;

// (6, 21) with nothing sent for a changed route (any field), a stale acknowledgement, an observation text over
// 32,768 bytes, an action-progress record of another page state, or a conversation past its limits; the next turn's
// own faults as its builder reports them.
std::expected<PreparedTurn, TurnFault> build_navigation_refusal_turn(const TurnPreparation& page,
                                                                     DecisionRecord decision,
                                                                     const observation::SemanticObservation& snapshot,
                                                                     RenderedObservation observation, ModelRoute route,
                                                                     NavigationRefusalState state);

}  // namespace nomvel::agentic::agent_protocol
