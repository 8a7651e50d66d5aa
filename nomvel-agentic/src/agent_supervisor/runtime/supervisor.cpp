#include "nomvel/agentic/agent_supervisor/supervisor.hpp"

#include <algorithm>

#include "supervisor_steps.hpp"

namespace nomvel::agentic::agent_supervisor {

namespace steps {

std::optional<std::size_t> node_index(const AgentSupervisor& supervisor, const NodeId& node) {
  const auto at = std::ranges::lower_bound(supervisor.nodes, node, {}, &SupervisorNode::id);
  if (at == supervisor.nodes.end() || at->id != node) return std::nullopt;
  return static_cast<std::size_t>(at - supervisor.nodes.begin());
}

std::array<std::uint8_t, 64> detail_of(std::uint8_t kind, std::uint8_t detail_class) {
  std::array<std::uint8_t, 64> detail{};
  detail[0] = kind;
  detail[1] = kNoDetailResult;
  detail[kDetailClassAt] = detail_class;
  return detail;
}

void put_u64(std::array<std::uint8_t, 64>& detail, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) detail[at + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

void put_id(std::array<std::uint8_t, 64>& detail, std::size_t at, const ContextId128& id) {
  std::ranges::copy(id, detail.begin() + static_cast<std::ptrdiff_t>(at));
}

const NodeTransition& set_transition(AgentSupervisor& supervisor, SupervisorNode& node,
                                     const std::array<std::uint8_t, 64>& detail, std::uint8_t kind, std::uint8_t status,
                                     std::uint8_t outcome, std::array<std::uint8_t, 2> arguments) {
  node.last = NodeTransition{detail, arguments, kind, supervisor.run[0], node.id, supervisor.epoch, status, outcome};
  return node.last;
}

}  // namespace steps

namespace {

using steps::detail_of;
using steps::node_index;
using steps::refuse;
using steps::set_transition;

constexpr std::string_view kErrorNames[] = {"Sealed",
                                            "NodeMissing",
                                            "DelegationMismatch",
                                            "AlreadyActivated",
                                            "LiveLimit",
                                            "ExecutionLimit",
                                            "AttemptReplay",
                                            "CancellationReplay",
                                            "CancellationPending",
                                            "NotLive",
                                            "NotRunnable",
                                            "DescendantsLive",
                                            "ContextsLive",
                                            "ManifestMismatch",
                                            "ContextAuthority",
                                            "ContextDuplicateRun",
                                            "RunContextLimit",
                                            "NodeContextLimit",
                                            "ContextCapacity",
                                            "ContextNotAssigned",
                                            "ContextIdentityMismatch",
                                            "ProgressResourceMismatch",
                                            "ProgressAuthority",
                                            "",
                                            "ExecutionMismatch",
                                            "CancellationMismatch"};

// Counts of at most 64 nodes and 64 assignments: a size cannot overflow.
void count(std::size_t& counter) { ++counter; }

bool descends_from(const AgentSupervisor& supervisor, const NodeId& node, const NodeId& ancestor) {
  const auto* entry = observation::topology_node(supervisor.topology, node);
  // The topology holds at most 64 nodes: a longer walk is a loop, which its builder refuses.
  for (std::size_t steps = 0; entry && entry->parent && steps < 64; ++steps) {
    if (*entry->parent == ancestor) return true;
    entry = observation::topology_node(supervisor.topology, *entry->parent);
  }
  return false;
}

bool in_subtree(const AgentSupervisor& supervisor, const NodeId& node, const NodeId& root) {
  return node == root || descends_from(supervisor, node, root);
}

}  // namespace

std::string to_string(SupervisorError error) {
  const auto code = static_cast<std::uint8_t>(error);
  if (code < static_cast<std::uint8_t>(SupervisorError::Sealed)) {
    return "ContextRegistry(" + to_string(static_cast<ContextRegistryError>(code)) + ")";
  }
  const std::size_t at = code - static_cast<std::uint8_t>(SupervisorError::Sealed);
  return at < std::size(kErrorNames) && !kErrorNames[at].empty() ? std::string(kErrorNames[at]) : "?";
}

bool is_live(const NodeState& node_state) {
  return std::holds_alternative<state::Pending>(node_state) || std::holds_alternative<state::Running>(node_state) ||
         std::holds_alternative<state::Settling>(node_state) || std::holds_alternative<state::Cancelling>(node_state);
}

AgentSupervisor open_supervisor(const SupervisorHeader& header, std::uint64_t epoch) {
  AgentSupervisor supervisor;
  supervisor.run = header.run;
  supervisor.context_authority = header.context_authority;
  supervisor.topology = header.topology;
  supervisor.epoch = epoch;
  SupervisorNode& lead = supervisor.nodes.emplace_back();
  lead.id = header.lead;
  lead.state = state::Pending{};
  set_transition(supervisor, lead, detail_of(kDetailCreated, kClassStart), 14, 9, 0);
  return supervisor;
}

bool has_live_descendant(const AgentSupervisor& supervisor, const NodeId& node) {
  return std::ranges::any_of(supervisor.nodes, [&](const SupervisorNode& other) {
    return other.id != node && is_live(other.state) && descends_from(supervisor, other.id, node);
  });
}

std::size_t count_node_contexts(const AgentSupervisor& supervisor, const NodeId& node) {
  return static_cast<std::size_t>(
      std::ranges::count_if(supervisor.contexts, [&](const ContextAssignment& a) { return a.node == node; }));
}

ContextPosition find_context_assignment(const AgentSupervisor& supervisor, const ContextId128& context) {
  const auto at = std::ranges::lower_bound(supervisor.contexts, context, {}, &ContextAssignment::context_id);
  return {at != supervisor.contexts.end() && at->context_id == context,
          static_cast<std::size_t>(at - supervisor.contexts.begin())};
}

SupervisorCensus supervisor_census(const AgentSupervisor& supervisor) {
  SupervisorCensus census;
  census.total = supervisor.nodes.size();
  census.contexts = supervisor.contexts.size();
  census.sealed = supervisor.sealed;
  for (const SupervisorNode& node : supervisor.nodes) {
    std::size_t* counter = nullptr;
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, state::Pending>) counter = &census.pending;
          if constexpr (std::is_same_v<S, state::Running>) count(census.running);
          if constexpr (std::is_same_v<S, state::Settling>) counter = &census.settling;
          if constexpr (std::is_same_v<S, state::Cancelling>) {
            counter = &census.cancelling;
            if (s.execution) count(census.running);
          }
          if constexpr (std::is_same_v<S, state::Cancelled>) counter = &census.cancelled;
        },
        node.state);
    if (counter) count(*counter);
    if (is_live(node.state)) {
      count(census.live);
    } else {
      count(census.terminal);
    }
  }
  return census;
}

