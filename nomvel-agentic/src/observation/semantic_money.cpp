/*
 * Finds prices in page text, brings amounts to one canonical decimal form, and decides whether a
 * text shows a given amount beside a given currency. normalise_money_amount reads a page's way of
 * writing a number, and money_text_equals_amount compares through the canonical form.
 * find_money_spans goes from numbers to the markers next to them, while marker_attests_amount goes
 * from a marker to the numbers on its two sides. Both rest on char_at and char_before, which step
 * through UTF-8 by byte offset. Returned spans are views into the caller's text, which must
 * outlive them.
 */
#include "nomvel/agentic/observation/semantic_money.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "nomvel/agentic/observation/text_trimming.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace utf8 = core::utf8;

namespace {

// A byte that starts no valid character reads as this, which is neither a letter nor a digit nor a space.
constexpr char32_t kUndecodable = 0xFFFD;

// The character covers the bytes from start up to but not including end, so end is where a forward
// scan reads next and start is where a backward scan goes on.
struct Char {
  char32_t value;
  std::size_t start;
  std::size_t end;
};

std::optional<Char> char_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t end = pos;
  if (auto c = utf8::next(text, end)) return Char{*c, pos, end};
  // A byte that does not decode still uses up one position, so loops over char_at advance on
  // broken text and stop just at its end.
  return Char{kUndecodable, pos, pos + 1};
}

// Steps back over at most three continuation bytes, decodes from there, and accepts the character
// if it stops exactly at `end`. For the three bytes of a euro sign with end 3, start moves from 2
// to 0. For "a" followed by a stray continuation byte, decoding stops at 1 instead of 2, so the
// stray byte alone is returned as undecodable.
std::optional<Char> char_before(std::string_view text, std::size_t end) {
  if (end == 0 || end > text.size()) return std::nullopt;
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  if (auto c = utf8::next(text, pos); c && pos == end) return Char{*c, start, end};
  return Char{kUndecodable, end - 1, end};
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return utf8::is_ascii_letter(static_cast<char>(c));
  return c != kUndecodable && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) { return c != kUndecodable && utf8::is_alphanumeric(c); }

// A word boundary: the end of the text, or a character that is neither a letter nor a digit of any script.
bool is_boundary(std::optional<Char> c) { return !c || !is_alphanumeric(c->value); }

bool is_number_separator(char32_t c) { return c == U' ' || c == U',' || c == U'.' || c == 0x00A0 || c == 0x202F; }
bool is_number_char(char32_t c) {
  return (c < 0x80 && utf8::is_ascii_digit(static_cast<char>(c))) || is_number_separator(c);
}

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return utf8::is_ascii_digit(c); });
}

bool holds_ascii_letter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return utf8::is_ascii_letter(c); });
}

// One letter of any script makes the marker a word: "kr" and "R$" are words, a bare euro sign is
// not. marker_attests_amount uses this to decide whether neighbouring letters rule a match out.
bool is_word_marker(std::string_view marker) {
  std::size_t pos = 0;
  while (auto c = char_at(marker, pos)) {
    if (is_alphabetic(c->value)) return true;
    pos = c->end;
  }
  return false;
}

// The end of the number that starts at the digit at `start`: digits, and separators a digit directly follows.
std::size_t number_end(std::string_view text, std::size_t start) {
  std::size_t end = start;
  while (auto c = char_at(text, end)) {
    if (c->value < 0x80 && utf8::is_ascii_digit(static_cast<char>(c->value))) {
      end = c->end;
      continue;
    }
    // A separator belongs to the number if a digit comes right after it. In "1,234.50, or" the
    // last comma is followed by a space, so the number ends after the 0. The length is tested
    // before text[c->end] is read.
    if (!is_number_separator(c->value) || c->end >= text.size() || !utf8::is_ascii_digit(text[c->end])) break;
    end = c->end;
  }
  return end;
}

// Whether the text before a number, its money marks trimmed, ends with an opening parenthesis or a sign: such a
// number is a negative amount, a difference or a range, never the price itself.
bool follows_sign(std::string_view before) {
  // Money marks are trimmed first so that a sign on the far side of the marker is still seen, as
  // in "-$5", where the text before the 5 is "-$".
  const std::string_view trimmed = trim_end_money_marks(before);
  auto last = char_before(trimmed, trimmed.size());
  return last && (last->value == U'(' || last->value == U'+' || last->value == U'-' || last->value == 0x2212);
}

