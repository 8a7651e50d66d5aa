#pragma once
// The two keys the agent side reads for itself, from the same credentials the provider key store keeps: the OpenAI
// key of the agents' own provider calls and the hosted decision service's key. Neither is cached: each load is one
// locked read (and at most one more 40 ms later).
//
// Both block (the credential store, the pause before the second read): asynchronous callers run them on the
// blocking pool.

#include <expected>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxServiceKeyBytes = 1024;

// Taken as stored, never trimmed: 1 to 1,024 bytes of printable ASCII without space, else `Unusable` (the read text
// wiped). `Missing` when nothing is stored, `StoreFailed` when the store failed twice, `StoreBusy` when the
// credential lock was not had within 4 seconds.
std::expected<platform::SecretText, ProviderKeyError> load_agent_openai_key(
    platform::credentials::CredentialStore& credentials, platform::Clock& clock = platform::real_clock());
std::expected<platform::SecretText, ProviderKeyError> load_service_key(
    platform::credentials::CredentialStore& credentials, platform::Clock& clock = platform::real_clock());

}  // namespace nomvel::agentic::provider_transport
