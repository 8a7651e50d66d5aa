/*
 * Holds the small, stateless steps that turn page snapshots into decision options and turn
 * citation keys, currency marks and validator refusals into plain values. Most functions read
 * spans of nodes or strings and give back an index, a reference number or a new list, so a result
 * that is an index or a view means something only while the caller's data stands. Zero serves as
 * "no reference" throughout, which is why the parsers and searches never yield it as a match. The
 * only data kept here is the constant currency table, which the caller fetches and hands to the
 * amount check.
 */
#include "nomvel/agentic/provider_transport/decision/selection.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

using observation::SemanticFrame;
using observation::SemanticNode;
using observation::SemanticRole;
using observation::Sensitivity;

namespace {

// False for an absent text as well as for a blank one, so callers can move on to their next source
// in both cases.
bool selection_has_content(const std::optional<std::string>& text) {
  return text && !core::utf8::is_blank(*text);
}

// A point, hyphen, slash or currency sign does not split, so "3.5" stays one piece. A comma does,
// so "1,200" becomes "1" and "200".
bool selection_is_query_separator(char32_t c) {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U',':
    case U';':
    case U'[':
    case U']':
      return true;
    default:
      return core::utf8::is_white_space(c);
  }
}

// Beyond ASCII the Unicode category decides, and letter numbers and other numbers count too: a
// Roman numeral sign, a superscript two or a one-half sign makes its piece numeric.
bool selection_is_numeric_char(char32_t c) {
  if (c < 0x80) return core::utf8::is_ascii_digit(static_cast<char>(c));
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

constexpr std::array<std::string_view, 1> kSelectionMarkUsd{"USD"};
constexpr std::array<std::string_view, 1> kSelectionMarkCad{"CAD"};
constexpr std::array<std::string_view, 1> kSelectionMarkAud{"AUD"};
constexpr std::array<std::string_view, 1> kSelectionMarkNzd{"NZD"};
constexpr std::array<std::string_view, 1> kSelectionMarkHkd{"HKD"};
constexpr std::array<std::string_view, 1> kSelectionMarkBrl{"BRL"};
// A bare "$" does not say which dollar is meant, so it stands for each of these codes. The real is
// not among them and is matched by "R$" alone.
constexpr std::array<std::string_view, 7> kSelectionMarkDollar{"USD", "CAD", "AUD", "NZD", "MXN", "SGD", "HKD"};
constexpr std::array<std::string_view, 1> kSelectionMarkEur{"EUR"};
constexpr std::array<std::string_view, 1> kSelectionMarkGbp{"GBP"};
constexpr std::array<std::string_view, 1> kSelectionMarkPln{"PLN"};
constexpr std::array<std::string_view, 2> kSelectionMarkYen{"JPY", "CNY"};
constexpr std::array<std::string_view, 1> kSelectionMarkInr{"INR"};
constexpr std::array<std::string_view, 1> kSelectionMarkKrw{"KRW"};
constexpr std::array<std::string_view, 1> kSelectionMarkTry{"TRY"};
constexpr std::array<std::string_view, 1> kSelectionMarkRub{"RUB"};
constexpr std::array<std::string_view, 1> kSelectionMarkCzk{"CZK"};
constexpr std::array<std::string_view, 3> kSelectionMarkKrona{"SEK", "NOK", "DKK"};
constexpr std::array<std::string_view, 1> kSelectionMarkChf{"CHF"};
constexpr std::array<std::string_view, 1> kSelectionMarkHuf{"HUF"};

// Rows are tried from top to bottom, so a code's more specific marks come before the bare sign:
// for CAD that is "CA$", then "C$", then "$". Several rows may share a code, and one row may carry
// several codes.
const std::array<CurrencyMarkRow, 22> kSelectionCurrencyMarkRows{{
    {"US$", kSelectionMarkUsd},
    {"CA$", kSelectionMarkCad},
    {"AU$", kSelectionMarkAud},
    {"NZ$", kSelectionMarkNzd},
    {"HK$", kSelectionMarkHkd},
    {"R$", kSelectionMarkBrl},
    {"C$", kSelectionMarkCad},
    {"A$", kSelectionMarkAud},
    {"$", kSelectionMarkDollar},
    {"\u20AC", kSelectionMarkEur},
    {"\u00A3", kSelectionMarkGbp},
    {"z\u0142", kSelectionMarkPln},
    {"zl", kSelectionMarkPln},
    {"\u00A5", kSelectionMarkYen},
    {"\u20B9", kSelectionMarkInr},
    {"\u20A9", kSelectionMarkKrw},
    {"\u20BA", kSelectionMarkTry},
    {"\u20BD", kSelectionMarkRub},
    {"K\u010D", kSelectionMarkCzk},
    {"kr", kSelectionMarkKrona},
    {"Fr.", kSelectionMarkChf},
    {"Ft", kSelectionMarkHuf},
}};

std::string selection_citation_key(std::uint16_t number) { return "@r" + std::to_string(number); }

}  // namespace

