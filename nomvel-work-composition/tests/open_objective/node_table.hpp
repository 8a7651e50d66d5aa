#pragma once
// Pages for the site-work tests written as one line per node: role, parent position, name and text, activation
// and operations. Every node starts public, fully delivered, enabled and boxed, so a case changes only what it is
// about; depth and refs follow from the rows.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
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
};

inline SemanticNode node_of(const Row& row) {
  SemanticNode node;
  node.role = row.role;
  node.parent = row.parent;
  node.name = row.name;
  node.text = row.text;
  node.native_activation = row.activation;
  node.operations = row.operations;
  node.field_complete = true;
  node.rect = NodeRect{10, 10, 120, 32};
  return node;
}

inline std::vector<SemanticNode> nodes_of(std::initializer_list<Row> rows) {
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

inline SemanticSnapshot page_of(std::vector<SemanticNode> nodes, Completeness completeness = Completeness::Complete) {
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(SemanticFrame{.identity = PageContextIdentity{.origin = *nomvel::url::parse("about:blank")},
                                          .nodes = std::move(nodes),
                                          .completeness = completeness});
  return snapshot;
}

}  // namespace node_table
