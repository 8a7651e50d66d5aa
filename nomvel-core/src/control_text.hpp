#pragma once
// The character rule shared by match-pattern texts and userscript metadata values.

#include <string_view>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::detail {

// A control character (U+0000 to U+001F, U+007F to U+009F), or a byte sequence that is not UTF-8 at all: neither
// holds a character that could be shown, so both are refused the same way.
inline bool has_control_or_malformed(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c || utf8::is_control(*c)) return true;
  }
  return false;
}

}  // namespace nomvel::core::detail
