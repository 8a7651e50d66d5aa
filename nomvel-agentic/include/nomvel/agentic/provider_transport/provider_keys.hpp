#pragma once
// The person's provider API keys: the form a key must have, and the process's one store of them, a cache over one
// credential per provider. Every copy of a key is wiped before its memory is released.

#include <cstddef>
#include <expected>
#include <string>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxProviderKeyBytes = 4096;

// Trimmed of Unicode white space, 1 to 4,096 bytes of printable ASCII without space; else `BadRequest`. The given
// buffer is wiped over its whole capacity on both paths.
std::expected<platform::SecretText, LeadModelFailure> validate_provider_api_key(std::string& key);

}  // namespace nomvel::agentic::provider_transport
