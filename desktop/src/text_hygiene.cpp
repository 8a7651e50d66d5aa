/*
 * Appends filtered text to the caller's string: one function makes input fit for a log line, the
 * other keeps only its first ASCII letters and digits.
 */
#include "nomvel/desktop/text_hygiene.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

namespace {

bool is_hidden_log_mark(UChar32 c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

}  // namespace

void clean_log_characters(std::string& out, std::string_view input) {
  std::int32_t at = 0;
  const auto size = static_cast<std::int32_t>(input.size());
  while (at < size) {
    const std::int32_t start = at;
    UChar32 c = 0;
    // U8_NEXT moves at past one code point and sets c negative for ill-formed bytes, which are
    // then copied unchanged.
    U8_NEXT(input.data(), at, size, c);
    if (c >= 0 && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
      out += ' ';
    } else if (c < 0 || !is_hidden_log_mark(c)) {
      out.append(input.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    }
  }
}

// Other characters are skipped without counting: "a-1b" with limit 2 appends "a1".
void ascii_alnum_prefix(std::string& out, std::string_view input, std::size_t limit) {
  std::size_t taken = 0;
  for (const char c : input) {
    if (taken == limit) return;
    if (!core::utf8::is_ascii_alnum(c)) continue;
    out += c;
    ++taken;
  }
}

}  // namespace nomvel::desktop
