/*
 * Drives a supervisor through attempts, context scheduling, progress reports and cancellation,
 * with a context registry that the tests move alongside it. Starting an attempt takes a sequence
 * number and yields a handle, which then has to accompany scheduling, progress and the finish. A
 * finished node settles while its contexts or descendants are live. A context leaves in two steps:
 * closed in the registry, then released through the supervisor. Ordinary refusals leave the state
 * usable, but a handle or retired record that does not match seals the supervisor.
 */
#include "nomvel/agentic/agent_supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace nomvel::agentic::agent_supervisor {
namespace supervisor_test {

using E = SupervisorError;

// The first byte separates groups of ids and the last numbers them within a group: 0xE0 for the
// run, 0x10 for nodes and 0xC0 for contexts. Equal numbers in different groups therefore never
// compare equal.
ContextId128 id(std::uint8_t n, std::uint8_t first = 0) {
  ContextId128 value{};
  value[0] = first;
  value[15] = n;
  return value;
}

const RunIdentity kRun{id(1, 0xE0), id(2, 0xE0), id(3, 0xE0)};
const ContextId128 kAuthority = id(0xA0);
const ContextId128 kKey = id(0xB0);
const NodeId kLead = id(1, 0x10);
constexpr std::uint64_t kEpoch = 7;

// `node(1)` is the same id as `kLead`, so loops from 1 and parents given as 1 include the lead.
NodeId node(std::uint8_t n) { return id(n, 0x10); }

AgentSupervisor lead_only() {
  SupervisorHeader header{kRun, kAuthority, kLead, {}};
  // The lead is the root and has no parent.
  header.topology.nodes = {{kLead, std::nullopt}};
  // A fixed digest, since it goes into each execution digest and the tests compute the expected
  // one from it.
  header.topology.digest.fill(0x42);
  return open_supervisor(header, kEpoch);
}

// The lead with further nodes under it, each given as (node, parent), all `Pending`: only tests build a topology
// wider than the lead, so ancestry, descendants, the execution limit and subtree cancellation can be reached.
AgentSupervisor with_nodes(std::vector<std::pair<std::uint8_t, std::uint8_t>> children) {
  AgentSupervisor supervisor = lead_only();
  for (const auto& [child, parent] : children) {
    // Each child goes into both lists, the topology for ancestry and the nodes for state. A node
    // in just one of them would be half known.
    supervisor.topology.nodes.push_back({node(child), node(parent)});
    // The reference is used within this pass alone, as the next `emplace_back` may move the
    // elements.
    SupervisorNode& added = supervisor.nodes.emplace_back();
    added.id = node(child);
    added.state = state::Pending{};
  }
  // Sorting both lists by id puts them in one order, whatever order the pairs were given in.
  std::ranges::sort(supervisor.topology.nodes, {}, &observation::TopologyNode::id);
  std::ranges::sort(supervisor.nodes, {}, &SupervisorNode::id);
  return supervisor;
}

ContextRequest request(std::uint8_t n, std::uint8_t kind = 0) {
  ContextRequest r;
  r.context_id = id(n, 0xC0);
  r.authority = kAuthority;
  r.key = kKey;
  // The byte that a test later alters to make a retired record differ from the assigned one.
  r.identity[3] = n;
  r.kind = kind;
  return r;
}

// Allows eight contexts in the run and eight for the lead, under the one key that `request` uses.
ContextManifest manifest() { return ContextManifest{kRun, 8, {{kLead, {kKey}, 8}}}; }

// The registry's entry for the context started and closed again, ready to retire.
void close_in_registry(AgentContextRegistry& registry, const ContextId128& context) {
  // The context must still be queued. An `ASSERT` here ends this helper and not the calling test.
  auto join = activate_context(registry, context, 1);
  ASSERT_TRUE(join);
  ASSERT_TRUE(confirm_context_start(registry, context, *join, false));
  // The close is confirmed with the join this request returns, not with the one from activation.
  auto closing = request_context_close(registry, context, 2);
  ASSERT_TRUE(closing);
  ASSERT_TRUE(confirm_context_close(registry, context, *closing, false));
}

template <class T>
E error_of(const SupervisorResult<T>& result) {
  EXPECT_FALSE(result.has_value());
  // An unexpected success returns an error that no test here expects, so the comparison fails as
  // well.
  return result ? E::CancellationMismatch : result.error();
}

TEST(AgentSupervisor, OpensWithTheLeadPending) {
  const AgentSupervisor supervisor = lead_only();
  EXPECT_EQ(node_status(supervisor, kLead), NodeState(state::Pending{}));
  // Opening already records a transition for the lead, so there is one to read before any attempt.
  const auto created = last_node_transition(supervisor, kLead);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->detail[0], kDetailCreated);
  EXPECT_EQ(created->outcome, 0);
  EXPECT_EQ(created->run_id, kRun[0]);
  EXPECT_EQ(supervisor_census(supervisor), (SupervisorCensus{1, 1, 0, 1, 0, 0, 0, 0, 0, false}));
}

