#pragma once
// The header fields that carry a provider's API version and the person's key. The key's field is marked sensitive:
// the HTTP client keeps it out of every log and wipes its copies, and the text it was formatted in here is wiped too.

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/http/client.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

// What a field value may hold: tab, visible ASCII and space, and bytes of 0x80 and above; never CR, LF or another
// control byte, which would end the field or the head early.
bool is_header_value(std::string_view value);

// `prefix` followed by `key`, in a text wiped when it goes away. Its buffer is always one of the heap's: a short
// string's inline buffer would keep the key's bytes behind when the text is moved. None when no memory is left.
std::optional<platform::SecretText> format_key_value(std::string_view prefix, std::string_view key);

// Sets `name` to `value`: a field already there (names compare ASCII case-insensitively) keeps its place and takes
// the new value, the old one wiped when it was sensitive; otherwise the field is appended.
void set_header_field(std::vector<http::HeaderField>& headers, std::string_view name, std::string_view value,
                      bool sensitive = false);

// In order: "anthropic-version" for the Messages family; the key as "x-api-key" (Anthropic), "x-goog-api-key"
// (Gemini) or "authorization" "Bearer <key>" (every other kind); "x-title" "Nomvel" for OpenRouter.
// `Unauthorized` when the key cannot be a header value (a CR, LF or other control byte); no key field is set then.
std::expected<void, LeadModelFailure> apply_provider_auth_headers(const ProviderEndpoint& endpoint,
                                                                  std::vector<http::HeaderField>& headers,
                                                                  std::string_view key);

}  // namespace nomvel::agentic::provider_transport
