#pragma once
// Walks over a frame's node list shared by the site-work page rules: a node's ancestors by parent index, and the
// identity of a control among the frame's nodes.

#include <cstddef>
#include <optional>

#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::open_objective::node_walk {

using agentic::observation::SemanticFrame;
using agentic::observation::SemanticNode;

// Calls visit(index) for each ancestor of the node, nearest first, until it returns true; gives that index, or none
// when the walk ends at a root, at a parent outside the list, or after as many steps as the list has nodes (a
// parent chain the page runtime never writes, which must still end).
template <typename Visit>
std::optional<std::size_t> find_ancestor(const SemanticNode& node, const SemanticFrame& frame, Visit&& visit) {
  std::optional<std::uint16_t> parent = node.parent;
  for (std::size_t steps = 0; parent && *parent < frame.nodes.size() && steps < frame.nodes.size(); ++steps) {
    const std::size_t index = *parent;
    if (visit(index)) return index;
    parent = frame.nodes[index].parent;
  }
  return std::nullopt;
}

// The node is the control: one node of the frame is told from another by its ref and runtime key.
inline bool is_same_node(const SemanticNode& a, const SemanticNode& b) {
  return &a == &b || (a.ref == b.ref && a.runtime_key == b.runtime_key);
}

// A content-editable text host: the page runtime sets its editable structure on no other node.
inline bool is_editable_host(const SemanticNode& node) { return node.editable.has_value(); }

// The ancestor has no parent of its own.
inline bool is_root(const SemanticFrame& frame, std::size_t index) { return !frame.nodes[index].parent.has_value(); }

}  // namespace nomvel::work_composition::open_objective::node_walk
