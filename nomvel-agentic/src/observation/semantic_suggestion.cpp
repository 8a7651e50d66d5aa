/*
 * Finds the one suggestion on a page, such as a list option or a calendar day, that fits a typed
 * value, and answers with its ref. Candidates are gathered from the snapshot's frames, their
 * labels are folded to lower case with single spaces, and the value is then matched as a date or
 * as whole words. A tie gives 0, the same answer as no match. The remaining functions answer
 * related questions about the same snapshot, such as which text field has focus.
 */
#include "nomvel/agentic/observation/semantic_suggestion.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "nomvel/agentic/provider_transport/record_steps.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::observation {

namespace {

namespace utf8 = core::utf8;

constexpr std::array<std::string_view, 12> kSuggestionMonths{"january", "february", "march",     "april",
                                                             "may",     "june",     "july",      "august",
                                                             "september", "october", "november", "december"};
constexpr std::array<std::string_view, 4> kDateRangeSeparators{" - ", " to ", " \u2013 ", " \u2014 "};
// Ancestor chains never pass the frame's node ceiling; a broken parent index cannot loop longer.
constexpr std::size_t kSuggestionAncestorLimit = kMaxSnapshotNodes;

bool suggestion_has_role(const SemanticNode& node, std::initializer_list<SemanticRole> roles) {
  return std::ranges::find(roles, node.role) != roles.end();
}

// Calls `visit` with each ancestor of the node at `index` until it answers true; whether one did.
template <class Visit>
bool any_suggestion_ancestor(std::span<const SemanticNode> nodes, std::size_t index, Visit visit) {
  // The walk starts at the parent, so a node does not count as its own ancestor. A parent index
  // outside the span ends it like a missing one.
  std::optional<std::uint16_t> parent = nodes[index].parent;
  for (std::size_t steps = 0; parent && *parent < nodes.size() && steps < kSuggestionAncestorLimit; ++steps) {
    if (visit(*parent)) return true;
    parent = nodes[*parent].parent;
  }
  return false;
}

bool suggestion_candidate(std::span<const SemanticNode> nodes, std::size_t index) {
  const SemanticNode& node = nodes[index];
  if (!node.rect || (node.operations & kOpClick) == 0) return false;
  if (node.role == SemanticRole::Option) return true;
  if (!suggestion_has_role(node, {SemanticRole::Link, SemanticRole::Button, SemanticRole::Cell}) || !node.parent) {
    return false;
  }
  // Each call walks the whole chain again, so the dialog and the list may stand in either order
  // above the node.
  const auto above = [&](SemanticRole role) {
    return any_suggestion_ancestor(nodes, index, [&](std::size_t at) { return nodes[at].role == role; });
  };
  return above(SemanticRole::Listbox) ||
         (above(SemanticRole::Dialog) && (above(SemanticRole::List) || above(SemanticRole::Table)));
}

std::string suggestion_label(const SemanticNode& node) {
  // A name that is present wins over the text even when it is empty. With neither, the label is
  // empty.
  return fold_suggestion_text(node.name ? *node.name : node.text ? *node.text : std::string_view());
}

// The words are views into the given text, which has to outlive them. Folded text has single
// spaces and none at the ends, so no empty words arise.
std::vector<std::string_view> suggestion_words(std::string_view folded) {
  std::vector<std::string_view> words;
  while (!folded.empty()) {
    const std::size_t space = folded.find(' ');
    words.push_back(folded.substr(0, space));
    if (space == std::string_view::npos) break;
    folded.remove_prefix(space + 1);
  }
  return words;
}

std::optional<std::uint32_t> suggestion_number(std::string_view text) {
  // Nine digits give at most 999999999, which fits in 32 bits, so the conversion below cannot
  // overflow and its result needs no check.
  if (text.empty() || text.size() > 9 || !std::ranges::all_of(text, utf8::is_ascii_digit)) return std::nullopt;
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Letters only, counted in characters.
std::optional<std::size_t> suggestion_letter_count(std::string_view word) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < word.size()) {
    const auto c = utf8::next(word, pos);
    // Malformed UTF-8, punctuation or an ASCII digit disqualifies the whole word, so "5th" has no
    // letter count.
    if (!c || !utf8::is_alphanumeric(*c) || (*c >= U'0' && *c <= U'9')) return std::nullopt;
    ++count;
  }
  return count;
}

