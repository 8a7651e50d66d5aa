#pragma once
// SHA-256 fed piece by piece, for the blocker's digests that frame several texts under a domain tag.

#include <string_view>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/core/sha256.hpp"

namespace nomvel::core::blocker::detail {

using core::Sha256;

inline Digest sha256(std::string_view data) { return Sha256().bytes(data).finish(); }

}  // namespace nomvel::core::blocker::detail
