#include "nomvel/agentic/agent_protocol/turn_request.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent_protocol/body_edits.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

using Json = nlohmann::json;

constexpr TurnFault kTurnUnreadable = body_fault(BodyFault::Unreadable);
constexpr TurnFault kTurnStale{kStateFaultClass, kTurnRefused};

TurnFault ledger_refusal(std::uint8_t reason) { return {kStateFaultClass, reason}; }
TurnFault route_refusal(RouteCode code) { return {kRouteFaultClass, static_cast<std::uint8_t>(code)}; }

bool tool_named(const Json& tool, std::string_view name) {
  const auto found = tool.find("name");
  return found != tool.end() && found->is_string() && found->get_ref<const std::string&>() == name;
}

bool tool_named_any(const Json& tool, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) { return tool_named(tool, name); });
}

template <class Keep>
void keep_tools(Json& tools, Keep keep) {
  if (!tools.is_array()) return;
  Json kept = Json::array();
  for (Json& tool : tools) {
    if (keep(tool)) kept.push_back(std::move(tool));
  }
  tools = std::move(kept);
}

std::expected<Json*, TurnFault> turn_tools(Json& body) { return body_edit::array_member(body, "tools"); }

std::expected<std::string, TurnFault> narrow_form_turn(std::string body) {
  auto parsed = body_edit::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto tools = turn_tools(*parsed);
  if (!tools) return std::unexpected(tools.error());
  if (std::ranges::none_of(**tools, [](const Json& tool) { return tool_named(tool, "fill_form"); })) {
    return std::unexpected(kTurnUnreadable);
  }
  keep_form_turn_tools(**tools);
  (*parsed)["tool_choice"] = "required";
  return serialize_request_body(*parsed);
}

}  // namespace

std::expected<TurnBudget, TurnFault> read_turn_budget(const RunBudgetLedger& ledger,
                                                      const AgentContextRecord& context) {
  const auto calls = ledger.remaining_call_budget(context.context_id);
  if (!calls) return std::unexpected(ledger_refusal(calls.error()));
  const auto tokens = ledger.unreserved_token_allowance(context.context_id);
  if (!tokens) return std::unexpected(ledger_refusal(tokens.error()));
  const auto cost = ledger.unreserved_cost_allowance(context.context_id);
  if (!cost) return std::unexpected(ledger_refusal(cost.error()));
  return TurnBudget{.calls_left = context.wrap_up ? std::min(*calls, kWrapUpCallsLeft) : *calls,
                    .token_allowance = *tokens,
                    .cost_allowance = *cost};
}

std::expected<TextBinding, TurnFault> turn_estimate(const ModelRoute& route, std::string_view body) {
  if (!route.offer) return std::unexpected(body_fault(BodyFault::NoOffer));
  auto projection = project_request_input(route, body);
  if (!projection) return std::unexpected(projection.error());
  auto bound = bind_text_to_owner(projection->size, route.offer->owner_text);
  if (!bound) return std::unexpected(body_fault(BodyFault::Unreadable));
  return *bound;
}

void keep_form_turn_tools(Json& tools) {
  keep_tools(tools, [](const Json& t) { return tool_named_any(t, {"act", "extract", "fill_form", "show_for_human"}); });
}

void keep_last_call_tools(Json& tools, const ModelRoute& route) {
  const bool hand_over = model_route_supports(route, BrowserTool::ShowForHuman);
  keep_tools(tools, [&](const Json& t) { return tool_named(t, "extract") || (hand_over && tool_named(t, "show_for_human")); });
}

void remove_act_tool(Json& tools) {
  keep_tools(tools, [](const Json& t) { return !tool_named(t, "act"); });
}

void remove_navigation_tools(Json& tools) {
  keep_tools(tools, [](const Json& t) { return !tool_named_any(t, {"navigate", "back"}); });
}

std::expected<std::string, TurnFault> append_turn_messages(std::string body, std::optional<std::string_view> text,
                                                           std::optional<std::string_view> steps) {
  if (!text) return body;
  auto parsed = body_edit::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto input = body_edit::array_member(*parsed, "input");
  if (!input) return std::unexpected(input.error());
  if (steps) (*input)->push_back(body_edit::message_item("assistant", "output_text", std::string(*steps)));
  (*input)->push_back(body_edit::developer_item(std::string(*text)));
  return serialize_request_body(*parsed);
}

