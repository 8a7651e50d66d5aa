#pragma once
// The two text forms that settings and the values built from them share: numbers in canonical decimal, and lists of
// lines.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::core::settings_text {

// An optional "+" and decimal digits, read into a number no larger than `width_max` (the largest value of the
// number's width: larger texts overflow and are refused), and then accepted only when the text is exactly that
// number's decimal rendering. So a sign, a leading zero or a blank refuses the text.
inline std::optional<std::uint32_t> parse_canonical_decimal(std::string_view text, std::uint32_t width_max) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint32_t>(c - '0');
    if (value > (width_max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // The rendering of a number has no sign and no leading zero; everything else about it the digits already are.
  if (digits.size() != text.size() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  return value;
}

// Calls `f` with each line of the text, split at "\n"; a "\r" just before a "\n" belongs to the line break. The
// empty text has no lines. Stops early when `f` returns false.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (start < text.size() || (start == text.size() && start > 0 && text[start - 1] == '\n')) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      f(text.substr(start));
      return;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    start = end + 1;
  }
}

}  // namespace nomvel::core::settings_text