TEST(AgentSupervisor, Attempts) {
  AgentSupervisor supervisor = lead_only();
  AgentContextRegistry registry;
  const auto handle = start_node_attempt(supervisor, kLead, 5);
  ASSERT_TRUE(handle);
  // The digest binds the epoch, the topology, the node and the sequence, so a handle fits one
  // attempt of one supervisor.
  EXPECT_EQ(handle->digest, observation::supervisor_execution_digest(kEpoch, supervisor.topology.digest, kLead, 5));
  ASSERT_TRUE(schedule_context(supervisor, *handle, manifest(), registry, request(1), 3, 0));
  const auto settling = finish_node_attempt(supervisor, *handle, kAttemptSucceeded);
  ASSERT_TRUE(settling);
  // The attempt succeeded, but its context is still in the registry, so the node waits instead of
  // completing.
  EXPECT_EQ(settling->state, NodeState(state::Settling{state::kAwaitsContexts}));

  // Sequence 5 was used. The replay is reported ahead of the live context, which the next line
  // meets with 6.
  EXPECT_EQ(error_of(start_node_attempt(supervisor, kLead, 5)), E::AttemptReplay);
  EXPECT_EQ(error_of(start_node_attempt(supervisor, kLead, 6)), E::ContextsLive);
  close_in_registry(registry, request(1).context_id);
  // Releasing needs the context closed in the registry first. It removes the last thing the node
  // waited for.
  ASSERT_TRUE(release_context(supervisor, registry, request(1).context_id));
  // Sequence 6 is accepted now: the refusal above did not use it up.
  const auto again = start_node_attempt(supervisor, kLead, 6);
  ASSERT_TRUE(again);
  // 7 is a new number, so it is the running attempt that refuses it.
  EXPECT_EQ(error_of(start_node_attempt(supervisor, kLead, 7)), E::NotRunnable);

  // Every other node is missing; a handle for one is a mismatch, which seals.
  EXPECT_EQ(error_of(start_node_attempt(supervisor, node(9), 8)), E::NodeMissing);
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, node(9), 1, 0)), E::NodeMissing);
  EXPECT_FALSE(node_status(supervisor, node(9)));
  EXPECT_FALSE(last_node_transition(supervisor, node(9)));

  ExecutionHandle altered = *again;
  // One flipped bit in the last byte is enough to make it another handle.
  altered.digest[31] ^= 1;
  EXPECT_EQ(error_of(finish_node_attempt(supervisor, altered, kAttemptSucceeded)), E::ExecutionMismatch);
  // The mismatch is not just refused. From here on even the genuine handle gets `Sealed`.
  EXPECT_TRUE(supervisor.sealed);
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, kLead, 1, 0)), E::Sealed);
  EXPECT_EQ(error_of(finish_node_attempt(supervisor, *again, kAttemptSucceeded)), E::Sealed);
}

TEST(AgentSupervisor, AtMostFourNodesRun) {
  AgentSupervisor supervisor = with_nodes({{2, 1}, {3, 1}, {4, 1}, {5, 1}});
  std::uint64_t sequence = 0;
  // The lead is the first of the four, so it runs beside its own children. The sequence rises
  // across nodes, one series for the whole supervisor.
  for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(start_node_attempt(supervisor, node(n), ++sequence));
  EXPECT_EQ(error_of(start_node_attempt(supervisor, node(5), ++sequence)), E::ExecutionLimit);
  EXPECT_EQ(supervisor_census(supervisor).running, 4u);
}

