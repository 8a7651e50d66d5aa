#pragma once
// A model offer names exactly what a turn may run on: the wire family, the model asked for, the names a response
// may report back, the service tier, the reasoning setting, the token window and the prices. It is sealed with a
// digest that later records carry to prove which schedule they used, and shared read-only between routes.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/stream_fault.hpp"

namespace nomvel::agentic::agent_protocol {

inline constexpr std::size_t kMaxModelIdBytes = 96;
inline constexpr std::size_t kMaxAcceptedModelIds = 4;

enum class WireFamily : std::uint8_t { Responses = 0, Messages = 1 };
// The standard tier is the Messages family's alone.
enum class ServiceTier : std::uint8_t { Default = 0, Standard = 1, ModelReported = 2 };
std::string_view service_tier_word(ServiceTier tier);

using Digest = std::array<std::uint8_t, 32>;

struct OfferWindow {
  std::uint64_t revision = 0;
  std::uint64_t minimum_input_tokens = 0;
  std::uint64_t maximum_input_tokens = 0;
  friend bool operator==(const OfferWindow&, const OfferWindow&) = default;
};

// Micro-units per million tokens.
struct OfferPrices {
  std::uint64_t input = 0;
  std::uint64_t cached_input = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  friend bool operator==(const OfferPrices&, const OfferPrices&) = default;
};

struct ModelOffer {
  std::string model_id;
  std::vector<std::string> accepted_model_ids;  // sorted in byte order, no two equal
  std::string owner_text;
  OfferWindow window;
  OfferPrices prices;
  Digest identity_digest{};
  WireFamily wire_family = WireFamily::Responses;
  ServiceTier service_tier = ServiceTier::Default;
  std::uint8_t reasoning = 0;  // 0 none; otherwise an effort index
};

struct PricingRefused {
  friend bool operator==(PricingRefused, PricingRefused) = default;
};

// The one place offers are made. Takes the texts and the list; on refusal they are released with it.
std::expected<std::shared_ptr<const ModelOffer>, PricingRefused> pricing_schedule_identity(
    WireFamily family, std::string model_id, std::vector<std::string> accepted_model_ids, ServiceTier tier,
    std::uint8_t reasoning, std::string owner_text, OfferWindow window, OfferPrices prices);

// The one model-id rule: 1 to 96 bytes of ASCII letters, digits, "-", ".", ":" and "_", never "://".
bool is_model_id_text(std::string_view text);
// A model id typed by a person or read from settings: the text when it passes, else none (the text is dropped).
std::optional<std::string> validate_model_id_text(std::string text);

// A model id kept inline: up to 96 bytes and their count.
struct InlineModelId {
  std::array<char, kMaxModelIdBytes> bytes{};
  std::uint8_t length = 0;
};
// The empty text when the bytes are not valid UTF-8. A length above 96 is a program fault and stops the process.
std::string inline_model_id_text(const InlineModelId& id);

struct ResponseIdentity {
  WireFamily wire_family = WireFamily::Responses;
  ServiceTier service_tier = ServiceTier::Default;
  std::uint8_t reasoning = 0;
  std::string route_model_id;
  std::string reported_model_id;
  Digest digest{};
};

// Whether a response that reports this model, tier and inference geography may be read on the offer's routes.
bool route_accepts_reported_model(const ModelOffer& offer, std::string_view reported_model_id,
                                  std::string_view reported_tier, std::optional<std::string_view> geography);
// Taken when a response starts; `Event` when the reported model is not acceptable.
std::expected<ResponseIdentity, StreamFault> compute_response_identity(const ModelOffer& offer,
                                                                       std::string_view reported_model_id,
                                                                       std::string_view reported_tier,
                                                                       std::optional<std::string_view> geography);

}  // namespace nomvel::agentic::agent_protocol
