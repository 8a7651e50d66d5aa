/*
 * Small text helpers shared by the search code: decoding, case folding, word splitting and plain
 * replacement. They take views and return new strings or byte offsets, and keep no state. Bytes
 * that are not valid UTF-8 are carried along as ordinary text rather than reported as errors.
 */
#include "search/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::search::detail {

namespace {

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Bad escapes are kept as they stand, so "100%" comes back unchanged. Each escape is decoded once:
// "%2B" gives "+", which is not turned into a space. The result is raw bytes and need not be valid
// UTF-8.
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string to_lower(std::string_view text) {
  // Plain ASCII has no special cases in the full mapping, and launcher scoring runs this over every candidate.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
  }
  std::string out;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so the result does not depend on the machine's
  // language; Turkish rules, for one, would lower "I" differently. Lower-casing can change the
  // byte length, so offsets into the input do not carry over.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  // Falls back to the text as given, so callers always get something to compare.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

bool has_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c) {
      ++pos;
    } else if (utf8::is_white_space(*c)) {
      return true;
    }
  }
  return false;
}

// Returns byte offsets with the end exclusive: "a  bc" gives 0 to 1 and 3 to 5. The offsets hold
// for exactly the text passed in.
std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  std::size_t pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    // A byte that does not decode is stepped over singly and counts as part of a word, which keeps
    // the loop moving.
    if (!c) pos = start + 1;
    const bool space = c && utf8::is_white_space(*c);
    if (space && in_word) {
      words.back().end = start;
      in_word = false;
    } else if (!space && !in_word) {
      // The end is set to that of the text for now and corrected once white space follows, so a
      // last word needs no extra step.
      words.push_back({start, text.size()});
      in_word = true;
    }
  }
  return words;
}

// Expects a non-empty from, since the position moves on by its length. Replaced text is not
// searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// Counts matches that do not overlap, as replace_all replaces them: "aa" occurs once in "aaa". The
// needle must not be empty.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace nomvel::core::search::detail
