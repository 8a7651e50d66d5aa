/*
 * Turns built-in model specs into routes and hands them out through one BuiltinRoutes object for
 * the whole process. A spec is validated and priced into a ProviderHandle, which is kept in a
 * cell, and each request then opens its own route on that handle with its own output limit.
 * Manifest calls obtain a route the same way and offer it to the discovery object, which may also
 * work without one. The free functions at the end forward to the shared object, so their callers
 * share its cells.
 */
#include "nomvel/agentic/provider_transport/builtin_routes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace nomvel::agentic::provider_transport {

namespace {

// Both ends are included, so a price of zero is refused.
bool price_in_range(std::uint64_t price) { return price >= 1 && price <= kMaxBuiltinPrice; }

// Works on a copy, so the shared constant keeps its own default effort.
BuiltinRouteSpec gpt6_luna_with(ReasoningEffort effort) {
  BuiltinRouteSpec spec = kGpt6LunaSpec;
  spec.default_effort = effort;
  return spec;
}

}  // namespace

std::uint8_t reasoning_setting(std::optional<ReasoningEffort> effort) {
  // Zero is reserved for "no effort given", so the enum is shifted up by one: the value 0 becomes
  // 1 and the value 2 becomes 3. Without the shift the first effort would look like none.
  return effort ? static_cast<std::uint8_t>(1 + static_cast<std::uint8_t>(*effort)) : std::uint8_t{0};
}

bool AgentRouteRules::validate_model_id_text(std::string_view text) const {
  return agent_protocol::is_model_id_text(text);
}

std::expected<std::shared_ptr<const agent_protocol::ModelOffer>, agent_protocol::PricingRefused>
AgentRouteRules::pricing_schedule_identity(std::string model_id, std::vector<std::string> accepted_model_ids,
                                           std::uint8_t reasoning, std::string owner_text,
                                           agent_protocol::OfferWindow window,
                                           agent_protocol::OfferPrices prices) const {
  return agent_protocol::pricing_schedule_identity(agent_protocol::WireFamily::Responses, std::move(model_id),
                                                   std::move(accepted_model_ids), agent_protocol::ServiceTier::Default,
                                                   reasoning, std::move(owner_text), window, prices);
}

std::expected<agent_protocol::ModelRoute, agent_protocol::RouteCode> AgentRouteRules::open_model_route(
    const std::shared_ptr<const agent_protocol::ModelOffer>& offer, std::uint32_t max_output_tokens) const {
  return agent_protocol::open_model_route(offer, max_output_tokens, agent_protocol::kTurnStreamLimits);
}

const AgentRouteRules& agent_route_rules() {
  static const AgentRouteRules rules;
  return rules;
}

// Checks run in a fixed order and the first failure names the refusal, so a spec with both a bad
// model id and a bad price reports ModelId. The offer is built only after all of them pass.
ProviderHandleResult builtin_provider_from_spec(const AgentRouteRules& rules, const BuiltinRouteSpec& spec) {
  if (!rules.validate_model_id_text(spec.model_id) || !rules.validate_model_id_text(spec.api_model_id)) {
    return std::unexpected(RouteRefusal::ModelId);
  }
  if (!rules.validate_model_id_text(spec.schedule_id)) return std::unexpected(RouteRefusal::ScheduleId);
  if (spec.schedule_stamp == 0) return std::unexpected(RouteRefusal::ScheduleStamp);
  // The tier must start at 1 or later and may consist of a single value, since tier_from equal to
  // tier_to passes.
  if (spec.tier_from < 1 || spec.tier_from > spec.tier_to || spec.tier_to > kMaxBuiltinTierTokens) {
    return std::unexpected(RouteRefusal::TierRange);
  }
  if (!price_in_range(spec.input_price) || !price_in_range(spec.cached_input_price) ||
      !price_in_range(spec.cache_write_price) || !price_in_range(spec.output_price)) {
    return std::unexpected(RouteRefusal::Price);
  }
  // The API id comes first. The public id is added only when it differs, so the list holds no
  // duplicate when both are the same.
  std::vector<std::string> accepted{std::string(spec.api_model_id)};
  if (spec.model_id != spec.api_model_id) accepted.emplace_back(spec.model_id);
  auto offer = rules.pricing_schedule_identity(
      std::string(spec.api_model_id), std::move(accepted), reasoning_setting(spec.default_effort),
      std::string(spec.schedule_id),
      {.revision = spec.schedule_stamp, .minimum_input_tokens = spec.tier_from, .maximum_input_tokens = spec.tier_to},
      {.input = spec.input_price,
       .cached_input = spec.cached_input_price,
       .cache_write = spec.cache_write_price,
       .output = spec.output_price});
  // The pricing code's own reason is not passed on; each of its refusals becomes ScheduleRefused.
  if (!offer) return std::unexpected(RouteRefusal::ScheduleRefused);
  return ProviderHandle{.model_id = std::string(spec.model_id),
                        .api_model_id = std::string(spec.api_model_id),
                        .offer = std::move(*offer)};
}

