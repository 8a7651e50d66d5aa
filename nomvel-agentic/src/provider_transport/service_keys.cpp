/*
 * Loads provider API keys from the credential store. The two public loaders differ only in the
 * target name they read and share load_key_at, which checks the stored text and hands back its own
 * copy.
 */
#include "nomvel/agentic/provider_transport/service_keys.hpp"

#include <algorithm>

#include "provider_transport/key_reads.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

std::expected<platform::SecretText, ProviderKeyError> load_key_at(platform::credentials::CredentialStore& credentials,
                                                                  std::string_view target, platform::Clock& clock) {
  // `stored` wipes its bytes on every path out, the refusals included.
  auto stored = read_key_credential(credentials, target, clock, KeyReadRetry::AfterAnyFailure);
  if (!stored) return std::unexpected(stored.error());
  const std::string_view text = stored->view();
  // The range 33 to 126 is printable ASCII without the space, so a key stored with a trailing
  // newline or an inner space is refused as Unusable, not trimmed.
  const bool printable = std::ranges::all_of(text, [](char c) { return c >= 33 && c <= 126; });
  if (text.empty() || text.size() > kMaxServiceKeyBytes || !printable) {
    return std::unexpected(ProviderKeyError::Unusable);
  }
  // The view points into `stored`, whose bytes are wiped on return, so the caller must get a copy.
  return platform::SecretText::copy_of(text);
}

}  // namespace

std::expected<platform::SecretText, ProviderKeyError> load_agent_openai_key(
    platform::credentials::CredentialStore& credentials, platform::Clock& clock) {
  return load_key_at(credentials, provider_key_target(ProviderKind::OpenAi), clock);
}

std::expected<platform::SecretText, ProviderKeyError> load_service_key(
    platform::credentials::CredentialStore& credentials, platform::Clock& clock) {
  return load_key_at(credentials, kHostedServiceKeyTarget, clock);
}

}  // namespace nomvel::agentic::provider_transport
