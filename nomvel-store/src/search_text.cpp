// The search-text builders. Every full-text term leaves here inside double quotation marks with no quotation mark
// of its own, so FTS5 reads it as one string and never as an operator, a column filter or a second term.
#include "nomvel/store/search_text.hpp"

#include <fmt/format.h>

#include "nomvel/core/utf8.hpp"

namespace nomvel::store {

namespace utf8 = core::utf8;

namespace {

std::string quoted_term(std::string_view piece, std::string_view after = {}) {
  std::string term;
  term.reserve(piece.size() + 2 + after.size());
  term += '"';
  term += piece;
  term += '"';
  term += after;
  return term;
}

// One character of a text: its scalar value and its bytes. A byte that starts no well-formed sequence reads as
// U+FFFD and advances one byte, so a stray byte neither ends the walk nor lands in a term as itself.
struct SearchChar {
  char32_t value;
  std::string_view bytes;
};

SearchChar next_search_char(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  if (auto c = utf8::next(text, pos)) return {*c, text.substr(start, pos - start)};
  pos = start + 1;
  return {U'\uFFFD', "\xEF\xBF\xBD"};
}

}  // namespace

std::string like_contains_pattern(std::string_view term) {
  // The escape character is doubled before the wildcards are escaped, so their escapes are not escaped again.
  std::string pattern;
  pattern.reserve(term.size() + 2);
  pattern += '%';
  for (const char c : term) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::string build_bookmark_search_clause(std::size_t first, std::size_t last) {
  std::string conditions;
  if (last < first) return conditions;
  for (std::size_t k = first;; ++k) {
    conditions += fmt::format(" AND (b.title LIKE ?{0} ESCAPE '\\' OR b.url LIKE ?{0} ESCAPE '\\')", k);
    if (k == last) break;
  }
  return conditions;
}

std::vector<std::string> quote_ascii_runs(std::string_view text) {
  std::vector<std::string> terms;
  std::size_t at = 0;
  const auto is_run_byte = [&](std::size_t i) {
    return utf8::is_ascii_digit(text[i]) || utf8::is_ascii_letter(text[i]);
  };
  while (at < text.size()) {
    while (at < text.size() && !is_run_byte(at)) ++at;
    const std::size_t start = at;
    while (at < text.size() && is_run_byte(at)) ++at;
    if (at > start) terms.push_back(quoted_term(text.substr(start, at - start)));
  }
  return terms;
}

std::vector<std::string> quote_alphanumeric_prefix_terms(std::string_view text, std::size_t limit) {
  std::vector<std::string> terms;
  std::string piece;
  std::size_t at = 0;
  while (terms.size() < limit) {
    const bool ended = at >= text.size();
    if (!ended) {
      const SearchChar c = next_search_char(text, at);
      if (utf8::is_alphanumeric(c.value)) {
        piece += c.bytes;
        continue;
      }
    }
    if (!piece.empty()) terms.push_back(quoted_term(piece, "*"));
    piece.clear();
    if (ended) break;
  }
  return terms;
}

std::vector<std::string> quote_history_prefix_terms(std::string_view text, std::size_t limit) {
  std::vector<std::string> terms;
  std::size_t words = 0;
  std::size_t at = 0;
  while (words < limit) {
    while (at < text.size()) {
      std::size_t peek = at;
      if (!utf8::is_white_space(next_search_char(text, peek).value)) break;
      at = peek;
    }
    if (at >= text.size()) break;
    ++words;
    std::string kept;
    std::size_t kept_chars = 0;
    while (at < text.size()) {
      std::size_t peek = at;
      const SearchChar c = next_search_char(text, peek);
      if (utf8::is_white_space(c.value)) break;
      at = peek;
      if (c.value == U'"' || utf8::is_control(c.value) || kept_chars == kHistoryTermMaxChars) continue;
      kept += c.bytes;
      ++kept_chars;
    }
    if (!kept.empty()) terms.push_back(quoted_term(kept, "*"));
  }
  return terms;
}



}  // namespace nomvel::store
