// The agent-work commands of the storage actor: the gates in front of the agent-work store, the owner state and
// the revalidation of the private namespace around each operation.

#include "nomvel/store/hub/agent_work_commands.hpp"

#include <exception>
#include <mutex>

#include "nomvel/private_fs/root_admission.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

// A function-local static is built on first use, with thread-safe initialisation, so every hub in
// the process shares this one slot. That sharing is what lets claim see an owner held by another
// hub.
AgentWorkOwnerSlot& agent_work_owner_slot() {
  static AgentWorkOwnerSlot slot;
  return slot;
}

namespace agent_work_commands {

// After a command, pruning deletes at most this many settled runs.
constexpr std::size_t kCommandPruneDeletions = 64;

// Sets the slot's poisoned flag when an exception leaves the region that holds its mutex.
struct PoisonOnThrow {
  bool& poisoned;
  // Records the exceptions already in flight at construction, so only a new one counts. Built with
  // 0 in flight, a throw makes it 1 and 1 > 0 sets the flag; built during another unwinding, 1
  // stays 1 and the flag is left alone.
  int exceptions = std::uncaught_exceptions();
  ~PoisonOnThrow() {
    if (std::uncaught_exceptions() > exceptions) poisoned = true;
  }
};

// The private namespace is still the one the store opened: every folder of its chain found again unchanged.
bool namespace_revalidated(StoreHubState& hub) {
  // With no open handle there is nothing to compare against, so the answer is false and
  // protected_call turns it into storage_failed.
  if (!hub.protected_work || !hub.protected_work->handle) return false;
  auto checked = private_fs::lock_root_namespace(*hub.protected_work->handle->root, [](private_fs::PrivateNamespace& ns) {
    return private_fs::revalidate_namespace(ns);
  });
  // Failing to take the namespace lock and finding a changed folder both end as false; callers
  // cannot tell them apart.
  return checked && *checked;
}

// `op(connection)` inside the bracket with the namespace revalidated before and after; a failed revalidation after
// the operation withholds its result, whatever it committed.
template <class Op>
auto protected_call(StoreHubState& hub, Op&& op) -> AgentWorkResult<std::invoke_result_t<Op, Connection&>> {
  if (!namespace_revalidated(hub)) return std::unexpected(AgentWorkCode::storage_failed);
  auto answer = with_agent_work_database(hub, std::forward<Op>(op));
  // This check also runs when the operation itself failed, so storage_failed then replaces the
  // operation's own error.
  if (!namespace_revalidated(hub)) return std::unexpected(AgentWorkCode::storage_failed);
  return answer;
}

// A profile results may go to: registered and not retired.
std::optional<AgentWorkCode> refuse_profile(StoreHubState& hub, ProfileId profile) {
  // An empty return means the profile may be used. An unregistered profile is refused as stale
  // before the database is touched; a failed retirement lookup passes on its error instead of
  // counting as not retired.
  if (!hub.profile_registry.contains(profile)) return AgentWorkCode::stale;
  auto retired = agent_work_profile_retired(hub, profile);
  if (!retired) return retired.error();
  if (*retired) return AgentWorkCode::stale;
  return std::nullopt;
}

// Dereferences both rule pointers, so it may only run after refuse_command has found them set.
AgentWorkStore work_store(Connection& connection, const AgentWorkRules& rules) {
  return AgentWorkStore{connection, *rules.journal, *rules.codec};
}

AgentWorkAnswer claim(StoreHubState& hub, const AgentWorkRules& rules) {
  // A hub that already owns the slot skips this block, so a repeated claim keeps its incarnation
  // and only runs the database claim again.
  if (!hub.agent_work_owner) {
    AgentWorkOwnerSlot& slot = agent_work_owner_slot();
    // Tries the lock without waiting, so a contended slot answers unavailable at once and does not
    // block the thread serving the command.
    std::unique_lock held(slot.mutex, std::try_to_lock);
    if (!held.owns_lock() || slot.poisoned) return AgentWorkCode::unavailable;
    // Declared after the lock and therefore destroyed before it, so the poisoned flag is written
    // while the mutex is still held.
    PoisonOnThrow guard{slot.poisoned};
    // A live owner here belongs to some other hub, since this one has none.
    if (!slot.owner.expired()) return AgentWorkCode::stale;
    if (!hub.protected_work || !hub.data_dir) return AgentWorkCode::unavailable;
    // Opening comes before the slot is filled: if it fails, neither the slot nor the hub has
    // recorded an owner and a later claim can start afresh.
    if (!open_protected_work_database(hub)) return AgentWorkCode::unavailable;
    auto owner = std::make_shared<AgentWorkOwner>();
    owner->incarnation = new_owner_incarnation();
    // The slot only observes the owner, while the hub's pointer keeps it alive. Once the last
    // owning pointer is gone, expired() turns true and another hub can claim.
    slot.owner = owner;
    hub.agent_work_owner = std::move(owner);
  }
  // Ownership taken above stays with the hub even if the database claim below fails, so a retry
  // uses the same incarnation.
  const OwnerIncarnation incarnation = hub.agent_work_owner->incarnation;
  auto claimed = protected_call(
      hub, [&](Connection& c) { return claim_agent_work_owner(work_store(c, rules), incarnation); });
  // Two layers of failure: the outer one comes from protected_call, the inner one from the claim
  // itself.
  if (!claimed) return claimed.error();
  if (!*claimed) return claimed->error();
  return std::move(**claimed);
}

AgentWorkAnswer commit(StoreHubState& hub, const AgentWorkRules& rules, const AgentWorkTransition& transition) {
  if (transition.result_profile) {
    if (auto refused = refuse_profile(hub, *transition.result_profile)) return *refused;
  }
  // For status 2 the profile already stored for the run is checked too, not just the one named in
  // the transition, so a profile retired since then still blocks the commit.
  if (agent_work_status(transition.record) == 2) {
    const AgentRunKey key = agent_work_run_key(transition.record);
    auto stored = with_agent_work_database(hub, [&](Connection& c) { return read_agent_work_result_profile(c, key); });
    if (!stored || !*stored) return AgentWorkCode::storage_failed;
    // The layers are the database call, the read and an optional profile. A run with no stored
    // profile passes without a check.
    if (**stored) {
      if (auto refused = refuse_profile(hub, ***stored)) return *refused;
    }
  }
  // The owner pointer can be dereferenced because refuse_command has turned away non-claim
  // commands on a hub without an owner.
  if (agent_work_owner_of(transition.record) != hub.agent_work_owner->incarnation) return AgentWorkCode::stale;
  // The null argument means no artifact accompanies this transition; commit_result passes one.
  auto code = protected_call(
      hub, [&](Connection& c) { return commit_agent_work_transition(work_store(c, rules), transition, nullptr); });
  if (!code) return code.error();
  if (*code != AgentWorkCode::ok) return *code;
  return AgentWorkRun{true, transition.record};
}

AgentWorkAnswer read_run(StoreHubState& hub, const AgentWorkRules& rules, const agent_work_request::ReadRun& read) {
  if (read.owner != hub.agent_work_owner->incarnation) return AgentWorkCode::stale;
  auto run = protected_call(hub, [&](Connection& c) { return read_agent_work_run(work_store(c, rules), read.key); });
  if (!run) return run.error();
  if (!*run) return run->error();
  // A run that is not found is a successful answer holding a default AgentWorkRun, not an error
  // code.
  if (!**run) return AgentWorkRun{};
  return AgentWorkRun{true, ***run};
}

// The gates every command passes first.
std::optional<AgentWorkCode> refuse_command(StoreHubState& hub, const AgentWorkRules& rules, bool claiming) {
  if (hub.recovery_reason) return AgentWorkCode::unavailable;
  // Only a claim may arrive without an owner, because it is the command that creates one.
  if (!claiming && !hub.agent_work_owner) return AgentWorkCode::stale;
  if (!rules.journal || !rules.codec) return AgentWorkCode::unavailable;
  return std::nullopt;
}

AgentWorkResultAnswer commit_result(StoreHubState& hub, const AgentWorkRules& rules, const AgentWorkResultCommit& c) {
  const OwnerIncarnation incarnation = hub.agent_work_owner->incarnation;
  if (agent_work_owner_of(c.transition.record) != incarnation) return AgentWorkCode::stale;
  if (auto refused = refuse_profile(hub, c.artifact.profile)) return *refused;
  // Runs before the commit and passes the size of the incoming body, so pruning can take into
  // account the bytes about to be added.
  prune_agent_work_after_command(hub, static_cast<std::int64_t>(c.artifact.body.size()));
  auto code = protected_call(hub, [&](Connection& connection) -> AgentWorkCode {
    // Ownership is checked again on the connection that will do the commit; the comparison above
    // only looked at the hub's memory.
    if (auto owned = check_agent_work_owner(connection, incarnation); owned != AgentWorkCode::ok) return owned;
    const AgentWorkResultArtifact& a = c.artifact;
    // The body is decoded against the run key, artifact id, profile and digest before anything is
    // committed, so an artifact that fails here leaves the transition unapplied.
    auto decoded = read_agent_artifact(*rules.codec, agent_work_run_key(c.transition.record), a.artifact_id,
                                       a.profile, a.digest, a.body);
    if (!decoded) return decoded.error();
    // The request is const, so the decoded form goes into a copy. That copy lives only until this
    // lambda returns, which covers the commit call.
    AgentWorkResultArtifact checked = a;
    checked.decoded = std::move(*decoded);
    return commit_agent_work_transition(work_store(connection, rules), c.transition, &checked);
  });
  if (!code) return code.error();
  if (*code != AgentWorkCode::ok) return *code;
  return AgentWorkCommitted{};
}

AgentWorkResultAnswer read_result(StoreHubState& hub, const AgentWorkRules& rules,
                                  const agent_work_result_request::ReadResult& read) {
  const OwnerIncarnation incarnation = hub.agent_work_owner->incarnation;
  if (read.owner != incarnation) return AgentWorkCode::stale;
  if (auto refused = refuse_profile(hub, read.profile)) return *refused;
  auto result = protected_call(hub, [&](Connection& c) {
    return read_agent_work_result(work_store(c, rules), incarnation, agent_work_run_key(read.record), read.record,
                                  read.profile);
  });
  if (!result) return result.error();
  if (!*result) return result->error();
  return std::move(**result);
}

}  // namespace agent_work_commands

