#pragma once
// A navigate call the controller decided not to carry out is still answered: the model gets a fixed refusal result
// for that call together with the current observation, and the next turn is built at once. Nothing on the page
// changes and no budget is charged; the only thing that can fail is the state the answer would stand on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/agentic/agent_protocol/agent_step_state.hpp"
#include "nomvel/agentic/agent_protocol/decided_turn.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace nomvel::agentic::agent_protocol {

std::string_view navigation_refusal_code(NavigationRefusalReason reason);
std::string_view navigation_refusal_guidance(NavigationRefusalReason reason);
// {"code","executed":false,"guidance","observation_unchanged":true,"status":"refused"}, compact.
std::string navigation_refusal_result(NavigationRefusalReason reason);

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

// The answered call and its result become the conversation's last step, the previous last step joining the earlier
// ones, and the observation slot takes the given text. False past the conversation's limits (63 earlier steps,
// 262,144 bytes), leaving the conversation to be dropped.
bool continue_conversation_with(PlanningConversation& conversation, PendingCall pending, std::string result,
                                std::string observation);

// (6, 21) with nothing sent for a changed route (any field), a stale acknowledgement, an observation text over
// 32,768 bytes, an action-progress record of another page state, or a conversation past its limits; the next turn's
// own faults as its builder reports them.
std::expected<PreparedTurn, TurnFault> build_navigation_refusal_turn(const TurnPreparation& page,
                                                                     DecisionRecord decision,
                                                                     const observation::SemanticObservation& snapshot,
                                                                     RenderedObservation observation, ModelRoute route,
                                                                     AgentStepState state);

}  // namespace nomvel::agentic::agent_protocol
