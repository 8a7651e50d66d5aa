#include "nomvel/agentic/agent_protocol/turn_admission.hpp"

#include <utility>

namespace nomvel::agentic::agent_protocol {

namespace {

constexpr TurnFault kDecisionStale{kStateFaultClass, kTurnRefused};

}  // namespace

std::expected<AdmittedDecision, TurnFault> admit_decision_call(DecisionTurn turn, RunBudgetLedger& ledger,
                                                               const DecisionRouteContext& route,
                                                               const NavigationStateCheck& navigation_state_unchanged) {
  // 1. The host's notes must still go into the request as the ledger stands now.
  const auto noted = apply_budget_notes(turn.request, ledger, route.context);
  if (!noted) return std::unexpected(noted.error());
  if (*noted != kBudgetNotesApplied) return std::unexpected(TurnFault{kStateFaultClass, *noted});
  // 2.
  if (const std::uint8_t answer = navigation_state_unchanged(turn.state.page_position);
      answer != kNavigationStateValid) {
    return std::unexpected(TurnFault{kStateFaultClass, answer});
  }
  // 3.
  auto input = project_turn_tokens(turn.request.body, turn.request.route, route.context, &turn.observation_binding);
  if (!input) return std::unexpected(input.error());
  // 4, 5.
  if (turn.sequence != route.request_sequence || turn.context_id != route.context.context_id ||
      turn.run != ledger.run_identity()) {
    return std::unexpected(kDecisionStale);
  }
  const auto entry = ledger.context_entry(turn.context_id);
  if (!entry || entry->context_id != turn.context_id || entry->generation != turn.context_generation) {
    return std::unexpected(kDecisionStale);
  }
  // 6, 7.
  if (entry->route != route.route) return std::unexpected(TurnFault{kStateFaultClass, kRecordedIdentityChanged});
  if (!entry->grant_kind || *entry->grant_kind == provider_transport::kClosedGrantKind) {
    return std::unexpected(TurnFault{kStateFaultClass, kGrantUnusable});
  }
  // 8.
  const provider_transport::ContextTurnRequest call{.run_id = turn.run.ids[0],
                                                    .context_id = turn.context_id,
                                                    .decision_index = route.context.current_decision_index};
  auto usage = ledger.build_model_call_usage(route.route, call, input->estimate.count,
                                             turn.request.route.output_token_limit);
  if (!usage) return std::unexpected(TurnFault{kStateFaultClass, usage.error()});
  auto admission = ledger.admit_model_call(
      route.context, {.kind = kDecisionCallKind, .observation = turn.observation, .usage = std::move(*usage)});
  if (!admission) return std::unexpected(TurnFault{kStateFaultClass, admission.error()});
  // 9.
  return AdmittedDecision{.turn = std::move(turn), .admission = *admission, .input = std::move(*input)};
}

std::optional<TokenProjection> new_token_projection(const TokenRouteState& route, const RouteIdentity& request,
                                                    std::uint64_t tokens, bool continuation) {
  if (!route.open || route.stopped || !route.offer || request != route.identity ||
      route.offer->identity_digest != request.model_identity) {
    return std::nullopt;
  }
  const OfferWindow& window = route.offer->window;
  if (tokens == 0 || tokens > kMaxAgentInputTokens || tokens < window.minimum_input_tokens ||
      tokens > window.maximum_input_tokens) {
    return std::nullopt;
  }
  return TokenProjection{.route = request,
                         .run = route.run,
                         .model_id = route.offer->model_id,
                         .tokens = static_cast<std::uint32_t>(tokens),
                         .continuation = continuation};
}

std::uint8_t accept_token_projection(TokenRouteState& route, const TokenProjection& projection) {
  if (!route.open || route.stopped || !route.offer || projection.route != route.identity ||
      projection.run != route.run || projection.model_id != route.offer->model_id) {
    return kTokenProjectionRefused;
  }
  if (projection.tokens > route.remaining_input_allowance) return kTokenProjectionOverAllowance;
  if (route.accepted_tokens && *route.accepted_tokens != projection.tokens) return kTokenProjectionRefused;
  route.accepted_tokens = projection.tokens;
  route.continuation = projection.continuation;
  return kStepDone;
}

std::expected<std::uint8_t, TurnFault> release_abandoned_call(AbandonedCallOutcome outcome, RunBudgetLedger& ledger) {
  const ContextTurnAdmission& admission =
      std::visit([](const auto& held) -> const ContextTurnAdmission& { return held.admission; }, outcome);
  const std::uint8_t answer = ledger.release_admission(admission);
  if (answer != provider_transport::kAdmissionReleased) return std::unexpected(TurnFault{kStateFaultClass, answer});
  return kStepDone;
}

}  // namespace nomvel::agentic::agent_protocol