namespace awc = agent_work_commands;

AgentWorkAnswer serve_agent_work_operation(StoreHubState& hub, const AgentWorkRules& rules,
                                           const AgentWorkOperation& operation) {
  namespace r = agent_work_request;
  // Worked out first because the gate treats a claim differently from the other operations.
  const bool claiming = std::holds_alternative<r::Claim>(operation);
  if (auto refused = awc::refuse_command(hub, rules, claiming)) return *refused;
  if (claiming) return awc::claim(hub, rules);
  if (const auto* c = std::get_if<r::Commit>(&operation)) return awc::commit(hub, rules, c->transition);
  return awc::read_run(hub, rules, std::get<r::ReadRun>(operation));
}

AgentWorkResultAnswer serve_agent_work_result(StoreHubState& hub, const AgentWorkRules& rules,
                                              const AgentWorkResultRequest& request) {
  namespace r = agent_work_result_request;
  if (auto refused = awc::refuse_command(hub, rules, false)) return *refused;
  if (const auto* c = std::get_if<r::CommitResult>(&request)) {
    // The commit is held by pointer and may be null, so it is tested before being dereferenced.
    if (!c->commit) return AgentWorkCode::refused;
    return awc::commit_result(hub, rules, *c->commit);
  }
  return awc::read_result(hub, rules, std::get<r::ReadResult>(request));
}

