#pragma once
// SHA-256 fed piece by piece, for digests that frame several texts under a domain tag without first joining them
// into one buffer.

#include <array>
#include <cstdint>
#include <string_view>

struct evp_md_ctx_st;

namespace nomvel::core {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& bytes(std::string_view data);
  Sha256& u64_le(std::uint64_t value);
  Sha256& u64_be(std::uint64_t value);
  Sha256& u32_le(std::uint32_t value);
  // The length as an unsigned 64-bit little-endian number, then the bytes.
  Sha256& framed(std::string_view data) { return u64_le(data.size()).bytes(data); }
  // The same with the length big-endian.
  Sha256& framed_be(std::string_view data) { return u64_be(data.size()).bytes(data); }
  Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace nomvel::core
