#pragma once
// The OpenAI models the agents and the lead's search set-up use without any configuration: their fixed
// specifications, the provider handle built from each once per process, and the routes opened from those handles.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/run_manifest.hpp"

namespace nomvel::agentic::provider_transport {

// One byte in place of a route. The built-in routes' own codes sit beside those of `open_model_route` (4 for an
// offer it refuses, 5 for an output limit); the lead lookup reuses 12 to 14 with the meanings noted.
enum class RouteRefusal : std::uint8_t {
  ProviderUnavailable = 4,  // the offer's context is above 272,000 tokens, or it is no offer for an agent turn
  OutputLimitOutOfRange = 5,
  ModelId = 12,             // also: the lead's search route could not be built, or its built-in route failed
  ScheduleId = 13,          // also: the lead's output limit is outside 1..8,192
  ScheduleStamp = 14,       // also: the lead asked for an unknown model
  TierRange = 15,
  Price = 16,
  ScheduleRefused = 17,
  RequestedOutputLimit = 18,
};

inline constexpr RouteRefusal kLeadOutputLimitRefused = RouteRefusal::ScheduleId;
inline constexpr RouteRefusal kLeadUnknownModel = RouteRefusal::ScheduleStamp;
inline constexpr RouteRefusal kLeadRouteUnavailable = RouteRefusal::ModelId;

struct BuiltinRouteSpec {
  std::string_view model_id;
  std::string_view api_model_id;
  std::string_view schedule_id;
  std::uint64_t schedule_stamp = 0;
  std::uint32_t tier_from = 0;
  std::uint32_t tier_to = 0;
  // Micro-USD per million tokens.
  std::uint64_t input_price = 0;
  std::uint64_t cached_input_price = 0;
  std::uint64_t cache_write_price = 0;
  std::uint64_t output_price = 0;
  std::optional<ReasoningEffort> default_effort;  // none: the model runs without an effort
};

inline constexpr std::uint32_t kMaxBuiltinTierTokens = 10'000'000;
inline constexpr std::uint64_t kMaxBuiltinPrice = 100'000'000'000'000;
inline constexpr std::uint32_t kMaxBuiltinRouteOutput = 128'000;
inline constexpr std::uint32_t kMaxLeadRouteOutput = 8'192;

inline constexpr BuiltinRouteSpec kGpt56LunaSpec{"gpt-5.6-luna", "gpt-5.6-luna", "openai:gpt-5.6-luna:v1", 20'260'904,
                                                 1, 272'000, 200'000, 20'000, 250'000, 1'200'000,
                                                 ReasoningEffort::Medium};
inline constexpr BuiltinRouteSpec kGpt6LunaSpec{"gpt-6-luna", "gpt-6-luna", "openai:gpt-6-luna:v1", 20'260'923,
                                                1, 272'000, 100'000, 10'000, 125'000, 500'000,
                                                ReasoningEffort::Medium};
inline constexpr BuiltinRouteSpec kGpt56TerraSpec{"gpt-5.6-terra", "gpt-5.6-terra", "openai:gpt-5.6-terra:v1",
                                                  20'260'730, 1, 272'000, 2'000'000, 200'000, 2'500'000,
                                                  12'000'000, ReasoningEffort::Medium};
inline constexpr BuiltinRouteSpec kGpt41MiniSearchSpec{"gpt-4.1-mini", "gpt-4.1-mini-2025-04-14",
                                                       "openai:gpt-4.1-mini:search-v1", 20'260'913, 1, 139'264,
                                                       400'000, 100'000, 400'000, 1'600'000, std::nullopt};

// The two model identifiers and the offer every route opened from the handle shares. The offer asks for the API model
// id, accepts a response that reports either identifier, prices the tier's tokens as its input window (the stamp is
// the window's revision) and seals the schedule id in as its owner text, so that the identity names the schedule.
struct ProviderHandle {
  std::string model_id;
  std::string api_model_id;
  std::shared_ptr<const agent_protocol::ModelOffer> offer;
};

// The offer's reasoning setting for an effort: 0 without one, else 1 for `Low` up to 5 for `Max`.
std::uint8_t reasoning_setting(std::optional<ReasoningEffort> effort);

using ProviderHandleResult = std::expected<ProviderHandle, RouteRefusal>;
using RouteResult = std::expected<agent_protocol::ModelRoute, RouteRefusal>;
using ManifestResult = std::expected<RunManifest, ManifestFailure>;

// The agent protocol's offer and route rules as the built-in routes call them. The process uses them as they are
// (`agent_route_rules`); a test overrides one to inject a refusal or to count the offers built.
class AgentRouteRules {
 public:
  virtual ~AgentRouteRules() = default;
  virtual bool validate_model_id_text(std::string_view text) const;
  virtual std::expected<std::shared_ptr<const agent_protocol::ModelOffer>, agent_protocol::PricingRefused>
  pricing_schedule_identity(std::string model_id, std::vector<std::string> accepted_model_ids,
                            std::uint8_t reasoning, std::string owner_text, agent_protocol::OfferWindow window,
                            agent_protocol::OfferPrices prices) const;
  virtual std::expected<agent_protocol::ModelRoute, agent_protocol::RouteCode> open_model_route(
      const std::shared_ptr<const agent_protocol::ModelOffer>& offer, std::uint32_t max_output_tokens) const;
};

const AgentRouteRules& agent_route_rules();

// Codes 12 to 17.
ProviderHandleResult builtin_provider_from_spec(const AgentRouteRules& rules, const BuiltinRouteSpec& spec);

// The cells of one set of rules: each is built on first use, exactly once however many threads ask at the same time,
// and keeps its handle, or the failure of its one build, for as long as it lives. The process holds one set
// (`process_builtin_routes`); a test makes its own over rules of its own.
class BuiltinRoutes {
 public:
  explicit BuiltinRoutes(const AgentRouteRules& rules) : rules_(rules) {}
  BuiltinRoutes(const BuiltinRoutes&) = delete;
  BuiltinRoutes& operator=(const BuiltinRoutes&) = delete;

  // 18 for an output limit outside 1..128,000, asked before any cell is touched; a failed build's code; or what
  // `open_model_route` answers for the handle's offer with the turn stream limits every route carries.
  RouteResult gpt56_luna(std::uint32_t max_output);
  RouteResult gpt56_terra(std::uint32_t max_output);
  RouteResult gpt6_luna(std::uint32_t max_output);
  RouteResult gpt6_luna_effort(std::uint32_t max_output, ReasoningEffort effort);

  // The lead's search set-up names its model: "gpt-5.6-luna" and "gpt-6-luna" (default effort) from their cells,
  // "gpt-4.1-mini" as a search route built afresh for the call. 13 for an output limit outside 1..8,192, 14 for any
  // other text (compared byte for byte), 12 when the route cannot be had.
  RouteResult lead_model_route(std::string_view model_id, std::uint32_t max_output);

  // Discovered with the cell's route (opened for the request's output limit); without a route when the cell failed,
  // the route was refused, or discovery handed the request back.
  ManifestResult manifest_gpt56_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                     RunManifestDiscovery& discovery);
  ManifestResult manifest_gpt56_terra(RunManifestRequest request, const ManifestAgentContext& context,
                                      RunManifestDiscovery& discovery);
  ManifestResult manifest_gpt6_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                    RunManifestDiscovery& discovery);

