#pragma once
// The page-agent journal's two store commands: the operation command (claim the ownership of the agent-work store,
// commit a run's next record, read a run) and the result command (commit a completing record with its result
// artifact, read a completed run's result). The storage actor checks the store's mode, the owner it claimed, the
// profiles and their retirement, runs the agent-work store's operation inside the protected database's bracket with
// the private namespace revalidated before and after, and answers once; pruning that an answer calls for runs after
// the answer has been sent. Every failure is an `AgentWorkCode`; nothing is logged.
//
// Only the protected mode claims an owner, and only one owner exists in the process at a time: the first claim of a
// store mints its incarnation and publishes the owner process-wide, so that a second store in the same process
// cannot claim; later claims of the same store reuse the incarnation.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/store/hub/agent_work.hpp"

namespace nomvel::store {

class StoreClient;
struct StoreHubState;
enum class SubmissionAnswer : std::uint8_t;

// The owner state a claim creates: held by the store that claimed it and published process-wide while it lives.
struct AgentWorkOwner {
  OwnerIncarnation incarnation{};
};

// The process-wide slot an owner is published in. Its mutex is only ever tried, never waited for; a holder that
// failed inside it leaves it poisoned, and a poisoned slot refuses every later claim.
struct AgentWorkOwnerSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::weak_ptr<AgentWorkOwner> owner;
};
AgentWorkOwnerSlot& agent_work_owner_slot();

// The page-agent journal's rules the store reads records and artifacts with; sent along with each command.
struct AgentWorkRules {
  std::shared_ptr<const AgentWorkJournal> journal;
  std::shared_ptr<const AgentArtifactCodec> codec;
};

namespace agent_work_request {
struct Commit {
  AgentWorkTransition transition;  // the owner incarnation is the one inside the record
};
struct Claim {};
struct ReadRun {
  AgentRunKey key{};
  OwnerIncarnation owner{};
};
}  // namespace agent_work_request
using AgentWorkOperation = std::variant<agent_work_request::Commit, agent_work_request::Claim,
                                        agent_work_request::ReadRun>;

// A run as a commit or a read answers it: for a commit the committed record, for a read the stored one if any.
struct AgentWorkRun {
  bool present = false;
  AgentWorkRecord record{};
};
// Claimed, run, or the failure.
using AgentWorkAnswer = std::variant<AgentWorkClaim, AgentWorkRun, AgentWorkCode>;

// A completing transition with its result, shared with the caller.
struct AgentWorkResultCommit {
  AgentWorkTransition transition;
  AgentWorkResultArtifact artifact;
};
namespace agent_work_result_request {
struct CommitResult {
  std::shared_ptr<const AgentWorkResultCommit> commit;
};
struct ReadResult {
  OwnerIncarnation owner{};
  core::ids::ProfileId profile;
  AgentWorkRecord record{};  // the run's record, its key inside
};
}  // namespace agent_work_result_request
using AgentWorkResultRequest =
    std::variant<agent_work_result_request::CommitResult, agent_work_result_request::ReadResult>;

struct AgentWorkCommitted {};
// The failure, committed, or the read result (the decoded artifact, or none).
using AgentWorkResultAnswer = std::variant<AgentWorkCode, AgentWorkCommitted, std::optional<DecodedAgentArtifact>>;

// ---- Handlers (the storage actor's thread) ----

// The answers; the request operations run the pruning an answer calls for after sending it.
AgentWorkAnswer serve_agent_work_operation(StoreHubState& hub, const AgentWorkRules& rules,
                                           const AgentWorkOperation& operation);
AgentWorkResultAnswer serve_agent_work_result(StoreHubState& hub, const AgentWorkRules& rules,
                                              const AgentWorkResultRequest& request);
// Whether the profile's agent work is retired: never in a store without the protected database; a failure of the
// check or of its bracket is `storage_failed`.
AgentWorkResult<bool> agent_work_profile_retired(StoreHubState& hub, core::ids::ProfileId profile);
// Whether the answer reports a present run that is settled (status outside 1 to 5) with a clear review flag.
bool answer_settles_run(const AgentWorkAnswer& answer);
// Prunes the settled agent work with `extra_bytes` held back for a body about to come and at most 64 deletions;
// failures are dropped.
void prune_agent_work_after_command(StoreHubState& hub, std::int64_t extra_bytes);

// ---- Request operations (any thread) ----

// Each takes an agent-work permit and sends the command; the answer comes on `reply` when the answer is `sent`,
// and `reply` is dropped on every other answer.
SubmissionAnswer submit_agent_work_operation(StoreClient& client, AgentWorkRules rules, AgentWorkOperation operation,
                                             base::ReplySender<AgentWorkAnswer> reply);
SubmissionAnswer submit_agent_work_result(StoreClient& client, AgentWorkRules rules, AgentWorkResultRequest request,
                                          base::ReplySender<AgentWorkResultAnswer> reply);

}  // namespace nomvel::store
