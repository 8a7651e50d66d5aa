// Progress reports of a running attempt: each names the run and the node it comes from, and replaces the node's last
// transition with its detail.

#include <algorithm>

#include "nomvel/agentic/agent_supervisor/supervisor.hpp"
#include "supervisor_steps.hpp"

namespace nomvel::agentic::agent_supervisor {

namespace {

using Detail = std::array<std::uint8_t, 64>;

// The report's source checked, then the attempt resolved: a cancelling node takes no progress.
SupervisorResult<std::size_t> reporting_node(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                             const ProgressSource& source) {
  if (source.run != supervisor.run || source.node != handle.node) {
    return std::unexpected(SupervisorError::ProgressAuthority);
  }
  const auto resolved = resolve_node_execution(supervisor, handle);
  if (!resolved) return std::unexpected(resolved.error());
  if (resolved->cancelling_reason) return std::unexpected(SupervisorError::CancellationPending);
  return resolved->index;
}

SupervisorResult<NodeTransition> report(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                        const ProgressSource& source, const Detail& detail, std::uint8_t kind,
                                        std::uint8_t status, std::uint8_t outcome) {
  const auto index = reporting_node(supervisor, handle, source);
  if (!index) return std::unexpected(index.error());
  return steps::set_transition(supervisor, supervisor.nodes[*index], detail, kind, status, outcome);
}

Detail value_detail(std::uint8_t kind, std::uint8_t detail_class, std::uint64_t value) {
  Detail detail = steps::detail_of(kind, detail_class);
  steps::put_u64(detail, kDetailValuesAt, value);
  return detail;
}

Detail navigation_detail(const TopologyDigest& authority) {
  Detail detail = steps::detail_of(kDetailNavigationAudit, kClassNavigationAudit);
  std::ranges::copy(authority, detail.begin() + kDetailValuesAt);
  return detail;
}

}  // namespace

SupervisorResult<NodeTransition> record_node_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                      const ProgressSource& source, const Detail& detail) {
  return report(supervisor, handle, source, detail, 14, 9, 1);
}

SupervisorResult<NodeTransition> record_value_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                       const ProgressSource& source, std::uint64_t value) {
  return record_node_progress(supervisor, handle, source, value_detail(kDetailValueReport, kClassValueReport, value));
}

SupervisorResult<NodeTransition> record_page_action_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                             const ProgressSource& source, std::uint64_t value,
                                                             std::uint8_t argument) {
  Detail detail = value_detail(kDetailPageAction, kClassPageAction, value);
  detail[kDetailArgumentAt] = argument;
  return record_node_progress(supervisor, handle, source, detail);
}

SupervisorResult<NodeTransition> record_page_action_result(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                           const ProgressSource& source, std::uint64_t value,
                                                           std::uint8_t result_flag) {
  const bool failed = result_flag == 1;
  Detail detail = value_detail(kDetailPageAction, kClassPageAction, value);
  detail[kDetailArgumentAt] = result_flag;
  return report(supervisor, handle, source, detail, 11, failed ? 3 : 9, failed ? 4 : 3);
}

SupervisorResult<NodeTransition> record_model_call_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                            const ProgressSource& source, ModelCallResult result) {
  static constexpr std::uint8_t kStatus[] = {9, 4, 5};
  const auto r = static_cast<std::uint8_t>(result);
  Detail detail = steps::detail_of(kDetailValueReport, kClassValueReport);
  detail[1] = r;
  return report(supervisor, handle, source, detail, 10, kStatus[r], static_cast<std::uint8_t>(3 + r));
}

SupervisorResult<NodeTransition> record_context_read(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                     const ProgressSource& source,
                                                     const ContextAssignment& assignment) {
  const auto index = reporting_node(supervisor, handle, source);
  if (!index) return std::unexpected(index.error());
  const ContextPosition position = find_context_assignment(supervisor, assignment.context_id);
  if (!position.found || supervisor.contexts[position.index] != assignment || assignment.epoch != supervisor.epoch) {
    return std::unexpected(SupervisorError::ProgressAuthority);
  }
  Detail detail = steps::detail_of(kDetailContext, kClassContextRead);
  steps::put_id(detail, kDetailValuesAt, assignment.context_id);
  return steps::set_transition(supervisor, supervisor.nodes[*index], detail, 14, 1, 4);
}

SupervisorResult<NodeTransition> record_navigation_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                            const ProgressSource& source,
                                                            const TopologyDigest& authority) {
  return record_node_progress(supervisor, handle, source, navigation_detail(authority));
}

SupervisorResult<NodeTransition> record_navigation_result(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                          const ProgressSource& source, const TopologyDigest& authority,
                                                          std::uint8_t result) {
  constexpr std::uint8_t kNavigationCommitted = 11;
  Detail detail = navigation_detail(authority);
  detail[1] = result;
  const bool committed = result == kNavigationCommitted;
  return report(supervisor, handle, source, detail, 13, committed ? 9 : 8, committed ? 3 : 4);
}

}  // namespace nomvel::agentic::agent_supervisor