TEST(AgentSupervisor, ALeadWithLiveDescendantsSettles) {
  AgentSupervisor supervisor = with_nodes({{2, 1}, {3, 2}});
  EXPECT_TRUE(has_live_descendant(supervisor, kLead));
  // The tree is a chain, 1 over 2 over 3, so the lead sees node 3 through node 2.
  EXPECT_TRUE(has_live_descendant(supervisor, node(2)));
  EXPECT_FALSE(has_live_descendant(supervisor, node(3)));
  const auto lead = start_node_attempt(supervisor, kLead, 1);
  ASSERT_TRUE(lead);
  // Finished with 3, a failure, yet the lead settles while descendants live instead of failing at
  // once.
  const auto finished = finish_node_attempt(supervisor, *lead, 3);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->state, NodeState(state::Settling{state::kAwaitsDescendants}));
  EXPECT_EQ(error_of(start_node_attempt(supervisor, kLead, 2)), E::DescendantsLive);
  std::uint64_t sequence = 1;
  // Leaf first: node 2 finished before node 3 would itself have a live descendant and settle
  // instead of failing.
  for (std::uint8_t n : {3, 2}) {
    // Gives 2 to node 3, although the lead was refused with 2 just above; the refused start left
    // it free.
    const auto child = start_node_attempt(supervisor, node(n), ++sequence);
    ASSERT_TRUE(child);
    const auto failed = finish_node_attempt(supervisor, *child, 9);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->state, NodeState(state::Failed{9}));
  }
  // Failed descendants are no longer live, so the lead can run again, with sequence 4.
  EXPECT_TRUE(start_node_attempt(supervisor, kLead, ++sequence));
}

TEST(AgentSupervisor, ContextSchedulingChecksInStepOrder) {
  AgentSupervisor supervisor = lead_only();
  AgentContextRegistry registry;
  const auto handle = start_node_attempt(supervisor, kLead, 1);
  ASSERT_TRUE(handle);
  // Context 1 fills the limits of 1 set below and makes the repeated request a duplicate.
  ASSERT_TRUE(schedule_context(supervisor, *handle, manifest(), registry, request(1), 3, 0));

  // Everything wrong at once; each row mends one thing and meets the next check.
  ContextManifest m = manifest();
  m.run[2] = id(9);
  m.run_context_limit = 1;
  m.entries[0].node_context_limit = 1;
  // Saved with its node limit of 1 before the list is cleared. The third row puts it back, and
  // that limit is met four rows later.
  const auto entry = m.entries[0];
  m.entries.clear();
  ContextRequest r = request(1);
  r.authority = id(0xAF);
  r.key = id(0xBF);
  // The request's kind is 0, so this disagrees until the last row mends it.
  std::uint8_t kind = 1;
  struct Row {
    E expected;
    std::function<void()> mend;
  };
  // The rows depend on their order, as each mend stays in force for the rows after it.
  // `ContextAuthority` appears twice: first for the request's authority, then for a key that the
  // node's manifest entry does not list.
  const Row rows[] = {
      {E::ManifestMismatch, [&] { m.run = kRun; }},
      {E::ContextAuthority, [&] { r.authority = kAuthority; }},
      {E::NodeMissing, [&] { m.entries = {entry}; }},
      {E::ContextAuthority, [&] { r.key = kKey; }},
      {E::ContextDuplicateRun, [&] { r = request(2); }},
      {E::RunContextLimit, [&] { m.run_context_limit = 8; }},
      {E::NodeContextLimit, [&] { m.entries[0].node_context_limit = 8; }},
      {supervisor_error(ContextRegistryError::CapabilityKind), [&] { kind = 0; }},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_of(schedule_context(supervisor, *handle, m, registry, r, 3, kind)), row.expected)
        << to_string(row.expected);
    // Run after the check, so a row's expectation describes the state before its own mend.
    row.mend();
  }
  // The same request was refused by the registry one step earlier and passes now, so that refusal
  // left no assignment behind.
  const auto scheduled = schedule_context(supervisor, *handle, m, registry, r, 3, kind);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ((std::tuple{scheduled->kind, scheduled->status, scheduled->outcome}), (std::tuple{14, 9, 1}));
  EXPECT_EQ(count_node_contexts(supervisor, kLead), 2u);
  EXPECT_TRUE(find_context_assignment(supervisor, request(2).context_id).found);
  // For an id that is not assigned the index is where it would go: first byte 0xC1 sorts after
  // both 0xC0 ids, at 2.
  EXPECT_EQ(find_context_assignment(supervisor, id(0, 0xC1)).index, 2u);

  EXPECT_EQ(error_of(release_context(supervisor, registry, id(9, 0xC0))), E::ContextNotAssigned);
  // Context 2 is only queued, so the registry refuses to retire it. The refusal comes back wrapped
  // and the supervisor stays open.
  EXPECT_EQ(error_of(release_context(supervisor, registry, request(2).context_id)),
            supervisor_error(ContextRegistryError::NotActive));
  EXPECT_FALSE(supervisor.sealed);

  // A retired record that is not the one assigned seals.
  close_in_registry(registry, request(1).context_id);
  // Alters the registry's copy alone, from 1 to 0xFE, so the supervisor's assignment no longer
  // agrees with what is retired.
  registry.entries.at(request(1).context_id).request.identity[3] ^= 0xFF;
  EXPECT_EQ(error_of(release_context(supervisor, registry, request(1).context_id)), E::ContextIdentityMismatch);
  EXPECT_TRUE(supervisor.sealed);
}

