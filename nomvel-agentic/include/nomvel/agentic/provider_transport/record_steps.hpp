#pragma once
// Small pure steps over semantic page nodes, JSON values and tool schemas that the agent protocol, the page
// observation and the decision calls run inside their own operations. They are kept together because they share the
// node reference text and the JSON value model.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"

namespace nomvel::agentic::provider_transport {

using NodeList = std::span<const observation::SemanticNode>;

// "@a" and the reference number in decimal: the form the page model reads back.
std::string node_ref_text(std::uint16_t ref);

// The reference text of each indexed node, in order; an index past the list names no node and is passed over.
std::vector<std::string> decision_row_refs(std::span<const std::size_t> indexes, NodeList nodes);

using NodeTest = std::function<bool(const observation::SemanticNode&)>;

// The reference text of the first listed reference number whose node is in the list and passes the row test.
std::optional<std::string> first_row_ref(std::span<const std::uint16_t> refs, NodeList nodes, const NodeTest& row_test);

std::optional<std::size_t> first_heading_index(std::span<const std::size_t> indexes, NodeList nodes);

std::size_t count_image_nodes(std::span<const NodeList> lists);

inline constexpr std::size_t kCappedItemBytes = 300;

// The bytes the rendered items take in a prompt, each item counted as at most 300: a long item cannot crowd the
// others out of the budget.
template <class Items, class Render>
std::size_t capped_text_budget(const Items& items, Render&& render) {
  std::size_t total = 0;
  for (const auto& item : items) {
    const std::string text = std::invoke(render, item);
    total += std::min(text.size(), kCappedItemBytes);
  }
  return total;
}

// The first string of `first`, else of each schema's "/properties/kind/enum" array in order, else of `second`;
// wrapped in double quotation marks.
std::optional<std::string> schema_kind_literal(std::span<const nlohmann::json> first,
                                               std::span<const nlohmann::json> schemas,
                                               std::span<const nlohmann::json> second);

// Compact JSON; bytes of a text that are not UTF-8 are written as U+FFFD rather than failing the list.
std::vector<std::string> json_value_texts(std::span<const nlohmann::json> values);

struct AccessNames {
  std::vector<nlohmann::json> access;  // the strings "read" and "local_write"
  std::vector<nlohmann::json> other;
};
AccessNames partition_access_names(std::span<const nlohmann::json> effects);

std::vector<LeadContentItem> wrap_provider_items(std::span<const nlohmann::json> values);

// A byte other than an ASCII letter or digit, "_" or "-".
bool has_non_identifier_byte(std::string_view text);

inline constexpr std::size_t kCheckpointValueBytes = 1'024;

// One {"ref", "role", "name", "value"} object per text-entry node (textbox, searchbox, combobox, spinbutton) that
// passes `field_test`, in node order. The value is written as the observation text writes it ("[redacted]" when
// withheld, a number, "true" or "false", or the text cut to 1,024 bytes on a character boundary); a node with no
// value, or one cut to nothing, carries "empty": true instead. Which node states make a field worth recording is the
// node record's owner's to say: it hands that test in.
std::vector<nlohmann::json> checkpoint_field_records(std::span<const NodeList> lists, const NodeTest& field_test);

}  // namespace nomvel::agentic::provider_transport
