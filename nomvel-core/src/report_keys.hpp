#pragma once
// The short keys that page scripts attach to their reports.

#include <algorithm>
#include <string_view>

namespace nomvel::core::detail {

// 1 to 16 hexadecimal digits of either case: a 64-bit hash or less, as a page script writes it.
inline bool is_report_key(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace nomvel::core::detail
