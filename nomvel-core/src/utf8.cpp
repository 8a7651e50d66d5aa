/*
 * Encodes, decodes, checks and edits UTF-8 held in byte strings, with ICU supplying character
 * properties, case mapping and normalization. The decoder next is shared by the functions that
 * walk characters, and it moves the position only when it succeeds. Malformed input is answered
 * differently by purpose: the counters return nullopt, has_control_character returns true,
 * to_valid_lossy substitutes, and the ICU conversions hand the text back unchanged. Limits and
 * positions are in bytes, except in first_chars, which counts characters.
 */
#include "nomvel/core/utf8.hpp"

#include <cstdint>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

namespace nomvel::core::utf8 {

// The caller must pass a valid code point, as nothing is checked here. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// nullopt means either the end or a malformed sequence, with pos unchanged in both cases. Callers
// that must tell them apart compare pos with the size first.
std::optional<char32_t> next(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // The smallest code point that needs this length. It refuses overlong forms: C0 80 decodes to 0,
  // which is below 0x80.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte, or a byte from F8 up, cannot start a character.
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (pos + len > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Surrogates are not characters in UTF-8, and four bytes can exceed Unicode's range: F4 90 80 80
  // decodes to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  pos += len;
  return cp;
}

bool is_valid(std::string_view text) { return count_chars(text).has_value(); }

std::optional<std::size_t> count_utf16_units(std::string_view text) {
  std::size_t pos = 0, units = 0;
  while (pos < text.size()) {
    const auto c = next(text, pos);
    if (!c) return std::nullopt;
    // Code points above U+FFFF take a surrogate pair in UTF-16, so "a" followed by U+1F600 gives 3
    // units but 2 characters.
    units += *c > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::optional<std::size_t> count_chars(std::string_view text) {
  // Stored texts are mostly ASCII (keys, addresses, schema SQL): a byte below 0x80 is counted without decoding, which
  // keeps validating every text read from the database cheap.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0, n = 0;
  while (pos < size) {
    if (bytes[pos] < 0x80) {
      ++pos;
    } else if (!next(text, pos)) {
      return std::nullopt;
    }
    ++n;
  }
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero-width space, which therefore does not count as
      // white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(static_cast<char>(c)) || is_ascii_letter(static_cast<char>(c));
  const auto category = u_charType(static_cast<UChar32>(c));
  // Number categories are added because the alphabetic property leaves out digits and signs such
  // as U+00BD, one half.
  const bool numeric =
      category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
  return numeric || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(static_cast<char>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// Malformed bytes are not white space: trimming stops at them from either side and they stay in
// the result.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t p = start;
    auto c = next(text, p);
    if (!c || !is_white_space(*c)) break;
    start = p;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last character.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    std::size_t p = b;
    auto c = next(text, p);
    // The decoded character must end exactly at end. In "x", space, 0x80, the step back lands on
    // the space, which ends one byte early; without the test the stray byte would be trimmed along
    // with it.
    if (!c || p != end || !is_white_space(*c)) break;
    end = b;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Since malformed text also gives true, a false result means that the text is valid UTF-8 as well.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = next(text, pos);
    if (!c || is_control(*c)) return true;
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Only "a" to "z" change. Bytes of longer characters lie outside that range, so the length and the
// validity of the text are kept.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (next(text, pos)) {
      out.append(text.substr(start, pos - start));
    } else {
      out.append(kReplacement);
      // A failed next leaves pos in place, so this step keeps the loop moving. One byte is skipped
      // at a time: E2 82 41 yields two replacements and then "A".
      pos = start + 1;
    }
  }
  return out;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t n) {
  // Also keeps the loop below from reading past the last byte.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // For the two bytes of U+00E9, C3 A9, a request of 1 falls on the continuation byte and moves
  // back to 0.
  return n;
}

std::string clip_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The test for 0 stops limit - 1 from wrapping to a huge number, which would keep the whole
  // text. The boundary step keeps a character from being cut in half.
  std::string out(text.substr(0, floor_char_boundary(text, limit == 0 ? 0 : limit - 1)));
  out += "\u2026";
  return out;
}

namespace {
// Malformed text is returned as it is, because fromUTF8 would silently replace its bad bytes. The
// map may edit the string in place; what gets written out is the string it returns.
template <typename Map>
std::string map_case_full(std::string_view text, Map map) {
  // ICU measures texts in 32-bit lengths.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) || !is_valid(text)) return std::string(text);
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::string out;
  map(unicode).toUTF8String(out);
  return out;
}
}  // namespace

// The root locale keeps results independent of the machine's language; Turkish rules, for example,
// would map "I" to a dotless i.
std::string to_lower_full(std::string_view text) {
  return map_case_full(text, [](icu::UnicodeString& u) -> icu::UnicodeString& { return u.toLower(icu::Locale::getRoot()); });
}

// Full mapping can lengthen the text: U+00DF becomes "SS".
std::string to_upper_full(std::string_view text) {
  return map_case_full(text, [](icu::UnicodeString& u) -> icu::UnicodeString& { return u.toUpper(icu::Locale::getRoot()); });
}

// Composes sequences, so "e" followed by U+0301 becomes U+00E9. If ICU reports a failure, the text
// comes back unchanged.
std::string to_nfc(std::string_view text) {
  return map_case_full(text, [](icu::UnicodeString& u) -> icu::UnicodeString& {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return u;
    // Text already in Form C (nearly every name) is not copied.
    if (nfc->isNormalized(u, status) && U_SUCCESS(status)) return u;
    // ICU calls do nothing when handed a failed status, so an error from the check above must be
    // cleared first.
    status = U_ZERO_ERROR;
    icu::UnicodeString normal = nfc->normalize(u, status);
    if (U_SUCCESS(status)) u = std::move(normal);
    return u;
  });
}

// Returns a view into the caller's text, which ends early at the first malformed sequence. Two
// characters of "a", U+00E9, "b" make three bytes.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
    if (!next(text, pos)) break;
  }
  return text.substr(0, pos);
}

}  // namespace nomvel::core::utf8