namespace {

// Keeps apart only the refusal a caller can act on by asking for a different output limit. The
// others all become ProviderUnavailable.
RouteResult open_builtin_route(const AgentRouteRules& rules, const ProviderHandle& handle, std::uint32_t max_output) {
  auto route = rules.open_model_route(handle.offer, max_output);
  if (!route) {
    return std::unexpected(route.error() == agent_protocol::RouteCode::OutputLimit
                               ? RouteRefusal::OutputLimitOutOfRange
                               : RouteRefusal::ProviderUnavailable);
  }
  return std::move(*route);
}

}  // namespace

const ProviderHandleResult& BuiltinRoutes::handle_of(Cell& cell, const BuiltinRouteSpec& spec) {
  // Concurrent first callers wait here until the handle is ready, and later ones reuse it. A
  // refusal is kept as well and is not tried again. The spec counts only on the first call, so a
  // cell must always be paired with the same spec. If building throws, call_once leaves the flag
  // unset and the next call tries again.
  std::call_once(cell.once, [&] { cell.handle = builtin_provider_from_spec(rules_, spec); });
  return cell.handle;
}

RouteResult BuiltinRoutes::route_of(Cell& cell, const BuiltinRouteSpec& spec, std::uint32_t max_output) {
  // Tested before the cell is touched, so a bad limit neither builds the handle nor depends on its
  // state.
  if (max_output < 1 || max_output > kMaxBuiltinRouteOutput) {
    return std::unexpected(RouteRefusal::RequestedOutputLimit);
  }
  const ProviderHandleResult& handle = handle_of(cell, spec);
  if (!handle) return std::unexpected(handle.error());
  return open_builtin_route(rules_, *handle, max_output);
}

RouteResult BuiltinRoutes::gpt56_luna(std::uint32_t max_output) {
  return route_of(gpt56_luna_, kGpt56LunaSpec, max_output);
}

RouteResult BuiltinRoutes::gpt56_terra(std::uint32_t max_output) {
  return route_of(gpt56_terra_, kGpt56TerraSpec, max_output);
}

RouteResult BuiltinRoutes::gpt6_luna(std::uint32_t max_output) {
  return route_of(gpt6_luna_, kGpt6LunaSpec, max_output);
}

RouteResult BuiltinRoutes::gpt6_luna_effort(std::uint32_t max_output, ReasoningEffort effort) {
  const auto index = static_cast<std::size_t>(effort);
  // Guards the array access against an enum value that has no cell. The value is converted to an
  // unsigned type, so one comparison is enough.
  if (index >= gpt6_luna_by_effort_.size()) return std::unexpected(RouteRefusal::ModelId);
  // Each effort has its own cell because the effort becomes part of the priced offer; a shared
  // cell would keep whichever effort came first. The temporary spec lives until the call returns,
  // which is as long as route_of needs it.
  return route_of(gpt6_luna_by_effort_[index], gpt6_luna_with(effort), max_output);
}

RouteResult BuiltinRoutes::lead_model_route(std::string_view model_id, std::uint32_t max_output) {
  // The lead's own limit is tested first, so an output limit outside it is reported even when the
  // model id is unknown too.
  if (max_output < 1 || max_output > kMaxLeadRouteOutput) return std::unexpected(kLeadOutputLimitRefused);
  RouteResult route = std::unexpected(kLeadUnknownModel);
  if (model_id == kGpt56LunaSpec.model_id) {
    route = gpt56_luna(max_output);
  } else if (model_id == kGpt6LunaSpec.model_id) {
    route = gpt6_luna(max_output);
  } else if (model_id == kGpt41MiniSearchSpec.model_id) {
    // Never cached: the search route lives only as long as the search that asked for it.
    const auto handle = builtin_provider_from_spec(rules_, kGpt41MiniSearchSpec);
    route = handle ? open_builtin_route(rules_, *handle, max_output) : RouteResult(std::unexpected(handle.error()));
  } else {
    // Returns directly so that an unknown model keeps its own refusal, and is not turned into
    // kLeadRouteUnavailable below.
    return route;
  }
  // Callers of the lead route do not see why a known model failed: bad spec, refused pricing and
  // refused opening all end here.
  if (!route) return std::unexpected(kLeadRouteUnavailable);
  return route;
}

