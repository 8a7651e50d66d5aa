#pragma once
// The step loop's preparation of an Act or FillForm proposal: the execution layer binds it to a node of the look,
// and the loop learns the action's class and how often its recent steps went to that node, which decide whether a
// settled action counts toward the class limit and whether the work remembers the visit.

#include <cstdint>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/action_preparation.hpp"
#include "nomvel/agent_controller/seams/step_loop.hpp"

namespace nomvel::agent_controller {

// A preparation refused by the execution layer is not dispatched: outcome 17 with the layer's failure code.
inline constexpr std::uint8_t kPreparationRefusedOutcome = 17;

// The prepared action with its class byte and its count byte (the recent steps whose node fingerprint is the bound
// node's, saturating at 255); a not-dispatched outcome for a refusal. A proposal without an action or a target, or
// a preparation bound to a node the look does not hold, is Contract.
ControllerResult<PreparedOrNot> prepare_page_action(ActionPreparationPort& preparation, const LoopProposal& proposal,
                                                    const PageObservation& observation,
                                                    const std::vector<std::uint64_t>& recent_steps);

}  // namespace nomvel::agent_controller
