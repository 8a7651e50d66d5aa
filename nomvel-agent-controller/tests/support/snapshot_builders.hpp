#pragma once
// Snapshot nodes and one-frame snapshots as the page predicates and the step loop's bookkeeping read them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller::testing {

inline SnapshotNode page_node(SnapshotRole role, std::optional<std::string> name = std::nullopt,
                              std::uint16_t reference = 0) {
  SnapshotNode node;
  node.role = role;
  node.name = std::move(name);
  node.id = reference;
  return node;
}

inline SemanticSnapshot page_of(std::vector<SnapshotNode> nodes) {
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(SnapshotFrame{std::move(nodes)});
  return snapshot;
}

}  // namespace nomvel::agent_controller::testing
