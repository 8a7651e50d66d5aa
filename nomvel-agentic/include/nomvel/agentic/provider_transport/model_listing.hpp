#pragma once
// A provider's model listing: one bounded GET, the refusal it may meet, and the per-provider filter that keeps only
// the chat models the agents can use, turned into at most 400 catalogue entries.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/core/work/model_settings.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

using core::work::model::WorkModelEntry;
using core::work::model::WorkModelPrice;

inline constexpr std::size_t kMaxListedModels = 400;

// One element of a listing, with the endpoint's kind, to an entry, or none to drop it.
using ListedModelReader = std::function<std::optional<WorkModelEntry>(const nlohmann::json& element, ProviderKind)>;

// The "data" array of an object body, else its "models" array; anything else lists nothing. The entries are ordered
// by display name in byte order (ties keep the listing's order), one of two neighbours with the same catalogue key
// is dropped, and at most 400 remain.
std::vector<WorkModelEntry> parse_model_list(const ProviderEndpoint& endpoint, const nlohmann::json& body,
                                             const ListedModelReader& read_listed_model);

// "/pricing/prompt", "/pricing/completion" and "/pricing/input_cache_read": USD per token written as decimal text,
// kept in micro-USD per million tokens (× 10^12, rounded half away from zero, saturating). Prompt and completion are
// required; an absent or unreadable cache-read price is the prompt's.
std::optional<WorkModelPrice> read_per_token_pricing(const nlohmann::json& model);

// Begins with one of the prefixes and names no model that cannot lead (audio, image, embedding, search and the like).
bool is_lead_model_id(std::string_view model_id, std::span<const std::string_view> prefixes);

// At most `max_bytes`, not blank, and no control character (below 32, or 127 to 159).
bool is_display_text(std::string_view text, std::size_t max_bytes);

// The provider id, "/" and the model id.
std::string catalog_model_key(ProviderKind kind, std::string_view model_id);

// ---- Listing a provider's models ------------------------------------------------------------------------------

// A listing body is capped while it streams in, before anything is parsed.
inline constexpr std::size_t kMaxListingBodyBytes = 8'388'608;
// Limits a listing does not give, or gives beyond 32 bits.
inline constexpr std::uint32_t kListedContextWindow = 128'000;
inline constexpr std::uint32_t kListedMaxOutput = 16'384;
inline constexpr std::size_t kMaxListedModelIdBytes = 160;
inline constexpr std::size_t kMaxListedDisplayNameBytes = 96;

// The catalogue's own price of a model of a kind, or none.
using BuiltinModelPrice = std::function<std::optional<WorkModelPrice>(ProviderKind, std::string_view model_id)>;

// One provider as the listing asks it.
struct ListingProvider {
  ProviderEndpoint endpoint;
  SharedProviderKey key;
  // Every kind's price but OpenRouter's, whose listing carries its own; none known without it.
  BuiltinModelPrice builtin_price;
  // The process's provider client for the URL's scheme unless a caller brings one.
  http::HttpClient* client = nullptr;
};

// A whole answer of at most 8 MiB with its status.
struct BoundedResponse {
  std::uint16_t status = 0;
  std::string body;
};

enum class ModelListingFailure : std::uint8_t {
  KeyRefused,
  TransportFailure,
  Billing,
  RateLimited,
  ProviderFailure,
  Failed,
};
using ModelListingOutcome = std::expected<std::vector<WorkModelEntry>, ModelListingFailure>;

// GET `path` (with `query`) under the provider's base, with its key. Failures: the URL's and the key fields' own
// (`BadRequest` too for plain http to a host that is not loopback, refused before the key is set), `MissingKey`
// without a key, `Network` when no client can be had, the send fails or a chunk breaks off, `Protocol` when the body
// would pass 8 MiB (what was read is dropped).
asio::awaitable<std::expected<BoundedResponse, LeadModelFailure>> read_bounded_response_body(
    const ListingProvider& provider, std::string_view path, std::optional<std::string_view> query);

// "models" ("key" for OpenRouter, whose answer lists nothing and so only proves the key), asking Anthropic and
// Gemini for 1,000 at once; a failed request is `TransportFailure`, an error status is classified by its body.
asio::awaitable<ModelListingOutcome> list_provider_models(ListingProvider provider);

// One listed element as an entry, or none when the kind's rules drop it: retired and deprecated models, models that
// cannot lead a chat with tools, superseded ids, and ids or names that cannot be shown.
std::optional<WorkModelEntry> model_entry_from_listing(const ListingProvider& provider, const nlohmann::json& element);

}  // namespace nomvel::agentic::provider_transport
