#pragma once
// The one UTF-8 rule of the codec, shared by the reader (which refuses what breaks it) and the writer (which mends
// it), so that the writer never writes what the reader refuses.

#include <cstddef>
#include <string_view>

namespace nomvel::json::detail {

// How many bytes from text[i] (a byte of 0x80 or more) begin a well-formed sequence: its lead byte and the
// continuation bytes that may follow it. `whole` tells whether they make the complete sequence.
inline std::size_t utf8_prefix(std::string_view text, std::size_t i, bool& whole) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  whole = false;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  std::size_t n = 1;
  while (n < len && i + n < text.size()) {
    const auto b = static_cast<unsigned char>(text[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  whole = n == len;
  return n;
}

// Length of the well-formed sequence starting at text[i], or 0.
inline std::size_t utf8_length(std::string_view text, std::size_t i) {
  bool whole;
  const auto n = utf8_prefix(text, i, whole);
  return whole ? n : 0;
}

// For an ill-formed sequence at text[i]: the bytes one replacement character stands for, the longest start of a
// well-formed sequence there, or the one byte that can start none.
inline std::size_t utf8_ill_formed_length(std::string_view text, std::size_t i) {
  bool whole;
  const auto n = utf8_prefix(text, i, whole);
  return n == 0 ? 1 : n;
}

}  // namespace nomvel::json::detail
