#pragma once
// The supervisor of one agent run: the nodes of its delegation topology that the run has instantiated (only the lead
// node: no operation adds one), the attempts that run on them, the agent contexts assigned to running nodes, the
// cancellation of whole subtrees and the last transition of every node. Plain data of the run's controller, which
// serialises every call. A refusal changes nothing, except that a handle that does not match its attempt and a
// released context whose registry record is not the one assigned seal the supervisor for the rest of the run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agentic/agent_supervisor/context_registry.hpp"
#include "nomvel/agentic/observation/delegation_topology.hpp"

namespace nomvel::agentic::agent_supervisor {

using observation::DelegationTopology;
using observation::TopologyDigest;
using NodeId = ContextId128;
using RunIdentity = std::array<ContextId128, 3>;  // the run id first

inline constexpr std::size_t kMaxRunningNodes = 4;
// The result byte of a transition detail that carries none.
inline constexpr std::uint8_t kNoDetailResult = 44;
// The outcome byte of `finish_node_attempt` that means success.
inline constexpr std::uint8_t kAttemptSucceeded = 23;

// Codes 0-22 carry the context registry's refusal unchanged (made by `supervisor_error`); 46 is never used; 25-27,
// 44 and 48 are raised by no operation here.
enum class SupervisorError : std::uint8_t {
  Sealed = 23,
  NodeMissing = 24,
  DelegationMismatch = 25,
  AlreadyActivated = 26,
  LiveLimit = 27,
  ExecutionLimit = 28,
  AttemptReplay = 29,
  CancellationReplay = 30,
  CancellationPending = 31,
  NotLive = 32,
  NotRunnable = 33,
  DescendantsLive = 34,
  ContextsLive = 35,
  ManifestMismatch = 36,
  ContextAuthority = 37,
  ContextDuplicateRun = 38,
  RunContextLimit = 39,
  NodeContextLimit = 40,
  ContextCapacity = 41,
  ContextNotAssigned = 42,
  ContextIdentityMismatch = 43,
  ProgressResourceMismatch = 44,
  ProgressAuthority = 45,
  ExecutionMismatch = 47,
  CancellationMismatch = 48,
};
constexpr SupervisorError supervisor_error(ContextRegistryError error) {
  return static_cast<SupervisorError>(static_cast<std::uint8_t>(error));
}
// Its name, or "ContextRegistry(<the registry's name>)" for codes 0-22.
std::string to_string(SupervisorError error);

// ---- Nodes --------------------------------------------------------------------------------------------------------

struct ExecutionRecord {
  std::uint64_t attempt = 0;
  TopologyDigest digest{};
  friend bool operator==(const ExecutionRecord&, const ExecutionRecord&) = default;
};

namespace state {
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Running {
  ExecutionRecord execution;
  friend bool operator==(const Running&, const Running&) = default;
};
inline constexpr std::uint8_t kAwaitsDescendants = 0;
inline constexpr std::uint8_t kAwaitsContexts = 1;
struct Settling {
  std::uint8_t awaits = kAwaitsDescendants;
  friend bool operator==(const Settling&, const Settling&) = default;
};
struct Cancelling {
  std::uint8_t reason = 0;  // 0-6
  std::uint64_t sequence = 0;
  std::optional<ExecutionRecord> execution;  // kept while its attempt still runs
  friend bool operator==(const Cancelling&, const Cancelling&) = default;
};
struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
struct Failed {
  std::uint8_t code = 0;
  friend bool operator==(const Failed&, const Failed&) = default;
};
struct Cancelled {
  std::uint64_t sequence = 0;
  std::uint8_t reason = 0;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
}  // namespace state

using NodeState = std::variant<state::Pending, state::Running, state::Settling, state::Cancelling, state::Completed,
                               state::Failed, state::Cancelled>;
bool is_live(const NodeState& node_state);

// Detail kinds and classes of a transition.
inline constexpr std::uint8_t kDetailAttemptStarted = 0;
inline constexpr std::uint8_t kDetailValueReport = 2;
inline constexpr std::uint8_t kDetailContext = 3;
inline constexpr std::uint8_t kDetailNavigationAudit = 4;
inline constexpr std::uint8_t kDetailPageAction = 5;
inline constexpr std::uint8_t kDetailCreated = 6;
inline constexpr std::uint8_t kClassStart = 0;
inline constexpr std::uint8_t kClassValueReport = 3;
inline constexpr std::uint8_t kClassContext = 6;
inline constexpr std::uint8_t kClassNavigationAudit = 7;
inline constexpr std::uint8_t kClassPageAction = 8;
inline constexpr std::uint8_t kClassContextRead = 10;
// Where the class and argument bytes stand in a detail; the values begin at byte 2.
inline constexpr std::size_t kDetailClassAt = 62;
inline constexpr std::size_t kDetailArgumentAt = 63;
inline constexpr std::size_t kDetailValuesAt = 2;

struct NodeTransition {
  std::array<std::uint8_t, 64> detail{};  // [0] kind, [1] result (44: none), values, [62] class, [63] argument
  std::array<std::uint8_t, 2> arguments{};
  std::uint8_t kind = 0;
  ContextId128 run_id{};
  NodeId node{};
  std::uint64_t epoch = 0;
  std::uint8_t status = 0;
  std::uint8_t outcome = 0;  // 0 created, 1 advanced, 2 stopping, 3 succeeded, 4 failed, 5 cancelled
  friend bool operator==(const NodeTransition&, const NodeTransition&) = default;
};

struct SupervisorNode {
  NodeId id{};
  NodeTransition last;
  NodeState state;
};

struct ContextAssignment {
  NodeId node{};
  ContextId128 context_id{};
  ContextRequest request;
  std::uint64_t epoch = 0;
  friend bool operator==(const ContextAssignment&, const ContextAssignment&) = default;
};

struct ExecutionHandle {
  TopologyDigest digest{};
  NodeId node{};
  std::uint64_t epoch = 0;
  std::uint64_t attempt = 0;
  friend bool operator==(const ExecutionHandle&, const ExecutionHandle&) = default;
};

struct AgentSupervisor {
  RunIdentity run{};
  ContextId128 context_authority{};
  DelegationTopology topology;
  std::uint64_t epoch = 0;
  std::uint64_t last_attempt = 0;
  std::uint64_t last_cancellation = 0;
  std::vector<SupervisorNode> nodes;        // sorted by id
  std::vector<ContextAssignment> contexts;  // sorted by context id
  std::size_t context_capacity = 64;        // how far the assignments may grow
  bool sealed = false;
};

struct SupervisorHeader {
  RunIdentity run{};
  ContextId128 context_authority{};
  NodeId lead{};
  DelegationTopology topology;
};

// The supervisor with its lead node `Pending`.
AgentSupervisor open_supervisor(const SupervisorHeader& header, std::uint64_t epoch);

template <class T>
using SupervisorResult = std::expected<T, SupervisorError>;

SupervisorResult<ExecutionHandle> start_node_attempt(AgentSupervisor& supervisor, const NodeId& node,
                                                     std::uint64_t attempt);

struct ResolvedExecution {
  std::size_t index = 0;
  std::optional<std::uint8_t> cancelling_reason;  // none: running
};
// The check every attempt-bound operation makes first; any mismatch seals the supervisor.
SupervisorResult<ResolvedExecution> resolve_node_execution(AgentSupervisor& supervisor, const ExecutionHandle& handle);

struct FinishedAttempt {
  NodeId node{};
  std::uint64_t epoch = 0;
  std::uint64_t attempt = 0;
  std::uint8_t outcome = 0;
  NodeState state;
};
SupervisorResult<FinishedAttempt> finish_node_attempt(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                      std::uint8_t outcome);

struct CancelledNode {
  NodeId node{};
  NodeState state;
};
struct CancellationReport {
  NodeId node{};
  std::uint64_t sequence = 0;
  std::uint8_t reason = 0;
  std::size_t moved = 0;      // nodes moved to `Cancelling`
  std::size_t cancelled = 0;  // nodes that became `Cancelled` in this call
  std::uint64_t epoch = 0;
  std::vector<CancelledNode> nodes;            // now cancelling or cancelled
  std::vector<ContextAssignment> assignments;  // of those nodes
};
SupervisorResult<CancellationReport> cancel_node_subtree(AgentSupervisor& supervisor, const NodeId& node,
                                                         std::uint64_t sequence, std::uint8_t reason);

std::optional<NodeState> node_status(const AgentSupervisor& supervisor, const NodeId& node);
std::optional<NodeTransition> last_node_transition(const AgentSupervisor& supervisor, const NodeId& node);
bool has_live_descendant(const AgentSupervisor& supervisor, const NodeId& node);
std::size_t count_node_contexts(const AgentSupervisor& supervisor, const NodeId& node);

struct SupervisorCensus {
  std::size_t total = 0;
  std::size_t live = 0;
  std::size_t running = 0;  // running, and cancelling with its attempt still running
  std::size_t pending = 0;
  std::size_t settling = 0;
  std::size_t cancelling = 0;
  std::size_t terminal = 0;
  std::size_t cancelled = 0;
  std::size_t contexts = 0;
  bool sealed = false;
  friend bool operator==(const SupervisorCensus&, const SupervisorCensus&) = default;
};
SupervisorCensus supervisor_census(const AgentSupervisor& supervisor);

// Makes `Cancelled`, one at a time in id order, every cancelling node whose attempt, contexts and descendants ended.
void settle_cancelled_nodes(AgentSupervisor& supervisor);

// The assignment's position by binary search: found, or where it would be inserted.
struct ContextPosition {
  bool found = false;
  std::size_t index = 0;
};
ContextPosition find_context_assignment(const AgentSupervisor& supervisor, const ContextId128& context);

// ---- Contexts ------------------------------------------------------------------------------------------------------

struct ManifestNodeEntry {
  NodeId node{};
  std::vector<ContextId128> admitted_keys;  // sorted
  std::uint32_t node_context_limit = 0;
};
struct ContextManifest {
  RunIdentity run{};
  std::uint8_t run_context_limit = 0;
  std::vector<ManifestNodeEntry> entries;  // sorted by node
};

SupervisorResult<NodeTransition> schedule_context(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                  const ContextManifest& manifest, AgentContextRegistry& registry,
                                                  const ContextRequest& request, std::uint8_t capability,
                                                  std::uint8_t kind);

struct ReleasedContext {
  ContextAssignment assignment;
  std::array<std::uint8_t, 2> closing{};  // the retired entry's lifecycle and closing class
};
SupervisorResult<ReleasedContext> release_context(AgentSupervisor& supervisor, AgentContextRegistry& registry,
                                                  const ContextId128& context);

// The controller's admission of a context into a fresh schedule, as one code: 23 admitted, else the registry's.
std::uint8_t supervisor_context_schedule(AgentContextRegistry& registry, const ContextRequest& request,
                                         std::uint8_t capability, std::uint8_t kind);
struct ContextCloseState {
  bool closed = false;
  bool failed = false;
  friend bool operator==(const ContextCloseState&, const ContextCloseState&) = default;
};
// Whether the context has closed (or was already retired), and whether its close failed and left it errored.
ContextCloseState agent_context_close_state(const AgentContextRegistry& registry, const ContextId128& context);

// ---- Progress ------------------------------------------------------------------------------------------------------

// Who a report says it comes from: it must name the supervisor's run and the handle's node.
struct ProgressSource {
  RunIdentity run{};
  NodeId node{};
};

// A detail of the caller's making, taken on the plain path.
SupervisorResult<NodeTransition> record_node_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                      const ProgressSource& source,
                                                      const std::array<std::uint8_t, 64>& detail);
SupervisorResult<NodeTransition> record_value_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                       const ProgressSource& source, std::uint64_t value);
SupervisorResult<NodeTransition> record_page_action_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                             const ProgressSource& source, std::uint64_t value,
                                                             std::uint8_t argument);
SupervisorResult<NodeTransition> record_page_action_result(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                           const ProgressSource& source, std::uint64_t value,
                                                           std::uint8_t result_flag);
enum class ModelCallResult : std::uint8_t { Succeeded = 0, Failed = 1, Cancelled = 2 };
SupervisorResult<NodeTransition> record_model_call_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                            const ProgressSource& source, ModelCallResult result);
SupervisorResult<NodeTransition> record_context_read(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                     const ProgressSource& source, const ContextAssignment& assignment);
// `authority` is the navigation's progress authority digest.
SupervisorResult<NodeTransition> record_navigation_progress(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                            const ProgressSource& source,
                                                            const TopologyDigest& authority);
SupervisorResult<NodeTransition> record_navigation_result(AgentSupervisor& supervisor, const ExecutionHandle& handle,
                                                          const ProgressSource& source, const TopologyDigest& authority,
                                                          std::uint8_t result);

}  // namespace nomvel::agentic::agent_supervisor
