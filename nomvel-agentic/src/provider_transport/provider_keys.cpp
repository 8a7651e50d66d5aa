#include "nomvel/agentic/provider_transport/provider_keys.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

struct WipeOnExit {
  std::string& text;
  ~WipeOnExit() { platform::wipe_text(text); }
};

}  // namespace

std::expected<platform::SecretText, LeadModelFailure> validate_provider_api_key(std::string& key) {
  const WipeOnExit wipe{key};
  const std::string_view trimmed = core::utf8::trim_white_space(key);
  const bool printable = std::ranges::all_of(trimmed, [](char c) { return c >= 33 && c <= 126; });
  if (trimmed.empty() || trimmed.size() > kMaxProviderKeyBytes || !printable) {
    return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
  }
  return platform::SecretText::copy_of(trimmed);
}

}  // namespace nomvel::agentic::provider_transport
