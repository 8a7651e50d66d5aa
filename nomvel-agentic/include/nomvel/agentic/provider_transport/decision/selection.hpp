#pragma once
// The small selection and text routines the decision readers, the observation text, the record extraction and the
// tool-argument validator share. Each is one loop with one rule; the order and the tie-break are what callers rely
// on, so each is written once, here. Refusals are one-byte codes returned as values.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/decision/contract.hpp"

namespace nomvel::agentic::provider_transport {

// A frame too large for the choice summary, a parent index outside its frame, an option count past 65,535.
inline constexpr std::uint8_t kChoiceSummaryRefused = 5;
// A citation key that is not "@r" and 1 to 65,535 in decimal without sign or leading zero.
inline constexpr std::uint8_t kCitationKeyRefused = 20;
inline constexpr std::size_t kMaxChoiceFrameNodes = 65'535;

// The first of the node's text, its plain-text value and its name whose trimmed form is not empty, as it stands.
std::optional<std::string_view> node_primary_text(const observation::SemanticNode& node);

// Of the candidates with a primary text, the one with the smallest heading level (none counts as 255); the earlier
// one on a tie.
std::optional<std::size_t> pick_record_title_node(std::span<const observation::SemanticNode> nodes,
                                                  std::span<const std::size_t> candidates);
std::vector<std::uint16_t> collect_node_refs(std::span<const observation::SemanticNode> nodes,
                                             std::span<const std::size_t> indexes);

// The larger of the running value and each offered option's probability; a running value that is not a number
// gives way to the first probability. An option the answer has no probability for is passed over.
double best_option_probability(double start, std::span<const std::string_view> options,
                               const decision::ChoiceAnswer& answer);

// "@a" and the ref in decimal, each with a null description, in list order.
std::vector<std::pair<std::string, nlohmann::json>> ref_option_entries(std::span<const std::uint16_t> refs);

// Whether a public node of the item has a name, then a text, that passes the test.
bool any_item_node_mentions(std::span<const observation::SemanticNode> nodes, std::span<const std::size_t> indexes,
                            bool (*test)(std::string_view));

// Frames in order, nodes in order: the first ref found in `refs` (ascending), or 0.
std::uint16_t first_ref_in_set(std::span<const observation::SemanticFrame> frames,
                               std::span<const std::uint16_t> refs);

struct TermMatch {
  std::size_t term = 0;  // the term's place in the list
  std::size_t position = 0;
  friend bool operator==(const TermMatch&, const TermMatch&) = default;
};
// The term found earliest by plain substring search; at one position the longer term.
std::optional<TermMatch> earliest_term_match(std::string_view text, std::span<const std::string_view> terms);

// Every control or invisible formatting character, and every byte that is not UTF-8, becomes one space.
std::string blank_invisible_characters(std::string_view text);

// The entry with the smallest (first, second) pair; the earlier one on a tie.
std::optional<std::size_t> pick_lowest_ranked_entry(std::span<const std::pair<std::uint8_t, std::uint8_t>> ranks);

// The page runtime's mark on a node, 0 when it has none: the node's approval key.
std::uint32_t node_action_mark(const observation::SemanticNode& node);
// Frames in order, nodes in order: the first public textbox, searchbox, combobox or spinbutton that carries a mark
// and is selected (state bit 1).
std::optional<observation::SnapshotNode> first_marked_text_field(std::span<const observation::SemanticFrame> frames);

struct PresentLength {
  std::int64_t mark = 0;  // negative: absent
  std::uint64_t length = 0;
};
std::uint64_t sum_present_lengths(std::span<const PresentLength> entries);

// The smallest value among the accepted entries, never above the bound.
template <class Entries, class Accept, class Value>
std::uint64_t lowest_accepted_value(const Entries& entries, Accept accept, Value value, std::uint64_t bound) {
  std::uint64_t lowest = bound;
  for (const auto& entry : entries) {
    if (accept(entry)) lowest = std::min<std::uint64_t>(lowest, value(entry));
  }
  return lowest;
}

// The pieces of the text between Unicode white space and the characters " ( ) , ; [ ] that hold an ASCII digit or
// a character of Nd, Nl or No, fully lower-cased, in text order with repeats.
std::vector<std::string> numeric_query_tokens(std::string_view text);
// The same tokens sorted by their bytes, without repeats.
std::vector<std::string> numeric_token_set(std::string_view text);

struct CurrencyMarkRow {
  std::string_view mark;
  std::span<const std::string_view> codes;
};
// The 22 rows of marks a page may write an amount with, in the order they are tried.
std::span<const CurrencyMarkRow> currency_mark_table();
// True at the first row naming `code` (exactly) whose mark passes the amount test.
bool currency_marks_show_amount(std::span<const CurrencyMarkRow> rows, std::string_view code,
                                const std::function<bool(std::string_view mark)>& shows_amount);

// The options of a collapsed combobox folded into it, as the observation text takes them. Refusal
// `kChoiceSummaryRefused`.
std::expected<agent_protocol::FrameOptionFold, std::uint8_t> summarize_collapsed_choices(
    std::span<const observation::SemanticNode> nodes);

// "@r" and 1 to 65,535 in decimal without sign or leading zero; 0 for anything else.
std::uint16_t parse_citation_ref(std::string_view key);
std::expected<std::vector<std::uint16_t>, std::uint8_t> parse_citation_refs(std::span<const std::string> keys);
std::vector<std::string> citation_ref_texts(std::vector<std::uint16_t> numbers);
std::vector<nlohmann::json> citation_ref_values(std::vector<std::uint16_t> numbers);

// The argument validator one alternative is checked with: none when it accepts, else its refusal message.
using AlternativeValidator =
    std::function<std::optional<std::string>(const nlohmann::json& alternative, const nlohmann::json& value,
                                             std::uint32_t depth)>;
// None when an alternative accepts (the walk stops there); otherwise one message per alternative, in order.
std::optional<std::vector<std::string>> validate_any_of_alternatives(const nlohmann::json& value,
                                                                     const nlohmann::json& alternatives,
                                                                     std::uint32_t depth,
                                                                     const AlternativeValidator& validate);

struct ExtractionCandidate {
  std::string first;
  std::string second;
  std::uint64_t position = 0;
  friend bool operator==(const ExtractionCandidate&, const ExtractionCandidate&) = default;
};
// The first candidate strictly past the position.
std::optional<ExtractionCandidate> first_entry_past(std::vector<ExtractionCandidate> candidates,
                                                    std::uint64_t position);

}  // namespace nomvel::agentic::provider_transport
