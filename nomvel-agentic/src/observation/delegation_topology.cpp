/*
 * Turns a flat list of delegation entries into a checked tree of contexts and gives that tree a
 * digest. build_delegation_topology sorts the entries by id, refuses lists that do not form one
 * tree, measures each depth from the root, and then compares each delegate's grant with its direct
 * delegator's. The id order set by that sort carries over to the nodes, where topology_node
 * searches by it and the digest follows it. supervisor_execution_digest ties one attempt on one
 * node to the resulting topology digest.
 */
#include "nomvel/agentic/observation/delegation_topology.hpp"

#include <algorithm>

#include "digest_writer.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"

namespace nomvel::agentic::observation {

namespace {

// Reads eight bytes from `at` as a big-endian number, so `at` may be at most 8 in a 16-byte id.
// Six zero bytes followed by 1 and 2 give 258.
std::uint64_t delegation_id_word(const ContextId128& id, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | id[at + i];
  return value;
}

template <class T>
bool grant_items_within(const std::vector<T>& items, const std::vector<T>& allowed) {
  return std::ranges::all_of(items, [&](const T& item) { return std::ranges::find(allowed, item) != allowed.end(); });
}

// A delegate may hold no identifier, address, flag or limit its delegator does not.
bool delegate_grant_within(const RunGrant& delegate, const RunGrant& delegator) {
  // Flags are compared as a bit set: 0b101 under a delegator with 0b001 leaves 0b100 after the
  // mask and is refused. Equal limits, level and expiry pass.
  const RunBudgetLimits& mine = delegate.limits;
  const RunBudgetLimits& theirs = delegator.limits;
  return grant_items_within(delegate.ids, delegator.ids) &&
         grant_items_within(delegate.optional_ids, delegator.optional_ids) &&
         grant_items_within(delegate.addresses, delegator.addresses) && (delegate.flags & ~delegator.flags) == 0 &&
         mine.a <= theirs.a && mine.b <= theirs.b && mine.c <= theirs.c && mine.d <= theirs.d &&
         delegate.level <= delegator.level && delegate.expiry_ms <= delegator.expiry_ms;
}

const DelegationEntry* find_delegation_entry(const std::vector<DelegationEntry>& entries, const ContextId128& id) {
  const auto at = std::ranges::lower_bound(entries, id, {}, &DelegationEntry::id);
  return at != entries.end() && at->id == id ? &*at : nullptr;
}

}  // namespace

// Needs the nodes in ascending id order, as build_delegation_topology leaves them. The pointer
// refers into `topology.nodes` and is null when the id is absent.
const TopologyNode* topology_node(const DelegationTopology& topology, const ContextId128& id) {
  const auto at = std::ranges::lower_bound(topology.nodes, id, {}, &TopologyNode::id);
  return at != topology.nodes.end() && at->id == id ? &*at : nullptr;
}

const RunGrant* find_context_grant(const RunManifest& grants, const ContextId128& id) {
  return find_entry_by_id_pair(grants.grants, delegation_id_word(id, 8), delegation_id_word(id, 0));
}

std::expected<DelegationTopology, std::uint8_t> build_delegation_topology(const RunManifest& grants,
                                                                          std::vector<DelegationEntry> entries) {
  if (entries.empty()) return std::unexpected(kDelegationEmpty);
  if (entries.size() > kMaxDelegationEntries) return std::unexpected(kDelegationTooMany);
  // The repeat check below and the binary searches in find_delegation_entry need this order. It
  // also keeps the digest independent of the order in which the caller listed the entries.
  std::ranges::stable_sort(entries, {}, &DelegationEntry::id);
  if (std::ranges::adjacent_find(entries, {}, &DelegationEntry::id) != entries.end()) {
    return std::unexpected(kDelegationRepeated);
  }
  if (std::ranges::count_if(entries, [](const DelegationEntry& e) { return !e.delegator; }) != 1) {
    return std::unexpected(kDelegationRootCount);
  }
  for (const DelegationEntry& entry : entries) {
    if (!find_context_grant(grants, entry.id)) return std::unexpected(kDelegationNotGranted);
    if (!entry.delegator) continue;
    if (*entry.delegator == entry.id) return std::unexpected(kDelegationLoop);
    // The depth walk below follows this lookup's pointer without a null check, so every named
    // delegator has to be known to exist first.
    if (!find_delegation_entry(entries, *entry.delegator)) return std::unexpected(kDelegationUnknownDelegator);
  }
  DelegationTopology topology;
  topology.manifest_digest = grants.digest;
  topology.manifest_id = grants.manifest_id;
  topology.nodes.reserve(entries.size());
  for (const DelegationEntry& entry : entries) {
    // With a single root, a walk that does not reach an entry without a delegator within as many steps as there
    // are entries has gone round a loop.
    std::size_t depth = 0;
    for (const DelegationEntry* at = &entry; at->delegator; at = find_delegation_entry(entries, *at->delegator)) {
      if (++depth > entries.size()) return std::unexpected(kDelegationLoop);
    }
    // The root has depth 0 and its direct delegates 1. The limit is applied before the depth is
    // narrowed to eight bits.
    if (depth > kMaxDelegationDepth) return std::unexpected(kDelegationTooDeep);
    if (!entry.delegator) topology.root = entry.id;
    topology.nodes.push_back({entry.id, entry.delegator, static_cast<std::uint8_t>(depth)});
  }
  // Comparing with the direct delegator is enough: containment and `<=` carry along the chain, so
  // these grants also stay within the root's.
  for (const DelegationEntry& entry : entries) {
    if (!entry.delegator) continue;
    const RunGrant* mine = find_context_grant(grants, entry.id);
    const RunGrant* theirs = find_context_grant(grants, *entry.delegator);
    if (!mine || !theirs) return std::unexpected(kDelegationNotGranted);
    if (!delegate_grant_within(*mine, *theirs)) return std::unexpected(kDelegationExceedsDelegator);
  }
  topology.digest = delegation_topology_digest(grants.digest, topology.root, topology.nodes);
  return topology;
}

TopologyDigest delegation_topology_digest(const ManifestDigest& grants, const ContextId128& root,
                                          const std::vector<TopologyNode>& nodes) {
  Sha256DigestSink sink;
  {
    // The inner scope matters: the writer's destructor flushes its block there, so the sink holds
    // all the bytes before finish is called.
    DigestWriter writer(sink);
    writer.domain_tag(kDelegationTopologyDigestTag);
    writer.raw(std::string_view(reinterpret_cast<const char*>(grants.data()), grants.size()));
    writer.bare_id128(root);
    writer.u64(nodes.size());
    for (const TopologyNode& node : nodes) {
      writer.bare_id128(node.id);
      if (node.parent) {
        writer.u8(1);
        writer.bare_id128(*node.parent);
      } else {
        writer.u8(0);
      }
      writer.u8(node.depth);
    }
  }
  return sink.finish();
}

TopologyDigest supervisor_execution_digest(std::uint64_t epoch, const TopologyDigest& topology,
                                           const ContextId128& node, std::uint64_t attempt) {
  Sha256DigestSink sink;
  {
    DigestWriter writer(sink);
    writer.domain_tag(kSupervisorExecutionDigestTag);
    writer.u64(epoch);
    writer.raw(std::string_view(reinterpret_cast<const char*>(topology.data()), topology.size()));
    writer.bare_id128(node);
    writer.u64(attempt);
  }
  return sink.finish();
}

}  // namespace nomvel::agentic::observation
