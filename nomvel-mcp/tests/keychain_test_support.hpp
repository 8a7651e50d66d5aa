#pragma once
// What the Keychain's tests share beside the credential layer's support: a profile id of the program's form, and a
// secret with the freed-secret spy's needle at the start of every chunk.

#include <string>
#include <string_view>

#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/credential_test_support.hpp"

namespace keychain_support {

inline constexpr std::string_view kProfile = "01HZX3K7M8N9P0Q1R2S3T4V5W6";

// Printable text of `size` bytes with the needle again at the start of every chunk, so that each chunk's copy
// carries it.
inline std::string needle_in_every_chunk(std::size_t size) {
  std::string secret = credential_test::needle_text(size);
  for (std::size_t at = 0; at + freed_secret_spy::kPassword.size() <= size; at += nomvel::mcp::kMaxSecretChunkBytes) {
    secret.replace(at, freed_secret_spy::kPassword.size(), freed_secret_spy::kPassword);
  }
  return secret;
}

}  // namespace keychain_support
