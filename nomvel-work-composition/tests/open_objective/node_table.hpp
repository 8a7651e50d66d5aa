#pragma once
// Pages for the site-work tests written as one line per node: role, parent position, name and text, activation,
// operations, and where a case needs them landmark, sensitivity, the content-editable flag, form facts and a text
// value. Every node starts public, fully delivered, enabled and boxed, so a case changes only what it is
// about; depth and refs follow from the rows.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"

namespace node_table {

using namespace nomvel::agentic::observation;

struct Row {
  SemanticRole role = SemanticRole::Group;
  std::optional<std::uint16_t> parent{};
  std::optional<std::string> name{};
  std::optional<std::string> text{};
  NativeActivation activation = NativeActivation::None;
  std::uint8_t operations = kOpClick;
  LandmarkKind landmark = LandmarkKind::None;
  Sensitivity sensitivity = Sensitivity::Public;
  bool editable = false;
  std::optional<FormFacts> form{};
  std::optional<std::string> value{};
};

inline SemanticNode node_of(const Row& row) {
  SemanticNode node;
  node.role = row.role;
  node.parent = row.parent;
  node.name = row.name;
  node.text = row.text;
  node.native_activation = row.activation;
  node.operations = row.operations;
  node.landmark = row.landmark;
  node.sensitivity = row.sensitivity;
  if (row.editable) node.editable = EditableStructure{.child_count = 1, .child_kinds = kChildKindText};
  node.form_facts = row.form;
  if (row.value) node.value = *row.value;
  node.field_complete = true;
  node.rect = NodeRect{10, 10, 120, 32};
  return node;
}

inline std::vector<SemanticNode> nodes_of(std::span<const Row> rows) {
  std::vector<SemanticNode> nodes;
  for (const Row& row : rows) {
    SemanticNode node = node_of(row);
    node.ref = static_cast<std::uint16_t>(nodes.size() + 1);
    node.runtime_key = node.ref;
    if (node.parent && *node.parent < nodes.size())
      node.depth = static_cast<std::uint8_t>(nodes[*node.parent].depth + 1);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

inline std::vector<SemanticNode> nodes_of(std::initializer_list<Row> rows) {
  return nodes_of(std::span<const Row>(rows.begin(), rows.size()));
}

inline SemanticSnapshot page_of(std::vector<SemanticNode> nodes, Completeness completeness = Completeness::Complete) {
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(SemanticFrame{.identity = PageContextIdentity{.origin = *nomvel::url::parse("about:blank")},
                                          .nodes = std::move(nodes),
                                          .completeness = completeness});
  return snapshot;
}

// One frame of the rows served from the address.
inline SemanticFrame frame_of(std::span<const Row> rows, std::string_view address = "https://shop.example/") {
  return SemanticFrame{.identity = PageContextIdentity{.origin = *nomvel::url::parse(address)},
                       .nodes = nodes_of(rows)};
}
inline SemanticFrame frame_of(std::initializer_list<Row> rows, std::string_view address = "https://shop.example/") {
  return frame_of(std::span<const Row>(rows.begin(), rows.size()), address);
}

}  // namespace node_table
