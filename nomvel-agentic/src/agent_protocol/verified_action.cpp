/*
 * Prepares the next agent turn after a page action has been verified.
 * continue_after_verified_action first checks that decision, action, observation, route and step
 * state all belong together, then assesses progress, writes the guidance and observation into the
 * conversation as the action's result, and passes the new turn state to prepare_agent_turn. The
 * guidance depends on the operation: a Fill may list choices to click, a Click may name a focused
 * field, and the rest get a plain text. Its own checks all refuse with the same fault,
 * kVerifiedStale.
 */
#include "nomvel/agentic/agent_protocol/verified_action.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/action_progress.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

// The refs are inserted between the two halves: this one ends with the opening bracket and the
// next starts with the closing one, so they have to be edited together.
constexpr std::string_view kVerifiedChoicesBefore =
    "The prior action was independently verified: the text is in the field, and the page now shows choices for it (";
constexpr std::string_view kVerifiedChoicesAfter =
    "): suggestions, or a calendar's days. Typing alone chooses nothing: your next step is a click on the one that "
    "matches what you meant (effect read, verification page_changed); they are already on screen, so do not scroll "
    "or look again first. The field is set only when the page then shows your choice in it. This is the fresh "
    "post-action viewport. All prior semantic refs are retired. Use only current refs.";
constexpr std::string_view kVerifiedTextEntered =
    "The prior action was independently verified: the text is in the field. If it is a place, airport or date field "
    "whose suggestions are still loading, take one fresh look (snapshot initial) and click the matching suggestion. "
    "If the field searches or filters, run it now with press Enter in it (effect read, verification page_changed) "
    "or a click on its search button; do not scroll or look again first. This is the fresh post-action viewport. "
    "All prior semantic refs are retired. Use only current refs.";
constexpr std::string_view kVerifiedFocusedBefore =
    "The prior action was independently verified. It opened a field the page focused for typing, ";
constexpr std::string_view kVerifiedFocusedMiddle =
    ": if you clicked to choose a value (a place, a date, a search), fill ";
constexpr std::string_view kVerifiedFocusedAfter =
    " next, then pick the matching suggestion. This is the fresh post-action viewport. All prior semantic refs are "
    "retired. Use only current refs.";
constexpr std::string_view kVerifiedPlain =
    "The prior action was independently verified. This is the fresh post-action viewport: inspect it directly; "
    "another snapshot is only needed for missing details. All prior semantic refs are retired. Use only current "
    "refs. Truncation does not mean omitted content is absent.";

constexpr TurnFault kVerifiedStale{kStateFaultClass, kTurnRefused};

// A single incomplete frame fails the whole snapshot; a snapshot without frames passes.
bool verified_capture_complete(const observation::SemanticObservation& snapshot) {
  return std::ranges::all_of(snapshot.snapshot.frames, [](const observation::SemanticFrame& frame) {
    return frame.completeness == observation::Completeness::Complete;
  });
}

bool verified_preconditions_hold(const VerifiedStepChecks& checks, const DecidedTurn& decision,
                                 const VerifiedAction& action, const RenderedObservation& observation,
                                 const ModelRoute& route, const AgentStepState& state, bool waited) {
  const observation::SemanticObservation* snapshot = action.outcome.fresh_observation.get();
  // Every later check reads the snapshot, and the caller dereferences it without testing again, so
  // this one comes first.
  if (snapshot == nullptr) return false;
  // A condition that still needs a wait blocks the turn unless the caller already waited, which it
  // shows by passing a PostActionWait.
  if (!waited && checks.phases.pending_condition_needs_wait(state)) return false;
  if (!same_model_route(route, state.route) || !checks.phases.awaits_verified_action(state)) return false;
  const auto seen = snapshot_page_identity(*snapshot);
  // Three identities must agree: the page the action recorded, the page the state recorded and the
  // page the snapshot shows. A snapshot with no page identity is refused too.
  if (!seen || action.recorded != state.recorded || action.recorded != *seen) return false;
  // The snapshot must be strictly newer than the capture the action was based on: with capture 5,
  // invocation 5 is refused and 6 passes.
  if (snapshot->header.invocation <= action.capture || !verified_capture_complete(*snapshot)) return false;
  // Sequences must rise, so a decision numbered the same as the last one is refused as already
  // handled.
  if (decision.step.sequence <= state.last_decision || decision.page.document != state.recorded.page) return false;
  return observation.ack && observation::observation_ack_matches(*observation.ack, *snapshot);
}

}  // namespace

