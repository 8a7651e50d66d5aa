#include "nomvel/agentic/provider_transport/auth_headers.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// What a field value may hold: tab, visible ASCII and space, and bytes of 0x80 and above; never CR, LF or another
// control byte, which would end the field or the head early.
bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// The prefix and the key formatted into a wiped temporary, then copied into the field.
std::expected<void, LeadModelFailure> set_key_field(std::vector<http::HeaderField>& headers, std::string_view name,
                                                    std::string_view prefix, std::string_view key) {
  std::string formatting;
  formatting.reserve(prefix.size() + key.size());
  formatting.append(prefix).append(key);
  const platform::SecretText formatted(std::move(formatting));
  if (!is_header_value(formatted.view())) return std::unexpected(lead_failure(LeadModelFailureKind::Unauthorized));
  set_header_field(headers, name, formatted.view(), /*sensitive=*/true);
  return {};
}

}  // namespace

void set_header_field(std::vector<http::HeaderField>& headers, std::string_view name, std::string_view value,
                      bool sensitive) {
  const auto present = std::ranges::find_if(
      headers, [&](const http::HeaderField& field) { return core::utf8::ascii_iequals(field.name, name); });
  if (present == headers.end()) {
    headers.push_back({std::string(name), std::string(value), sensitive});
    return;
  }
  if (present->sensitive) platform::wipe_text(present->value);
  present->value.assign(value);
  present->sensitive = sensitive;
}

std::expected<void, LeadModelFailure> apply_provider_auth_headers(const ProviderEndpoint& endpoint,
                                                                  std::vector<http::HeaderField>& headers,
                                                                  std::string_view key) {
  if (endpoint.family == WireFamily::AnthropicMessages) set_header_field(headers, "anthropic-version", "2023-06-01");
  std::expected<void, LeadModelFailure> keyed;
  switch (endpoint.kind) {
    case ProviderKind::Anthropic: keyed = set_key_field(headers, "x-api-key", "", key); break;
    case ProviderKind::Google: keyed = set_key_field(headers, "x-goog-api-key", "", key); break;
    default: keyed = set_key_field(headers, "authorization", "Bearer ", key); break;
  }
  if (!keyed) return keyed;
  if (endpoint.kind == ProviderKind::OpenRouter) set_header_field(headers, "x-title", "Nomvel");
  return {};
}

}  // namespace nomvel::agentic::provider_transport
