/*
 * Turns a refused navigation into the next model turn, so the model learns why nothing was opened
 * and can choose again. A fixed table supplies a code and guidance for each reason, and
 * navigation_refusal_result wraps them as the output of the pending call.
 * build_navigation_refusal_turn first checks that route, page and state still belong together,
 * then adds that output to the conversation through continue_conversation_with and hands over to
 * prepare_agent_turn.
 */
#include "nomvel/agentic/agent_protocol/navigation_refusal.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

struct NavigationRefusalText {
  std::string_view code;
  std::string_view guidance;
};

// The reason's numeric value is the index, so the entries must stay in the order of
// NavigationRefusalReason. Too few entries would still compile and leave the last ones empty.
constexpr std::array<NavigationRefusalText, kNavigationRefusalReasons> kNavigationRefusalTexts = {{
    {"unobserved_navigation_target",
     "No navigation occurred. Use the exact link_destination from a public link in this current observation, "
     "including its query. Do not reconstruct, shorten, decode or invent a URL. If the desired link is not visible, "
     "use snapshot or read to inspect retained semantics. You may extract available evidence or request human "
     "assistance instead. All original budgets remain in force."},
    {"navigation_outside_task",
     "No navigation occurred. That address is outside what this page task may open: another site, or an in-page "
     "address (with #) that only the page's own controls reach. Use the page's own controls instead (its links, "
     "tabs, sidebar or search box), or work on the current document. All original budgets remain in force."},
    {"already_on_document",
     "No navigation occurred. That address is the document already open: a #section anchor in an address only "
     "scrolls, so it opens nothing new. To read one section of this page, snapshot text_search on the document ref "
     "with that section's words (for #method.push, the query push) or surrounding_text on its heading; otherwise "
     "inspect the main region, scroll it, or use its controls. If this page shows a search's results instead of the "
     "document you want, open the document's own address without the search in it. If the page is still loading "
     "its results, opening it again restarts them: wait for a semantic change instead. All original budgets remain "
     "in force."},
    {"destination_visited",
     "No navigation occurred. This address was already opened as often as this task allows. Use what was observed "
     "there, or choose a different page or control."},
    {"navigation_redirected",
     "No navigation occurred. This exact address already led to the page you are on: the site redirected it "
     "(requested_document_url versus current_document_url) and would do so again. Work on this page, or use the "
     "site's own search box, filters or links."},
    {"navigation_budget_spent",
     "No navigation occurred. Every page visit of this task is used. Extract what the observed pages show now; "
     "report what is missing rather than navigating further."},
}};

constexpr TurnFault kNavigationRefusalStale{kStateFaultClass, kTurnRefused};

// A reason outside the table cannot come from the navigation step, and the turn builder refuses one before a text is
// chosen; the index is kept within the table all the same.
const NavigationRefusalText& navigation_refusal_text(NavigationRefusalReason reason) {
  return kNavigationRefusalTexts[static_cast<std::uint8_t>(reason) % kNavigationRefusalReasons];
}

}  // namespace

// Closes the pending call with its result and replaces the observation. A false return can come
// after the previous step has moved into the history, so the conversation should then be dropped,
// as build_navigation_refusal_turn does with its own copy.
bool continue_conversation_with(PlanningConversation& conversation, PendingCall pending, std::string result,
                                std::string observation) {
  // An empty call id means that no step has been taken yet, so there is nothing to move into the
  // history.
  if (!conversation.last_step.call.call_id.empty()) {
    if (conversation.steps.size() >= kMaxPlanningSteps) return false;
    conversation.steps.push_back(std::move(conversation.last_step));
  }
  // Only the latest observation is kept, so its old size is taken off before the new one is added;
  // earlier arguments and results stay counted. With size 1,000 and an old observation of 400, a
  // new one of 300, arguments of 50 and a result of 150 give 1,100.
  const std::uint64_t without_observation =
      conversation.size > conversation.observation.size() ? conversation.size - conversation.observation.size() : 0;
  const std::uint64_t size = without_observation + observation.size() + pending.arguments.size() + result.size();
  // Reaching kMaxTurnTextBytes exactly is still allowed. The sizes are read before the moves below
  // empty the strings.
  if (size > kMaxTurnTextBytes) return false;
  conversation.size = size;
  conversation.observation = std::move(observation);
  conversation.last_step = PlanningStep{.call = std::move(pending), .output = std::move(result)};
  return true;
}

std::string_view navigation_refusal_code(NavigationRefusalReason reason) {
  return navigation_refusal_text(reason).code;
}

std::string_view navigation_refusal_guidance(NavigationRefusalReason reason) {
  return navigation_refusal_text(reason).guidance;
}

// States that nothing was executed and that the observation still holds, so the model can go on
// using what it already saw.
std::string navigation_refusal_result(NavigationRefusalReason reason) {
  const NavigationRefusalText& text = navigation_refusal_text(reason);
  return compact_json(nlohmann::json{{"code", text.code},
                                     {"executed", false},
                                     {"guidance", text.guidance},
                                     {"observation_unchanged", true},
                                     {"status", "refused"}});
}

// Takes the decision, observation and state by value and moves them into the next turn. Every
// refusal made here returns the same stale fault, so a caller cannot tell from it which check
// failed.
std::expected<PreparedTurn, TurnFault> build_navigation_refusal_turn(const TurnPreparation& page,
                                                                     DecisionRecord decision,
                                                                     const observation::SemanticObservation& snapshot,
                                                                     RenderedObservation observation, ModelRoute route,
                                                                     AgentStepState state) {
  // 1.
  if (!same_model_route(route, state.route) || !observation::observation_ack_matches(state.acknowledged, snapshot)) {
    // The turn may continue only on the route the state was built with and on the snapshot it
    // acknowledged.
    return std::unexpected(kNavigationRefusalStale);
  }
  // The range test keeps the table's modulo from silently choosing another reason's text. The
  // offer is tested separately because same_model_route also accepts two routes that both lack
  // one, and the owner text is read from it next.
  if (static_cast<std::uint8_t>(state.navigation_refusal) >= kNavigationRefusalReasons || !route.offer) {
    return std::unexpected(kNavigationRefusalStale);
  }
  // 2, 3.
  if (observation.text.size() > kMaxContinuedObservationBytes) return std::unexpected(kNavigationRefusalStale);
  // Must come before the observation text is moved into the conversation, because the binding
  // records its size.
  auto bound = bind_text_to_owner(observation.text.size(), route.offer->owner_text);
  if (!bound) return std::unexpected(kNavigationRefusalStale);
  // 4.
  if (state.action_progress && !action_record_belongs_to(*state.action_progress, snapshot)) {
    return std::unexpected(kNavigationRefusalStale);
  }
  // 5.
  if (!continue_conversation_with(state.conversation, std::move(state.pending),
                                     navigation_refusal_result(state.navigation_refusal), std::move(observation.text))) {
    return std::unexpected(kNavigationRefusalStale);
  }
  // The conversation moves on only after it has been extended, so the new turn already contains
  // the refusal as the last step's output.
  TurnState next{.step = std::move(decision.step),
                 .step_history = std::move(decision.step_history),
                 .page_position = decision.page_position,
                 .conversation = std::move(state.conversation)};
  // The decision's step and history have been moved out by now, but its identity has not and is
  // still valid to pass.
  return prepare_agent_turn(page.ledger, page.context, page.grant, decision.identity, route, *bound, std::move(next),
                            false, page.navigation_state_unchanged);
}

}  // namespace nomvel::agentic::agent_protocol
