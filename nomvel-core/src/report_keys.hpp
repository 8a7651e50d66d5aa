#pragma once
// The short keys of the reports that page scripts hand back.

#include <algorithm>
#include <string_view>

namespace nomvel::core::detail {

// 1 to 16 hexadecimal digits of either case: a 64-bit hash or less, as a page script writes it.
inline bool is_report_key(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A one-letter member name of a report, for the codec's field tables. GCC 12 at -O2 reports a false overlap
// (-Wrestrict) when the codec copies a key it knows to be one letter long; a key it cannot see through is copied the
// same way without the report. Clang has neither the report nor the attribute.
#if defined(__clang__)
inline std::string_view wire_key(const char* key) { return key; }
#else
[[gnu::noipa]] inline std::string_view wire_key(const char* key) { return key; }
#endif

}  // namespace nomvel::core::detail
