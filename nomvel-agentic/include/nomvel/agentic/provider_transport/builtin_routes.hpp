#pragma once
// The OpenAI models the agents and the lead's search set-up use without any configuration: their fixed
// specifications, the provider handle built from each once per process, and the routes opened from those handles.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "nomvel/agentic/provider_transport/route_model.hpp"
#include "nomvel/agentic/provider_transport/run_manifest.hpp"

namespace nomvel::agentic::provider_transport {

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

// Every built-in route is opened with these.
inline constexpr RouteLimits kBuiltinRouteDefaults{{1'048'576, 2'048, 32'768, 16'384, 1}};

using ProviderHandleResult = std::expected<std::shared_ptr<const ProviderHandle>, RouteRefusal>;
using RouteResult = std::expected<ModelRoute, RouteRefusal>;
using ManifestResult = std::expected<RunManifest, ManifestFailure>;

// Codes 12 to 17; `kind` is the route kind of every route opened from the handle.
ProviderHandleResult builtin_provider_from_spec(const RouteModel& model, const BuiltinRouteSpec& spec,
                                                ModelRouteKind kind = ModelRouteKind::Agent);

// The cells of one route model: each is built on first use, exactly once however many threads ask at the same time,
// and keeps its handle, or the failure of its one build, for as long as it lives. The process holds one set
// (`process_builtin_routes`); a test makes its own over a route model of its own.
class BuiltinRoutes {
 public:
  explicit BuiltinRoutes(const RouteModel& model) : model_(model) {}
  BuiltinRoutes(const BuiltinRoutes&) = delete;
  BuiltinRoutes& operator=(const BuiltinRoutes&) = delete;

  // 18 for an output limit outside 1..128,000, asked before any cell is touched; a failed build's code; or what
  // `open_model_route` answers for the handle with `kBuiltinRouteDefaults`.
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

  const RouteModel& model_;
  Cell gpt56_luna_;
  Cell gpt56_terra_;
  Cell gpt6_luna_;
  std::array<Cell, 5> gpt6_luna_by_effort_;  // indexed by `ReasoningEffort`
};

// The process's cells, over the stand-in route model.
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