bool suggestion_year_word(std::string_view word) {
  // The length test comes first, so front() is not called on an empty word.
  return word.size() == 4 && std::ranges::all_of(word.front() == '+' ? word.substr(1) : word, utf8::is_ascii_digit);
}

// Expects a month from 1 to 12, as parse_suggestion_date ensures, because it indexes the month
// table. The day has to stand as a word of its own without a leading zero.
bool label_shows_date(std::string_view label, const SuggestionDate& date) {
  const std::vector<std::string_view> words = suggestion_words(label);
  const std::string day = std::to_string(date.day);
  const std::string_view month = kSuggestionMonths[date.month - 1];
  if (std::ranges::find(words, day) == words.end()) return false;
  // The first word of three or more letters that is no longer than the month's name decides. For
  // March, "wednesday 5 mar" skips "wednesday" (9 bytes against 5) and takes "mar", which begins
  // "march".
  const auto month_word = std::ranges::find_if(words, [&](std::string_view word) {
    const auto letters = suggestion_letter_count(word);
    return letters && *letters >= 3 && word.size() <= month.size();
  });
  if (month_word == words.end() || !month.starts_with(*month_word)) return false;
  // A label without a year is accepted, but once it shows one, the wanted year must be among its
  // words.
  if (std::ranges::any_of(words, suggestion_year_word)) {
    return std::ranges::find(words, std::to_string(date.year)) != words.end();
  }
  return true;
}

std::size_t suggestion_alphanumerics(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (c && utf8::is_alphanumeric(*c)) ++count;
  }
  return count;
}

// The ref of the only node `keep` accepts, or 0 for none or several.
template <class Keep>
std::uint16_t only_suggestion(const std::vector<SnapshotNode>& candidates, const std::vector<std::string>& labels,
                              Keep keep) {
  // Labels and candidates run in parallel, so index i means the same node in both. Zero can mark
  // "nothing yet" because assembled refs start at 1.
  std::uint16_t found = 0;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!keep(labels[i])) continue;
    if (found != 0) return 0;
    found = candidates[i].node().ref;
  }
  return found;
}

bool focused_text_entry(const SemanticNode& node) {
  return suggestion_has_role(node, {SemanticRole::Textbox, SemanticRole::Searchbox, SemanticRole::Combobox}) &&
         (node.states & kStateFocused) != 0 && node.rect && node.sensitivity == Sensitivity::Public &&
         (node.operations & kOpFill) != 0;
}

}  // namespace

std::string fold_suggestion_text(std::string_view text) {
  const std::string lower = utf8::to_lower_full(text);
  std::string folded;
  folded.reserve(lower.size());
  std::size_t pos = 0;
  bool space = false;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next(lower, pos);
    if (c && utf8::is_white_space(*c)) {
      // A run of white space is only remembered here and written as one space before the next
      // character. Leading and trailing runs thus vanish: "  New \t York " becomes "new york".
      space = !folded.empty();
      continue;
    }
    if (space) folded.push_back(' ');
    space = false;
    folded.append(lower, start, pos - start);
  }
  return folded;
}

// The results point into the snapshot's frames, so the snapshot must outlive them.
std::vector<SnapshotNode> collect_suggestion_candidates(const SemanticSnapshot& snapshot) {
  std::vector<SnapshotNode> candidates;
  for (const SemanticFrame& frame : snapshot.frames) {
    for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
      if (suggestion_candidate(frame.nodes, i)) candidates.push_back(SnapshotNode{&frame, i});
    }
  }
  return candidates;
}