// Tells whether the character after a run of digits lets it stand as an amount. Percent and per
// mille signs, plus, minus, underscore and dashes do not, so "5%" and the 5 of "5-10" are turned
// down.
bool ends_number(char32_t c) {
  if (is_alphanumeric(c)) return false;
  switch (c) {
    case U'%':
    case U'+':
    case U'-':
    case U'_':
    case 0x2013:
    case 0x2014:
    case 0x2030:
    case 0x2212:
      return false;
    default:
      return true;
  }
}

// Walks back from the marker over digits and separators, then forward over leading white space.
// For "from 1 299 " and amount "1299" the walk stops after "from", the space is skipped, and "1
// 299" is compared.
bool number_before_attests(std::string_view before, std::string_view amount) {
  const std::string_view trimmed = trim_end_money_marks(before);
  std::size_t start = trimmed.size();
  while (auto c = char_before(trimmed, start)) {
    if (!is_number_char(c->value)) break;
    start = c->start;
  }
  while (auto c = char_at(trimmed, start)) {
    if (!utf8::is_white_space(c->value)) break;
    start = c->end;
  }
  if (start == trimmed.size()) return false;
  const std::string_view prefix = trimmed.substr(0, start);
  if (follows_sign(prefix)) return false;
  // A number joined to a letter, digit or underscore is part of a name, like the 5 in "v5", and is
  // not taken as a price.
  if (auto c = char_before(prefix, prefix.size()); c && (is_alphanumeric(c->value) || c->value == U'_')) return false;
  return money_text_equals_amount(trimmed.substr(start), amount);
}

bool number_after_attests(std::string_view after, std::string_view amount) {
  const std::string_view rest = trim_start_money_marks(after);
  std::size_t end = 0;
  while (auto c = char_at(rest, end)) {
    if (!is_number_char(c->value)) break;
    end = c->end;
  }
  if (end == 0) return false;
  // The end of the text also ends a number, so the check applies only if a character follows.
  if (auto next = char_at(rest, end); next && !ends_number(next->value)) return false;
  return money_text_equals_amount(rest.substr(0, end), amount);
}

// Symbols are tried before codes and the first hit wins, so where one marker is the tail of
// another, their order in the table decides which is returned.
std::optional<std::string_view> marker_ending(std::string_view text) {
  for (std::string_view marker : MONEY_MARKERS.symbols)
    if (ends_with_money_marker(text, marker)) return marker;
  for (std::string_view marker : MONEY_MARKERS.codes)
    if (ends_with_money_marker(text, marker)) return marker;
  return std::nullopt;
}

std::optional<std::string_view> marker_starting(std::string_view text) {
  for (std::string_view marker : MONEY_MARKERS.symbols)
    if (starts_with_money_marker(text, marker)) return marker;
  for (std::string_view marker : MONEY_MARKERS.codes)
    if (starts_with_money_marker(text, marker)) return marker;
  return std::nullopt;
}

}  // namespace

