/*
 * Provides the text checks, shortening helpers and digests that work code builds on, and fills
 * list positions into field paths. The checks return `kAccepted` or `kInvalid` without saying
 * which rule failed. Lengths are measured in bytes or in characters depending on the function, and
 * cuts are moved back to a character boundary so that valid UTF-8 stays valid.
 */
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/routines.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::work {

// The enum value is the index into the names, so a new refusal needs its name at the same position
// here.
std::string_view to_string(WorkRefusal refusal) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Invalid", "Capacity", "Conflict", "NotFound", "ProfileUnavailable",
      "Unavailable", "Shutdown", "OutcomeUnknown", "ReviewRequired"};
  return kNames[static_cast<std::size_t>(refusal)];
}

// The limit is in bytes. Tabs and line feeds pass, other control characters do not.
WorkCheck check_text_limit(std::string_view text, std::size_t limit) {
  if (text.size() > limit) return kInvalid;
  if (utf8::is_blank(text)) return kInvalid;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) return kInvalid;
    if (utf8::is_control(*c) && *c != U'\t' && *c != U'\n') return kInvalid;
  }
  return kAccepted;
}

// Limits both bytes and characters, and allows no control character at all, not even a tab.
WorkCheck check_bounded_text(std::string_view text) {
  if (utf8::is_blank(text)) return kInvalid;
  if (text.size() > kBoundedTextBytes) return kInvalid;
  std::size_t pos = 0, chars = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c || utf8::is_control(*c)) return kInvalid;
    if (++chars > kBoundedTextChars) return kInvalid;
  }
  return kAccepted;
}

WorkCheck check_line_text(std::string_view text, std::size_t chars) {
  // A UTF-8 character takes at most 4 bytes, so 10 characters can never need more than 40. This
  // cheap bound comes before the exact count.
  NOMVEL_WORK_CHECK(check_text_limit(text, 4 * chars));
  const auto n = utf8::count_chars(text);
  if (!n || *n > chars) return kInvalid;
  // `check_text_limit` lets line feeds through, so they are refused here. Tabs remain allowed.
  if (text.find('\n') != std::string_view::npos) return kInvalid;
  return kAccepted;
}

TruncatedText truncate_trimmed_text(std::string_view text, std::size_t limit) {
  const auto trimmed = utf8::trim_white_space(text);
  if (trimmed.size() <= limit) return {std::string(trimmed), false};
  // The flag reports a cut by `limit`, not the removal of outer white space. A 2-byte character
  // across the limit is dropped whole.
  return {std::string(trimmed.substr(0, utf8::floor_char_boundary(trimmed, limit))), true};
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The ellipsis takes 3 bytes: a limit of 10 keeps at most 7 bytes of text. With a limit of 3 or
  // less the result is the ellipsis alone.
  const std::size_t keep = limit > 3 ? limit - 3 : 0;
  std::string out(text.substr(0, utf8::floor_char_boundary(text, keep)));
  out += "\xE2\x80\xA6";
  return out;
}

namespace {
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

void fnv_add(std::uint64_t& h, std::string_view s) {
  for (const char c : s) {
    // Plain `char` may be signed. Without the cast, a byte above 127 would be sign-extended and
    // change the upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  // Marking the end of a text makes the lists `ab`, `c` and `a`, `bc` hash differently.
  h *= kFnvPrime;  // the 0 byte after each text: XOR with 0 changes nothing
}

std::string fnv_key(std::uint64_t h) {
  // Exactly enough: 3 characters of prefix, 16 hex digits and the closing zero byte.
  char buf[20];
  std::snprintf(buf, sizeof buf, "zk_%016llx", static_cast<unsigned long long>(h));
  return buf;
}

template <class T>
std::string digest_lists(std::span<const T> first, std::span<const T> second) {
  std::uint64_t h = kFnvOffset;
  for (const auto& t : first) fnv_add(h, t);
  for (const auto& t : second) fnv_add(h, t);
  return fnv_key(h);
}
}  // namespace

std::string texts_fnv1a_digest(std::span<const std::string_view> first, std::span<const std::string_view> second) {
  return digest_lists(first, second);
}
std::string texts_fnv1a_digest(std::span<const std::string> first, std::span<const std::string> second) {
  return digest_lists(first, second);
}

Sha256Digest sha256_digest(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  // Writes the 32 bytes of a SHA-256 digest, so `Sha256Digest` must have room for them.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

// Replaces the `[]` markers from left to right with the indexes that are set.
// `hunks[].lines[].text` with 2 and 5 becomes `hunks[2].lines[5].text`. A marker with no index
// left stays as `[]`.
std::string fill_field_path_indexes(const WorkFieldFault& fault, std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  std::size_t next_index = 0;
  while (true) {
    const auto marker = path.find("[]");
    if (marker == std::string_view::npos) break;
    out.append(path.substr(0, marker));
    while (next_index < 2 && !fault.indexes[next_index]) ++next_index;
    if (next_index < 2) {
      out += '[';
      out += std::to_string(*fault.indexes[next_index]);
      out += ']';
      ++next_index;
    } else {
      out += "[]";
    }
    path.remove_prefix(marker + 2);
  }
  out.append(path);
  return out;
}

}  // namespace nomvel::core::work