ManifestResult BuiltinRoutes::manifest_of(Cell& cell, const BuiltinRouteSpec& spec, RunManifestRequest request,
                                          const ManifestAgentContext& context, RunManifestDiscovery& discovery) {
  // Read before request is moved into the discovery call.
  const std::uint32_t output_limit = request.output_limit;
  const RouteResult route = route_of(cell, spec, output_limit);
  // A refused route does not stop the manifest: discovery is then asked with a null route. The
  // pointer refers to the local route, which lives until this function returns.
  ManifestDiscovery found = discovery.discover_run_manifest(std::move(request), context, route ? &*route : nullptr);
  if (route) {
    // Discovery may decline the offered route by handing the request back, and it is then asked
    // once more without a route. This happens only if a route was offered, so there are at most
    // two calls.
    if (auto* handed_back = std::get_if<HandedBackRequest>(&found)) {
      found = discovery.discover_run_manifest(std::move(handed_back->request), context, nullptr);
    }
  }
  if (auto* manifest = std::get_if<RunManifest>(&found)) return std::move(*manifest);
  if (auto* failure = std::get_if<ManifestFailure>(&found)) return std::unexpected(*failure);
  // Reached when the last answer was neither a manifest nor a failure, such as a request handed
  // back with no route left to withdraw.
  return std::unexpected(kManifestNotDiscovered);
}

ManifestResult BuiltinRoutes::manifest_gpt56_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                  RunManifestDiscovery& discovery) {
  return manifest_of(gpt56_luna_, kGpt56LunaSpec, std::move(request), context, discovery);
}

ManifestResult BuiltinRoutes::manifest_gpt56_terra(RunManifestRequest request, const ManifestAgentContext& context,
                                                   RunManifestDiscovery& discovery) {
  return manifest_of(gpt56_terra_, kGpt56TerraSpec, std::move(request), context, discovery);
}

ManifestResult BuiltinRoutes::manifest_gpt6_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                 RunManifestDiscovery& discovery) {
  return manifest_of(gpt6_luna_, kGpt6LunaSpec, std::move(request), context, discovery);
}

BuiltinRoutes& process_builtin_routes() {
  // Built on first use, and the language makes that initialisation happen once even when several
  // threads arrive together.
  static BuiltinRoutes routes(agent_route_rules());
  return routes;
}

RouteResult builtin_route_gpt56_luna(std::uint32_t max_output) {
  return process_builtin_routes().gpt56_luna(max_output);
}

RouteResult builtin_route_gpt56_terra(std::uint32_t max_output) {
  return process_builtin_routes().gpt56_terra(max_output);
}

RouteResult builtin_route_gpt6_luna(std::uint32_t max_output) {
  return process_builtin_routes().gpt6_luna(max_output);
}

RouteResult builtin_route_gpt6_luna_effort(std::uint32_t max_output, ReasoningEffort effort) {
  return process_builtin_routes().gpt6_luna_effort(max_output, effort);
}

RouteResult lead_model_route(std::string_view model_id, std::uint32_t max_output) {
  return process_builtin_routes().lead_model_route(model_id, max_output);
}

ManifestResult builtin_route_manifest_gpt56_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                 RunManifestDiscovery& discovery) {
  return process_builtin_routes().manifest_gpt56_luna(std::move(request), context, discovery);
}

ManifestResult builtin_route_manifest_gpt56_terra(RunManifestRequest request, const ManifestAgentContext& context,
                                                  RunManifestDiscovery& discovery) {
  return process_builtin_routes().manifest_gpt56_terra(std::move(request), context, discovery);
}

ManifestResult builtin_route_manifest_gpt6_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                RunManifestDiscovery& discovery) {
  return process_builtin_routes().manifest_gpt6_luna(std::move(request), context, discovery);
}

}  // namespace nomvel::agentic::provider_transport
