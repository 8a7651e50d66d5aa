#pragma once
// The model of a route as the transport reads it: a provider handle (the model's identifiers and its validated price
// schedule), and a route opened from a handle for one output limit. The agent protocol owns these rules; until it
// lands, `stand_in_route_model` applies the bounds the transport relies on, and every caller reaches the rules
// through `RouteModel` so that swapping the implementation touches this header and its source only.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"

namespace nomvel::agentic::provider_transport {

// One byte in place of a route. The built-in routes' own codes sit beside those of `open_model_route`; the lead
// lookup reuses 12 to 14 with the meanings noted.
enum class RouteRefusal : std::uint8_t {
  ProviderUnavailable = 4,  // the provider is stopped or closed, or its context is above 272,000 tokens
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

inline constexpr std::size_t kMaxModelIdBytes = agent_protocol::kMaxModelIdBytes;
inline constexpr std::uint32_t kMaxRouteOutputLimit = agent_protocol::kMaxOutputTokenLimit;
inline constexpr std::uint32_t kMaxRouteContextTokens = agent_protocol::kMaxAgentInputTokens;
inline constexpr std::size_t kMaxPriceTiers = 4;

// Prices in micro-USD per million tokens over the tokens `from`..`to`; `from` is the tier's key.
struct PriceTier {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  friend bool operator==(const PriceTier&, const PriceTier&) = default;
};

struct PriceScheduleInput {
  std::string schedule_id;
  std::uint64_t stamp = 0;
  std::vector<PriceTier> tiers;
  std::optional<ReasoningEffort> default_effort;  // none: the model takes no effort
};

// A schedule that passed validation, with the digest that names it in usage and audit records.
struct PriceSchedule {
  PriceScheduleInput input;
  std::array<std::uint8_t, 32> identity{};
};

enum class ModelRouteKind : std::uint8_t { Agent, Search };

// Shared, read-only, by every route opened from it.
struct ProviderHandle {
  std::string model_id;
  std::string api_model_id;
  PriceSchedule schedule;
  ModelRouteKind kind = ModelRouteKind::Agent;

  std::optional<ReasoningEffort> effort() const { return schedule.input.default_effort; }
  // The highest token the schedule prices: the provider's context.
  std::uint32_t context_tokens() const;
};

// Five numbers in this order; the first is the largest response body, in bytes, a streamed turn accepts, the others
// the agent protocol reads.
struct RouteLimits {
  std::array<std::uint32_t, 5> values{};
  std::uint32_t max_response_bytes() const { return values[0]; }
  friend bool operator==(const RouteLimits&, const RouteLimits&) = default;
};

struct RouteCapabilities {
  bool reasoning = false;  // the route sends a reasoning effort
  friend bool operator==(const RouteCapabilities&, const RouteCapabilities&) = default;
};

struct ModelRoute {
  std::shared_ptr<const ProviderHandle> provider;
  ModelRouteKind kind = ModelRouteKind::Agent;
  std::uint32_t output_limit = 0;
  RouteLimits limits;
  RouteCapabilities capabilities;
  std::uint32_t input_token_limit = 0;
};

class RouteModel {
 public:
  virtual ~RouteModel() = default;
  // 1 to 96 bytes of letters, digits, "-", ".", ":" and "_", without "://".
  virtual bool validate_model_id_text(std::string_view text) const = 0;
  // None when refused.
  virtual std::optional<PriceSchedule> pricing_schedule_identity(PriceScheduleInput input) const = 0;
  // `ProviderUnavailable` or `OutputLimitOutOfRange` when refused.
  virtual std::expected<ModelRoute, RouteRefusal> open_model_route(std::shared_ptr<const ProviderHandle> provider,
                                                                   std::uint32_t output_limit,
                                                                   const RouteLimits& limits) const = 0;
};

// The process's rules: the agent protocol's model-id rule and route bounds; until the transport's handles carry the
// agent protocol's model offers, 1 to 4 tiers with distinct keys and a SHA-256 identity over the schedule's fields.
const RouteModel& stand_in_route_model();

}  // namespace nomvel::agentic::provider_transport
