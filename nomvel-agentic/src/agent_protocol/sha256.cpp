/*
 * Wraps an OpenSSL digest context so that a SHA-256 can be fed piece by piece. Construction starts
 * the digest, the feeding methods all end in `bytes`, and `finish` closes it; any OpenSSL failure
 * aborts the process.
 */
#include "agent_protocol/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace nomvel::agentic::agent_protocol {

namespace {

// Only allocation can fail here; a digest that silently differs would be worse than stopping.
[[noreturn]] void digest_failed() {
  std::fputs("SHA-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) digest_failed();
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::bytes(std::string_view data) {
  if (EVP_DigestUpdate(context_, data.data(), data.size()) != 1) digest_failed();
}

void Sha256::byte(std::uint8_t value) { bytes(std::string_view(reinterpret_cast<const char*>(&value), 1)); }

// Writes a fixed eight bytes, highest first, whatever the machine's byte order: 0x0102 gives six
// zero bytes, then 01 and 02.
void Sha256::big_endian(std::uint64_t value) {
  char out[8];
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xff);
  bytes(std::string_view(out, 8));
}

void Sha256::tag(std::string_view text) {
  bytes(text);
  byte(0);
}

// Call it once and last, because a finalised context accepts no further data.
Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
    digest_failed();
  }
  return digest;
}

}  // namespace nomvel::agentic::agent_protocol
