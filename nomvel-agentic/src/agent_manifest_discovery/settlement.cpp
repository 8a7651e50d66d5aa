/*
 * Settles a finished discovery call in the run's budget, either from the usage the provider
 * reported or at the amount reserved for it. settle_reported_usage takes the call by value and
 * returns it inside each refusal, so the caller still has the ticket and can pass the call to
 * settle_at_reservation. The ledger is changed only after the ticket, route, model, token counts
 * and price have all been accepted.
 */
#include "nomvel/agentic/agent_manifest_discovery/settlement.hpp"

#include <optional>
#include <utility>

#include "nomvel/agentic/agent_work_journal/pricing.hpp"

namespace nomvel::agentic::agent_manifest_discovery {

namespace {

// A route without a schedule matches nothing, not even itself, which is what makes dereferencing
// the current schedule after this check valid.
bool same_route(const DiscoveryRoute& a, const DiscoveryRoute& b) {
  return a.leading == b.leading && a.schedule && b.schedule &&
         a.schedule->identity_digest == b.schedule->identity_digest;
}

}  // namespace

std::string_view reported_tier_name(std::uint8_t tier) {
  switch (tier) {
    case 0:
      return agent_protocol::service_tier_word(agent_protocol::ServiceTier::Default);
    case 1:
      return agent_protocol::service_tier_word(agent_protocol::ServiceTier::Standard);
    case 2:
      return agent_protocol::service_tier_word(agent_protocol::ServiceTier::ModelReported);
    default:
      // The empty name marks an unknown tier, and settlement falls back on it.
      return {};
  }
}

std::expected<agent_policy::ModelCallSettlement, SettlementRefused> settle_reported_usage(
    PendingDiscoveryCall call, agent_policy::RunBudgetLedger& ledger, const DiscoveryRoute& route_now) {
  using agent_policy::PolicyRefusal;
  if (const auto verified = agent_policy::verify_model_call(ledger, call.ticket); verified != PolicyRefusal::Admitted) {
    return std::unexpected(SettlementRefused{SettlementRefusalKind::ticket, verified, std::move(call)});
  }
  // Moves the call out, so the result must be returned at once and the call not used again. The
  // policy value is Admitted because the ticket itself passed; the kind tells the caller what
  // happened.
  const auto fall_back = [&] {
    return std::unexpected(
        SettlementRefused{SettlementRefusalKind::fall_back, PolicyRefusal::Admitted, std::move(call)});
  };
  if (!same_route(call.route, route_now)) return fall_back();
  const agent_protocol::ModelOffer& schedule = *route_now.schedule;
  const ReportedUsage& usage = call.usage;
  const std::string_view tier = reported_tier_name(usage.tier);
  const std::optional<std::string_view> region =
      usage.global ? std::optional<std::string_view>("global") : std::nullopt;
  if (usage.leading != route_now.leading || tier.empty() ||
      !agent_protocol::route_accepts_reported_model(schedule, usage.model, tier, region)) {
    return fall_back();
  }
  if (usage.input_tokens < schedule.window.minimum_input_tokens ||
      usage.input_tokens > schedule.window.maximum_input_tokens) {
    return fall_back();
  }
  // Cache reads and writes are parts of the input count. Testing reads first keeps the subtraction
  // from wrapping: with 1000 input and 600 read, 400 written passes and 401 falls back.
  if (usage.cache_read_tokens > usage.input_tokens ||
      usage.cache_write_tokens > usage.input_tokens - usage.cache_read_tokens) {
    return fall_back();
  }
  const auto cost = agent_work_journal::cost_of_model_usage(
      schedule.prices, {usage.input_tokens, usage.cache_read_tokens, usage.cache_write_tokens, usage.output_tokens});
  if (!cost) return fall_back();
  const agent_policy::PendingModelCall* pending = agent_policy::find_pending_call(ledger, call.ticket.sequence);
  if (pending == nullptr) return fall_back();
  // Turns the pointer into a position in pending_calls, which holds only while that container is
  // unchanged, so nothing may touch the ledger between the lookup and the call below.
  const auto index = static_cast<std::size_t>(pending - ledger.pending_calls.data());
  auto applied = agent_policy::apply_call_usage(
      ledger, index, call.value,
      {.input_tokens = usage.input_tokens,
       .output_tokens = usage.output_tokens,
       .cost = *cost,
       .details = agent_policy::ProviderUsageDetails{usage.cache_read_tokens, usage.cache_write_tokens, 0},
       .source = agent_policy::kMeasuredUsage});
  if (!applied)
    return std::unexpected(SettlementRefused{SettlementRefusalKind::ticket, applied.error(), std::move(call)});
  return std::move(*applied);
}

std::expected<agent_policy::ModelCallSettlement, agent_policy::PolicyRefusal> settle_at_reservation(
    const PendingDiscoveryCall& call, agent_policy::RunBudgetLedger& ledger) {
  return agent_policy::settle_model_call_at_reservation(ledger, call.ticket, call.value);
}

}  // namespace nomvel::agentic::agent_manifest_discovery
