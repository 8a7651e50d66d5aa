#pragma once
// After the controller verified an act operation's effect in a fresh observation, the model is told so in that act
// call's output, with the fresh observation and a guidance sentence chosen by what the action did; earlier looks are
// retired at once, since the conversation's observation slot then only points to the tool result.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/agent_step_state.hpp"
#include "nomvel/agentic/agent_protocol/navigation_refusal.hpp"
#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/agent_protocol/turn_request.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::string_view kVerifiedObservationSlotNote =
    "Prior page observations and their refs are retired. Current browser state follows in the verified action tool "
    "result.";
inline constexpr std::size_t kMaxVerifiedChoiceRefs = 12;

// What the choice of guidance reads of the fresh page, as the page observation and the step feedback collect it.
class VerifiedPageFacts {
 public:
  virtual ~VerifiedPageFacts() = default;
  // The first focused, fill-accepting, public textbox, searchbox or combobox with the node-presence mark, in frame
  // and document order, as its ref text ("@a" and the number).
  virtual std::optional<std::string> focused_fill_target_ref(const observation::SemanticObservation& snapshot) const = 0;
  // The ref texts of the snapshot's suggestion candidates, in document order.
  virtual std::vector<std::string> suggestion_choice_refs(const observation::SemanticObservation& snapshot) const = 0;
};

// The four texts: a fill with choices (their refs, at most the first 12, joined by ", "), a fill without, a click
// that left a field focused for typing (its ref twice), and everything else.
std::string verified_action_guidance(ActOperation operation, std::span<const std::string> choice_refs,
                                     const std::optional<std::string>& focused_ref);
// {"guidance","observation","status":"verified","update":"replace_observation"}, compact.
std::string verified_action_result(std::string_view guidance, std::string_view observation);

// The executed operation with its verification, the page it was recorded on and its capture counter; the outcome's
// fresh observation is the post-action snapshot.
struct VerifiedAction {
  VerifiedActionOutcome outcome{};
  StepPageIdentity recorded{};
  std::uint64_t capture = 0;
};
// A wait that ran after the action, with the acknowledgement of what it saw.
struct PostActionWait {
  std::optional<observation::ObservationAck> ack{};
};

// What the continuation needs of the controller and the page beside its own inputs.
struct VerifiedStepChecks {
  const StepPhaseChecks& phases;
  const VerifiedPageFacts& page;
};

// (6, 21) with nothing sent when a precondition fails, the progress assessment declines, no acknowledgement results
// or the conversation is past its limits; the next turn's own faults as its builder reports them.
std::expected<PreparedTurn, TurnFault> continue_after_verified_action(
    const TurnPreparation& preparation, const VerifiedStepChecks& checks, DecidedTurn decision,
    DecisionRecord record, VerifiedAction action, RenderedObservation observation, ModelRoute route,
    AgentStepState state, std::optional<PostActionWait> wait);

}  // namespace nomvel::agentic::agent_protocol
