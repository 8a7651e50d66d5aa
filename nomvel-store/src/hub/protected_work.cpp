// Opening the protected Work database and the admission bracket around its use. SQLite reaches the files by path,
// so the bracket proves before and after each use that the path still leads to the nodes the namespace holds.

#include "nomvel/store/hub/protected_work.hpp"

#include "nomvel/private_fs/work_files.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "nomvel/store/transaction.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store {

using core::ids::ProfileId;
using private_fs::FileNode;
using private_fs::NativeStorageRoot;
using private_fs::PrivateFsError;
using private_fs::PrivateNamespace;

namespace protected_work_files {

// Prunes after an opening: every settled run beyond the kept ones, nothing held back for a body about to come.
constexpr std::size_t kOpeningPruneDeletions = 4'096;

// Replaces any file-system error with the one admission failure, so callers see that admission was
// refused but not which step refused it. On success the value is moved out.
template <class T>
StoreResult<T> admitted(std::expected<T, PrivateFsError> step) {
  if (!step) return std::unexpected(protected_work_admission_failure());
  return std::move(*step);
}

// The overload for steps without a value, where there is nothing to move out of the result.
inline StoreResult<void> admitted(std::expected<void, PrivateFsError> step) {
  if (!step) return std::unexpected(protected_work_admission_failure());
  return {};
}

// `f(namespace)` under the root's namespace lock; a refused lock is the admission failure.
template <class F>
auto under_namespace(NativeStorageRoot& root, F&& f) -> std::invoke_result_t<F, PrivateNamespace&> {
  // `f` must itself return a StoreResult, because its return type is also used here to carry the
  // refused lock. The caller gets one result instead of two nested ones.
  auto held = private_fs::lock_root_namespace(root, std::forward<F>(f));
  if (!held) return std::unexpected(protected_work_admission_failure());
  return std::move(*held);
}

}  // namespace protected_work_files

namespace files = protected_work_files;

// Takes over the root, the database node and the connection. The side files are not passed in;
// open_handle assigns them afterwards, before the first verification.
ProtectedWorkHandle::ProtectedWorkHandle(std::shared_ptr<NativeStorageRoot> root, FileNode database,
                                         Connection connection)
    : root(std::move(root)), database(std::move(database)), connection(std::move(connection)) {}
ProtectedWorkHandle::~ProtectedWorkHandle() = default;

// Keeps only what is needed to open the storage. Nothing is touched on disk until
// open_protected_work_database finds no handle and calls open_handle.
ProtectedWorkStorage::ProtectedWorkStorage(private_fs::StorageIdentity identity,
                                           private_fs::NativeStorageOptions options)
    : identity(std::move(identity)), options(std::move(options)) {}
ProtectedWorkStorage::~ProtectedWorkStorage() = default;

StoreError protected_work_admission_failure() { return store_error_text(kProtectedWorkAdmissionFailed); }

// Runs the collection under the namespace lock. A refused lock and a failed collection give the
// same admission failure.
StoreResult<std::vector<FileNode>> collect_work_database_side_files(NativeStorageRoot& root) {
  return files::under_namespace(root, [](PrivateNamespace& ns) -> StoreResult<std::vector<FileNode>> {
    return files::admitted(private_fs::collect_work_side_files(ns));
  });
}

// True only when the whole write-ahead log has been copied into the database: the call succeeded,
// nothing was busy and the frame counts agree. With 12 frames in the log and 9 copied it is false,
// even though the checkpoint itself reported no error.
bool settle_protected_work_log(Connection& connection) {
  auto copied = copy_write_ahead_log(connection);
  return copied && copied->busy == 0 && copied->checkpointed_frames == copied->log_frames;
}

