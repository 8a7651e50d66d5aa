#pragma once
// The Unicode white space of release texts, read from UTF-8.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>

namespace nomvel::desktop::update_text {

// The byte length of the white-space code point that starts `text`, or 0.
inline std::size_t white_space_at(std::string_view text) {
  if (text.empty()) return 0;
  if (std::string_view(" \t\n\v\f\r").find(text.front()) != std::string_view::npos) return 1;
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const auto* wide = std::ranges::find_if(kWide, [&](std::string_view w) { return text.starts_with(w); });
  if (wide != std::end(kWide)) return wide->size();
  // U+2000 to U+200A.
  if (text.size() >= 3 && text.substr(0, 2) == "\xE2\x80" && static_cast<unsigned char>(text[2]) >= 0x80 &&
      static_cast<unsigned char>(text[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

inline std::string_view trim_start(std::string_view text) {
  while (const auto n = white_space_at(text)) text.remove_prefix(n);
  return text;
}

}  // namespace nomvel::desktop::update_text
