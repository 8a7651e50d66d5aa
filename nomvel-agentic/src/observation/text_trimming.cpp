/*
 * Cuts and classifies UTF-8 text without copying it: the trimmers and splitters return views into
 * the caller's buffer, so that buffer must outlive the result. The set-based trimmers pass a
 * character test to shared start and end loops, which decode whole characters and stop at
 * malformed bytes instead of cutting through them. Functions returning an optional use nullopt for
 * "the pattern was not there", which differs from an empty view. No state is kept between calls,
 * so they can be called in any order.
 */
#include "nomvel/agentic/observation/text_trimming.hpp"

#include <string>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

// Length of the last character, or 0 when the text does not end in a valid one.
std::size_t last_char_bytes(std::string_view text) {
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    std::size_t pos = text.size() - back;
    // The decoded character must finish exactly at the end. For "a" followed by a stray 0x80, two
    // bytes back decodes "a" but stops one byte short, so the result is 0, not 2.
    if (core::utf8::next(text, pos) && pos == text.size()) return back;
  }
  return 0;
}

template <typename InSet>
std::string_view trim_start(std::string_view text, InSet in_set) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Decoding advances a copy, so pos moves past a character only once it is known to be in the
    // set.
    std::size_t next = pos;
    const auto c = core::utf8::next(text, next);
    if (!c || !in_set(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

// From the end, one character at a time, so that trimming the tail of a long text costs only the tail (the money
// checks trim the text before every marker of a page). A byte that ends no valid character stops it.
template <typename InSet>
std::string_view trim_end(std::string_view text, InSet in_set) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t bytes = last_char_bytes(text.substr(0, end));
    if (bytes == 0) break;
    std::size_t pos = end - bytes;
    // The dereference relies on last_char_bytes having just decoded a character at this same
    // position.
    if (!in_set(*core::utf8::next(text, pos))) break;
    end -= bytes;
  }
  return text.substr(0, end);
}

template <typename InSet>
std::string_view trim_both(std::string_view text, InSet in_set) {
  return trim_end(trim_start(text, in_set), in_set);
}

// Space, no-break space and narrow no-break space; tabs and newlines do not count here, unlike in
// is_white_space.
bool is_space_like(char32_t c) { return c == U' ' || c == 0x00A0 || c == 0x202F; }

bool is_currency_sign(char32_t c) {
  return c == U'$' || c == 0x00A3 || c == 0x00A5 || c == 0x20A9 || c == 0x20AC || c == 0x20B9;
}

bool is_money_mark(char32_t c) { return core::utf8::is_white_space(c) || is_currency_sign(c); }

// The range check must come before the cast: U+0141 narrowed to a char would become 0x41, the
// letter A.
bool is_ascii_alnum_char(char32_t c) { return c < 0x80 && core::utf8::is_ascii_alnum(static_cast<char>(c)); }

}  // namespace

// White space is not in the set, so a leading blank shields the punctuation behind it: "(x)."
// gives "x", but " (x)." gives " (x".
std::string_view trim_ref_punctuation(std::string_view text) {
  return trim_both(text, [](char32_t c) {
    return c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U'.' || c == U':' || c == U';' || c == U'[' ||
           c == U']' || c == U'`';
  });
}

// The dollar sign survives so that a price keeps its currency: "($5)" becomes "$5".
std::string_view trim_to_word(std::string_view text) {
  return trim_both(text, [](char32_t c) { return c != U'$' && !core::utf8::is_alphanumeric(c); });
}

std::string_view trim_label_spacing(std::string_view text) {
  return trim_both(text, [](char32_t c) { return core::utf8::is_white_space(c) || c == U':' || c == 0x00B7; });
}

std::string_view trim_to_ascii_alphanumeric(std::string_view text) {
  return trim_both(text, [](char32_t c) { return !is_ascii_alnum_char(c); });
}

std::string_view trim_end_money_marks(std::string_view text) { return trim_end(text, is_money_mark); }

std::string_view trim_start_money_marks(std::string_view text) { return trim_start(text, is_money_mark); }

// Removes one space at most. A text that is just one space gives an empty view, not nullopt.
std::optional<std::string_view> strip_leading_space(std::string_view text) {
  std::size_t pos = 0;
  const auto c = core::utf8::next(text, pos);
  if (!c || !is_space_like(*c)) return std::nullopt;
  return text.substr(pos);
}

std::optional<std::string_view> strip_trailing_space(std::string_view text) {
  const std::size_t bytes = last_char_bytes(text);
  if (bytes == 0) return std::nullopt;
  std::size_t pos = text.size() - bytes;
  if (!is_space_like(*core::utf8::next(text, pos))) return std::nullopt;
  return text.substr(0, text.size() - bytes);
}

bool starts_with_ascii_digit(std::string_view text) {
  return !text.empty() && core::utf8::is_ascii_digit(text.front());
}

bool ends_with_ascii_digit(std::string_view text) { return !text.empty() && core::utf8::is_ascii_digit(text.back()); }

// False only for well-formed text made of code characters with at least one ASCII digit: "AB-12"
// gives false, while "AB", "AB 12" and empty text give true.
bool is_not_code_token(std::string_view text) {
  bool has_digit = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = core::utf8::next(text, pos);
    if (!c) return true;
    if (*c >= U'0' && *c <= U'9') has_digit = true;
    const bool code_char =
        core::utf8::is_alphanumeric(*c) || *c == U'#' || *c == U'-' || *c == U'.' || *c == U'/' || *c == U'_';
    if (!code_char) return true;
  }
  return !has_digit;
}

// Splits at the first match and drops the pattern itself, so "a/image/upload/b" gives "a" and "b";
// either half may be empty.
std::optional<std::pair<std::string_view, std::string_view>> split_image_upload_path(std::string_view text) {
  constexpr std::string_view kPattern = "/image/upload/";
  const auto at = text.find(kPattern);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(0, at), text.substr(at + kPattern.size())};
}

bool has_size_transformation(std::string_view segment) {
  std::size_t begin = 0;
  // A trailing comma leaves begin equal to the size, which substr still accepts; the piece is then
  // empty and the loop ends.
  while (begin <= segment.size()) {
    const auto comma = segment.find(',', begin);
    const std::string_view piece =
        segment.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
    // Only the prefix of a comma-separated piece counts: "c_fill,w_200" matches on its second
    // piece, and a bare "w_" matches too.
    if (piece.size() >= 2 && (piece.starts_with("w_") || piece.starts_with("h_"))) return true;
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return false;
}

std::optional<std::string_view> strip_parser_position(std::string_view text) {
  // Searching from the back cuts only the last position suffix, so an earlier " at line " inside
  // the message stays.
  const auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return std::nullopt;
  return text.substr(0, at);
}

std::string retired_ref_text(std::uint16_t ref) { return "old:@a" + std::to_string(ref); }

}  // namespace nomvel::agentic::observation