// Failure is sticky: once a check has failed, `failed` stays set and later calls are refused
// without looking at the files again, even if the path has meanwhile been put right.
StoreResult<void> verify_protected_work_handle(ProtectedWorkHandle& handle) {
  if (handle.failed) return std::unexpected(protected_work_admission_failure());
  private_fs::WorkFileSetIdentity files(handle.database, handle.side_files);
  // The guarded action does nothing and returns true, so the call amounts to the admission checks
  // alone, made against the nodes recorded in the handle.
  if (!private_fs::run_with_root_admission(files, *handle.root, 0, [] { return true; })) {
    handle.failed = true;
    return std::unexpected(protected_work_admission_failure());
  }
  return {};
}

namespace protected_work_files {

// The order is the point: the root and the database file are secured first, a read-only connection
// examines the schema, and only then does a writable connection open and migrate. Each step
// returns on failure, and no handle exists until the writable connection is configured and
// migrated.
StoreResult<std::unique_ptr<ProtectedWorkHandle>> open_handle(ProtectedWorkStorage& storage) {
  auto ns = admitted(private_fs::open_native_storage_root(storage.identity.kind, storage.identity.session,
                                                          storage.options));
  if (!ns) return std::unexpected(std::move(ns.error()));
  auto database = admitted(private_fs::ensure_work_database_file(*ns));
  if (!database) return std::unexpected(std::move(database.error()));
  // SQLite takes a path and not the node held in `database`, so the path is built from the root's
  // own location and later proved to lead to that node.
  const std::string path = ns->deepest_path() + "/" + std::string(private_fs::kWorkDatabaseFileName);
  auto side_files = admitted(private_fs::collect_work_side_files(*ns));
  if (!side_files) return std::unexpected(std::move(side_files.error()));

  {
    // A database whose schema version cannot be located among the known migrations is turned away
    // here, before anything could write to it. The enclosing block closes this connection before
    // the writable one opens.
    auto checking = detail::open_connection(path, kReadOnlyCheckOpenFlags);
    if (!checking) return std::unexpected(std::move(checking.error()));
    if (auto ok = configure_read_only_connection(*checking); !ok) return std::unexpected(std::move(ok.error()));
    if (auto located = locate_schema_version(*checking, work_migration_list()); !located) {
      return std::unexpected(std::move(located.error()));
    }
    // Admission is checked while the read-only connection is still open, so a path that no longer
    // leads to the held files stops the opening before a writable connection follows it.
    if (auto ok = admitted(private_fs::admit_work_file_set(*ns, *database, *side_files)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  auto connection = detail::open_connection(path, kReadWriteOpenFlags);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The connection is configured before the migrations, so that their writes already run under
  // these settings.
  if (auto ok = configure_durable_connection(*connection); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = apply_migration_list(*connection, work_migration_list()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  for (const FileNode& side : *side_files) {
    if (auto ok = admitted(private_fs::admit_native_storage(side, *ns)); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // The root moves into shared ownership here and `ns` is empty afterwards, which is why the
  // remaining steps reach the root through the handle.
  auto handle = std::make_unique<ProtectedWorkHandle>(std::make_shared<NativeStorageRoot>(std::move(*ns)),
                                                      std::move(*database), std::move(*connection));
  // The log and index the read-write connection made are recorded here: from now on each must stay the file it is.
  handle->side_files = std::move(*side_files);
  // Needs `side_files` to be assigned already, since the verification compares the path with the
  // nodes recorded in the handle.
  if (auto ok = verify_protected_work_handle(*handle); !ok) return std::unexpected(std::move(ok.error()));
  // Syncing a file does not make its directory entry durable. The directory is synced as well, so
  // that the names of newly created files survive a crash, and a failure here fails the opening.
  auto synced = under_namespace(*handle->root, [](PrivateNamespace& root_ns) -> StoreResult<void> {
    return admitted(private_fs::sync_namespace_directory(root_ns));
  });
  if (!synced) return std::unexpected(std::move(synced.error()));
  return handle;
}

}  // namespace protected_work_files

// Opens on first use and then hands out the same handle. An existing handle is returned as it is,
// without being verified again here. If opening fails, `storage.handle` stays empty and the next
// call tries afresh. The hub keeps ownership of the handle behind the pointer.
StoreResult<ProtectedWorkHandle*> open_protected_work_database(StoreHubState& hub) {
  if (!hub.protected_work) return std::unexpected(protected_work_admission_failure());
  ProtectedWorkStorage& storage = *hub.protected_work;
  if (storage.handle) return storage.handle.get();
  auto handle = files::open_handle(storage);
  if (!handle) return std::unexpected(std::move(handle.error()));
  storage.handle = std::move(*handle);
  HubAgentWorkProfiles profiles(hub);
  // The outcome of the pruning is not examined, so trouble in clearing old runs does not keep the
  // database from being used. The handle is stored before this, and the pruning works on its
  // connection.
  prune_agent_work_history(storage.handle->connection, profiles, 0, files::kOpeningPruneDeletions);
  return storage.handle.get();
}

bool HubAgentWorkProfiles::session_recovery() const { return hub_.recovery_reason.has_value(); }

bool HubAgentWorkProfiles::is_registered(ProfileId profile) const { return hub_.profile_registry.contains(profile); }

// The answer has three values: mentioned, not mentioned, or nothing when the profile's database
// could not be asked. Nothing must not be read as "not mentioned". Asking may open the profile's
// database. instr looks for the text anywhere in the body, is case-sensitive and knows no
// wildcards, unlike LIKE.
std::optional<bool> HubAgentWorkProfiles::executions_mention(ProfileId profile, std::string_view artifact_text) {
  auto connection = check_profile_storage_writable(hub_, profile);
  if (!connection) return std::nullopt;
  auto statement =
      (*connection)->prepare_cached("SELECT EXISTS(SELECT 1 FROM work_executions WHERE instr(body, ?1) > 0)");
  if (!statement) return std::nullopt;
  auto mentioned = query_one_row(*statement, {Param(artifact_text)}, [](const Row& row) { return row.read_flag(0); });
  if (!mentioned) return std::nullopt;
  return *mentioned;
}

// The existence of the row is the answer. Its `purged` value is not looked at, so a profile counts
// as deleted both while its purge is still due and after it is done.
StoreResult<bool> is_profile_agent_work_deleted(Connection& connection, ProfileId profile) {
  auto statement =
      connection.prepare_cached("SELECT EXISTS(SELECT 1 FROM agent_work_profile_deletion WHERE profile_id = ?1)");
  if (!statement) return std::unexpected(std::move(statement.error()));
  const std::string text = profile.to_string();
  return query_one_row(*statement, {Param(text)}, [](const Row& row) { return row.read_flag(0); });
}

namespace protected_work_files {

// The operation's own failure, or the bracket's, which wins.
StoreResult<void> flatten(StoreResult<StoreResult<void>> answer) {
  // The outer result belongs to the bracket and the inner one to the operation. The outer is
  // tested first, so an operation that succeeded is still reported as failed when the bracket
  // around it failed.
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(*answer);
}

}  // namespace protected_work_files

// The first half of a profile's deletion, to be called while the profile is still registered;
// purge_profile_agent_work is the second half and demands that it no longer is. The marker written
// here tells the purge that the results may go. Without protected storage there is nothing to
// mark, and that is a success.
StoreResult<void> mark_profile_agent_work_deletion(StoreHubState& hub, ProfileId profile) {
  if (!hub.protected_work) return {};
  if (!hub.profile_registry.contains(profile)) return std::unexpected(protected_work_admission_failure());
  const std::string text = profile.to_string();
  return files::flatten(guard_protected_work_operation(hub, [&](Connection& connection) -> StoreResult<void> {
    auto transaction = begin_store_transaction(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    // A marker is needed only if a run has its result in this profile or an artifact belongs to
    // it. A profile with neither gets no row, and the purge later accepts that.
    auto has_work = transaction->connection().prepare(
        "SELECT EXISTS(SELECT 1 FROM agent_work_runs WHERE result_profile = ?1) "
        "OR EXISTS(SELECT 1 FROM agent_work_artifacts WHERE profile_id = ?1)");
    if (!has_work) return std::unexpected(std::move(has_work.error()));
    auto any = query_one_row(*has_work, {Param(text)}, [](const Row& row) { return row.read_flag(0); });
    if (!any) return std::unexpected(std::move(any.error()));
    if (*any) {
      // An existing marker is left alone, which makes a repeated call harmless: it neither adds a
      // second row nor sets `purged` from 1 back to 0.
      auto deleted = is_profile_agent_work_deleted(transaction->connection(), profile);
      if (!deleted) return std::unexpected(std::move(deleted.error()));
      if (!*deleted) {
        auto inserted = transaction->connection().execute(
            "INSERT INTO agent_work_profile_deletion(profile_id, purged) VALUES (?1, 0)", {Param(text)});
        if (!inserted) return std::unexpected(std::move(inserted.error()));
      }
    }
    return transaction->commit();
  }));
}

// Three cases follow: with a marker the artifacts are deleted; with neither marker nor artifacts
// there is nothing to do and the call succeeds; artifacts without a marker are refused. A repeated
// purge is accepted, since the marker stays and the delete then finds no rows.
StoreResult<void> purge_profile_agent_work(StoreHubState& hub, ProfileId profile) {
  if (!hub.protected_work) return {};
  if (hub.profile_registry.contains(profile)) return std::unexpected(protected_work_admission_failure());
  const std::string text = profile.to_string();
  return files::flatten(guard_protected_work_operation(hub, [&](Connection& connection) -> StoreResult<void> {
    auto transaction = begin_store_transaction(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    Connection& c = transaction->connection();
    auto row = c.prepare("SELECT purged FROM agent_work_profile_deletion WHERE profile_id = ?1");
    if (!row) return std::unexpected(std::move(row.error()));
    // The mapper ignores the row and returns true, because only its presence matters. NoRow is
    // therefore a normal answer here, while any other error ends the purge.
    auto marked = query_one_row(*row, {Param(text)}, [](const Row&) -> StoreResult<bool> { return true; });
    if (!marked && marked.error().kind() != StoreError::Kind::NoRow) return std::unexpected(std::move(marked.error()));
    auto artifacts = c.prepare("SELECT EXISTS(SELECT 1 FROM agent_work_artifacts WHERE profile_id = ?1)");
    if (!artifacts) return std::unexpected(std::move(artifacts.error()));
    auto any = query_one_row(*artifacts, {Param(text)}, [](const Row& r) { return r.read_flag(0); });
    if (!any) return std::unexpected(std::move(any.error()));
    if (!marked) {
      // Results of a profile never retired are not this purge's to remove.
      if (*any) return std::unexpected(protected_work_admission_failure());
      return {};
    }
    // Only the artifacts are deleted. Rows in agent_work_runs that name this profile are not
    // touched.
    if (auto ok = c.execute("DELETE FROM agent_work_artifacts WHERE profile_id = ?1", {Param(text)}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Set in the same transaction as the delete, so `purged` cannot read 1 while the artifacts are
    // still stored.
    if (auto ok = c.execute("UPDATE agent_work_profile_deletion SET purged = 1 WHERE profile_id = ?1", {Param(text)});
        !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // The commit has to come before the truncation, because SQLite cannot checkpoint a log while
    // the same connection has a write transaction open.
    if (auto ok = transaction->commit(); !ok) return ok;
    // The deleted bodies must not linger in the log either.
    auto counts = truncate_write_ahead_log(connection);
    // A complete truncation leaves no frames and nothing busy to report, so any other counts mean
    // that the log may still hold the bodies. The deletion is already committed at this point;
    // calling the purge again passes through the marker and tries the truncation once more.
    if (!counts || *counts != WalCheckpoint{}) return std::unexpected(protected_work_admission_failure());
    return {};
  }));
}

}  // namespace nomvel::store
