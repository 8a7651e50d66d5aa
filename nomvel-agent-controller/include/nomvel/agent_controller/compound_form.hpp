#pragma once
// Whether a proposed fill lands in one field of a compound form (a date split into spin buttons, a number with its
// own step controls), and the follow-up action the compound-form step binds to the field it last touched.

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/compound_form.hpp"

namespace nomvel::agent_controller {

// A fill with one valid target whose node is a spin button of a compound group, or a field of a compound form.
bool targets_compound_field(CompoundFormModel& model, const ProposedPageAction& action,
                            const SemanticSnapshot& snapshot);
// The page model's admission of the follow-up (kind 12, value 2000) for the target; Contract when it refuses.
ControllerResult<BoundPageAction> bind_compound_follow_up(CompoundFormModel& model, const ActionTarget& target);

}  // namespace nomvel::agent_controller
