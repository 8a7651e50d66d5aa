#pragma once
// The delegation topology of an agent run as its supervisor walks it (each node with its optional parent, sorted by
// id) and the digest that binds one attempt on a node to the run's epoch and topology. The topology is built from
// the run's delegations against its grant table: one root, delegates at most two levels below it, none holding
// more than the context that delegated to it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agentic/observation/context_entry.hpp"
#include "nomvel/agentic/observation/run_grants.hpp"

namespace nomvel::agentic::observation {

using TopologyDigest = std::array<std::uint8_t, 32>;

struct TopologyNode {
  ContextId128 id{};
  std::optional<ContextId128> parent;
  std::uint8_t depth = 0;  // 0 for the root
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct DelegationTopology {
  ManifestDigest manifest_digest{};  // the grant table's identity
  core::Ulid manifest_id;
  ContextId128 root{};
  std::vector<TopologyNode> nodes;  // sorted by id, at most 64
  TopologyDigest digest{};
};

inline constexpr std::size_t kMaxDelegationEntries = 64;
inline constexpr std::uint8_t kMaxDelegationDepth = 2;

inline constexpr std::uint8_t kDelegationEmpty = 0;
inline constexpr std::uint8_t kDelegationTooMany = 1;
inline constexpr std::uint8_t kDelegationRepeated = 2;
inline constexpr std::uint8_t kDelegationRootCount = 3;
inline constexpr std::uint8_t kDelegationNotGranted = 4;
inline constexpr std::uint8_t kDelegationUnknownDelegator = 5;
inline constexpr std::uint8_t kDelegationLoop = 6;
inline constexpr std::uint8_t kDelegationTooDeep = 7;
inline constexpr std::uint8_t kDelegationExceedsDelegator = 8;

struct DelegationEntry {
  std::optional<ContextId128> delegator;
  ContextId128 id{};
};

// The context's grant in the manifest's sorted table, the identifier read as its two 64-bit words.
const RunGrant* find_context_grant(const RunManifest& grants, const ContextId128& id);
std::expected<DelegationTopology, std::uint8_t> build_delegation_topology(const RunManifest& grants,
                                                                          std::vector<DelegationEntry> entries);
// Over the grant table's digest, the root and the nodes in order with their delegators and depths.
TopologyDigest delegation_topology_digest(const ManifestDigest& grants, const ContextId128& root,
                                          const std::vector<TopologyNode>& nodes);

// The node's record by binary search, or none.
const TopologyNode* topology_node(const DelegationTopology& topology, const ContextId128& id);

// SHA-256 over its domain tag and a zero byte, the epoch, the topology digest, the node id and the attempt sequence,
// integers and the id big-endian.
TopologyDigest supervisor_execution_digest(std::uint64_t epoch, const TopologyDigest& topology,
                                           const ContextId128& node, std::uint64_t attempt);

}  // namespace nomvel::agentic::observation