std::expected<std::string, TurnFault> add_decision_budget_note(std::string body, const ModelRoute& route,
                                                               std::uint64_t decision_index, std::uint64_t calls_left,
                                                               std::uint64_t token_allowance,
                                                               std::uint64_t cost_allowance) {
  // 1. The window's calls left; the window's last slot is the terminal mapping call's.
  const auto window = decision_calls_left(route, decision_index);
  if (!window) return std::unexpected(route_refusal(window.error()));
  if (!*window) return body;
  // 2. One call of the ledger stays reserved for the terminal mapping call.
  std::uint64_t remaining = std::min<std::uint64_t>(calls_left == 0 ? 0 : calls_left - 1, **window);
  if (remaining == 0) return std::unexpected(ledger_refusal(kBudgetSpent));
  // 3. What one more call like this one would cost.
  auto estimate = project_request_input(route, body);
  if (!estimate) return std::unexpected(kTurnUnreadable);
  const std::uint64_t input_tokens = std::uint64_t{estimate->size} + kDecisionNoteMargin;
  const std::uint64_t output_tokens = route.output_token_limit;
  const CallCost cost = worst_case_call_cost(route, input_tokens, output_tokens);
  if (!cost.no_overflow) return std::unexpected(kTurnUnreadable);
  // 4. When the budget does not cover another call after this one, this is the last.
  std::uint64_t twice_cost = 0;
  if (__builtin_mul_overflow(cost.cost, std::uint64_t{2}, &twice_cost)) {
    twice_cost = std::numeric_limits<std::uint64_t>::max();
  }
  if (cost_allowance < twice_cost || token_allowance < 2 * (input_tokens + output_tokens)) remaining = 1;
  // 5. The note.
  auto parsed = body_edit::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto note = body_edit::append_developer_note(
      *parsed, std::string(kDecisionBudgetMarker) + "\ndecision_calls_remaining_including_this=" +
                   std::to_string(remaining) +
                   "; terminal_mapping_calls_reserved=1; model_tokens_unreserved_before_this_call=" +
                   std::to_string(token_allowance));
  if (!note) return std::unexpected(note.error());
  auto tools = turn_tools(*parsed);
  if (!tools) return std::unexpected(tools.error());
  // 6. Too few calls left to come back from another page.
  if (calls_left < kNavigationCallsLeft) remove_navigation_tools(**tools);
  // 7. The last decision call may only extract (or hand over).
  if (remaining == 1) {
    keep_last_call_tools(**tools, route);
    const std::size_t expected = model_route_supports(route, BrowserTool::ShowForHuman) ? 2 : 1;
    if ((*tools)->size() != expected) return std::unexpected(kTurnUnreadable);
    (*parsed)["tool_choice"] = "required";
  }
  // 8.
  return serialize_request_body(*parsed);
}

std::expected<std::string, TurnFault> add_action_budget_note(std::string body,
                                                             std::optional<std::uint64_t> native_actions_left) {
  if (!native_actions_left) return body;
  auto parsed = body_edit::parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  auto note = body_edit::append_developer_note(
      *parsed, std::string(kActionBudgetMarker) + "\nnative_actions_remaining=" + std::to_string(*native_actions_left));
  if (!note) return std::unexpected(note.error());
  auto tools = turn_tools(*parsed);
  if (!tools) return std::unexpected(tools.error());
  if (*native_actions_left == 0) remove_act_tool(**tools);
  return serialize_request_body(*parsed);
}

std::expected<std::uint8_t, TurnFault> apply_budget_notes(BoundedRequest& request, const RunBudgetLedger& ledger,
                                                          const AgentContextRecord& context) {
  std::string body = std::move(request.body);
  request.body.clear();
  const auto window = decision_calls_left(request.route, context.current_decision_index);
  if (!window) return std::unexpected(route_refusal(window.error()));
  if (*window) {
    auto budget = read_turn_budget(ledger, context);
    if (!budget) return std::unexpected(budget.error());
    auto noted = add_decision_budget_note(std::move(body), request.route, context.current_decision_index,
                                          budget->calls_left, budget->token_allowance, budget->cost_allowance);
    if (!noted) return std::unexpected(noted.error());
    body = std::move(*noted);
  }
  auto noted = add_action_budget_note(std::move(body), context.native_action_budget);
  if (!noted) return std::unexpected(noted.error());
  request.body = std::move(*noted);
  return kBudgetNotesApplied;
}

