#include "nomvel/core/sha256.hpp"

#include <openssl/evp.h>

#include <new>

namespace nomvel::core {

// Only allocation can fail in these calls. Failing like any other allocation keeps a made-up digest from ever
// naming what it was asked to name.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::bytes(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) throw std::bad_alloc();
  return *this;
}

Sha256& Sha256::u64_le(std::uint64_t value) {
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes(std::string_view(le, 8));
}

Sha256& Sha256::u64_be(std::uint64_t value) {
  char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((value >> (8 * (7 - i))) & 0xFF);
  return bytes(std::string_view(be, 8));
}

Sha256& Sha256::u32_le(std::uint32_t value) {
  char le[4];
  for (int i = 0; i < 4; ++i) le[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes(std::string_view(le, 4));
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &length) != 1) throw std::bad_alloc();
  return out;
}

}  // namespace nomvel::core
