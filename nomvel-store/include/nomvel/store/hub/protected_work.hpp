#pragma once
// The protected Work database "work.sqlite" in the program's private native storage. It is opened on first use and
// every operation on it runs inside an admission bracket: before and after, the database file and the log and index
// recorded since the opening must still be the namespace's own nodes, linked under their names; a log or index
// unlinked or replaced, during an operation or between two, latches the handle and every later operation is refused
// for the rest of the store's life. Without a storage identity the store keeps the same
// agent-work tables in the registry database instead, with no bracket.

#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/private_fs/native_storage.hpp"
#include "nomvel/private_fs/root_admission.hpp"
#include "nomvel/private_fs/work_files.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/agent_work.hpp"
#include "nomvel/store/hub/hub_state.hpp"

namespace nomvel::store {

inline constexpr std::string_view kProtectedWorkAdmissionFailed = "protected Windows Work storage admission failed";

struct ProtectedWorkHandle {
  ProtectedWorkHandle(std::shared_ptr<private_fs::NativeStorageRoot> root, private_fs::FileNode database,
                      Connection connection);
  ProtectedWorkHandle(const ProtectedWorkHandle&) = delete;
  ProtectedWorkHandle& operator=(const ProtectedWorkHandle&) = delete;
  ~ProtectedWorkHandle();

  std::shared_ptr<private_fs::NativeStorageRoot> root;  // shared with every other holder of the namespace
  private_fs::FileNode database;
  // "work.sqlite-wal" and "work.sqlite-shm" as found when the database was opened, and any that appeared since.
  std::vector<private_fs::FileNode> side_files;
  Connection connection;
  // Set by a failed admission; never cleared.
  bool failed = false;
};

// The store state's slot for the protected database, with what it is opened from.
struct ProtectedWorkStorage {
  explicit ProtectedWorkStorage(private_fs::StorageIdentity identity, private_fs::NativeStorageOptions options = {});
  ProtectedWorkStorage(const ProtectedWorkStorage&) = delete;
  ProtectedWorkStorage& operator=(const ProtectedWorkStorage&) = delete;
  ~ProtectedWorkStorage();

  private_fs::StorageIdentity identity;
  private_fs::NativeStorageOptions options;
  std::unique_ptr<ProtectedWorkHandle> handle;  // empty until the first successful open
};

StoreError protected_work_admission_failure();

// The handle in the store's slot, opened on first use: the namespace of the identity, "work.sqlite" ensured, its log
// and index listed, a read-only schema check with the files admitted, then read-write without creating, the Work
// migrations, the files admitted again, the handle verified and the namespace folder flushed; then settled runs are
// pruned. A filled slot is returned as it is. Every failure leaves the slot empty: SQLite's own failures as they
// are, all others as the admission failure.
StoreResult<ProtectedWorkHandle*> open_protected_work_database(StoreHubState& hub);

// The nodes of "work.sqlite-wal" and "work.sqlite-shm" that exist; any failure but absence is the admission failure.
StoreResult<std::vector<private_fs::FileNode>> collect_work_database_side_files(private_fs::NativeStorageRoot& root);

// The bracket around an empty operation; latches the handle on failure.
StoreResult<void> verify_protected_work_handle(ProtectedWorkHandle& handle);

// Whether everything committed to the log is now in the database file itself, flushed: copied by a checkpoint
// that waits up to the busy timeout for the other connections to the file.
bool settle_protected_work_log(Connection& connection);

// Runs `op(connection)` on the protected database between the root admission guard's two proofs of the file set
// (each one revalidation of the namespace, then the database, log and index). What an operation that changed rows
// committed is copied from the log into the database file before the second proof, so that a log another process
// unlinks once the answer is given takes nothing acknowledged with it. The answer is the operation's result, or the
// opening's failure, or the admission failure, which latches the handle (found after the operation, it withholds
// the result; what the operation committed stays). A log that could not be copied withholds the result the same
// way, without latching: the files are still the store's own. An operation that changed nothing acknowledges no
// write, so a reader elsewhere holding an old snapshot never fails it.
template <class Op>
auto guard_protected_work_operation(StoreHubState& hub, Op&& op)
    -> StoreResult<std::invoke_result_t<Op, Connection&>> {
  auto opened = open_protected_work_database(hub);
  if (!opened) return std::unexpected(std::move(opened.error()));
  ProtectedWorkHandle& handle = **opened;
  if (handle.failed) return std::unexpected(protected_work_admission_failure());
  private_fs::WorkFileSetIdentity files(handle.database, handle.side_files);
  bool settled = false;
  auto guarded = private_fs::run_with_root_admission(files, *handle.root, 0, [&] {
    const std::int64_t changes = handle.connection.total_changes();
    auto answer = std::forward<Op>(op)(handle.connection);
    settled = handle.connection.total_changes() == changes || settle_protected_work_log(handle.connection);
    return answer;
  });
  if (!guarded) {
    handle.failed = true;
    return std::unexpected(protected_work_admission_failure());
  }
  if (!settled) return std::unexpected(protected_work_admission_failure());
  return std::move(*guarded);
}

// The agent-work tables of the store: the protected database inside its bracket when the store has a storage
// identity (an opening failure is `unavailable`, an admission failure `storage_failed`), else the registry.
template <class Op>
auto with_agent_work_database(StoreHubState& hub, Op&& op)
    -> std::expected<std::invoke_result_t<Op, Connection&>, AgentWorkCode> {
  if (!hub.protected_work) return std::forward<Op>(op)(hub.registry);
  const bool opened = hub.protected_work->handle != nullptr;
  auto answer = guard_protected_work_operation(hub, std::forward<Op>(op));
  if (!answer) {
    return std::unexpected(opened || hub.protected_work->handle ? AgentWorkCode::storage_failed
                                                                : AgentWorkCode::unavailable);
  }
  return std::move(*answer);
}

// Pruning's view of the store: its session-recovery mode, its registered profiles, and each profile's Work
// executions read through the profile's own database.
class HubAgentWorkProfiles final : public AgentWorkProfiles {
 public:
  explicit HubAgentWorkProfiles(StoreHubState& hub) : hub_(hub) {}
  bool session_recovery() const override;
  bool is_registered(core::ids::ProfileId profile) const override;
  std::optional<bool> executions_mention(core::ids::ProfileId profile, std::string_view artifact_text) override;

 private:
  StoreHubState& hub_;
};

// Whether the profile's agent work is retired (a row in "agent_work_profile_deletion").
StoreResult<bool> is_profile_agent_work_deleted(Connection& connection, core::ids::ProfileId profile);
// Retires the profile's agent work when the protected database holds runs or artifacts of it.
StoreResult<void> mark_profile_agent_work_deletion(StoreHubState& hub, core::ids::ProfileId profile);
// Deletes the profile's artifacts and marks its deletion row purged.
StoreResult<void> purge_profile_agent_work(StoreHubState& hub, core::ids::ProfileId profile);

}  // namespace nomvel::store