TEST(AgentSupervisor, Cancellation) {
  AgentSupervisor supervisor = lead_only();
  const auto handle = start_node_attempt(supervisor, kLead, 1);
  ASSERT_TRUE(handle);
  // Cancels with sequence 3 and reason 4.
  const auto report = cancel_node_subtree(supervisor, kLead, 3, 4);
  ASSERT_TRUE(report);
  // The node moved to cancelling but is not cancelled yet, because its attempt is still running.
  EXPECT_EQ(report->moved, 1u);
  EXPECT_EQ(report->cancelled, 0u);
  // The two numbers stand as reason then sequence here, and as sequence then reason in `Cancelled`
  // below. The record keeps the attempt, so its handle can still finish it.
  EXPECT_EQ(node_status(supervisor, kLead), NodeState(state::Cancelling{4, 3, ExecutionRecord{1, handle->digest}}));
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, kLead, 4, 4)), E::CancellationPending);
  // Progress is refused once a cancellation is pending, even with the right handle.
  EXPECT_EQ(error_of(record_value_progress(supervisor, *handle, {kRun, kLead}, 1)), E::CancellationPending);
  // The attempt reports success, but the pending cancellation decides how the node ends.
  const auto finished = finish_node_attempt(supervisor, *handle, kAttemptSucceeded);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->state, NodeState(state::Cancelled{3, 4}));
  const auto settled = last_node_transition(supervisor, kLead);
  EXPECT_EQ((std::tuple{settled->kind, settled->status, settled->outcome}), (std::tuple{4, 6, 5}));
  // The refused cancellation above left 4 free; a terminal node is no longer live.
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, kLead, 4, 0)), E::NotLive);
}

TEST(AgentSupervisor, SubtreeCancellationAndItsSequences) {
  // Node 3 lies under node 2, and node 4 beside it under the lead.
  AgentSupervisor supervisor = with_nodes({{2, 1}, {3, 2}, {4, 1}});
  const auto running = start_node_attempt(supervisor, node(2), 1);
  ASSERT_TRUE(running);
  const auto report = cancel_node_subtree(supervisor, node(2), 5, 1);
  ASSERT_TRUE(report);
  // Node 3 had no attempt and settles at once; node 2 waits for its attempt.
  EXPECT_EQ(report->moved, 2u);
  EXPECT_EQ(report->cancelled, 1u);
  EXPECT_EQ(report->nodes.size(), 2u);
  EXPECT_EQ(node_status(supervisor, node(3)), NodeState(state::Cancelled{5, 1}));
  // Node 4 is outside the subtree and is left alone.
  EXPECT_EQ(node_status(supervisor, node(4)), NodeState(state::Pending{}));

  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, node(2), 6, 1)), E::CancellationPending);
  ASSERT_TRUE(cancel_node_subtree(supervisor, node(4), 6, 2));  // 6 was still free
  // 6 now belongs to node 4's cancellation. Sequences are shared by all nodes, so another node
  // cannot use it again.
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, kLead, 6, 0)), E::CancellationReplay);
  // 2 was never used, but it lies below the last one accepted; sequences have to rise.
  EXPECT_EQ(error_of(cancel_node_subtree(supervisor, kLead, 2, 0)), E::CancellationReplay);

  const auto whole = cancel_node_subtree(supervisor, kLead, 7, 0);
  ASSERT_TRUE(whole);
  // Nodes 3 and 4 are already cancelled and node 2 is already cancelling, so the lead is the one
  // node left to move.
  EXPECT_EQ(whole->moved, 1u);
  EXPECT_EQ(whole->cancelled, 0u) << "the lead waits for node 2, which waits for its attempt";
  // Ending node 2's attempt settles node 2 and then the lead above it, with no further call.
  ASSERT_TRUE(finish_node_attempt(supervisor, *running, kAttemptSucceeded));
  EXPECT_EQ(node_status(supervisor, kLead), NodeState(state::Cancelled{7, 0}));
  EXPECT_EQ(supervisor_census(supervisor).cancelled, 4u);
}

