#pragma once
// The small readers that turn a provider's model listing into catalogue entries. Which element makes an entry, and
// how, is the listing's own reader, handed in; these bound, order and price what it gives.

#include <cstddef>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/core/work/model_settings.hpp"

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

}  // namespace nomvel::agentic::provider_transport
