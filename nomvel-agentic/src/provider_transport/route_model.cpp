/*
 * Checks price schedules and gives each accepted one a SHA-256 identity, and builds a ModelRoute
 * from a provider handle and its limits. Both operations refuse input outside their bounds without
 * changing anything. A provider's context size is not stored but derived from its price tiers, so
 * the tiers also decide whether a route can be opened. The model holds no state, and one shared
 * instance serves all callers.
 */
#include "nomvel/agentic/provider_transport/route_model.hpp"

#include <sodium.h>

#include <algorithm>

namespace nomvel::agentic::provider_transport {

namespace {

// Writes eight bytes, lowest first, whatever the byte order of the machine: 258 becomes 02 01 and
// six zero bytes.
void append_number(std::string& bytes, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Every field, fixed-width and length-prefixed, so that two different schedules never encode alike.
std::array<std::uint8_t, 32> schedule_digest(const PriceScheduleInput& input) {
  std::string bytes;
  append_number(bytes, input.schedule_id.size());
  bytes.append(input.schedule_id);
  append_number(bytes, input.stamp);
  append_number(bytes, input.tiers.size());
  for (const PriceTier& tier : input.tiers) {
    // The order of the values is part of the identity, and so is the order of the tiers; changing
    // either gives the same prices a different digest.
    for (const std::uint64_t value :
         {std::uint64_t{tier.from}, std::uint64_t{tier.to}, tier.input, tier.cached_input, tier.cache_write,
          tier.output}) {
      append_number(bytes, value);
    }
  }
  // The added 1 keeps an effort whose enum value is 0 apart from no effort, which is written as 0.
  bytes.push_back(input.default_effort ? static_cast<char>(1 + static_cast<int>(*input.default_effort)) : '\0');
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

class StandInRouteModel final : public RouteModel {
 public:
  bool validate_model_id_text(std::string_view text) const override {
    return agent_protocol::is_model_id_text(text);
  }

  std::optional<PriceSchedule> pricing_schedule_identity(PriceScheduleInput input) const override {
    if (!validate_model_id_text(input.schedule_id) || input.stamp == 0 || input.tiers.empty() ||
        input.tiers.size() > kMaxPriceTiers) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < input.tiers.size(); ++i) {
      const PriceTier& tier = input.tiers[i];
      if (tier.from == 0 || tier.from > tier.to) return std::nullopt;
      // No two tiers may start at the same count. Comparing with earlier tiers only is enough to
      // test each pair once.
      for (std::size_t j = 0; j < i; ++j) {
        if (input.tiers[j].from == tier.from) return std::nullopt;
      }
    }
    PriceSchedule schedule{.input = std::move(input)};
    // Hashes schedule.input because the parameter has just been moved from.
    schedule.identity = schedule_digest(schedule.input);
    return schedule;
  }

  std::expected<ModelRoute, RouteRefusal> open_model_route(std::shared_ptr<const ProviderHandle> provider,
                                                           std::uint32_t output_limit,
                                                           const RouteLimits& limits) const override {
    if (!provider || provider->context_tokens() > kMaxRouteContextTokens) {
      return std::unexpected(RouteRefusal::ProviderUnavailable);
    }
    if (output_limit < 1 || output_limit > kMaxRouteOutputLimit) {
      return std::unexpected(RouteRefusal::OutputLimitOutOfRange);
    }
    // Kind, capabilities and context are read before the route is built, since its first member
    // takes the provider by move and leaves this pointer null.
    const ModelRouteKind kind = provider->kind;
    const RouteCapabilities capabilities{.reasoning = provider->effort().has_value()};
    const std::uint32_t context = provider->context_tokens();
    return ModelRoute{.provider = std::move(provider),
                      .kind = kind,
                      .output_limit = output_limit,
                      .limits = limits,
                      .capabilities = capabilities,
                      .input_token_limit = context};
  }
};

}  // namespace

// Takes the highest end because nothing requires the tiers to be sorted: tiers 1 to 1000 and 1001
// to 8000 give 8000. No tiers give 0.
std::uint32_t ProviderHandle::context_tokens() const {
  std::uint32_t top = 0;
  for (const PriceTier& tier : schedule.input.tiers) top = std::max(top, tier.to);
  return top;
}

const RouteModel& stand_in_route_model() {
  // Built on the first call, which the language makes thread-safe, and kept until the program
  // ends, so the reference may be held.
  static const StandInRouteModel model;
  return model;
}

}  // namespace nomvel::agentic::provider_transport
