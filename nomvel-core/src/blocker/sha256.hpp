#pragma once
// SHA-256 fed piece by piece, for the blocker's digests that frame several texts under a domain tag.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/core/blocker/cosmetic.hpp"

struct evp_md_ctx_st;

namespace nomvel::core::blocker::detail {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& bytes(std::string_view data);
  Sha256& u64_le(std::uint64_t value);
  Sha256& u32_le(std::uint32_t value);
  // The length as an unsigned 64-bit little-endian number, then the bytes.
  Sha256& framed(std::string_view data) { return u64_le(data.size()).bytes(data); }
  Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

inline Digest sha256(std::string_view data) { return Sha256().bytes(data).finish(); }

}  // namespace nomvel::core::blocker::detail
