#pragma once
// The one locked credential read behind every key the transport loads: the person's provider keys and the service
// keys the agent side reads itself.

#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"

namespace nomvel::agentic::provider_transport {

enum class KeyReadRetry : std::uint8_t {
  AfterStoreFailure,  // read again only when the store itself failed
  AfterAnyFailure,    // read again after every failure but "not found"
};

// Under the process-wide credential lock (waited for at most 4 seconds on `clock`, else `StoreBusy`): the secret
// under `target`, read a second time 40 ms after a first read that failed as `retry` says; the second answer stands.
std::expected<platform::SecretBytes, ProviderKeyError> read_key_credential(
    platform::credentials::CredentialStore& credentials, std::string_view target, platform::Clock& clock,
    KeyReadRetry retry);

}  // namespace nomvel::agentic::provider_transport