TEST(AgentSupervisor, ProgressReportsAndTheirTransitions) {
  AgentSupervisor supervisor = lead_only();
  AgentContextRegistry registry;
  const auto handle = start_node_attempt(supervisor, kLead, 1);
  ASSERT_TRUE(handle);
  const ProgressSource source{kRun, kLead};
  ProgressSource other_run = source;
  other_run.run[1] = id(9);
  EXPECT_EQ(error_of(record_value_progress(supervisor, *handle, other_run, 1)), E::ProgressAuthority);
  // The source must name the node that the handle runs; node 2 is not even in this topology.
  EXPECT_EQ(error_of(record_value_progress(supervisor, *handle, {kRun, node(2)}, 1)), E::ProgressAuthority);

  ASSERT_TRUE(schedule_context(supervisor, *handle, manifest(), registry, request(1), 3, 0));
  // A copy, so that the forged one below differs from it in the kind alone.
  const ContextAssignment assigned = supervisor.contexts.front();
  ContextAssignment forged = assigned;
  forged.request.kind = 1;
  EXPECT_EQ(error_of(record_context_read(supervisor, *handle, source, forged)), E::ProgressAuthority);

  const TopologyDigest authority{};
  using Report = std::function<SupervisorResult<NodeTransition>()>;
  struct Row {
    const char* name;
    Report report;
    // The three numbers that the recorded transition should carry, in this order.
    int kind, status, outcome;
  };
  // The reports are closures and run in the loop, one after another on the same running attempt.
  // None of them ends it, so the handle stays good for every row.
  const Row rows[] = {
      {"value", [&] { return record_value_progress(supervisor, *handle, source, 9); }, 14, 9, 1},
      {"page action", [&] { return record_page_action_progress(supervisor, *handle, source, 9, 1); }, 14, 9, 1},
      {"navigation", [&] { return record_navigation_progress(supervisor, *handle, source, authority); }, 14, 9, 1},
      {"page action done", [&] { return record_page_action_result(supervisor, *handle, source, 9, 0); }, 11, 9, 3},
      {"page action failed", [&] { return record_page_action_result(supervisor, *handle, source, 9, 1); }, 11, 3, 4},
      {"model call r0",
       [&] { return record_model_call_progress(supervisor, *handle, source, ModelCallResult::Succeeded); }, 10, 9, 3},
      {"model call r1",
       [&] { return record_model_call_progress(supervisor, *handle, source, ModelCallResult::Failed); }, 10, 4, 4},
      {"model call r2",
       [&] { return record_model_call_progress(supervisor, *handle, source, ModelCallResult::Cancelled); }, 10, 5, 5},
      {"context read", [&] { return record_context_read(supervisor, *handle, source, assigned); }, 14, 1, 4},
      {"navigation committed", [&] { return record_navigation_result(supervisor, *handle, source, authority, 11); }, 13,
       9, 3},
      {"navigation refused", [&] { return record_navigation_result(supervisor, *handle, source, authority, 3); }, 13, 8,
       4},
  };
  for (const auto& row : rows) {
    const auto transition = row.report();
    ASSERT_TRUE(transition) << row.name;
    // Converted to int so that the narrower fields compare with the table and print as numbers on
    // failure.
    EXPECT_EQ((std::tuple<int, int, int>{transition->kind, transition->status, transition->outcome}),
              (std::tuple{row.kind, row.status, row.outcome}))
        << row.name;
    // What the call returned is also what the node keeps as its last transition, so each row
    // overwrites the one before.
    EXPECT_EQ(last_node_transition(supervisor, kLead), *transition) << row.name;
  }

  // Finishing and releasing write their own rows.
  const auto settling = finish_node_attempt(supervisor, *handle, kAttemptSucceeded);
  ASSERT_TRUE(settling);
  auto last = last_node_transition(supervisor, kLead);
  // The row for a success that still waits on a context; the second attempt below, with nothing
  // left to wait for, writes kind 8 instead.
  EXPECT_EQ((std::tuple{last->kind, last->status, last->outcome}), (std::tuple{7, 0, 2}));
  close_in_registry(registry, assigned.context_id);
  const auto released = release_context(supervisor, registry, assigned.context_id);
  // The release is recorded on the node that the context was assigned to, although the attempt has
  // already finished.
  ASSERT_TRUE(released);
  EXPECT_EQ(released->closing, (std::array<std::uint8_t, 2>{0, 0}));
  last = last_node_transition(supervisor, kLead);
  EXPECT_EQ((std::tuple{last->kind, last->status, last->outcome}), (std::tuple{12, 9, 3}));

  const auto second = start_node_attempt(supervisor, kLead, 2);
  ASSERT_TRUE(second);
  ASSERT_TRUE(finish_node_attempt(supervisor, *second, kAttemptSucceeded));
  last = last_node_transition(supervisor, kLead);
  EXPECT_EQ((std::tuple{last->kind, last->status, last->outcome}), (std::tuple{8, 9, 3}));

  // A separate supervisor, with no contexts or descendants, so that the failure is recorded at
  // once.
  AgentSupervisor failing = lead_only();
  const auto attempt = start_node_attempt(failing, kLead, 1);
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(finish_node_attempt(failing, *attempt, 5));
  last = last_node_transition(failing, kLead);
  EXPECT_EQ((std::tuple{last->kind, last->status, last->outcome}), (std::tuple{9, 2, 4}));
  EXPECT_EQ(node_status(failing, kLead), NodeState(state::Failed{5}));
}

