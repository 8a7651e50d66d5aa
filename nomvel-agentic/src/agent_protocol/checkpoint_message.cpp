#include "nomvel/agentic/agent_protocol/checkpoint_message.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/planning_requests.hpp"

namespace nomvel::agentic::agent_protocol {

namespace {

TurnFault message_state_fault(std::uint8_t reason) { return {kStateFaultClass, reason}; }
TurnFault message_route_fault(std::uint8_t code) { return {kRouteFaultClass, code}; }

}  // namespace

std::uint8_t navigation_state_unchanged(const std::optional<NavigationState>& held, const AgentContextRecord& context,
                                        const TurnPageRecord& tab, const DecisionTurnPolicy& policy) {
  if (!held) return policy.tab_navigation_status(context, tab);
  const auto now = policy.check_navigation_request(context, tab, tab.document);
  return now && *now == held ? kNavigationStateValid : 0;
}

std::expected<PreparedDecisionTurn, TurnFault> build_checkpoint_message(
    const DecisionTurnInputs& inputs, DecisionTurnPolicy& policy, const RunBudgetLedger& ledger,
    std::optional<InspectionProgress> progress, std::optional<PlanningStepHistory> step_history,
    const std::optional<ActTargetSet>& act_targets) {
  const AgentContextRecord& context = inputs.context;
  const ModelRoute& route = inputs.route;
  // 1, 2. Where the task stands among its documents.
  const auto navigation = policy.check_navigation_request(context, inputs.tab, inputs.snapshot.header.context);
  if (!navigation) return std::unexpected(message_state_fault(navigation.error()));
  std::optional<std::string> navigation_block;
  if (*navigation) {
    auto block = navigation_checkpoint_block(**navigation);
    if (!block) return std::unexpected(block.error());
    navigation_block = std::move(*block);
  }
  // 3. The looks already taken of this page state.
  if (progress) {
    if (auto rendered = render_inspection_progress(*progress, inputs.snapshot); !rendered) {
      return std::unexpected(rendered.error());
    }
  }
  // 4. The act target set, carried forward when the controller has one.
  std::optional<ActTargetSet> targets;
  if (model_route_supports(route, BrowserTool::Act)) {
    targets = act_targets ? carry_target_set(*act_targets, inputs.snapshot)
                          : std::optional<ActTargetSet>(target_set_for_observation(inputs.snapshot));
    if (!targets || targets->entries.empty()) return std::unexpected(body_fault(BodyFault::Unreadable));
  }
  // 5. The request, with the two blocks as the checkpoint's note and the passages as its evidence.
  const std::optional<CheckpointFact> fact = checkpoint_fact(navigation_block, progress);
  auto body = build_first_planning_request(route, inputs.objective, inputs.observation.rendered.text, nullptr,
                                           fact ? &*fact : nullptr, targets ? &*targets : nullptr);
  if (!body) return std::unexpected(body.error());
  // 6. The agent's own steps.
  if (step_history) {
    const std::optional<std::string> steps = step_history_text(*step_history);
    body = append_turn_messages(std::move(*body), step_history->addendum,
                                steps ? std::optional<std::string_view>(*steps) : std::nullopt);
    if (!body) return std::unexpected(body.error());
  }
  // 7. The call budgets.
  const auto budget = read_turn_budget(ledger, context);
  if (!budget) return std::unexpected(budget.error());
  // 8. The budget notes, and the request bound to the route.
  body = add_decision_budget_note(std::move(*body), route, context.current_decision_index, budget->calls_left,
                                  budget->token_allowance, budget->cost_allowance);
  if (!body) return std::unexpected(body.error());
  body = add_action_budget_note(std::move(*body), context.native_action_budget);
  if (!body) return std::unexpected(body.error());
  auto estimate = turn_estimate(route, *body);
  if (!estimate) return std::unexpected(estimate.error());
  // 9. The bindings, the route and the run.
  if (inputs.observation.binding.state != kBoundTextClass || inputs.owner.state != kBoundTextClass) {
    return std::unexpected(message_route_fault(static_cast<std::uint8_t>(RouteCode::BindingState)));
  }
  if (const RouteCode admitted =
          admit_turn_on_route(route, context, &inputs.observation.binding, &inputs.owner, *estimate);
      admitted != RouteCode::Admitted) {
    return std::unexpected(message_route_fault(static_cast<std::uint8_t>(admitted)));
  }
  auto admission = policy.admit_decision_turn(context, inputs.tab, inputs.snapshot, inputs.observation, estimate->count);
  if (!admission) return std::unexpected(message_state_fault(admission.error()));
  // 10. The checkpoint the turn starts from.
  auto checkpoint = make_checkpoint(inputs.owner.owner_text, inputs.observation.rendered.text,
                                    std::move(navigation_block), std::move(progress), std::move(step_history));
  if (!checkpoint) return std::unexpected(TurnFault{kBuildFaultClass, checkpoint.error()});
  checkpoint->act_targets = std::move(targets);
  return PreparedDecisionTurn{.checkpoint = std::move(*checkpoint),
                              .body = std::move(*body),
                              .route = route,
                              .admission = *admission,
                              .observation = inputs.observation.binding,
                              .owner = inputs.owner,
                              .estimate = std::move(*estimate)};
}

std::expected<PreparedDecisionTurn, TurnFault> prepare_from_fresh_look(
    FreshLook look, const observation::SemanticObservation& planned_on, const DecisionTurnInputs& inputs,
    DecisionTurnPolicy& policy, const RunBudgetLedger& ledger, const std::optional<ActTargetSet>& act_targets) {
  constexpr TurnFault kUnmatchedLook{kStateFaultClass, 21};
  const observation::PageContextKey& document = inputs.snapshot.header.context;
  if (look.page.document != inputs.tab.document || look.page.tab_counter != inputs.tab.tab_counter ||
      std::ranges::any_of(look.step_history,
                          [&](const StepRecord& step) { return step.recorded.key != document; })) {
    return std::unexpected(kUnmatchedLook);
  }
  if (check_fresh_capture(look, planned_on, inputs.snapshot, inputs.tab, inputs.route) != kStepAccepted) {
    return std::unexpected(kUnmatchedLook);
  }
  auto progress = record_capture(std::move(look.inspection), planned_on, inputs.snapshot, look.scoped_fallback);
  if (!progress) return std::unexpected(progress.error());
  progress->last_step = std::move(look.feedback);
  if (inputs.route.route_mode != 1 || !inputs.route.offer) return std::unexpected(body_fault(BodyFault::NoOffer));
  return build_checkpoint_message(inputs, policy, ledger, std::move(*progress),
                                  checkpoint_step_history(look.step_history), act_targets);
}

}  // namespace nomvel::agentic::agent_protocol