// Checks the shape alone: three ASCII capitals pass whether or not such a currency exists.
bool is_currency_code(std::string_view text) {
  return text.size() == 3 && std::ranges::all_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Leading zeros as in "05" and an empty fraction as in "5." are refused, but trailing zeros are
// allowed, so "5.00" passes here although canonical_money_amount would write it as "5".
bool is_canonical_money_amount(std::string_view text) {
  if (text.empty() || text.size() > kMaxMoneyAmountBytes) return false;
  const std::size_t dot = text.find('.');
  const std::string_view integer = text.substr(0, dot);
  if (integer.empty() || integer.size() > kMaxMoneyIntegerDigits || !all_digits(integer)) return false;
  if (integer.size() > 1 && integer.front() == '0') return false;
  if (dot == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(dot + 1);
  return !fraction.empty() && fraction.size() <= kMaxMoneyFractionDigits && all_digits(fraction);
}

// Does not validate its input, it just cuts zeros: "007.50" becomes "7.5", "0.00" becomes "0" and
// ".5" becomes "0.5".
std::string canonical_money_amount(std::string_view decimal) {
  const std::size_t dot = decimal.find('.');
  std::string_view integer = decimal.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : decimal.substr(dot + 1);
  while (!integer.empty() && integer.front() == '0') integer.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string out = integer.empty() ? std::string("0") : std::string(integer);
  if (!fraction.empty()) out.append(".").append(fraction);
  return out;
}

std::optional<std::string> normalise_money_amount(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Plain and no-break spaces and apostrophes are dropped before grouping is looked at, so only
    // commas and dots are held to groups of three further down.
    if (text[pos] == ' ' || text[pos] == '\'') {
      ++pos;
    } else if (text.substr(pos, 2) == "\xC2\xA0") {
      pos += 2;
    } else if (text.substr(pos, 3) == "\xE2\x80\xAF") {
      pos += 3;
    } else {
      compact.push_back(text[pos++]);
    }
  }
  if (!starts_with_ascii_digit(compact) || !ends_with_ascii_digit(compact)) return std::nullopt;
  if (!std::ranges::all_of(compact, [](char c) { return utf8::is_ascii_digit(c) || c == ',' || c == '.'; }))
    return std::nullopt;

  std::string_view whole = compact;
  std::string_view integer = whole;
  std::string_view fraction;
  if (const std::size_t b = whole.find_last_of(",."); b != std::string_view::npos) {
    const char separator = whole[b];
    const char other = separator == ',' ? '.' : ',';
    const auto occurrences = std::ranges::count(whole, separator);
    const std::size_t after = whole.size() - b - 1;
    // With both separators present the last one is the decimal mark, so "1.234,50" has the
    // fraction "50". A single separator is decimal unless exactly three digits follow: "12,5" is
    // 12.5 but "1,234" is 1234. A lone zero in front makes it decimal again, so "0,234" is 0.234.
    // A separator that repeats, with no other kind present, is grouping.
    const bool decimal = whole.find(other) != std::string_view::npos ||
                         (occurrences == 1 && (after != 3 || (b == 1 && whole.front() == '0')));
    if (decimal) {
      integer = whole.substr(0, b);
      fraction = whole.substr(b + 1);
    }
  }

  std::string joined;
  std::size_t group_start = 0;
  bool first = true;
  // Runs one step past the last character so that the final group is flushed too. The first group
  // may have any length and later ones need three digits, so "12,34,567" is refused at "34".
  for (std::size_t pos = 0; pos <= integer.size(); ++pos) {
    if (pos < integer.size() && integer[pos] != ',' && integer[pos] != '.') continue;
    const std::string_view group = integer.substr(group_start, pos - group_start);
    if (!first && group.size() != 3) return std::nullopt;
    joined.append(group);
    first = false;
    group_start = pos + 1;
  }
  // A fraction that is too long is refused, not rounded, and its trailing zeros count because they
  // are cut only afterwards.
  if (fraction.size() > kMaxMoneyFractionDigits) return std::nullopt;
  if (!fraction.empty()) joined.append(".").append(fraction);
  std::string canonical = canonical_money_amount(joined);
  // Applies the limit on integer digits after leading zeros are gone.
  if (!is_canonical_money_amount(canonical)) return std::nullopt;
  return canonical;
}

bool money_text_equals_amount(std::string_view text, std::string_view amount) {
  const std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.size() > kMaxComparedMoneyTextBytes) return false;
  const auto normalised = normalise_money_amount(trimmed);
  // Both sides go through the same canonical form, so the text "5,00" equals the amount "5.00".
  return normalised && *normalised == canonical_money_amount(amount);
}

bool ends_with_money_marker(std::string_view text, std::string_view marker) {
  if (!text.ends_with(marker)) return false;
  // Markers with an ASCII letter must not be the tail of a longer word, so "USD" is not found at
  // the end of "XUSD". A pure symbol may follow a letter.
  return !holds_ascii_letter(marker) || is_boundary(char_before(text, text.size() - marker.size()));
}

bool starts_with_money_marker(std::string_view text, std::string_view marker) {
  // Here the boundary is needed for symbols too. In "5 €2" the euro sign runs into the 2, so it is
  // not given to the 5 but left for the 2, whose preceding text ends with it.
  return text.starts_with(marker) && is_boundary(char_at(text, marker.size()));
}

