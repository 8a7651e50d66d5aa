/*
 * Turns the text of semantic nodes and free text into forms that can be compared, and cuts it to
 * bounded lengths. Word matching lower-cases first, then splits on non-word characters through
 * for_each_word. The result is either a list of words or one string with a space around each word,
 * so a plain substring search matches whole words. PhraseList holds its phrases in that same
 * padded form, and both sides of a comparison must be built by normalise_words. The remaining
 * functions extract public values, short labels and email addresses, and compare two texts by
 * prefix.
 */
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "nomvel/agentic/provider_transport/browser_search.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::work_composition::open_objective {

namespace utf8 = core::utf8;

// Each present part is preceded by a space, so name and text never fuse into one word. A node with
// neither gives an empty label.
std::string control_label(const SemanticNode& node) {
  std::string label;
  for (const auto* part : {&node.name, &node.text}) {
    if (!part->has_value()) continue;
    label += ' ';
    label += **part;
  }
  return label;
}

namespace {

// Counts as a word character for labels alone: a label that is just this sign yields one word in
// label_words but none in normalise_words.
constexpr char32_t kMultiplicationSign = U'\u00D7';

// Calls `take` with each run of characters that `is_word` accepts; a byte that is not UTF-8 ends a run.
template <typename IsWord, typename Take>
void for_each_word(std::string_view text, IsWord is_word, Take take) {
  std::size_t begin = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    // Decoding may leave pos where it was on a malformed byte; stepping one byte keeps the loop
    // from running forever.
    if (pos == start) pos = start + 1;
    const bool word_char = c && is_word(*c);
    if (word_char && !in_word) begin = start;
    if (!word_char && in_word) take(text.substr(begin, start - begin));
    in_word = word_char;
  }
  // A word that reaches the end of the text has no following character to close it, so it is
  // handed over here.
  if (in_word) take(text.substr(begin));
}

bool is_alphanumeric_char(char32_t c) { return utf8::is_alphanumeric(c); }

// The returned views point into `text`, which must outlive them.
template <typename IsWord>
std::vector<std::string_view> split_words(std::string_view text, IsWord is_word) {
  std::vector<std::string_view> words;
  for_each_word(text, is_word, [&](std::string_view word) { words.push_back(word); });
  return words;
}