TEST(AgentSupervisor, TheControllersThinForms) {
  AgentContextRegistry registry;
  // These forms return plain numbers in place of a result type, with one number for success too.
  EXPECT_EQ(supervisor_context_schedule(registry, request(1), 3, 0), kContextRegistrySuccess);
  // The same request again is a duplicate, 15. The next line's kind mismatch is 20, the value of
  // `CapabilityKind`.
  EXPECT_EQ(supervisor_context_schedule(registry, request(1), 3, 0), 15);
  EXPECT_EQ(supervisor_context_schedule(registry, request(2), 3, 1), 20);
  // 23 is success. Together with context 1 this fills the registry to its limit of eight, so the
  // next one gives 13.
  for (std::uint8_t n = 2; n <= 8; ++n) ASSERT_EQ(supervisor_context_schedule(registry, request(n), 3, 0), 23);
  EXPECT_EQ(supervisor_context_schedule(registry, request(9), 3, 0), 13);
  registry.sealed = true;
  // The registry is both full and sealed, and the seal is reported first.
  EXPECT_EQ(supervisor_context_schedule(registry, request(9), 3, 0), 12);

  AgentContextRegistry closing;
  ASSERT_TRUE(enqueue_context(closing, request(1), 3, 0));
  // The first flag says closed and the second errored; a queued context is neither.
  EXPECT_EQ(agent_context_close_state(closing, request(1).context_id), (ContextCloseState{false, false}));
  close_in_registry(closing, request(1).context_id);
  EXPECT_EQ(agent_context_close_state(closing, request(1).context_id), (ContextCloseState{true, false}));
  ASSERT_TRUE(retire_context(closing, request(1).context_id));
  // After retirement the entry is gone, and a missing context reads as closed, so asking again is
  // harmless.
  EXPECT_EQ(agent_context_close_state(closing, request(1).context_id), (ContextCloseState{true, false}));
  ASSERT_TRUE(enqueue_context(closing, request(2), 3, 0));
  auto join = activate_context(closing, request(2).context_id, 1);
  ASSERT_TRUE(join);
  ASSERT_TRUE(confirm_context_start(closing, request(2).context_id, *join, false));
  auto close = request_context_close(closing, request(2).context_id, 2);
  ASSERT_TRUE(close);
  // Recorded as a failed close, which leaves the entry errored: a caller waiting for the close
  // sees the second flag, not the first.
  ASSERT_TRUE(confirm_context_close(closing, request(2).context_id, *close, true));
  EXPECT_EQ(agent_context_close_state(closing, request(2).context_id), (ContextCloseState{false, true}));
}

TEST(AgentSupervisor, DebugNames) {
  EXPECT_EQ(to_string(E::ExecutionMismatch), "ExecutionMismatch");
  EXPECT_EQ(to_string(E::Sealed), "Sealed");
  EXPECT_EQ(to_string(supervisor_error(ContextRegistryError::LiveLimit)), "ContextRegistry(LiveLimit)");
  // Both wrappings show, the supervisor's around the registry's.
  EXPECT_EQ(to_string(supervisor_error(registry_error(TransitionError::StaleJoin))),
            "ContextRegistry(Transition(StaleJoin))");
  // A value without a name prints as a question mark.
  EXPECT_EQ(to_string(static_cast<E>(46)), "?");
}

}  // namespace supervisor_test
}  // namespace nomvel::agentic::agent_supervisor
