#pragma once
// After native code fills a field with the model's value, the page usually offers suggestions: a listbox of
// options, a drop-down of links, a calendar of day cells in a dialog. These functions tell which node of the fresh
// snapshot shows the value (one node or none: a guess between two would click something the model never chose),
// which text entry has the focus, and whether a value is a date or a date range. All are pure over the snapshot;
// a ref of 0 means none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

struct SuggestionDate {
  std::uint32_t month = 0;  // 1..12
  std::uint32_t year = 0;   // at least 1000
  std::uint32_t day = 0;    // 1..31
  friend bool operator==(const SuggestionDate&, const SuggestionDate&) = default;
};

// Lower-cased with the full Unicode mapping, its white space runs made single spaces, none at either end.
std::string fold_suggestion_text(std::string_view text);

// The nodes a suggestion may be: with a rectangle and the click operation, an "option", or a "link", "button" or
// "cell" under a "listbox", or under a "dialog" with a "list" or "table" somewhere above it.
std::vector<SnapshotNode> collect_suggestion_candidates(const SemanticSnapshot& snapshot);

// Three numbers split at "-", "/" and ".": year, month, day when the first is 1000 or more, else month, day, year
// when the third is.
std::optional<SuggestionDate> parse_suggestion_date(std::string_view text);

// The two dates of a range written with " - ", " to ", an en dash or an em dash between spaces; else the text whole.
std::variant<std::string, std::pair<std::string, std::string>> split_date_range(std::string_view text);

// The ref of the one candidate that shows the value, or 0.
std::uint16_t choose_suggestion_ref(const SemanticSnapshot& snapshot, std::string_view value);

// Whether the node of `ref` has a name holding the folded text as whole words.
bool node_name_contains_text(const SemanticSnapshot& snapshot, std::uint16_t ref, std::string_view text);

// The first focused, public, fillable "textbox", "searchbox" or "combobox" with a rectangle: its ref, or 0.
std::uint16_t focused_text_entry_ref(const SemanticSnapshot& snapshot);
// The same node as "@a" and its ref, when `wanted`.
std::optional<std::string> focused_field_ref(bool wanted, const SemanticSnapshot& snapshot);

// Whether an "option" at or after `position` descends from the node at `index`; `position` moves past the node
// examined last, so that a caller may go on from there.
bool has_option_descendant(std::span<const SemanticNode> nodes, std::size_t& position, std::size_t index);

// A copy of the node's image source when `wanted`.
std::optional<url::Url> image_source_if(bool wanted, const SemanticNode& node);

}  // namespace nomvel::agentic::observation