std::optional<SuggestionDate> parse_suggestion_date(std::string_view text) {
  std::string_view rest = utf8::trim_white_space(text);
  std::array<std::uint32_t, 3> numbers{};
  std::size_t count = 0;
  while (true) {
    const std::size_t cut = rest.find_first_of("-/.");
    const auto number = suggestion_number(rest.substr(0, cut));
    if (!number || count == numbers.size()) return std::nullopt;
    numbers[count++] = *number;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (count != 3) return std::nullopt;
  SuggestionDate date;
  // The number of 1000 or more shows which end holds the year. 2024-3-5 and 3/5/2024 give the same
  // date, while 3/5/24 is refused.
  if (numbers[0] >= 1000) {
    date = SuggestionDate{numbers[1], numbers[0], numbers[2]};
  } else if (numbers[2] >= 1000) {
    date = SuggestionDate{numbers[0], numbers[2], numbers[1]};
  } else {
    return std::nullopt;
  }
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return std::nullopt;
  return date;
}

// Both halves must parse as dates, otherwise the text comes back whole, so "flights to paris" is
// not cut. The separators include spaces, which keeps the hyphens inside 2024-03-05 from splitting
// it.
std::variant<std::string, std::pair<std::string, std::string>> split_date_range(std::string_view text) {
  for (const std::string_view separator : kDateRangeSeparators) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) continue;
    const std::string_view start = text.substr(0, at);
    const std::string_view end = text.substr(at + separator.size());
    if (parse_suggestion_date(start) && parse_suggestion_date(end)) {
      return std::pair{std::string(utf8::trim_white_space(start)), std::string(utf8::trim_white_space(end))};
    }
  }
  return std::string(text);
}

std::uint16_t choose_suggestion_ref(const SemanticSnapshot& snapshot, std::string_view value) {
  const std::vector<SnapshotNode> candidates = collect_suggestion_candidates(snapshot);
  std::vector<std::string> labels;
  labels.reserve(candidates.size());
  for (const SnapshotNode& candidate : candidates) labels.push_back(suggestion_label(candidate.node()));

  // A value that reads as a date is matched as a date only; there is no fallback to text.
  if (const auto date = parse_suggestion_date(value)) {
    return only_suggestion(candidates, labels, [&](const std::string& label) { return label_shows_date(label, *date); });
  }
  const std::string folded = fold_suggestion_text(value);
  // Shorter values would fit too many labels, so they select nothing.
  if (suggestion_alphanumerics(folded) < 2) return 0;
  const auto exact = [&](const std::string& label) { return label == folded; };
  // Exact labels take precedence over partial ones. Two identical exact labels give 0 and do not
  // fall through to the word match.
  if (std::ranges::any_of(labels, exact)) return only_suggestion(candidates, labels, exact);
  const std::string word = folded + ' ';
  const std::string inner = ' ' + word;
  return only_suggestion(candidates, labels, [&](const std::string& label) {
    // Padding both sides with spaces makes the search respect word ends: "new york" is found in
    // "new york city" but not in "new yorker".
    return label.starts_with(word) || (' ' + label + ' ').find(inner) != std::string::npos;
  });
}

bool node_name_contains_text(const SemanticSnapshot& snapshot, std::uint16_t ref, std::string_view text) {
  const std::string folded = fold_suggestion_text(text);
  // Without this, an empty text would search for two spaces, which a padded empty name contains.
  if (folded.empty()) return false;
  for (const SemanticFrame& frame : snapshot.frames) {
    for (const SemanticNode& node : frame.nodes) {
      if (node.ref != ref) continue;
      if (!node.name) return false;
      return (' ' + fold_suggestion_text(*node.name) + ' ').find(' ' + folded + ' ') != std::string::npos;
    }
  }
  return false;
}

std::uint16_t focused_text_entry_ref(const SemanticSnapshot& snapshot) {
  for (const SemanticFrame& frame : snapshot.frames) {
    const auto found = std::ranges::find_if(frame.nodes, focused_text_entry);
    if (found != frame.nodes.end()) return found->ref;
  }
  return 0;
}

std::optional<std::string> focused_field_ref(bool wanted, const SemanticSnapshot& snapshot) {
  if (!wanted) return std::nullopt;
  const std::uint16_t ref = focused_text_entry_ref(snapshot);
  if (ref == 0) return std::nullopt;
  return provider_transport::node_ref_text(ref);
}

// The cursor belongs to the caller and moves past each node looked at, including the match. A
// later call resumes there, so options already passed are not considered again for another index.
bool has_option_descendant(std::span<const SemanticNode> nodes, std::size_t& position, std::size_t index) {
  while (position < nodes.size()) {
    const std::size_t at = position++;
    if (nodes[at].role != SemanticRole::Option) continue;
    if (any_suggestion_ancestor(nodes, at, [&](std::size_t ancestor) { return ancestor == index; })) return true;
  }
  return false;
}

std::optional<url::Url> image_source_if(bool wanted, const SemanticNode& node) {
  if (!wanted) return std::nullopt;
  return node.image_source;
}

}  // namespace nomvel::agentic::observation
