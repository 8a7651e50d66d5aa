/*
 * Assembles the arguments of `continue_after_verified_action` so that they agree with one another,
 * which lets a case change one field and see one refusal. `build` reads the snapshots when it is
 * called, so a replaced `issued` or `fresh` also changes the identities and acknowledgements
 * derived there. `rendered_ack` and the route inside `state` are fixed at construction instead,
 * and a case that replaces their source leaves them behind. `build` moves `state` into the call,
 * so each object serves for one build; `ledger` stays readable afterwards.
 */
#pragma once
// A verified click or fill on a one-frame page, with everything the continuation is given: the step state it was
// awaited in, the decision that proposed it, the fresh snapshot and its rendering, and the controller's and the page's
// answers, scripted. Each part can be changed by a case before `build`.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_protocol/turn_request_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/verified_action.hpp"
#include "observation/observation_builder.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace verified_action_fixtures {

using namespace nomvel::agentic::agent_protocol;
using namespace observation_testing;

// Answers from two flags and ignores the step state it is given, so the phase can be changed
// without making the state agree with it.
class ScriptedStepPhases final : public StepPhaseChecks {
 public:
  bool awaiting = true;
  bool needs_wait = false;
  bool awaits_verified_action(const AgentStepState&) const override { return awaiting; }
  bool pending_condition_needs_wait(const AgentStepState&) const override { return needs_wait; }
};

// Both answers ignore the observation, so a case may name refs such as @a31 that the two-row page
// does not contain.
class ScriptedPageFacts final : public VerifiedPageFacts {
 public:
  std::optional<std::string> focused{};
  std::vector<std::string> choices{};
  std::optional<std::string> focused_fill_target_ref(const SemanticObservation&) const override { return focused; }
  std::vector<std::string> suggestion_choice_refs(const SemanticObservation&) const override { return choices; }
};

inline const std::vector<NodeRow> kVerifiedRows{{.role = SemanticRole::Document, .name = "Trips"},
                                                {.role = SemanticRole::Searchbox, .parent = 0, .name = "From",
                                                 .operations = kOpFill}};

// The generation goes into both request numbers: 9 gives `initial_request(109, 9)`, and 109 is
// what the action's `capture` is compared with.
inline std::shared_ptr<const SemanticObservation> verified_page(std::uint64_t generation) {
  return std::make_shared<const SemanticObservation>(
      single_frame_observation(kVerifiedRows, initial_request(100 + generation, generation)));
}

// Context 9 is named again in the decision record that `build` makes; the two are kept equal by
// hand.
inline const AgentContextRecord kVerifiedContext{.context_id = 9,
                                                 .current_decision_index = 3,
                                                 .wrap_up = false,
                                                 .native_action_budget = std::nullopt,
                                                 .per_call_input_token_limit = 200'000,
                                                 .per_call_output_token_limit = 8'000};

struct VerifiedInputs {
  fake_agent_protocol::RecordingLedger ledger;
  ScriptedStepPhases phases;
  ScriptedPageFacts page;
  // Generations 8 and 9 give the two snapshots different acknowledgements. With one snapshot in
  // both places the continuation is refused.
  std::shared_ptr<const SemanticObservation> issued = verified_page(8);
  std::shared_ptr<const SemanticObservation> fresh = verified_page(9);
  ActOperation operation = ActOperation::Click;
  // Has to stay below the fresh page's 109; a capture equal to 109 is already refused.
  std::uint64_t capture = 50;
  std::string observation_text = "CSEM3 fresh page";
  // Initialised from `*fresh`, so it must be declared after it. It is not recomputed: a case that
  // swaps `fresh` for another snapshot sets this too, or it tests the mismatch instead.
  std::optional<ObservationAck> rendered_ack = observation_ack_digest(*fresh);
  ModelRoute route = turn_request_fixtures::responses_route();
  AgentStepState state;
  // One above the `last_decision` of 4 set in the constructor; 4 itself is refused.
  std::uint64_t decision_sequence = 5;
  std::optional<PostActionWait> wait;
  // Empty means that `build` takes the value from the page, here and for `decision_document`.
  std::optional<StepPageIdentity> recorded_override;
  std::optional<PageContextKey> decision_document;

  VerifiedInputs() {
    state.pending = turn_request_fixtures::responses_step("call_act", "").call;
    state.pending.tool = BrowserTool::Act;
    state.pending.arguments = R"({"actions":[]})";
    state.conversation = turn_request_fixtures::conversation_with(turn_request_fixtures::responses_step("c1", "ok"));
    // Present beforehand so that a test can see the continuation drop it.
    state.conversation.checkpoint = CheckpointFact{.text = "checkpoint", .user_text = ""};
    // A copy, so a later change to `route` alone makes the two differ.
    state.route = route;
    state.last_decision = 4;
  }

  std::expected<PreparedTurn, TurnFault> build() {
    const NavigationStateCheck unchanged = [](const TurnPageRecord&) { return kNavigationStateValid; };
    const TurnPreparation preparation{.ledger = ledger, .context = kVerifiedContext, .grant = {},
                                      .navigation_state_unchanged = unchanged};
    const VerifiedStepChecks checks{.phases = phases, .page = page};
    // Without a post-action snapshot the identities are the issued page's, so only the missing snapshot differs.
    const SemanticObservation& basis = fresh ? *fresh : *issued;
    const StepPageIdentity seen = *snapshot_page_identity(basis);
    // A default identity stands for "not set by the case". One that a case has filled in is kept,
    // even where it disagrees with the page.
    if (state.recorded == StepPageIdentity{}) state.recorded = seen;
    // The decision was made on the issued page, so it carries that page's acknowledgement and not
    // the fresh one's.
    DecidedTurn decision{.tool = static_cast<std::uint8_t>(BrowserTool::Act),
                         .shown = observation_ack_digest(*issued),
                         .arguments = R"({"actions":[]})"};
    decision.step.sequence = decision_sequence;
    decision.page.document = decision_document.value_or(basis.header.context);
    VerifiedAction action{.outcome = {.issued = observation_ack_digest(*issued),
                                      .fresh = observation_ack_digest(basis),
                                      .fresh_observation = fresh,
                                      .step_sequence = 1,
                                      .operation = operation,
                                      .proof = ActionProof::PageChanged,
                                      .postcondition = {.kind = PostconditionKind::PageChanged}},
                          .recorded = recorded_override.value_or(seen),
                          .capture = capture};
    RenderedObservation observation;
    observation.ack = rendered_ack;
    observation.text = observation_text;
    DecisionRecord record{.identity = {.run = ledger.run, .context_id = 9, .grant_id = 1, .decision_index = 2}};
    // An entry from before this step, so a test can tell an extended history from a replaced one.
    record.step_history.push_back(StepRecord{.recorded = {}, .text = "earlier step"});
    return continue_after_verified_action(preparation, checks, std::move(decision), std::move(record),
                                          std::move(action), std::move(observation), route, std::move(state), wait);
  }
};

}  // namespace verified_action_fixtures