SupervisorResult<ExecutionHandle> start_node_attempt(AgentSupervisor& supervisor, const NodeId& node,
                                                     std::uint64_t attempt) {
  if (supervisor.sealed) return refuse(SupervisorError::Sealed);
  if (attempt <= supervisor.last_attempt) return refuse(SupervisorError::AttemptReplay);
  const auto index = node_index(supervisor, node);
  if (!index) return refuse(SupervisorError::NodeMissing);
  SupervisorNode& target = supervisor.nodes[*index];
  if (const auto* settling = std::get_if<state::Settling>(&target.state)) {
    if (settling->awaits == state::kAwaitsContexts && count_node_contexts(supervisor, node) > 0) {
      return refuse(SupervisorError::ContextsLive);
    }
    if (has_live_descendant(supervisor, node)) return refuse(SupervisorError::DescendantsLive);
  } else if (!std::holds_alternative<state::Pending>(target.state)) {
    return refuse(SupervisorError::NotRunnable);
  }
  if (supervisor_census(supervisor).running >= kMaxRunningNodes) return refuse(SupervisorError::ExecutionLimit);
  const ExecutionRecord execution{
      attempt, observation::supervisor_execution_digest(supervisor.epoch, supervisor.topology.digest, node, attempt)};
  target.state = state::Running{execution};
  auto detail = detail_of(kDetailAttemptStarted, kClassStart);
  steps::put_u64(detail, kDetailValuesAt, attempt);
  set_transition(supervisor, target, detail, 14, 9, 1);
  supervisor.last_attempt = attempt;
  return ExecutionHandle{execution.digest, node, supervisor.epoch, attempt};
}

SupervisorResult<ResolvedExecution> resolve_node_execution(AgentSupervisor& supervisor, const ExecutionHandle& handle) {
  if (supervisor.sealed) return refuse(SupervisorError::Sealed);
  const auto index = node_index(supervisor, handle.node);
  const ExecutionRecord* execution = nullptr;
  std::optional<std::uint8_t> reason;
  if (index) {
    NodeState& node_state = supervisor.nodes[*index].state;
    if (auto* running = std::get_if<state::Running>(&node_state)) execution = &running->execution;
    if (auto* cancelling = std::get_if<state::Cancelling>(&node_state); cancelling && cancelling->execution) {
      execution = &*cancelling->execution;
      reason = cancelling->reason;
    }
  }
  if (!execution || handle.epoch != supervisor.epoch || execution->attempt == 0 ||
      execution->attempt != handle.attempt || execution->digest != handle.digest) {
    supervisor.sealed = true;
    return refuse(SupervisorError::ExecutionMismatch);
  }
  return ResolvedExecution{*index, reason};
}