AgentWorkResult<bool> agent_work_profile_retired(StoreHubState& hub, ProfileId profile) {
  // Without protected work there is no database to ask, so no profile counts as retired. Commands
  // that go on to protected_call are still stopped there.
  if (!hub.protected_work) return false;
  auto deleted = with_agent_work_database(hub, [&](Connection& c) { return is_profile_agent_work_deleted(c, profile); });
  if (!deleted || !*deleted) return std::unexpected(AgentWorkCode::storage_failed);
  return **deleted;
}

// True for a present run whose status is no longer open and whose record[2] is 0. A read that
// returns such a run counts as well as a commit, so either can trigger pruning.
bool answer_settles_run(const AgentWorkAnswer& answer) {
  const auto* run = std::get_if<AgentWorkRun>(&answer);
  return run != nullptr && run->present && !agent_work_status_is_open(agent_work_status(run->record)) &&
         run->record[2] == 0;
}

// The outcome is discarded, so a database error reported by the call does not alter the command's
// answer.
void prune_agent_work_after_command(StoreHubState& hub, std::int64_t extra_bytes) {
  HubAgentWorkProfiles profiles(hub);
  (void)with_agent_work_database(hub, [&](Connection& c) {
    prune_agent_work_history(c, profiles, extra_bytes, awc::kCommandPruneDeletions);
    return true;
  });
}

SubmissionAnswer submit_agent_work_operation(StoreClient& client, AgentWorkRules rules, AgentWorkOperation operation,
                                             base::ReplySender<AgentWorkAnswer> reply) {
  // The closure owns the rules, operation and reply sender by move, since it may run after this
  // function has returned.
  return client.submit_agent_work(
      StoreCommandKind::agent_work_operation,
      [rules = std::move(rules), operation = std::move(operation), reply = std::move(reply)](StoreHub& hub) mutable {
        StoreHubState* state = hub.hub_state();
        // A hub without state still sends an answer, so the requester is not left waiting.
        if (state == nullptr) return (void)reply.send(AgentWorkCode::unavailable);
        AgentWorkAnswer answer = serve_agent_work_operation(*state, rules, operation);
        // Must be worked out before the answer is moved into the reply. Pruning itself follows the
        // send, so the requester does not wait for it.
        const bool prune = answer_settles_run(answer);
        (void)reply.send(std::move(answer));
        if (prune) prune_agent_work_after_command(*state, 0);
      });
}

SubmissionAnswer submit_agent_work_result(StoreClient& client, AgentWorkRules rules, AgentWorkResultRequest request,
                                          base::ReplySender<AgentWorkResultAnswer> reply) {
  return client.submit_agent_work(
      StoreCommandKind::agent_work_result,
      [rules = std::move(rules), request = std::move(request), reply = std::move(reply)](StoreHub& hub) mutable {
        StoreHubState* state = hub.hub_state();
        if (state == nullptr) return (void)reply.send(AgentWorkCode::unavailable);
        AgentWorkResultAnswer answer = serve_agent_work_result(*state, rules, request);
        const bool committed = std::holds_alternative<AgentWorkCommitted>(answer);
        (void)reply.send(std::move(answer));
        // Passes 0 because the new body is already stored by now; the earlier prune in
        // commit_result was the one that had to count it in advance.
        if (committed) prune_agent_work_after_command(*state, 0);
      });
}

}  // namespace nomvel::store
