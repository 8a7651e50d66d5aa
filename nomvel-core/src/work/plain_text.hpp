#pragma once
// Text rules shared by the search, context and browse checks that the public text checks do not cover: texts that
// may hold no control character at all, tab and line feed included.

#include <cstddef>
#include <string_view>

#include "control_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work::plain_text {

// Valid UTF-8 without a control character.
inline bool has_no_control(std::string_view text) { return !core::detail::has_control_or_malformed(text); }

// Not blank, at most `limit` bytes, valid UTF-8 without a control character.
inline bool is_line(std::string_view text, std::size_t limit) {
  return text.size() <= limit && !utf8::is_blank(text) && has_no_control(text);
}

}  // namespace nomvel::core::work::plain_text
