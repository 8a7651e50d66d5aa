#include "nomvel/agentic/observation/delegation_topology.hpp"

#include <algorithm>

#include "digest_writer.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"

namespace nomvel::agentic::observation {

const TopologyNode* topology_node(const DelegationTopology& topology, const ContextId128& id) {
  const auto at = std::ranges::lower_bound(topology.nodes, id, {}, &TopologyNode::id);
  return at != topology.nodes.end() && at->id == id ? &*at : nullptr;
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
