#pragma once
// Small UTF-8 helpers shared by the text rules: decoding scalar values, Unicode white space and control characters.
// Texts that are not valid UTF-8 decode to nothing; callers refuse them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nomvel::core::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the scalar value at `pos` and advances `pos` past it; nothing for a malformed or truncated sequence,
// an overlong form or a surrogate.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Appends the scalar value's encoding (one to four bytes).
void append(std::string& out, char32_t c);

bool is_valid(std::string_view text);
// The text with every byte that does not begin a well-formed sequence replaced by U+FFFD, so that it always is.
std::string to_valid_lossy(std::string_view text);
// The first `count` characters of the text; the text up to its first malformed sequence when that comes sooner.
std::string_view first_chars(std::string_view text, std::size_t count);
// Number of scalar values, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> count_chars(std::string_view text);
// Number of UTF-16 code units of the text (two for a character beyond U+FFFF), or nothing when it is not valid UTF-8.
std::optional<std::size_t> count_utf16_units(std::string_view text);

// Unicode White_Space.
bool is_white_space(char32_t c);
// An ASCII letter or digit, or a character with the Unicode Alphabetic property or of a Number general category
// (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// An ASCII letter, or a character with the Unicode Alphabetic property: a letter, where a digit is not.
bool is_alphabetic(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// A control character anywhere, or a malformed sequence, which counts as one.
bool has_control_character(std::string_view text);

// Trims Unicode white space from both ends. An invalid text is returned untrimmed past its first bad byte.
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Full Unicode lower-casing, the same in every language ("\u1E9E" becomes "\u00DF", "\u0130" becomes "i\u0307"). A
// text that is not valid UTF-8 is returned unchanged.
std::string to_lower_full(std::string_view text);
// Full Unicode upper-casing, the same in every language ("\u00DF" becomes "SS"); invalid UTF-8 stays unchanged.
std::string to_upper_full(std::string_view text);
// Unicode Normalization Form C, so that one spelling of a name compares equal to its decomposed twin; invalid UTF-8
// stays unchanged.
std::string to_nfc(std::string_view text);

// ASCII-only case mapping, for the protocol texts (schemes, hosts, keys, keywords, extensions) where only A to Z
// fold and every other byte, UTF-8 included, stays as it is.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

// The largest n' <= n that does not fall inside a multi-byte character of `text`.
std::size_t floor_char_boundary(std::string_view text, std::size_t n);

// The text whole when it has at most `limit` bytes; otherwise its longest prefix of at most `limit` - 1 bytes that
// ends on a character boundary, followed by "\u2026" (so a limit of 0 or 1 gives the ellipsis alone).
std::string clip_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace nomvel::core::utf8
