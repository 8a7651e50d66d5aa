// Host parsing of the URL Standard: domains through UTS #46, IPv4 in all its number forms, IPv6, opaque hosts.

#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "internal.hpp"

namespace nomvel::url {
namespace detail {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Forbidden host code points; forbidden domain code points add the C0 controls, "%" and DEL.
constexpr bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// A domain's byte lower-cased, or 0 for a byte that needs more than that: a forbidden domain code point (a
// failure once decoding is done), "%" (decoding) or a non-ASCII byte (UTS #46).
constexpr std::array<char, 256> plain_domain_lower() {
  std::array<char, 256> t{};
  for (int b = 0; b < 0x80; ++b) {
    const auto c = static_cast<unsigned char>(b);
    t[c] = is_forbidden_domain_byte(c) ? '\0' : to_ascii_lower(static_cast<char>(c));
  }
  return t;
}
constexpr std::array<char, 256> kPlainDomainLower = plain_domain_lower();

// The IPv4 number parser. Values past 2^32 are held at 2^33: every caller only compares them against limits of at
// most 2^32, so the clamp keeps every verdict.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // 1. An empty input is a failure.
  if (input.empty()) return std::nullopt;
  // 2-4. The radix follows from a "0x"/"0X" or a "0" prefix.
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // 5. Nothing left is zero.
  if (input.empty()) return 0;
  // 6-7. Every code point must be a digit of the radix.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : input) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    value = std::min(value * radix + static_cast<unsigned>(d), kClamp);
  }
  return value;
}

// The domain without one trailing dot, unless the dot is all there is.
std::string_view without_trailing_dot(std::string_view domain) {
  if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
  return domain;
}

// The ends-in-a-number checker. A last label that does not begin with a digit is no number in any radix.
bool ends_in_a_number(std::string_view input) {
  const auto domain = without_trailing_dot(input);
  const auto last = domain.substr(domain.rfind('.') + 1);
  if (last.empty() || !is_ascii_digit(last[0])) return false;
  // 4. All ASCII digits, 5. or a number in another radix ("0x1f").
  return std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }) ||
         parse_ipv4_number(last).has_value();
}

// The IPv4 parser.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  // 2. One trailing dot is allowed.
  const auto domain = without_trailing_dot(input);
  // 3-5. At most four numbers.
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto dot = domain.find('.', start);
    if (count == numbers.size()) return std::nullopt;
    auto n = parse_ipv4_number(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // 7. Every number but the last is one byte.
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 8. The last fills the remaining bytes.
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  // 9-11.
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

void append_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_decimal((address >> shift) & 0xFF, out);
    if (shift) out += '.';
  }
}