std::string verified_action_guidance(ActOperation operation, std::span<const std::string> choice_refs,
                                     const std::optional<std::string>& focused_ref) {
  if (operation == ActOperation::Fill) {
    if (choice_refs.empty()) return std::string(kVerifiedTextEntered);
    std::string text(kVerifiedChoicesBefore);
    // Refs beyond the cap are dropped without a note in the text. With refs a and b and a cap of
    // at least two, the bracket reads (a, b).
    const std::size_t shown = std::min(choice_refs.size(), kMaxVerifiedChoiceRefs);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) text += ", ";
      text += choice_refs[i];
    }
    text += kVerifiedChoicesAfter;
    return text;
  }
  // A Click without a focused field falls through to the plain text, as does every operation other
  // than Fill and Click.
  if (operation == ActOperation::Click && focused_ref) {
    std::string text(kVerifiedFocusedBefore);
    text += *focused_ref;
    text += kVerifiedFocusedMiddle;
    text += *focused_ref;
    text += kVerifiedFocusedAfter;
    return text;
  }
  return std::string(kVerifiedPlain);
}

// The observation goes in as a JSON string value, so any quotes or braces in it are escaped and
// cannot alter the four outer keys.
std::string verified_action_result(std::string_view guidance, std::string_view observation) {
  return compact_json(nlohmann::json{{"guidance", guidance},
                                     {"observation", observation},
                                     {"status", "verified"},
                                     {"update", "replace_observation"}});
}

std::expected<PreparedTurn, TurnFault> continue_after_verified_action(
    const TurnPreparation& preparation, const VerifiedStepChecks& checks, DecidedTurn decision,
    DecisionRecord record, VerifiedAction action, RenderedObservation observation, ModelRoute route,
    AgentStepState state, std::optional<PostActionWait> wait) {
  // 1.
  if (!verified_preconditions_hold(checks, decision, action, observation, route, state, wait.has_value())) {
    return std::unexpected(kVerifiedStale);
  }
  // The offer is dereferenced further down for its owner text, so a route without one has to stop
  // here. The size limit applies to the rendered observation alone, before the guidance is added.
  if (!route.offer || observation.text.size() > kMaxContinuedObservationBytes) {
    return std::unexpected(kVerifiedStale);
  }
  const std::shared_ptr<const observation::SemanticObservation> snapshot = action.outcome.fresh_observation;
  // 2.
  const ActOperation operation = action.outcome.operation;
  // The decision is moved away here, so anything that needs it has to run earlier, as the
  // precondition check does. An assessment without a progress value is refused because its marker
  // is stored below.
  auto assessed = assess_action_progress(std::move(decision), action.outcome);
  if (!assessed || !assessed->action_progress) return std::unexpected(kVerifiedStale);
  // 3, 4.
  std::vector<std::string> choices;
  std::optional<std::string> focused;
  // At most one of the two lookups runs, and the guidance reads only the one that fits the
  // operation.
  if (operation == ActOperation::Fill) choices = checks.page.suggestion_choice_refs(*snapshot);
  if (operation == ActOperation::Click) focused = checks.page.focused_fill_target_ref(*snapshot);
  std::string result = verified_action_result(verified_action_guidance(operation, choices, focused), observation.text);
  // 5.
  PlanningConversation& conversation = state.conversation;
  conversation.action_progress = assessed->action_progress->marker;
  conversation.checkpoint.reset();
  // 6.
  observation::ObservationAck delivered = observation::observation_ack_digest(*snapshot);
  // The ack from the wait is preferred, but only if it matches this very snapshot; otherwise the
  // digest made above stands.
  if (wait && wait->ack && observation::observation_ack_matches(*wait->ack, *snapshot)) delivered = *wait->ack;
  // Whichever ack was chosen becomes the recorded observation of the next turn, so it is checked
  // once more against the snapshot.
  if (!observation::observation_ack_matches(delivered, *snapshot)) return std::unexpected(kVerifiedStale);
  // 7.
  auto bound = bind_text_to_owner(observation.text.size(), route.offer->owner_text);
  if (!bound) return std::unexpected(kVerifiedStale);
  // This uses up both the pending part of the state and the result text; neither may be read
  // afterwards.
  if (!continue_conversation_with(conversation, std::move(state.pending), std::move(result),
                                  std::string(kVerifiedObservationSlotNote))) {
    return std::unexpected(kVerifiedStale);
  }
  TurnState next{.step = StepRecord{.recorded = delivered, .text = std::move(record.step.text)},
                 .step_history = std::move(record.step_history),
                 .page_position = record.page_position,
                 .conversation = std::move(conversation)};
  return prepare_agent_turn(preparation.ledger, preparation.context, preparation.grant, record.identity, route,
                            *bound, std::move(next), false, preparation.navigation_state_unchanged);
}

}  // namespace nomvel::agentic::agent_protocol
