#pragma once
// The small predicates and selection steps that the model decision calls, the provider transport, the agent
// protocol and the agent policy apply to page nodes and ranked lists. Each carries fixed words, thresholds and
// tie-breaks, so each is stated once here. All are pure; lists keep their order and searches stop at their first hit.

#include <nlohmann/json_fwd.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

// A snippet shorter than this many characters says too little to stand for a result.
inline constexpr std::size_t kMinSnippetChars = 24;
// A citation shorter than this many characters is passed over.
inline constexpr std::size_t kMinCitationChars = 16;
inline constexpr double kRankedScoreFloor = 0.04;
inline constexpr double kRankedShareOfBest = 0.125;

// ---- Snippet texts --------------------------------------------------------------------------------------------------

// After trimming: an http(s) address of more than 6 bytes, a breadcrumb with " › ", or a dotted word without spaces.
bool looks_like_address_text(std::string_view text);
// At least 24 characters and not an address.
bool accept_snippet_text(std::string_view text);
// What follows the first occurrence of `reference` (the whole text without one), its words joined by single spaces.
std::string snippet_candidate_text(std::string_view collapsed, std::string_view reference);

// A text with the key it is read under (a node's ref, a result's place in its block).
template <class Key>
struct KeyedText {
  Key key{};
  std::string text;
  friend bool operator==(const KeyedText&, const KeyedText&) = default;
};
// The text after the first `marker` (the whole text without one), its words joined by single spaces; the key rides
// along unchanged.
template <class Key>
KeyedText<Key> text_after_marker(KeyedText<Key> keyed, std::string_view marker) {
  keyed.text = snippet_candidate_text(keyed.text, marker);
  return keyed;
}

// ---- Predicates over page nodes -------------------------------------------------------------------------------------

// Whether the node or one above it is a navigation landmark named "page", "results pages" or "pagination".
bool in_pagination_navigation(std::span<const SemanticNode> nodes, std::size_t index);
// The snippet a "document", "paragraph" or "list_item" node's text gives after `reference`, when it is one.
std::optional<std::string> result_snippet_candidate(std::span<const SemanticNode> nodes, std::size_t index,
                                                    std::string_view reference);
// The node's snippet when it is at least as long as `current` in bytes; else `current`.
std::string keep_longer_result_snippet(std::span<const SemanticNode> nodes, std::size_t index,
                                       std::string_view reference, std::string current);

// ---- Ranked and cited lists -----------------------------------------------------------------------------------------

struct RankedItem {
  double score = 0;
  std::uint16_t id = 0;
};
struct RankedTake {
  bool count_reached = false;
  bool threshold_cut = false;
};
// Takes the best items, best first, while each scores at least 0.04 and an eighth of the best, until `count`.
RankedTake take_confident_ranked(std::vector<RankedItem> items, std::size_t count, std::set<std::uint16_t>& target);

// The first candidate whose citation text (`render`) has at least 16 characters and that carries the flag the mode
// asks for: mode 0 its first flag, mode 3 its second, any other mode none.
template <class Candidate, class Render>
const Candidate* first_substantial_citation(std::span<const Candidate> candidates, std::uint8_t mode, Render render) {
  for (const Candidate& candidate : candidates) {
    const auto chars = core::utf8::count_chars(render(candidate));
    if (!chars || *chars < kMinCitationChars) continue;
    if ((mode == 0 && !candidate.first_flag) || (mode == 3 && !candidate.second_flag)) continue;
    return &candidate;
  }
  return nullptr;
}

// ---- Selection steps ------------------------------------------------------------------------------------------------

// Keeps, in place and in order, the request items of kind 0 or 5.
template <class Item, class KindOf>
void keep_sendable_request_items(std::vector<Item>& items, KindOf kind_of) {
  std::erase_if(items, [&](const Item& item) {
    const std::uint8_t kind = kind_of(item);
    return kind != 0 && kind != 5;
  });
}