// Falls back from the text to a string value and then to the name, passing over blank ones; a
// value of another type is ignored. The view points into the node, so it must not outlive it.
std::optional<std::string_view> node_primary_text(const SemanticNode& node) {
  if (selection_has_content(node.text)) return *node.text;
  if (const auto* value = std::get_if<std::string>(&node.value); value && !core::utf8::is_blank(*value)) {
    return *value;
  }
  if (selection_has_content(node.name)) return *node.name;
  return std::nullopt;
}

// The lowest heading level wins, and the strict comparison keeps the earlier of two equals. With
// levels none, 3, 2, 2 the third candidate is picked. The result is an index into nodes, not a
// place in candidates.
std::optional<std::size_t> pick_record_title_node(std::span<const SemanticNode> nodes,
                                                  std::span<const std::size_t> candidates) {
  std::optional<std::size_t> best;
  // One above the 255 given to a node without a heading level, so that such a node can still win
  // when no heading is among the candidates.
  unsigned best_key = 256;
  for (const std::size_t index : candidates) {
    if (index >= nodes.size() || !node_primary_text(nodes[index])) continue;
    const unsigned key = nodes[index].heading_level.value_or(255);
    if (key < best_key) {
      best_key = key;
      best = index;
    }
  }
  return best;
}

// Gives one reference per index, keeping order and repeats. Every index must be below
// nodes.size(), as none is checked here.
std::vector<std::uint16_t> collect_node_refs(std::span<const SemanticNode> nodes,
                                             std::span<const std::size_t> indexes) {
  std::vector<std::uint16_t> refs;
  refs.reserve(indexes.size());
  for (const std::size_t index : indexes) refs.push_back(nodes[index].ref);
  return refs;
}

// A NaN start means that no probability is known yet. Options without an answer are passed over,
// so the start comes back unchanged when none is found.
double best_option_probability(double start, std::span<const std::string_view> options,
                               const decision::ChoiceAnswer& answer) {
  double best = start;
  for (const std::string_view option : options) {
    const auto found = answer.probabilities.find(option);
    if (found == answer.probabilities.end()) continue;
    // std::max with NaN as its first argument returns that NaN, so a NaN start has to be replaced
    // outright. From NaN, 0.2 and then 0.7 give 0.7.
    best = std::isnan(best) ? found->second : std::max(best, found->second);
  }
  return best;
}

// Uses the "@a" prefix, which parse_citation_ref does not accept, and pairs each option with a
// JSON null. Order and repeats are kept.
std::vector<std::pair<std::string, nlohmann::json>> ref_option_entries(std::span<const std::uint16_t> refs) {
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  entries.reserve(refs.size());
  for (const std::uint16_t ref : refs) entries.emplace_back("@a" + std::to_string(ref), nullptr);
  return entries;
}

// Nodes that are not public are never handed to the test, so a mention found only there reads as
// false. A node's string value is not looked at either, only its name and text.
bool any_item_node_mentions(std::span<const SemanticNode> nodes, std::span<const std::size_t> indexes,
                            bool (*test)(std::string_view)) {
  for (const std::size_t index : indexes) {
    if (index >= nodes.size()) continue;
    const SemanticNode& node = nodes[index];
    if (node.sensitivity != Sensitivity::Public) continue;
    if (node.name && test(*node.name)) return true;
    if (node.text && test(*node.text)) return true;
  }
  return false;
}

// refs must be sorted ascending, since it is searched by halves. The answer follows page order,
// not number order: with refs {3, 8} and node 8 standing before node 3, it is 8.
std::uint16_t first_ref_in_set(std::span<const SemanticFrame> frames, std::span<const std::uint16_t> refs) {
  for (const SemanticFrame& frame : frames) {
    for (const SemanticNode& node : frame.nodes) {
      if (node.ref != 0 && std::ranges::binary_search(refs, node.ref)) return node.ref;
    }
  }
  return 0;
}

// Compares bytes, case included, and reports a byte offset. At the same offset the longer term
// wins: in "not now", the terms "now", "no" and "not" match at 4, 0 and 0, so "not" is returned.
std::optional<TermMatch> earliest_term_match(std::string_view text, std::span<const std::string_view> terms) {
  std::optional<TermMatch> best;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // An empty term would be found at offset 0 and beat every match further on.
    if (terms[i].empty()) continue;
    const std::size_t position = text.find(terms[i]);
    if (position == std::string_view::npos) continue;
    if (!best || position < best->position ||
        (position == best->position && terms[i].size() > terms[best->term].size())) {
      best = TermMatch{.term = i, .position = position};
    }
  }
  return best;
}

