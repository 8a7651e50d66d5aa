// The contexts of a run's nodes: scheduling one on a running node, with the manifest's admission and limits, and
// releasing it once the registry has retired it.

#include <algorithm>

#include "nomvel/agentic/agent_supervisor/supervisor.hpp"
#include "supervisor_steps.hpp"

namespace nomvel::agentic::agent_supervisor {

namespace {

using steps::refuse;

const ManifestNodeEntry* manifest_entry(const ContextManifest& manifest, const NodeId& node) {
  const auto at = std::ranges::lower_bound(manifest.entries, node, {}, &ManifestNodeEntry::node);
  return at != manifest.entries.end() && at->node == node ? &*at : nullptr;
}

}  // namespace

SupervisorResult<NodeTransition> schedule_context(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                  const ContextManifest& manifest, AgentContextRegistry& registry,
                                                  const ContextRequest& request, std::uint8_t capability,
                                                  std::uint8_t kind) {
  const auto resolved = resolve_node_execution(supervisor, handle);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->cancelling_reason) return refuse(SupervisorError::CancellationPending);
  if (manifest.run != supervisor.run) return refuse(SupervisorError::ManifestMismatch);
  if (request.authority != supervisor.context_authority) return refuse(SupervisorError::ContextAuthority);
  const ManifestNodeEntry* entry = manifest_entry(manifest, handle.node);
  if (!entry) return refuse(SupervisorError::NodeMissing);
  if (!std::ranges::binary_search(entry->admitted_keys, request.key)) return refuse(SupervisorError::ContextAuthority);
  const ContextPosition position = find_context_assignment(supervisor, request.context_id);
  if (position.found) return refuse(SupervisorError::ContextDuplicateRun);
  if (supervisor.contexts.size() >= manifest.run_context_limit) return refuse(SupervisorError::RunContextLimit);
  if (count_node_contexts(supervisor, handle.node) >= entry->node_context_limit) {
    return refuse(SupervisorError::NodeContextLimit);
  }
  if (supervisor.contexts.size() >= supervisor.context_capacity) return refuse(SupervisorError::ContextCapacity);
  if (auto enqueued = enqueue_context(registry, request, capability, kind); !enqueued) {
    return std::unexpected(supervisor_error(enqueued.error()));
  }
  supervisor.contexts.insert(supervisor.contexts.begin() + static_cast<std::ptrdiff_t>(position.index),
                             ContextAssignment{handle.node, request.context_id, request, supervisor.epoch});
  auto detail = steps::detail_of(kDetailContext, kClassContext);
  steps::put_id(detail, kDetailValuesAt, request.context_id);
  return steps::set_transition(supervisor, supervisor.nodes[resolved->index], detail, 14, 9, 1);
}

SupervisorResult<ReleasedContext> release_context(AgentSupervisor& supervisor, AgentContextRegistry& registry,
                                                  const ContextId128& context) {
  const ContextPosition position = find_context_assignment(supervisor, context);
  if (!position.found) return refuse(SupervisorError::ContextNotAssigned);
  const auto retired = retire_context(registry, context);
  if (!retired) return std::unexpected(supervisor_error(retired.error()));
  const ContextAssignment assignment = supervisor.contexts[position.index];
  if (retired->request.key != assignment.request.key || retired->request.identity != assignment.request.identity ||
      retired->kind != assignment.request.kind) {
    supervisor.sealed = true;
    return refuse(SupervisorError::ContextIdentityMismatch);
  }
  const std::array<std::uint8_t, 2> closing{static_cast<std::uint8_t>(retired->lifecycle), retired->closing_class};
  supervisor.contexts.erase(supervisor.contexts.begin() + static_cast<std::ptrdiff_t>(position.index));
  if (const auto index = steps::node_index(supervisor, assignment.node)) {
    auto detail = steps::detail_of(kDetailContext, kClassContext);
    steps::put_id(detail, kDetailValuesAt, context);
    steps::set_transition(supervisor, supervisor.nodes[*index], detail, 12, 9, 3, closing);
  }
  settle_cancelled_nodes(supervisor);
  return ReleasedContext{assignment, closing};
}

std::uint8_t supervisor_context_schedule(AgentContextRegistry& registry, const ContextRequest& request,
                                         std::uint8_t capability, std::uint8_t kind) {
  const auto enqueued = enqueue_context(registry, request, capability, kind);
  return enqueued ? kContextRegistrySuccess : static_cast<std::uint8_t>(enqueued.error());
}

ContextCloseState agent_context_close_state(const AgentContextRegistry& registry, const ContextId128& context) {
  const auto found = registry.entries.find(context);
  if (found == registry.entries.end()) return {true, false};
  const ContextEntry& entry = found->second;
  return {entry.lifecycle == ContextLifecycle::Closed, entry.lifecycle == ContextLifecycle::Errored};
}

}  // namespace nomvel::agentic::agent_supervisor