std::expected<std::vector<OfferedTool>, TurnFault> assemble_anthropic_turn_tools(
    const ModelRoute& route, const std::vector<BrowserToolDefinition>& base) {
  const std::vector<const BrowserToolDefinition*> candidates = turn_tool_candidates(route, base);
  if (candidates.size() > kMaxAnthropicTurnTools) return std::unexpected(kTurnUnreadable);
  std::uint64_t any_of = 0;
  for (const BrowserToolDefinition* candidate : candidates) {
    if (!candidate->parameters) continue;
    const std::optional<std::uint64_t> count = count_any_of(*candidate->parameters);
    if (!count) return std::unexpected(kTurnUnreadable);
    any_of += *count;
    if (any_of > kMaxAnthropicAnyOf) return std::unexpected(kTurnUnreadable);
  }
  return offered_turn_tools(route, candidates);
}

std::expected<TurnInputTest, TurnFault> project_turn_tokens(std::optional<std::string_view> body,
                                                            const ModelRoute& route,
                                                            const AgentContextRecord& context,
                                                            const TextBinding* observation) {
  if (!body) return std::unexpected(route_refusal(RouteCode::Offer));
  if (!route.offer) return std::unexpected(body_fault(BodyFault::NoOffer));
  auto projection = project_request_input(route, *body);
  if (!projection) return std::unexpected(projection.error());
  auto bound = bind_text_to_owner(projection->size, route.offer->owner_text);
  if (!bound) return std::unexpected(body_fault(BodyFault::Unreadable));
  if (const RouteCode admitted = admit_turn_on_route(route, context, observation, nullptr, *bound);
      admitted != RouteCode::Admitted) {
    return std::unexpected(route_refusal(admitted));
  }
  return TurnInputTest{.projection = std::move(*projection), .estimate = std::move(*bound)};
}

std::expected<PreparedTurn, TurnFault> prepare_agent_turn(RunBudgetLedger& ledger, const AgentContextRecord& context,
                                                          GrantReference grant, const TurnIdentity& identity,
                                                          const ModelRoute& route, const TextBinding& observation,
                                                          TurnState state, bool form_turn,
                                                          const NavigationStateCheck& navigation_state_unchanged) {
  // 1. The turn still belongs to the live context.
  if (identity.run != ledger.run_identity() || identity.context_id != context.context_id ||
      identity.decision_index >= context.current_decision_index) {
    return std::unexpected(kTurnStale);
  }
  // 2. The planning body.
  auto body = build_planning_request(route, state.conversation);
  if (!body) return std::unexpected(body.error());
  // 3. A form turn offers only what fills or finishes the form.
  if (form_turn) {
    body = narrow_form_turn(std::move(*body));
    if (!body) return std::unexpected(body.error());
  }
  // 4, 5. The ledger is only read here.
  auto budget = read_turn_budget(ledger, context);
  if (!budget) return std::unexpected(budget.error());
  // 6, 7. The notes edit the input of a Responses-form body; a Messages-form body carries none, so its turn goes on
  // to the route's own refusal rather than failing on a member it never has.
  if (!route.offer || route.offer->wire_family != WireFamily::Messages) {
    body = add_decision_budget_note(std::move(*body), route, context.current_decision_index, budget->calls_left,
                                    budget->token_allowance, budget->cost_allowance);
    if (!body) return std::unexpected(body.error());
    body = add_action_budget_note(std::move(*body), context.native_action_budget);
    if (!body) return std::unexpected(body.error());
  }
  // 8. The step joins the history, and the page must still be where the turn was decided.
  state.step_history.push_back(std::move(state.step));
  state.step = StepRecord{};
  if (const std::uint8_t answer = navigation_state_unchanged(state.page_position); answer != kNavigationStateValid) {
    return std::unexpected(ledger_refusal(answer));
  }
  // 9, 10. The estimate, admitted on the route.
  auto input = project_turn_tokens(*body, route, context, &observation);
  if (!input) return std::unexpected(input.error());
  // 11. The ledger's reservation, the last step that can fail.
  const provider_transport::ContextTurnRequest turn{.run_id = identity.run.ids[0],
                                                    .context_id = identity.context_id,
                                                    .decision_index = context.current_decision_index,
                                                    .grant_id = identity.grant_id};
  auto admission = ledger.admit_context_turn(context, turn, grant, observation, input->estimate.count);
  if (!admission) return std::unexpected(ledger_refusal(admission.error()));
  // 12.
  return PreparedTurn{.state = std::move(state),
                      .admission = std::move(*admission),
                      .body = std::move(*body),
                      .route = route,
                      .observation = observation,
                      .estimate = std::move(input->estimate),
                      .projection = std::move(input->projection)};
}

}  // namespace nomvel::agentic::agent_protocol