// A blanked character leaves one space however many bytes it took, so the result can be shorter
// than the input and byte offsets in one do not hold in the other.
std::string blank_invisible_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) {
      // A byte that begins no character is as unreadable to a person as a formatting character.
      pos = start + 1;
      out.push_back(' ');
    } else if (observation::is_invisible_or_control_char(*c)) {
      out.push_back(' ');
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

// Pairs compare by their first number, then by their second, and the earliest of equals stays.
// {2,0}, {1,9}, {1,4} gives index 2; an empty list gives none.
std::optional<std::size_t> pick_lowest_ranked_entry(std::span<const std::pair<std::uint8_t, std::uint8_t>> ranks) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (!best || ranks[i] < ranks[*best]) best = i;
  }
  return best;
}

// Zero stands for "no approval", so an approval whose key is 0 reads as unmarked too.
std::uint32_t node_action_mark(const SemanticNode& node) { return node.approval ? node.approval->key : 0; }

// Takes the first match in frame order, then node order. The result holds a pointer to its frame,
// so the frames must outlive it.
std::optional<observation::SnapshotNode> first_marked_text_field(std::span<const SemanticFrame> frames) {
  for (const SemanticFrame& frame : frames) {
    for (std::size_t i = 0; i < frame.nodes.size(); ++i) {
      const SemanticNode& node = frame.nodes[i];
      const bool entry_field = node.role == SemanticRole::Textbox || node.role == SemanticRole::Searchbox ||
                               node.role == SemanticRole::Combobox || node.role == SemanticRole::Spinbutton;
      if (entry_field && node_action_mark(node) != 0 && node.sensitivity == Sensitivity::Public &&
          (node.states & observation::kStateSelected) != 0) {
        return observation::SnapshotNode{.frame = &frame, .node_position = i};
      }
    }
  }
  return std::nullopt;
}

// A negative mark means the entry is absent and its length is ignored: marks 0, -1, 4 with lengths
// 5, 7, 2 add up to 7.
std::uint64_t sum_present_lengths(std::span<const PresentLength> entries) {
  std::uint64_t sum = 0;
  for (const PresentLength& entry : entries) {
    if (entry.mark >= 0) sum += entry.length;
  }
  return sum;
}

// Keeps whole pieces that hold at least one numeric character, lowercased, in text order and with
// repeats. "Room B12, 3.5 m" gives "b12" and "3.5".
std::vector<std::string> numeric_query_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t piece_start = 0;
  bool numeric = false;
  // Clears the flag but leaves piece_start alone, so the loop must set it to the start of the next
  // piece after each call.
  const auto close_piece = [&](std::size_t end) {
    if (numeric && end > piece_start) {
      tokens.push_back(core::utf8::to_lower_full(text.substr(piece_start, end - piece_start)));
    }
    numeric = false;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto c = core::utf8::next(text, pos);
    if (!c) {
      // A broken byte ends the piece it would have joined, so a token is always valid UTF-8.
      close_piece(start);
      pos = start + 1;
      piece_start = pos;
      continue;
    }
    if (selection_is_query_separator(*c)) {
      close_piece(start);
      piece_start = pos;
      continue;
    }
    numeric = numeric || selection_is_numeric_char(*c);
  }
  // The last piece has no separator after it and would be lost without this call.
  close_piece(text.size());
  return tokens;
}

// Sorting comes first because unique drops only neighbouring repeats. The order is by bytes, not
// by amount: "7 12 7" gives "12", "7".
std::vector<std::string> numeric_token_set(std::string_view text) {
  std::vector<std::string> tokens = numeric_query_tokens(text);
  std::ranges::sort(tokens);
  const auto repeats = std::ranges::unique(tokens);
  tokens.erase(repeats.begin(), repeats.end());
  return tokens;
}

std::span<const CurrencyMarkRow> currency_mark_table() { return kSelectionCurrencyMarkRows; }

// Stops at the first mark that the callback confirms. A code found in no row gives false without
// the callback being called.
bool currency_marks_show_amount(std::span<const CurrencyMarkRow> rows, std::string_view code,
                                const std::function<bool(std::string_view mark)>& shows_amount) {
  for (const CurrencyMarkRow& row : rows) {
    if (std::ranges::find(row.codes, code) == row.codes.end()) continue;
    if (shows_amount(row.mark)) return true;
  }
  return false;
}