// The first record of the wanted kind and name that carries a value.
template <class Record>
const Record* first_named_record(std::span<const Record> records, std::uint8_t kind, std::string_view name) {
  const auto found = std::ranges::find_if(records, [&](const Record& record) {
    return record.kind == kind && record.name == name && record.value.has_value();
  });
  return found == records.end() ? nullptr : &*found;
}

// The first offered item of level 2 or more that carries a value.
template <class Item>
const Item* first_offered_with_value(std::span<const Item> items) {
  const auto found =
      std::ranges::find_if(items, [](const Item& item) { return item.level >= 2 && item.value.has_value(); });
  return found == items.end() ? nullptr : &*found;
}

// The first row text `offered_row_text` gives that is not in `used` yet; it enters `used`.
template <class Pair, class RowText>
std::optional<std::string> first_unused_row_text(std::span<const Pair> pairs, std::set<std::string>& used,
                                                 RowText offered_row_text) {
  for (const Pair& pair : pairs) {
    std::optional<std::string> text = offered_row_text(pair);
    if (text && used.insert(*text).second) return text;
  }
  return std::nullopt;
}

// "@a" and the ref of each of the first `count` nodes.
std::vector<std::string> first_node_refs(std::span<const SemanticNode> nodes, std::size_t count);

// Whether two entries in a row share their id.
struct IdValueEntry {
  std::uint16_t id = 0;
  std::uint16_t value = 0;
};
bool consecutive_ids_repeat(std::span<const IdValueEntry> entries);

// The first result index whose node gives a snippet.
std::optional<std::size_t> first_result_with_snippet(std::span<const std::size_t> indexes,
                                                     std::span<const SemanticNode> nodes, std::string_view reference);

// A navigation progress entry: kind 12 is an empty slot, kind 11 one of its own kind.
inline constexpr std::uint8_t kProgressEntryEmpty = 12;
inline constexpr std::uint8_t kProgressEntryDistinct = 11;
struct NavigationProgressEntry {
  std::array<std::uint8_t, 32> digest{};
  std::uint8_t kind = kProgressEntryEmpty;
};
// The first position where the observed slots and the recorded entries disagree.
std::optional<std::size_t> first_progress_disagreement(std::span<const NavigationProgressEntry> observed,
                                                       std::span<const NavigationProgressEntry> recorded);
// The first recorded entry that is not empty and is either not of kind 11 or of kind 11 with `digest`.
std::optional<std::size_t> first_progress_position(std::span<const NavigationProgressEntry> recorded,
                                                   const std::array<std::uint8_t, 32>& digest);

// The value of the first query pair whose key is exactly "v".
std::optional<std::string> first_v_query_value(const url::Url& url);

// Whether a public "link" node of the three lists, taken in order, has exactly `url_text` as its destination.
bool has_public_link_to(std::span<const SemanticNode> first, std::span<const SemanticNode> second,
                        std::span<const SemanticNode> third, std::string_view url_text);

// ---- Decision answer fields -----------------------------------------------------------------------------------------

// The decision record builder of the decision calls, given the answer fields that remain: the record, or its refusal.
using DecisionRecordBuilder = std::function<std::expected<nlohmann::json, std::uint8_t>(nlohmann::json)>;
inline constexpr std::uint8_t kAnswerFieldsDone = 8;

// Keep only the answer's fields named in `keys` (`retain_answer_fields`) or all but those (`drop_answer_fields`).
// No field left leaves no value; otherwise the builder's record takes the slot, and a refusal of the builder is
// answered as it is with the slot left empty. No value stays none. 8 when done.
std::uint8_t retain_answer_fields(std::optional<nlohmann::json>& answer, const std::set<std::string>& keys,
                                  const DecisionRecordBuilder& build);
std::uint8_t drop_answer_fields(std::optional<nlohmann::json>& answer, const std::set<std::string>& keys,
                                const DecisionRecordBuilder& build);

}  // namespace nomvel::agentic::observation
