#pragma once
// The tool results a model gets instead of a fresh decision when the controller refused its action or answered its
// request for a look without taking one: a small JSON object that names the case by a code word, says whether
// anything ran and gives one paragraph of guidance. An action refusal repeats only the refused operation, ref, role
// and advertised operations, never the action's content; a look refusal may list the page's public fields and the
// choices a field opened, so the model can act without another look.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/agent_protocol/turn_continuation.hpp"

namespace nomvel::agentic::agent_protocol {

// The ref texts of the first 12 suggestion candidates: clickable options, or links, buttons and cells inside a
// listbox, in document order.
std::vector<std::string> suggestion_choice_refs(const observation::SemanticObservation& snapshot);

// The refusal of the turn's act call, appended to a fresh checkpoint; (6, 21) when it does not apply (another route,
// a stale acknowledgement, a code outside 4..23 or one of 5, 12..15, and 4 with detail 1) or cannot be appended.
ToolResult refusal_tool_result(StepRefusal turn, ToolResultInputs inputs);

// The answer to a request for a look that was not taken; (6, 21) for another route or a stale acknowledgement.
ToolResult look_refusal_result(DecidedTurn turn, ToolResultInputs inputs, LookRefusalReason reason);

}  // namespace nomvel::agentic::agent_protocol
