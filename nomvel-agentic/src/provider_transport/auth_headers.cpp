/*
 * Writes the version, title and credential headers of a provider request into the caller's header
 * list. apply_provider_auth_headers picks the header name and prefix from the endpoint's kind; the
 * key is formatted into a SecretText and its bytes are checked before the field is set, so a
 * refused key leaves its header as it was. Setting a field replaces one whose name matches without
 * regard to ASCII case, so repeated calls add no duplicates.
 */
#include "nomvel/agentic/provider_transport/auth_headers.hpp"

#include <algorithm>
#include <new>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

std::expected<void, LeadModelFailure> set_key_field(std::vector<http::HeaderField>& headers, std::string_view name,
                                                    std::string_view prefix, std::string_view key) {
  const auto formatted = format_key_value(prefix, key);
  if (!formatted || !is_header_value(formatted->view())) {
    return std::unexpected(lead_failure(LeadModelFailureKind::Unauthorized));
  }
  set_header_field(headers, name, formatted->view(), /*sensitive=*/true);
  return {};
}

}  // namespace

bool is_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // CR, LF, NUL and DEL fail, so a value cannot end its own header line. The cast matters where
    // char is signed: byte 0xC3 would otherwise compare as negative and be refused. An empty value
    // passes.
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::optional<platform::SecretText> format_key_value(std::string_view prefix, std::string_view key) {
  // Past every standard library's inline capacity, so that the move below hands the buffer over whole.
  constexpr std::size_t kLeastHeapCapacity = 64;
  std::string formatting;
  try {
    // Reserving the full size first keeps the append from reallocating and leaving part of the key
    // in a freed buffer. "Bearer " with a 50-byte key needs 57 bytes and gets 64; with a 100-byte
    // key it gets 107.
    formatting.reserve(std::max(kLeastHeapCapacity, prefix.size() + key.size()));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  formatting.append(prefix).append(key);
  return platform::SecretText(std::move(formatting));
}

void set_header_field(std::vector<http::HeaderField>& headers, std::string_view name, std::string_view value,
                      bool sensitive) {
  const auto present = std::ranges::find_if(
      headers, [&](const http::HeaderField& field) { return core::utf8::ascii_iequals(field.name, name); });
  if (present == headers.end()) {
    headers.push_back({std::string(name), std::string(value), sensitive});
    return;
  }
  // Must come before the assign, which may free the old buffer or overwrite only part of it.
  if (present->sensitive) platform::wipe_text(present->value);
  present->value.assign(value);
  present->sensitive = sensitive;
}

std::expected<void, LeadModelFailure> apply_provider_auth_headers(const ProviderEndpoint& endpoint,
                                                                  std::vector<http::HeaderField>& headers,
                                                                  std::string_view key) {
  // Depends on the wire family, not the provider kind, so it can accompany any of the key headers
  // below.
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