// Hides the options of closed comboboxes and notes on each box how many it holds and which is
// chosen. The lists run parallel to nodes. With a closed box at 0 and options at 1 to 3, the
// second one selected, 1 to 3 are folded, option_counts[0] is 3, selected[0] is 2 and
// visible_count drops by 3.
std::expected<agent_protocol::FrameOptionFold, std::uint8_t> summarize_collapsed_choices(
    std::span<const SemanticNode> nodes) {
  const std::size_t n = nodes.size();
  // Must come before the casts below, which put the node count and node positions into 16 bits.
  if (n > kMaxChoiceFrameNodes) return std::unexpected(kChoiceSummaryRefused);
  agent_protocol::FrameOptionFold summary{.folded = std::vector<bool>(n, false),
                                          .option_counts = std::vector<std::uint16_t>(n, 0),
                                          .selected = std::vector<std::optional<std::uint16_t>>(n),
                                          .visible_count = static_cast<std::uint16_t>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const SemanticNode& node = nodes[i];
    if (node.role != SemanticRole::Option || !node.parent) continue;
    const std::size_t parent = *node.parent;
    // A parent outside the list refuses the whole summary instead of skipping one option.
    if (parent >= n) return std::unexpected(kChoiceSummaryRefused);
    const SemanticNode& owner = nodes[parent];
    // Only the direct parent counts, so an option with another node between it and its combobox
    // stays visible, as do the options of an expanded one.
    if (owner.role != SemanticRole::Combobox || (owner.states & observation::kStateExpanded) != 0) continue;
    if (summary.option_counts[parent] == kMaxChoiceFrameNodes) return std::unexpected(kChoiceSummaryRefused);
    summary.folded[i] = true;
    --summary.visible_count;
    ++summary.option_counts[parent];
    // The first selected option is kept if several are marked. What is stored is its position in
    // nodes, not its reference number.
    if (!summary.selected[parent] && (node.states & observation::kStateSelected) != 0) {
      summary.selected[parent] = static_cast<std::uint16_t>(i);
    }
  }
  return summary;
}

// Zero means refused, so "@r0" can never be a citation. "@r65535" gives 65535, while "@r65536" and
// "@r7x" give 0.
std::uint16_t parse_citation_ref(std::string_view key) {
  if (!key.starts_with("@r")) return 0;
  const std::string_view digits = key.substr(2);
  // Refusing a leading zero leaves one spelling per number, and five digits at most keep the sum
  // below 100,000, well within 32 bits.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return 0;
  std::uint32_t number = 0;
  for (const char c : digits) {
    if (!core::utf8::is_ascii_digit(c)) return 0;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number <= 65'535 ? static_cast<std::uint16_t>(number) : 0;
}

// One bad key refuses the whole list. Otherwise order and repeats are kept, and no keys give an
// empty list, not a refusal.
std::expected<std::vector<std::uint16_t>, std::uint8_t> parse_citation_refs(std::span<const std::string> keys) {
  std::vector<std::uint16_t> numbers;
  numbers.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::uint16_t number = parse_citation_ref(key);
    if (number == 0) return std::unexpected(kCitationKeyRefused);
    numbers.push_back(number);
  }
  return numbers;
}

// Writes what parse_citation_ref reads back, except for 0, whose "@r0" that function refuses.
std::vector<std::string> citation_ref_texts(std::vector<std::uint16_t> numbers) {
  std::vector<std::string> texts;
  texts.reserve(numbers.size());
  for (const std::uint16_t number : numbers) texts.push_back(selection_citation_key(number));
  return texts;
}

std::vector<nlohmann::json> citation_ref_values(std::vector<std::uint16_t> numbers) {
  std::vector<nlohmann::json> values;
  values.reserve(numbers.size());
  for (const std::uint16_t number : numbers) values.emplace_back(selection_citation_key(number));
  return values;
}

// None means that the value passed, as one accepting alternative is enough. A list means that all
// refused, with their messages in order; without alternatives it is empty, which is still a
// refusal.
std::optional<std::vector<std::string>> validate_any_of_alternatives(const nlohmann::json& value,
                                                                     const nlohmann::json& alternatives,
                                                                     std::uint32_t depth,
                                                                     const AlternativeValidator& validate) {
  std::vector<std::string> messages;
  messages.reserve(alternatives.size());
  for (const nlohmann::json& alternative : alternatives) {
    auto refusal = validate(alternative, value, depth + 1);
    if (!refusal) return std::nullopt;
    messages.push_back(std::move(*refusal));
  }
  return messages;
}

// Takes the first in list order, not the nearest, and the position itself does not count: with 9,
// 4, 12 and a position of 4 the answer is 9. The list is this function's own, so the entry can be
// moved out.
std::optional<ExtractionCandidate> first_entry_past(std::vector<ExtractionCandidate> candidates,
                                                    std::uint64_t position) {
  for (ExtractionCandidate& candidate : candidates) {
    if (candidate.position > position) return std::move(candidate);
  }
  return std::nullopt;
}

}  // namespace nomvel::agentic::provider_transport
