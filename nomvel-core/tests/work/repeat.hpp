#pragma once

#include <string>
#include <string_view>

namespace nomvel::core::work::testing_util {

// `s` written `n` times: long texts for limits measured in bytes or characters.
inline std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace nomvel::core::work::testing_util