void append_ipv6(const Ipv6Address& address, std::string& out) {
  // 2. The first longest run of at least two zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) best = j - i, compress = i;
    i = j;
  }
  out += '[';
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[5];
    int n = 0;
    std::uint16_t v = address[i];
    do {
      buf[n++] = static_cast<char>(kHex[v & 0xF] | 0x20);  // lower-case hex ("0"-"9" are unchanged by |0x20)
      v >>= 4;
    } while (v);
    while (n) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const UIDNA* uts46() {
  // Non-transitional in both directions; bidi and ContextJ checks on; UseSTD3ASCIIRules off. The instance is
  // immutable once opened, so all threads share it.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

using Uts46Convert = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// One UTS #46 conversion of UTF-8 text, growing the output once when ICU asks for more room; errors outside
// `ignored` refuse the domain.
std::optional<std::string> run_uts46(Uts46Convert convert, std::string_view domain, std::size_t room,
                                     std::uint32_t ignored) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  std::string out(room, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n = convert(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                              static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// UTS #46 ToASCII. The errors that CheckHyphens=false and VerifyDnsLength=false turn off are ignored; ICU reports them
// regardless of options. ICU's Punycode encoder refuses a label of more than 1,000 code points with a non-ASCII one
// among them (U_INPUT_TOO_LONG_ERROR), so such a host does not parse: no DNS label is that long, and the refusal
// is kept. An all-ASCII label never comes here and has no such limit.
std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  return run_uts46(uidna_nameToASCII_UTF8, domain, domain.size() * 2 + 64, kIgnored);
}

std::optional<std::string> uts46_to_unicode(std::string_view domain) {
  return run_uts46(uidna_nameToUnicodeUTF8, domain, domain.size() * 4 + 64, 0);
}

}  // namespace

void percent_encode_byte(unsigned char b, std::string& out) {
  const char encoded[3] = {'%', kHex[b >> 4], kHex[b & 0xF]};
  out.append(encoded, 3);
}

void percent_encode(std::string_view text, const ByteSet& set, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    const char* run = p;
    while (p != end && !set[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    percent_encode_byte(static_cast<unsigned char>(*p++), out);
  }
}

void append_decimal(std::uint32_t value, std::string& out) {
  char digits[10];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, static_cast<std::size_t>(end - digits));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_well_formed_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string to_well_formed_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (c == 0xFFFD && !(i - start == 3 && s[start] == 0xEF)) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

bool is_special_scheme(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

std::optional<HostKind> append_host(std::string_view input, bool is_opaque, std::string& out) {
  const std::size_t start = out.size();
  // 1. An IPv6 address in brackets.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    append_ipv6(*address, out);
    return HostKind::Ipv6;
  }
  // 2. The opaque-host parser.
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    }
    percent_encode(input, kC0ControlSet, out);
    return input.empty() ? HostKind::Empty : HostKind::Opaque;
  }
  // 4-5. Percent-decode, decode as UTF-8, then domain to ASCII. ASCII without "%" is only lower-cased, in place.
  if (input.empty()) return std::nullopt;
  out.resize(start + input.size());
  char* lowered = out.data() + start;
  char seen_other = 1;
  for (char c : input) seen_other &= (*lowered++ = kPlainDomainLower[static_cast<unsigned char>(c)]) != 0 ? 1 : 0;
  if (!seen_other) {
    out.resize(start);
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::nullopt;
    out += *ascii;
  }
  // 6. A domain that ends in a number must be an IPv4 address.
  const std::string_view domain = std::string_view(out).substr(start);
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    out.resize(start);
    if (!address) return std::nullopt;
    append_ipv4(*address, out);
    return HostKind::Ipv4;
  }
  return HostKind::Domain;
}

}  // namespace detail

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

using detail::is_ascii_digit;
using detail::is_ascii_hex_digit;

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  // 1-4.
  Ipv6Address address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  const std::size_t n = input.size();
  auto at = [&](std::size_t p) -> int { return p < n ? static_cast<unsigned char>(input[p]) : -1; };
  // 5. A leading "::".
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // 6.
  while (at(pointer) != -1) {
    // 6.1.
    if (piece_index == 8) return std::nullopt;
    // 6.2. A "::" in the middle.
    if (at(pointer) == ':') {
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3-6.4. Up to four hex digits.
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(detail::hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    // 6.5. An embedded IPv4 address.
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      pointer -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) ++pointer;
          else return std::nullopt;
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          const int number = at(pointer) - '0';
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::nullopt;  // no leading zeros
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // 6.6. A ":" must be followed by more.
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    // 6.7-6.8.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // 7. Move the pieces after the compression to the end.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8.
    return std::nullopt;
  }
  return address;
}

std::optional<std::string> domain_to_unicode(std::string_view domain) {
  // ICU measures texts in 32-bit lengths.
  if (domain.size() > kMaxInputBytes) return std::nullopt;
  return detail::uts46_to_unicode(domain);
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  using namespace detail;
  // 1. An ASCII domain is only lower-cased: its "xn--" labels are kept as written, valid Punycode or not. Only a
  // domain with non-ASCII code points goes through UTS #46.
  std::string result;
  if (is_ascii(domain)) {
    result.reserve(domain.size());
    for (char c : domain) result += to_ascii_lower(c);
  } else {
    auto mapped = uts46_to_ascii(to_well_formed_utf8(domain));
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  // 3. An empty result or a forbidden domain code point is a failure.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::string percent_decode(std::string_view text) { return detail::percent_decode(text); }

}  // namespace nomvel::url
