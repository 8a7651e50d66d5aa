/*
 * Judges what a page shows from its semantic frame: whether a field searches, whether a label
 * invites writing, what amount a label carries, and whether a text reports finished work. Most
 * tests reduce a control to its label and match that against the word lists below; the search test
 * also climbs through the node's ancestors and looks inside enclosing forms. The amount test finds
 * a number first and then widens to the words around it. Nothing is kept between calls except the
 * phrase lists, each built once on first use, so the tests can run in any order.
 */
#include "nomvel/work_composition/open_objective/site_work/page_tests.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "node_walk.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/work_composition/open_objective/text/control_text.hpp"

namespace nomvel::work_composition::open_objective {

namespace {

namespace obs = agentic::observation;
namespace utf8 = core::utf8;
using obs::LandmarkKind;
using obs::SemanticRole;

constexpr std::array<std::string_view, 7> kComposerWords = {
    "message", "reply", "comment", "write a", "chat", "napisz", "wiadomość",
};
constexpr std::array<std::string_view, 14> kSearchWords = {
    "search",        "what are you looking for",
    "szukaj",        "wyszukaj",
    "czego szukasz", "suche",
    "suchen",        "wonach suchst du",
    "rechercher",    "recherche",
    "buscar",        "cerca",
    "zoeken",        "hledat",
};
// Plain substrings of the lower-cased label, so "$12" and "12zł" carry one.
constexpr std::array<std::string_view, 9> kCurrencyMarkers = {"$", "€", "£", "zł", "pln", "usd", "eur", "gbp", "¥"};
constexpr std::array<std::string_view, 3> kTotalWords = {"total", "razem", "suma"};
constexpr std::array<std::string_view, 18> kCompletionWords = {
    "sent",    "posted",   "published", "booked",       "ordered",   "purchased", "paid",
    "deleted", "removed",  "saved",     "submitted",    "confirmed", "reserved",  "thank you for your order",
    "wysłano", "zapisano", "usunięto",  "opublikowano",
};
constexpr std::array<std::string_view, 5> kDraftWords = {"draft", "drafts", "autosaved", "szkic", "wersja robocza"};
// Consulted last, when a completion word stands in the middle of a text and needs a verb form
// beside it to count as a report.
constexpr std::array<std::string_view, 5> kPassiveMarkers = {"has been", "have been", "was", "were", "is now"};

// Two bytes in UTF-8, so it can't be tested as a single char; the scans below compare and step
// over it as a whole.
constexpr std::string_view kNoBreakSpace = "\u00a0";

bool holds_currency_marker(std::string_view lower) {
  return std::ranges::any_of(kCurrencyMarkers,
                             [&](std::string_view marker) { return lower.find(marker) != std::string_view::npos; });
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool no_break_space_at(std::string_view text, std::size_t at) { return text.substr(at).starts_with(kNoBreakSpace); }

// The length of the amount run at `at`: digits, spaces, commas, full stops and no-break spaces.
std::size_t amount_run_end(std::string_view label, std::size_t at) {
  // The result is a position in the label, one past the run. For "$12.99 USD" starting at 1 it is
  // 7, because the space after the number belongs to the run and the "U" ends it.
  while (at < label.size()) {
    const char c = label[at];
    if (is_ascii_digit(c) || c == ' ' || c == ',' || c == '.') {
      ++at;
    } else if (no_break_space_at(label, at)) {
      at += kNoBreakSpace.size();
    } else {
      break;
    }
  }
  return at;
}

// The digits and full stops of the run as a decimal number: at least one digit and at most one full stop. The
// digits are read as one whole number and divided once, so "12.99" is the double nearest to 12.99.
std::optional<double> read_decimal(std::string_view run) {
  double digits = 0, divisor = 1;
  bool digit = false, stop = false;
  // Commas and spaces are skipped as grouping, so "1,299.50" gathers the digits 129950 with a
  // divisor of 100 and gives 1299.5. A second full stop, as in "1.299.000", refuses the whole run.
  for (const char c : run) {
    if (c == '.') {
      if (stop) return std::nullopt;
      stop = true;
    } else if (is_ascii_digit(c)) {
      digit = true;
      digits = digits * 10 + (c - '0');
      if (stop) divisor *= 10;
    }
  }
  if (!digit) return std::nullopt;
  return digits / divisor;
}

bool is_word_break(std::string_view text, std::size_t at) {
  return is_ascii_space(text[at]) || no_break_space_at(text, at);
}

}  // namespace

// Relies on the list being in document order, where a node's descendants follow it directly with a
// greater depth. With depths 1, 2, 3, 2, 1 and index 0 the span holds the first four nodes, the
// node itself included. An index outside the list gives an empty span. The span borrows the
// frame's nodes, so it must not outlive them.
std::span<const SemanticNode> node_span(const SemanticFrame& frame, std::size_t index) {
  const std::span<const SemanticNode> nodes(frame.nodes);
  if (index >= nodes.size()) return {};
  std::size_t end = index + 1;
  while (end < nodes.size() && nodes[end].depth > nodes[index].depth) ++end;
  return nodes.subspan(index, end - index);
}

bool is_search_field(const SemanticNode& node, const SemanticFrame& frame) {
  static const PhraseList search_words(kSearchWords);
  if (node.role == SemanticRole::Searchbox) return true;
  if (node.form_facts && node.form_facts->search_form) return true;
  // Label words count only on these two text-entry roles, so a link or button reading "Search"
  // does not pass by its words. It can still pass below by standing inside a search landmark.
  if ((node.role == SemanticRole::Textbox || node.role == SemanticRole::Combobox) &&
      contains_listed_phrase(control_label(node), search_words)) {
    return true;
  }
  return node_walk::find_ancestor(node, frame,
                                  [&](std::size_t index) {
                                    const LandmarkKind landmark = frame.nodes[index].landmark;
                                    if (landmark == LandmarkKind::Search) return true;
                                    // A form proves nothing by itself: it counts only when its
                                    // span holds a search box. Returning false lets the walk go on
                                    // to farther ancestors.
                                    if (landmark != LandmarkKind::Form) return false;
                                    const auto span = node_span(frame, index);
                                    return std::ranges::any_of(
                                        span, [](const SemanticNode& n) { return n.role == SemanticRole::Searchbox; });
                                  })
      .has_value();
}

// Looks at the label alone and not at the role, so a caller that needs a text box has to test for
// one itself.
bool is_composer_label(const SemanticNode& node) {
  static const PhraseList composer_words(kComposerWords);
  return contains_listed_phrase(control_label(node), composer_words);
}

bool is_content_page(std::span<const SemanticNode> nodes) { return is_content_page_among(nodes); }

// For "Total $12.99 USD" the first digit is at 7 and the run ends at 13. Walking back to the space
// puts the word start at 6, which gives the text "$12.99", and the next word "USD" is a marker and
// is added: "$12.99 USD" with the value 12.99.
std::optional<LabelAmount> amount_in_label(const SemanticNode& node) {
  static const PhraseList total_words(kTotalWords);
  const std::string label = control_label(node);
  // The lower-cased copy serves only this check. Positions below are taken in the original label,
  // since lower-casing can change byte lengths.
  if (!holds_currency_marker(utf8::to_lower_full(label))) return std::nullopt;
  const std::size_t first_digit = std::ranges::find_if(label, is_ascii_digit) - label.begin();
  if (first_digit == label.size()) return std::nullopt;
  const std::size_t run_end = amount_run_end(label, first_digit);
  const auto value = read_decimal(std::string_view(label).substr(first_digit, run_end - first_digit));
  if (!value) return std::nullopt;

  // Back to the start of the word, so that a marker written before the number stays in the text. A
  // no-break space ends the word just as a plain one does.
  std::size_t word_start = first_digit;
  while (word_start > 0 && !is_ascii_space(label[word_start - 1]) &&
         !(word_start >= kNoBreakSpace.size() && no_break_space_at(label, word_start - kNoBreakSpace.size()))) {
    --word_start;
  }
  LabelAmount amount{
      .value = *value,
      .text = std::string(utf8::trim_white_space(std::string_view(label).substr(word_start, run_end - word_start))),
      .total = contains_listed_phrase(label, total_words),
  };
  // The run has already taken in the spaces after the number, so a currency word starts right
  // here: "12zł" becomes "12 zł". The word must equal a marker entirely; "zł/kg" is left out.
  std::size_t next_end = run_end;
  while (next_end < label.size() && !is_word_break(label, next_end)) ++next_end;
  const std::string_view next_word = std::string_view(label).substr(run_end, next_end - run_end);
  if (!next_word.empty() &&
      std::ranges::find(kCurrencyMarkers, utf8::to_lower_full(next_word)) != kCurrencyMarkers.end()) {
    amount.text += ' ';
    amount.text += next_word;
  }
  return amount;
}

bool reports_completion(std::string_view text) {
  static const PhraseList completion_words(kCompletionWords);
  static const PhraseList draft_words(kDraftWords);
  static const PhraseList passive_markers(kPassiveMarkers);
  const std::string normalised = normalise_words(text);
  std::vector<std::string_view> words;
  // Starts past the leading space and needs a closing one: without it, find gives npos and the
  // scan would wrap to the beginning. The words are views into the normalised text, which has to
  // outlive them.
  for (std::size_t at = 1; at < normalised.size();) {
    const std::size_t space = normalised.find(' ', at);
    if (space > at) words.push_back(std::string_view(normalised).substr(at, space - at));
    at = space + 1;
  }
  if (words.empty() || words.size() > kCompletionTextWords) return false;
  const auto holds = [&](const PhraseList& list) {
    return std::ranges::any_of(list.padded_entries(),
                               [&](const std::string& entry) { return normalised.find(entry) != std::string::npos; });
  };
  // A draft word overrides any completion word, so "Draft saved" is no report.
  if (!holds(completion_words) || holds(draft_words)) return false;
  const auto one_word_completion = [&](std::string_view word) {
    return std::ranges::any_of(kCompletionWords, [&](std::string_view entry) { return entry == word; });
  };
  // A completion word at either end is enough, as in "Message sent".
  if (one_word_completion(words.front()) || one_word_completion(words.back())) return true;
  const bool multi_word = std::ranges::any_of(completion_words.padded_entries(), [&](const std::string& entry) {
    // True for entries of several words: in a padded one-word entry the next space after the first
    // is its last character.
    return entry.find(' ', 1) + 1 < entry.size() && normalised.find(entry) != std::string::npos;
  });
  // What remains has its word in the middle: "Your order has been paid in full" passes by "has
  // been", while "The paid plan includes support" does not.
  return multi_word || holds(passive_markers);
}

}  // namespace nomvel::work_composition::open_objective