bool holds_between_spaces(std::string_view normalised, std::string_view padded) {
  return normalised.find(padded) != std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> split_alphanumeric_words(std::string_view text) {
  return split_words(text, is_alphanumeric_char);
}

std::vector<std::string_view> split_label_words(std::string_view text) {
  return split_words(text, [](char32_t c) { return c == kMultiplicationSign || utf8::is_alphanumeric(c); });
}

namespace {

// Full lower-casing maps ASCII as ASCII lower-casing does, without the trip through ICU that most labels need not
// take.
std::string lower_full(std::string_view text) {
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? utf8::ascii_lower(text) : utf8::to_lower_full(text);
}

}  // namespace

std::vector<std::string> label_words(std::string_view text) {
  const std::string lower = lower_full(text);
  std::vector<std::string> words;
  // The words are copied because the views point into `lower`, which ends with this function.
  for (const std::string_view word : split_label_words(lower)) words.emplace_back(word);
  return words;
}

// The phrase must appear as adjacent whole words in order: "add to cart" contains "to cart" but
// not "add cart". An empty phrase matches nothing.
bool words_contain_words(std::span<const std::string> words, std::span<const std::string> phrase_words) {
  return !phrase_words.empty() && !std::ranges::search(words, phrase_words).empty();
}

bool words_contain_phrase(std::span<const std::string> words, std::string_view phrase) {
  return words_contain_words(words, label_words(phrase));
}

// "Add to-cart!" becomes " add to cart ". Text without words becomes two spaces, the only case
// where two spaces stand together.
std::string normalise_words(std::string_view text) {
  const std::string lower = lower_full(text);
  std::string out = " ";
  out.reserve(lower.size() + 2);
  for_each_word(lower, is_alphanumeric_char, [&](std::string_view word) {
    // Size 1 means only the leading space is there, so the first word needs no separator.
    if (out.size() > 1) out += ' ';
    out += word;
  });
  out += ' ';
  return out;
}

PhraseList::PhraseList(std::span<const std::string_view> phrases) {
  entries_.reserve(phrases.size());
  for (const std::string_view phrase : phrases) {
    std::string entry = normalise_words(phrase);
    // A size of 2 is a phrase with no words; keeping it would make such an entry equal to any text
    // without words.
    if (entry.size() > 2) entries_.push_back(std::move(entry));
  }
}

// `normalised` must come from normalise_words and the words must already be lower-case, since
// neither is converted here.
bool contains_listed_word(std::string_view normalised, std::span<const std::string_view> words) {
  for (const std::string_view word : words) {
    // The search resumes one byte on after a hit inside a longer word. For "art" in " cart art ",
    // the hit at 2 follows "c" and is passed over; the one at 6 has spaces on both sides.
    for (std::size_t at = normalised.find(word); at != std::string_view::npos; at = normalised.find(word, at + 1)) {
      if (at > 0 && normalised[at - 1] == ' ' && at + word.size() < normalised.size() &&
          normalised[at + word.size()] == ' ') {
        return true;
      }
    }
  }
  return false;
}

// The padding of both sides prevents partial words from matching: " cart " is not found in " my
// carts ".
bool contains_listed_phrase(std::string_view text, const PhraseList& phrases) {
  const std::string normalised = normalise_words(text);
  return std::ranges::any_of(phrases.padded_entries(),
                             [&](const std::string& entry) { return holds_between_spaces(normalised, entry); });
}

bool equals_listed_phrase(std::string_view text, const PhraseList& phrases) {
  const std::string normalised = normalise_words(text);
  return std::ranges::find(phrases.padded_entries(), normalised) != phrases.padded_entries().end();
}

std::optional<std::string> value_text(const SemanticNode& node) {
  if (node.sensitivity != agentic::observation::Sensitivity::Public) return std::nullopt;
  const auto* text = std::get_if<std::string>(&node.value);
  if (!text) return std::nullopt;
  // The cut falls on a character boundary, so a multi-byte character is never split. The blank
  // test below sees only the kept part.
  const std::string_view kept = std::string_view(*text).substr(0, utf8::floor_char_boundary(*text, kValueTextBytes));
  if (utf8::is_blank(kept)) return std::nullopt;
  return std::string(kept);
}

// Whitespace is collapsed before the cut, so runs of spaces do not use up the limit.
std::string collapse_and_cut(std::string_view text, std::size_t limit) {
  return agentic::provider_transport::truncate_to_boundary(agentic::provider_transport::push_collapsed_whitespace(text),
                                                           limit);
}

std::string short_label_or(std::string_view text, std::string_view fallback) {
  std::string label = collapse_and_cut(text, kShortLabelCutBytes);
  // A label still too long after the cut is replaced whole by the fallback, not shortened further.
  if (label.empty() || label.size() > kShortLabelBytes) return std::string(fallback);
  return label;
}

namespace {

constexpr std::string_view kAddressSeparators = "\"'(),;<>[]";
constexpr std::string_view kAddressEndMarks = "!.:?";

bool is_domain_part(std::string_view domain) {
  if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < domain.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(domain, pos);
    // Malformed UTF-8 disqualifies the whole domain.
    if (pos == start || !c) return false;
    if (*c != U'-' && *c != U'.' && !utf8::is_alphanumeric(*c)) return false;
  }
  return true;
}

// The token when it is an address, stripped of its end marks; none otherwise.
std::optional<std::string_view> address_of_token(std::string_view token) {
  const std::size_t first = token.find_first_not_of(kAddressEndMarks);
  if (first == std::string_view::npos) return std::nullopt;
  // Trimming must precede the domain check, which accepts dots anywhere but in front and would
  // otherwise keep a sentence's full stop.
  token = token.substr(first, token.find_last_not_of(kAddressEndMarks) - first + 1);
  const std::size_t at = token.find('@');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  if (!is_domain_part(token.substr(at + 1))) return std::nullopt;  // a second "@" is no domain character
  return token;
}

}  // namespace

// Addresses come back lower-cased, in order of first appearance, with repeats that differ only in
// case dropped.
std::vector<std::string> email_addresses_in(std::string_view text) {
  std::vector<std::string> addresses;
  std::unordered_set<std::string> seen;
  const auto take = [&](std::string_view token) {
    const auto address = address_of_token(token);
    if (!address) return;
    std::string lower = utf8::to_lower_full(*address);
    // The set takes a copy first; only then may the string be moved into the result.
    if (seen.insert(lower).second) addresses.push_back(std::move(lower));
  };
  std::size_t begin = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = utf8::next(text, pos);
    if (pos == start) pos = start + 1;
    // The range check comes before the narrowing cast: U+0128 would otherwise become 0x28, an
    // opening bracket, and split the token.
    const bool separates =
        c && (utf8::is_white_space(*c) ||
              (*c < 0x80 && kAddressSeparators.find(static_cast<char>(*c)) != std::string_view::npos));
    if (!separates) continue;
    // Adjacent separators leave an empty token, which is skipped.
    if (start > begin) take(text.substr(begin, start - begin));
    begin = pos;
  }
  if (text.size() > begin) take(text.substr(begin));
  return addresses;
}

// Texts of equal length must be identical. Otherwise the shorter must be a prefix of the longer
// and have at least kAgreeingPrefixBytes bytes. An empty text agrees with nothing, not even
// another empty one.
bool texts_agree(std::string_view value, std::string_view reference) {
  const std::size_t common = std::min(value.size(), reference.size());
  if (common == 0) return false;
  if (value.substr(0, common) != reference.substr(0, common)) return false;
  return value.size() == reference.size() || common >= kAgreeingPrefixBytes;
}

}  // namespace nomvel::work_composition::open_objective
