#pragma once
// Pieces shared by the parser, the host parser and the Url value: the URL record the parser fills in, percent-encode
// sets, and the host parser.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/url/url.hpp"

namespace nomvel::url::detail {

// A percent-encode set over ASCII; bytes of non-ASCII code points are always encoded.
struct EncodeSet {
  std::uint64_t lo = 0;  // bytes 0x00-0x3F
  std::uint64_t hi = 0;  // bytes 0x40-0x7F

  constexpr bool contains(unsigned char b) const {
    if (b >= 0x80) return true;
    return b < 64 ? ((lo >> b) & 1U) != 0 : ((hi >> (b - 64)) & 1U) != 0;
  }
  constexpr EncodeSet plus(std::string_view bytes) const {
    EncodeSet s = *this;
    for (char ch : bytes) {
      const auto b = static_cast<unsigned char>(ch);
      if (b < 64) s.lo |= std::uint64_t{1} << b;
      else s.hi |= std::uint64_t{1} << (b - 64);
    }
    return s;
  }
};

// The standard's percent-encode sets, each built from the one before it.
inline constexpr EncodeSet kC0ControlSet{0xFFFFFFFFULL, std::uint64_t{1} << 63};  // C0 controls and DEL
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.plus(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.plus(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.plus("'");
inline constexpr EncodeSet kPathSet = kQuerySet.plus("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.plus("/:;=@[\\]|");
inline constexpr EncodeSet kComponentSet = kUserinfoSet.plus("$%&+,");
inline constexpr EncodeSet kFormUrlencodedSet = kComponentSet.plus("!'()~");

void percent_encode(unsigned char b, const EncodeSet& set, std::string& out);
void percent_encode(std::string_view text, const EncodeSet& set, std::string& out);
std::string percent_decode(std::string_view text);

// Replaces every ill-formed UTF-8 sequence by U+FFFD, as UTF-8 decoding does; the text is unchanged when well-formed.
std::string to_well_formed_utf8(std::string_view text);

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex_digit(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The default port of a special scheme; none for file and non-special schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);
bool is_special_scheme(std::string_view scheme);

struct Host {
  HostKind kind = HostKind::None;
  std::string text;  // serialized
};

// The host parser; `is_opaque` is true for non-special URLs.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);

// A URL record as the standard's algorithms work on it.
struct Record {
  std::string scheme;
  std::string username;
  std::string password;
  Host host;
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;              // the path when opaque_path
  std::vector<std::string> path;   // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Access to Url's private layout for the parser.
struct UrlBuilder {
  static Url build(const Record& record);
  static Record record_of(const Url& url);
};

}  // namespace nomvel::url::detail