std::vector<std::string_view> find_money_spans(std::string_view text) {
  std::vector<std::string_view> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find_first_of("0123456789", pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = number_end(text, start);
    const std::string_view before = text.substr(0, start);
    const std::string_view stripped_before = strip_trailing_space(before).value_or(before);
    // A marker before the number takes precedence, and the text after the number is looked at only
    // if there is none. Each number therefore gives at most one span.
    if (auto marker = marker_ending(stripped_before)) {
      const std::size_t from = stripped_before.size() - marker->size();
      spans.push_back(text.substr(from, end - from));
    } else {
      const std::string_view after = text.substr(end);
      const std::string_view stripped_after = strip_leading_space(after).value_or(after);
      if (auto marker = marker_starting(stripped_after)) {
        // The text size less what remains after stripping is the offset of the marker. For "5 €",
        // which has 5 bytes, 3 remain, so the marker starts at 2 and the span ends at 5.
        const std::size_t to = text.size() - stripped_after.size() + marker->size();
        spans.push_back(text.substr(start, to - start));
      }
    }
    pos = end;
  }
  return spans;
}

std::optional<std::string_view> single_money_span(std::string_view text) {
  auto spans = find_money_spans(text);
  // Two spans count as ambiguous even if they share a marker: "5 € 6" gives both "5 €" and "€ 6",
  // so nothing is returned.
  if (spans.size() != 1) return std::nullopt;
  return spans.front();
}

std::optional<std::string> resolve_currency(std::string_view text, std::span<const std::string> permitted) {
  const std::string upper = utf8::ascii_upper(text);
  // A permitted code found anywhere in the uppercased text wins, in the order of the permitted
  // list. An empty code would be found in any text, hence the skip.
  for (const std::string& code : permitted)
    if (!code.empty() && upper.find(code) != std::string::npos) return code;
  // A text that is itself shaped like a code is returned even if it is not in the permitted list.
  if (is_currency_code(upper)) return upper;

  const CurrencySymbolRow* winner = nullptr;
  std::size_t winner_pos = std::string_view::npos;
  for (const CurrencySymbolRow& row : CURRENCY_SYMBOLS) {
    const std::size_t found = text.find(row.symbol);
    if (found == std::string_view::npos) continue;
    // The symbol that starts earliest wins, and at the same position the longer one does, so a
    // symbol that is the beginning of another does not hide it.
    if (!winner || found < winner_pos || (found == winner_pos && row.symbol.size() > winner->symbol.size())) {
      winner = &row;
      winner_pos = found;
    }
  }
  if (!winner) return std::nullopt;
  const std::string_view* only = nullptr;
  std::size_t matches = 0;
  for (const std::string_view& candidate : winner->codes()) {
    if (std::ranges::find(permitted, candidate) == permitted.end()) continue;
    only = &candidate;
    ++matches;
  }
  // A symbol may stand for several currencies. Exactly one permitted candidate settles it; with
  // none or several the row's first code is used, so each row must list at least one.
  return std::string(matches == 1 ? *only : winner->codes().front());
}

bool marker_attests_amount(std::string_view page_text, std::string_view amount, std::string_view marker) {
  // An empty marker would match everywhere without moving `at` forward, and the loop would not
  // end.
  if (marker.empty()) return false;
  const bool word = is_word_marker(marker);
  const auto joins_word = [](std::optional<Char> c) { return c && (is_alphabetic(c->value) || c->value == U'_'); };
  for (std::size_t at = page_text.find(marker); at != std::string_view::npos;
       at = page_text.find(marker, at + marker.size())) {
    const std::size_t after = at + marker.size();
    // Letters and underscores next to a word marker rule it out, digits do not: "100kr" is looked
    // at, "krona" is skipped.
    if (word && (joins_word(char_before(page_text, at)) || joins_word(char_at(page_text, after)))) continue;
    const std::string_view before = page_text.substr(0, at);
    if (number_before_attests(before, amount)) return true;
    // A sign before the marker belongs to the number after it, as in "-$5", so that number is not
    // tried.
    if (follows_sign(before)) continue;
    if (number_after_attests(page_text.substr(after), amount)) return true;
  }
  return false;
}

bool money_attested_in_text(std::string_view page_text, std::string_view amount, std::string_view code) {
  if (!is_canonical_money_amount(amount) || !is_currency_code(code)) return false;
  if (marker_attests_amount(page_text, amount, code)) return true;
  // A symbol listed for several codes attests the amount for any of them, so a match on a shared
  // symbol does not tell those currencies apart.
  for (const CurrencySymbolRow& row : CURRENCY_SYMBOLS) {
    if (std::ranges::find(row.codes(), code) == row.codes().end()) continue;
    if (marker_attests_amount(page_text, amount, row.symbol)) return true;
  }
  return false;
}

}  // namespace nomvel::agentic::observation