void settle_cancelled_nodes(AgentSupervisor& supervisor) {
  for (bool changed = true; changed;) {
    changed = false;
    for (SupervisorNode& node : supervisor.nodes) {
      const auto* cancelling = std::get_if<state::Cancelling>(&node.state);
      if (!cancelling || cancelling->execution || has_live_descendant(supervisor, node.id) ||
          count_node_contexts(supervisor, node.id) > 0) {
        continue;
      }
      const state::Cancelled cancelled{cancelling->sequence, cancelling->reason};
      node.state = cancelled;
      set_transition(supervisor, node, node.last.detail, cancelled.reason, 6, 5);
      changed = true;
      break;
    }
  }
}

SupervisorResult<FinishedAttempt> finish_node_attempt(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                      std::uint8_t outcome) {
  const auto resolved = resolve_node_execution(supervisor, handle);
  if (!resolved) return std::unexpected(resolved.error());
  SupervisorNode& node = supervisor.nodes[resolved->index];
  if (auto* cancelling = std::get_if<state::Cancelling>(&node.state)) {
    cancelling->execution.reset();
    set_transition(supervisor, node, node.last.detail, 14, 6, 2);
    settle_cancelled_nodes(supervisor);
  } else if (count_node_contexts(supervisor, node.id) > 0) {
    node.state = state::Settling{state::kAwaitsContexts};
    set_transition(supervisor, node, node.last.detail, 7, 0, 2);
  } else if (has_live_descendant(supervisor, node.id)) {
    node.state = state::Settling{state::kAwaitsDescendants};
    set_transition(supervisor, node, node.last.detail, 7, 0, 2);
  } else if (outcome == kAttemptSucceeded) {
    node.state = state::Completed{};
    set_transition(supervisor, node, node.last.detail, 8, 9, 3);
  } else {
    node.state = state::Failed{outcome};
    set_transition(supervisor, node, node.last.detail, 9, 2, 4);
  }
  return FinishedAttempt{handle.node, handle.epoch, handle.attempt, outcome, supervisor.nodes[resolved->index].state};
}

SupervisorResult<CancellationReport> cancel_node_subtree(AgentSupervisor& supervisor, const NodeId& node,
                                                         std::uint64_t sequence, std::uint8_t reason) {
  if (supervisor.sealed) return refuse(SupervisorError::Sealed);
  if (sequence <= supervisor.last_cancellation) return refuse(SupervisorError::CancellationReplay);
  const auto index = node_index(supervisor, node);
  if (!index) return refuse(SupervisorError::NodeMissing);
  const NodeState& target = supervisor.nodes[*index].state;
  if (std::holds_alternative<state::Cancelling>(target)) return refuse(SupervisorError::CancellationPending);
  if (!is_live(target)) return refuse(SupervisorError::NotLive);

  const std::size_t cancelled_before = supervisor_census(supervisor).cancelled;
  CancellationReport report{node, sequence, reason, 0, 0, supervisor.epoch, {}, {}};
  for (SupervisorNode& each : supervisor.nodes) {
    if (!in_subtree(supervisor, each.id, node) || std::holds_alternative<state::Cancelling>(each.state) ||
        !is_live(each.state)) {
      continue;
    }
    state::Cancelling cancelling{reason, sequence, std::nullopt};
    if (const auto* running = std::get_if<state::Running>(&each.state)) cancelling.execution = running->execution;
    each.state = cancelling;
    set_transition(supervisor, each, each.last.detail, 14, 6, 2);
    count(report.moved);
  }
  supervisor.last_cancellation = sequence;
  settle_cancelled_nodes(supervisor);
  const std::size_t cancelled_after = supervisor_census(supervisor).cancelled;
  report.cancelled = cancelled_after > cancelled_before ? cancelled_after - cancelled_before : 0;
  for (const SupervisorNode& each : supervisor.nodes) {
    if (!in_subtree(supervisor, each.id, node)) continue;
    if (std::holds_alternative<state::Cancelling>(each.state) || std::holds_alternative<state::Cancelled>(each.state)) {
      report.nodes.push_back({each.id, each.state});
    }
  }
  for (const ContextAssignment& assignment : supervisor.contexts) {
    if (in_subtree(supervisor, assignment.node, node)) report.assignments.push_back(assignment);
  }
  return report;
}

std::optional<NodeState> node_status(const AgentSupervisor& supervisor, const NodeId& node) {
  const auto index = node_index(supervisor, node);
  if (!index) return std::nullopt;
  return supervisor.nodes[*index].state;
}

std::optional<NodeTransition> last_node_transition(const AgentSupervisor& supervisor, const NodeId& node) {
  const auto index = node_index(supervisor, node);
  if (!index) return std::nullopt;
  return supervisor.nodes[*index].last;
}

}  // namespace nomvel::agentic::agent_supervisor