 private:
  struct Cell {
    std::once_flag once;
    ProviderHandleResult handle{std::unexpected(RouteRefusal::ModelId)};
  };
  const ProviderHandleResult& handle_of(Cell& cell, const BuiltinRouteSpec& spec);
  RouteResult route_of(Cell& cell, const BuiltinRouteSpec& spec, std::uint32_t max_output);
  ManifestResult manifest_of(Cell& cell, const BuiltinRouteSpec& spec, RunManifestRequest request,
                             const ManifestAgentContext& context, RunManifestDiscovery& discovery);

  const AgentRouteRules& rules_;
  Cell gpt56_luna_;
  Cell gpt56_terra_;
  Cell gpt6_luna_;
  std::array<Cell, 5> gpt6_luna_by_effort_;  // indexed by `ReasoningEffort`
};

// The process's cells, over the agent protocol's rules.
BuiltinRoutes& process_builtin_routes();

RouteResult builtin_route_gpt56_luna(std::uint32_t max_output);
RouteResult builtin_route_gpt56_terra(std::uint32_t max_output);
RouteResult builtin_route_gpt6_luna(std::uint32_t max_output);
RouteResult builtin_route_gpt6_luna_effort(std::uint32_t max_output, ReasoningEffort effort);
RouteResult lead_model_route(std::string_view model_id, std::uint32_t max_output);
ManifestResult builtin_route_manifest_gpt56_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                 RunManifestDiscovery& discovery);
ManifestResult builtin_route_manifest_gpt56_terra(RunManifestRequest request, const ManifestAgentContext& context,
                                                  RunManifestDiscovery& discovery);
ManifestResult builtin_route_manifest_gpt6_luna(RunManifestRequest request, const ManifestAgentContext& context,
                                                RunManifestDiscovery& discovery);

}  // namespace nomvel::agentic::provider_transport
