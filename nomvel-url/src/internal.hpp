#pragma once
// Pieces shared by the parser, the host parser and the Url value: percent-encode sets as byte tables, the host
// parser, and the parser's access to Url's layout.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/url/url.hpp"

namespace nomvel::url::detail {

// A set of bytes, one flag a byte, so a scan tests a byte with one load.
struct ByteSet {
  std::array<bool, 256> bytes{};

  constexpr bool operator[](unsigned char b) const { return bytes[b]; }
  constexpr ByteSet plus(std::string_view more) const {
    ByteSet s = *this;
    for (char c : more) s.bytes[static_cast<unsigned char>(c)] = true;
    return s;
  }
};

// C0 controls, DEL and every byte of a non-ASCII code point: the base of every percent-encode set.
constexpr ByteSet c0_control_set() {
  ByteSet s;
  for (int b = 0; b < 256; ++b) s.bytes[static_cast<std::size_t>(b)] = b < 0x20 || b >= 0x7F;
  return s;
}

// The standard's percent-encode sets, each built from the one before it.
inline constexpr ByteSet kC0ControlSet = c0_control_set();
inline constexpr ByteSet kFragmentSet = kC0ControlSet.plus(" \"<>`");
inline constexpr ByteSet kQuerySet = kC0ControlSet.plus(" \"#<>");
inline constexpr ByteSet kSpecialQuerySet = kQuerySet.plus("'");
inline constexpr ByteSet kPathSet = kQuerySet.plus("?^`{}");
inline constexpr ByteSet kUserinfoSet = kPathSet.plus("/:;=@[\\]|");
inline constexpr ByteSet kComponentSet = kUserinfoSet.plus("$%&+,");
inline constexpr ByteSet kFormUrlencodedSet = kComponentSet.plus("!'()~");

// Appends the text with every byte of the set percent-encoded; runs of other bytes are copied whole.
void percent_encode(std::string_view text, const ByteSet& set, std::string& out);
void percent_encode_byte(unsigned char b, std::string& out);
std::string percent_decode(std::string_view text);

bool is_well_formed_utf8(std::string_view text);
// Replaces every ill-formed UTF-8 sequence by U+FFFD, as UTF-8 decoding does; the text is unchanged when well-formed.
std::string to_well_formed_utf8(std::string_view text);

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

using url::default_port;
bool is_special_scheme(std::string_view scheme);

// The host parser: appends the serialized host to `out` and gives its kind, or none on failure (`out` is then
// left as it was). `is_opaque` is true for non-special URLs.
std::optional<HostKind> append_host(std::string_view input, bool is_opaque, std::string& out);

// Appends the decimal text of a number.
void append_decimal(std::uint32_t value, std::string& out);

// The parser and the scheme setter fill in Url's layout directly.
struct Parser {
  static std::optional<Url> parse(std::string_view input, const Url* base);
  static std::optional<Url> with_scheme(const Url& url, std::string_view scheme);
};

}  // namespace nomvel::url::detail
