/*
 * Small stateless steps that turn observation nodes and JSON values into the short strings, counts
 * and records built from them. Functions that take indexes or refs check them against the node
 * list and pass over those that do not fit, so stale input shortens a result instead of failing.
 * Node references are spelled by node_ref_text alone, which keeps the refs from decision_row_refs,
 * first_row_ref and checkpoint_field_records comparable. Results follow the order of the input
 * lists.
 */
#include "nomvel/agentic/provider_transport/record_steps.hpp"

#include <variant>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using observation::SemanticNode;
using observation::SemanticRole;

// Gates checkpoint_field_records: a node of another role gets no record, whatever the caller's own
// test says.
bool record_steps_is_text_entry(SemanticRole role) {
  return role == SemanticRole::Textbox || role == SemanticRole::Searchbox || role == SemanticRole::Combobox ||
         role == SemanticRole::Spinbutton;
}

// None for no value; otherwise the text the observation shows for it, before the cut.
std::optional<std::string> record_steps_value_text(const observation::NodeValue& value) {
  return std::visit(
      [](const auto& held) -> std::optional<std::string> {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, observation::NoValue>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<Held, observation::RedactedValue>) {
          // The marker stands in for the content, so a record shows that a value was held without
          // showing what it was.
          return std::string(observation::kRedactedText);
        } else if constexpr (std::is_same_v<Held, bool>) {
          return std::string(held ? "true" : "false");
        } else if constexpr (std::is_same_v<Held, std::uint16_t>) {
          return std::to_string(held);
        } else {
          // Alternatives not named above land here and must convert to a string as they stand; a
          // new one that does not will stop the build.
          return held;
        }
      },
      value);
}

}  // namespace

std::string node_ref_text(std::uint16_t ref) { return "@a" + std::to_string(ref); }

// The result can be shorter than indexes, so positions in the two do not correspond. With three
// nodes, the first having ref 4, indexes {0, 9} give just "@a4".
std::vector<std::string> decision_row_refs(std::span<const std::size_t> indexes, NodeList nodes) {
  std::vector<std::string> refs;
  refs.reserve(indexes.size());
  for (const std::size_t index : indexes) {
    if (index < nodes.size()) refs.push_back(node_ref_text(nodes[index].ref));
  }
  return refs;
}

// The order of refs decides, not the order of nodes. A ref that no node carries, or whose node
// fails the test, gives way to the next one; if two nodes share a ref, only the first is tested.
std::optional<std::string> first_row_ref(std::span<const std::uint16_t> refs, NodeList nodes,
                                         const NodeTest& row_test) {
  for (const std::uint16_t ref : refs) {
    const auto node = std::ranges::find(nodes, ref, &SemanticNode::ref);
    if (node != nodes.end() && row_test(*node)) return node_ref_text(ref);
  }
  return std::nullopt;
}

// The answer is an index into nodes, not a position within indexes. If nodes 2 and 5 are both
// headings, indexes {5, 2} give 5.
std::optional<std::size_t> first_heading_index(std::span<const std::size_t> indexes, NodeList nodes) {
  for (const std::size_t index : indexes) {
    if (index < nodes.size() && nodes[index].role == SemanticRole::Heading) return index;
  }
  return std::nullopt;
}

// Lists are counted independently, so a node present in two of them counts twice.
std::size_t count_image_nodes(std::span<const NodeList> lists) {
  std::size_t count = 0;
  for (const NodeList list : lists) count += std::ranges::count(list, SemanticRole::Image, &SemanticNode::role);
  return count;
}

// Looks in three places in turn: the first string among first, then the first string in a schema's
// properties.kind.enum, then the first string among second. Values that are not strings are passed
// over, so first = {3, "click"} gives "click" with its quotes and the schemas are not looked at.
std::optional<std::string> schema_kind_literal(std::span<const nlohmann::json> first,
                                               std::span<const nlohmann::json> schemas,
                                               std::span<const nlohmann::json> second) {
  const auto quoted = [](const nlohmann::json& text) { return "\"" + text.get<std::string>() + "\""; };
  const auto first_string = [](std::span<const nlohmann::json> values) {
    return std::ranges::find_if(values, [](const nlohmann::json& value) { return value.is_string(); });
  };
  if (const auto found = first_string(first); found != first.end()) return quoted(*found);
  for (const nlohmann::json& schema : schemas) {
    // Walked member by member: a schema of another shape simply has no kind list.
    const auto properties = schema.is_object() ? schema.find("properties") : schema.end();
    if (!schema.is_object() || properties == schema.end() || !properties->is_object()) continue;
    const auto kind = properties->find("kind");
    if (kind == properties->end() || !kind->is_object()) continue;
    const auto kinds = kind->find("enum");
    if (kinds == kind->end() || !kinds->is_array()) continue;
    // An enum that holds no string does not end the search; the next schema is tried.
    for (const nlohmann::json& value : *kinds) {
      if (value.is_string()) return quoted(value);
    }
  }
  if (const auto found = first_string(second); found != second.end()) return quoted(*found);
  return std::nullopt;
}

std::vector<std::string> json_value_texts(std::span<const nlohmann::json> values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const nlohmann::json& value : values) {
    // Indent -1 gives the compact one-line form. The replace handler matters because dump throws
    // on invalid UTF-8 by default; here the bad bytes become replacement characters and other
    // non-ASCII text stays readable.
    texts.push_back(value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace));
  }
  return texts;
}

AccessNames partition_access_names(std::span<const nlohmann::json> effects) {
  AccessNames names;
  for (const nlohmann::json& effect : effects) {
    // The is_string test must come first, since get_ref throws on a value of another type. Such
    // values end up in the other list, next to unknown names.
    const bool access = effect.is_string() && (effect.get_ref<const std::string&>() == "read" ||
                                               effect.get_ref<const std::string&>() == "local_write");
    (access ? names.access : names.other).push_back(effect);
  }
  return names;
}

std::vector<LeadContentItem> wrap_provider_items(std::span<const nlohmann::json> values) {
  std::vector<LeadContentItem> items;
  items.reserve(values.size());
  for (const nlohmann::json& value : values) items.emplace_back(LeadProviderItem{value});
  return items;
}

// Works byte by byte, so a letter outside ASCII counts as non-identifier. Empty text gives false.
bool has_non_identifier_byte(std::string_view text) {
  return std::ranges::any_of(text, [](char c) { return !core::utf8::is_ascii_alnum(c) && c != '_' && c != '-'; });
}

// A record carries either "empty" or "value", never both, and a node without a name gets an empty
// one.
std::vector<nlohmann::json> checkpoint_field_records(std::span<const NodeList> lists, const NodeTest& field_test) {
  std::vector<nlohmann::json> records;
  for (const NodeList list : lists) {
    for (const SemanticNode& node : list) {
      if (!record_steps_is_text_entry(node.role) || !field_test(node)) continue;
      nlohmann::json record = {{"ref", node_ref_text(node.ref)},
                               {"role", agent_protocol::semantic_role_name(node.role)},
                               {"name", node.name.value_or("")}};
      const auto value = record_steps_value_text(node.value);
      // The cut falls on a character boundary, so a character that straddles the byte limit is
      // dropped whole and the record stays valid UTF-8. Zero covers both a missing value and an
      // empty one.
      const std::size_t cut = value ? core::utf8::floor_char_boundary(*value, kCheckpointValueBytes) : 0;
      if (cut == 0) {
        record["empty"] = true;
      } else {
        record["value"] = value->substr(0, cut);
      }
      records.push_back(std::move(record));
    }
  }
  return records;
}

}  // namespace nomvel::agentic::provider_transport
