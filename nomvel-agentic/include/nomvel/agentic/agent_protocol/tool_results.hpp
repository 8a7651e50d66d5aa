#pragma once
// The tool results a model gets instead of a fresh decision when the controller refused its action or answered its
// request for a look without taking one: a small JSON object that names the case by a code word, says whether
// anything ran and gives one paragraph of guidance. An action refusal repeats only the refused operation, ref, role
// and advertised operations, never the action's content; a look refusal may list the page's public fields and the
// choices a field opened, so the model can act without another look.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/agent_protocol/turn_continuation.hpp"

namespace nomvel::agentic::agent_protocol {

// The ref texts of the first 12 suggestion candidates: clickable options, or links, buttons and cells inside a
// listbox, in document order.
std::vector<std::string> suggestion_choice_refs(const observation::SemanticObservation& snapshot);

// The refusal of the turn's act call, appended to a fresh checkpoint; (6, 21) when it does not apply (another route,
// a stale acknowledgement, a code outside 4..23 or one of 5, 12..15, and 4 with detail 1) or cannot be appended.
ToolResult refusal_tool_result(StepRefusal turn, ToolResultInputs inputs);

// The page model's preparation of an act call and its approval check, reached through this interface.
class ActPreparation {
 public:
  virtual ~ActPreparation() = default;
  // The prepared action's handle, or the refusal (code, detail).
  virtual std::expected<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> prepare_semantic_action(
      const observation::SemanticObservation& snapshot, const ActionBatch& batch) const = 0;
  // The kind of the failed check of the turn's approval for the snapshot's first frame, or none when it holds (or
  // the turn holds no approval for that frame).
  virtual std::optional<std::uint8_t> approval_check_failure(const observation::SemanticObservation& snapshot,
                                                             std::uint64_t prepared) const = 0;
};

struct PreparedAct {
  std::uint64_t prepared = 0;
  std::uint16_t target_ref = 0;
  std::uint8_t advertised_operations = 0;
  observation::SemanticRole role = observation::SemanticRole::Group;
  ActOperation operation = ActOperation::Click;
};
// The act-level refusal bytes for a refusal result, or the prepared action.
struct ClassifiedRefusal {
  std::uint8_t code = 0;
  ActRefusal act{};
};
using ClassifiedAct = std::variant<PreparedAct, ClassifiedRefusal>;

// Faults (24, 5) for a changed route, (24, 7) a stale acknowledgement, (24, 4) a turn that did not propose an act;
// a preparation refusal the act refusal does not take over is returned as (24, code). A select on a listbox whose
// option advertises click (declared read or local_write) is carried out as a click on the option.
std::expected<ClassifiedAct, TurnFault> classify_proposed_act(const DecidedTurn& turn, ActionBatch batch,
                                                             const observation::SemanticObservation& snapshot,
                                                             const ModelRoute& route, const ActPreparation& preparation);

// The answer to a request for a look that was not taken; (6, 21) for another route or a stale acknowledgement.
ToolResult look_refusal_result(DecidedTurn turn, ToolResultInputs inputs, LookRefusalReason reason);

}  // namespace nomvel::agentic::agent_protocol
