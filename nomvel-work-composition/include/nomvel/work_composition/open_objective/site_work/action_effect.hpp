#pragma once
// What an act the page agent proposes would do for the person: the effect class of a click, fill, select, key press
// or scroll on one node, read from its label, its surroundings in the page's tree and the act. The steward maps the
// class to the effect the act must declare and to the question put to the person.

#include <optional>

#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"
#include "nomvel/work_composition/open_objective/site_work/control_words.hpp"

namespace nomvel::work_composition::open_objective {

using agentic::observation::ActionKind;
using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;
using agentic::wires::PressedKey;

// A control of a search form, or of a form that sends its fields back to the same site by Get: reading.
bool submits_a_read(const SemanticNode& node);

// The class of the act: a key only for a press (none is a press of no key).
ActionClass classify_action(ActionKind operation, std::optional<PressedKey> key, const SemanticNode& node,
                            const SemanticFrame& frame);

}  // namespace nomvel::work_composition::open_objective
