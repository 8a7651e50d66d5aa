#pragma once
// The delegation topology of an agent run as its supervisor walks it (each node with its optional parent, sorted by
// id) and the digest that binds one attempt on a node to the run's epoch and topology.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "nomvel/agentic/observation/context_entry.hpp"

namespace nomvel::agentic::observation {

using TopologyDigest = std::array<std::uint8_t, 32>;

struct TopologyNode {
  ContextId128 id{};
  std::optional<ContextId128> parent;
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct DelegationTopology {
  std::vector<TopologyNode> nodes;  // sorted by id, at most 64
  TopologyDigest digest{};
};

// The node's record by binary search, or none.
const TopologyNode* topology_node(const DelegationTopology& topology, const ContextId128& id);

// SHA-256 over its domain tag and a zero byte, the epoch, the topology digest, the node id and the attempt sequence,
// integers and the id big-endian.
TopologyDigest supervisor_execution_digest(std::uint64_t epoch, const TopologyDigest& topology,
                                           const ContextId128& node, std::uint64_t attempt);

}  // namespace nomvel::agentic::observation
