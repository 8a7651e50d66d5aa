// The store opening: the pinned registry file, its migration, and the validation of the persistent state before the
// hub is handed to the storage actor.
#include "nomvel/store/hub/store_opening.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "hub/opening_steps.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/deletion.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/legacy/legacy_import.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/session/deletion_journal.hpp"
#include "nomvel/store/session/session_backup.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace {

StoreError opening_path_error(const std::string& path) { return store_error::PathFailure{path}; }

// Adds the slash only where the folder does not already end in one: "/data" with "media" gives
// "/data/media", and the root "/" gives "/media" rather than "//media".
std::string folder_joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// The data folder in canonical form; the folder itself must be a real folder, not a link to one.
StoreResult<std::string> canonical_data_folder(const std::string& data_dir) {
  // The loop stops at one character, so "/" stays itself while "/data//" becomes "/data". Errors
  // still carry data_dir as the caller spelled it.
  std::string given = data_dir;
  // A trailing slash would make the metadata read go through a final link.
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  platform::FileSystem& fs = platform::real_file_system();
  auto own = fs.status_no_follow(given);
  if (!own || own->type != platform::FileType::directory) return std::unexpected(opening_path_error(data_dir));
  auto canonical = fs.directory_final_path(given);
  if (!canonical) return std::unexpected(opening_path_error(data_dir));
  // The canonical path is checked on its own because it is the path that the hub keeps and joins
  // file names to; the first check covered only the given spelling.
  auto resolved = fs.status_no_follow(*canonical);
  if (!resolved || resolved->type != platform::FileType::directory) {
    return std::unexpected(opening_path_error(data_dir));
  }
  return std::move(*canonical);
}

// A fresh registry file: created exclusively, owner-only, then opened read-write and required to be the file made.
// Nothing on success when another process created the name first (the caller tries again).
StoreResult<std::optional<Connection>> create_registry(const detail::StoreOpeningSteps& steps,
                                                       const std::string& path) {
  if (steps.before_registry_create != nullptr) steps.before_registry_create(path);
  // O_EXCL makes the existing name an EEXIST failure, which becomes an empty optional instead of
  // an error. The descriptor serves only to create the file and is closed at once, since the
  // database connection opens the file again by path.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<Connection>();
    return std::unexpected(os_error(errno));
  }
  ::close(fd);
  // The identity is read by path before the connection opens. If the name is pointed at another
  // file between this read and the open, the comparison below differs and the connection is not
  // handed out.
  const auto created = store_file_identity(path);
  if (!created) return std::unexpected(opening_path_error(path));
  auto opened = open_store_file(path, kReadWriteOpenFlags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->identity != *created) return std::unexpected(opening_path_error(path));
  return std::optional(std::move(opened->connection));
}

// An existing registry file: checked on a read-only connection (a schema newer than the list is refused before any
// write access), then opened read-write; both connections must have opened the file first checked.
StoreResult<Connection> open_existing_registry(const std::string& path) {
  const auto checked = store_file_identity(path);
  if (!checked) return std::unexpected(opening_path_error(path));
  // The reader stays open until the writer's identity has been compared, so one set of checks
  // covers the path lookup, the file whose schema was read and the file that will be written.
  auto reader = open_store_file(path, kReadOnlyCheckOpenFlags);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto configured = configure_read_only_connection(reader->connection); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  if (auto located = locate_schema_version(reader->connection, registry_migration_list()); !located) {
    return std::unexpected(std::move(located.error()));
  }
  auto writer = open_store_file(path, kReadWriteOpenFlags);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Two comparisons are enough for three identities: writer equals reader and reader equals the
  // first lookup, so writer equals the first lookup too.
  if (writer->identity != reader->identity || reader->identity != *checked) {
    writer->connection.close();
    reader->connection.close();
    return std::unexpected(opening_path_error(path));
  }
  reader->connection.close();
  return std::move(writer->connection);
}

// Each turn opens the existing file, creates it, or loses the race for the name and goes round
// again. For example, turn 0 finds no file but gets EEXIST, then turn 1 finds the file and opens
// it as existing. When the turns run out, the result is a path error.
StoreResult<Connection> open_pinned_registry(const detail::StoreOpeningSteps& steps, const std::string& path) {
  for (int attempt = 0; attempt < kRegistryCreateAttempts; ++attempt) {
    auto exists = store_file_exists(path);
    if (!exists) return std::unexpected(opening_path_error(path));
    if (*exists) return open_existing_registry(path);
    auto created = create_registry(steps, path);
    if (!created) return std::unexpected(std::move(created.error()));
    if (*created) return std::move(**created);
  }
  return std::unexpected(opening_path_error(path));
}

// For a failure that does not stop the opening: the text goes to stderr and control returns to the
// caller.
void log_opening_failure(std::string_view prefix, const StoreError& error) {
  const std::string line = std::string(prefix) + error.display_text() + "\n";
  std::fputs(line.c_str(), stderr);
}

// The stored state decides first, then the profiles. With no state, an empty profile registry
// imports; profiles without a snapshot leave the file and the state untouched; profiles with a
// snapshot mark the import complete and remove the file.
StoreResult<void> run_legacy_import(const detail::StoreOpeningSteps& steps, StoreHubState& hub, bool snapshot_existed) {
  auto source = find_legacy_source(*hub.data_dir);
  if (!source) return std::unexpected(std::move(source.error()));
  // With no legacy file the stored state is not even read, so an unknown state value cannot fail
  // the opening.
  if (!*source) return {};
  // A state that cannot be read counts as absent.
  std::optional<std::string> state;
  if (auto stored = read_setting_text(hub.registry, kLegacyImportStateKey); stored && *stored && (*stored)->value) {
    state = std::move(*(*stored)->value);
  }
  // An empty optional compares unequal to both texts, so an absent state falls through to the
  // profile checks. "complete" with a file still present means only the removal is left to do,
  // while "started" runs the import again.
  if (state == "complete") return remove_store_file_if_present(**source);
  if (state == "started") return steps.import_legacy_profile_data(hub, **source);
  if (state) return std::unexpected(store_error_text(kInvalidLegacyImportState));
  if (hub.profile_registry.empty()) return steps.import_legacy_profile_data(hub, **source);
  if (!snapshot_existed) return {};
  // The mark is written before the file is removed. If the removal fails or the process stops in
  // between, the next opening reads "complete" and only repeats the removal; the reverse order
  // could lose that record. The upsert also covers a row whose value was NULL and so counted as
  // absent.
  auto marked = hub.registry.execute(
      "INSERT INTO settings (key, value) VALUES (?1, 'complete') ON CONFLICT(key) DO UPDATE SET value = 'complete'",
      {Param(kLegacyImportStateKey)});
  if (!marked) return std::unexpected(std::move(marked.error()));
  return remove_store_file_if_present(**source);
}

}  // namespace

StoreResult<std::optional<std::string>> find_legacy_source(const std::string& data_dir) {
  // The order matters: the backup name is looked at only when the main name does not exist. A
  // failed lookup ends the search instead of passing on to the backup.
  for (std::string_view name : {kLegacyDatabaseFileName, kLegacyDatabaseBackupFileName}) {
    const std::string path = folder_joined(data_dir, name);
    auto exists = store_file_exists(path);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return std::optional(path);
  }
  return std::optional<std::string>();
}

namespace detail {

// The initializers are positional, so their order must follow the member order of
// StoreOpeningSteps.
StoreOpeningSteps shipped_opening_steps() {
  return StoreOpeningSteps{&store::arm_session_backup_expiry, &store::reconcile_profile_deletions_at_restart,
                           &store::import_legacy_profile_data};
}

// Runs the opening in a fixed order and returns at the first error, except where a step is logged
// instead. A recovery reason ends it early with a usable hub: whatever follows that point, up to
// the legacy import, is then skipped.
StoreResult<StoreHubState> open_store_with(const StoreOpeningSteps& steps, const std::string& data_dir,
                                           core::Ulid process_generation, WorkStorageChoice work_storage) {
  auto folder = canonical_data_folder(data_dir);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto registry_path = normalize_store_path(folder_joined(*folder, kRegistryFileName));
  if (!registry_path) return std::unexpected(std::move(registry_path.error()));
  auto registry = open_pinned_registry(steps, *registry_path);
  if (!registry) return std::unexpected(std::move(registry.error()));

  if (auto configured = configure_durable_connection(*registry); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  // Migration comes before the first reads of recovery reason and snapshot, so those reads meet
  // the current schema.
  if (auto migrated = apply_migration_list(*registry, registry_migration_list()); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  auto reason = read_session_recovery_reason(*registry);
  if (!reason) return std::unexpected(std::move(reason.error()));
  auto snapshot = session_snapshot_exists(*registry);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  // Kept as a plain value because later steps may set the snapshot aside. The decisions below use
  // what was there at the start, not what is left.
  const bool snapshot_existed = *snapshot;

  StoreHubState hub(std::move(*registry));
  hub.opened_at_ms = std::max<std::int64_t>(0, hub.clock->wall_now_ms());  // 0 for a clock before 1970
  hub.opened_at = hub.clock->now();
  hub.data_dir = *folder;
  hub.media_dir = folder_joined(*folder, "media");
  hub.recovery_reason = std::move(*reason);
  hub.process_generation = process_generation;
  hub.work_storage = std::move(work_storage);
  // The protected Work database is opened on its first use; from here on every agent-work operation goes to it.
  if (hub.work_storage.identity) {
    hub.protected_work =
        std::make_shared<ProtectedWorkStorage>(*hub.work_storage.identity, hub.work_storage.options);
  }

  // The one step here whose failure is logged and passed over; the opening goes on with the hub as
  // it is.
  if (auto armed = steps.arm_session_backup_expiry(hub); !armed) {
    log_opening_failure("store: session backup expiration deferred: ", armed.error());
  }
  if (auto loaded = load_profile_registry(hub); !loaded) return std::unexpected(std::move(loaded.error()));
  // hub.recovery_reason is tested only after this call, so a reason that it clears no longer stops
  // the normal path.
  if (auto cleared = clear_resolved_session_recovery(hub); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }

  // With a reason already set, the blocker settings are not compared with the snapshot, and the
  // hub is returned as it stands.
  if (snapshot_existed) {
    if (hub.recovery_reason) {
      hub.session_present = true;
      return hub;
    }
    auto checked = check_blocker_settings_session(hub);
    if (checked && !*checked) return std::unexpected(store_error_text(kSnapshotAbsent));
    // A mismatch that set the snapshot aside for recovery opens the store read-only instead of not at all.
    if (!checked && !hub.recovery_reason) return std::unexpected(std::move(checked.error()));
  }
  // Reached with a reason in two cases: no snapshot existed, or the check above has just set the
  // reason. session_present is false in the first and true in the second.
  if (hub.recovery_reason) {
    hub.session_present = snapshot_existed;
    return hub;
  }

  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  // This test stands before the reconciliation, so a journal with entries but no snapshot is
  // refused before that step can act on it.
  if (!journal->empty() && !snapshot_existed) return std::unexpected(store_error_text(kJournalWithoutSession));
  if (auto reconciled = steps.reconcile_profile_deletions_at_restart(hub); !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }
  // Copied after the reconciliation, which receives the hub and may change its profiles, so the
  // ancillary database is opened for the set that remains.
  const std::vector<ProfileId> registered(hub.profile_registry.begin(), hub.profile_registry.end());
  auto degraded = open_ancillary_profile_database(*hub.data_dir, registered, false, snapshot_existed);
  if (!degraded) return std::unexpected(std::move(degraded.error()));
  // Profiles reported as degraded do not fail the opening; they are recorded on the hub next to
  // those already there.
  hub.degraded_profiles.insert(degraded->begin(), degraded->end());
  hub.session_present = snapshot_existed;
  // A reconciliation may have put the store into recovery.
  if (hub.recovery_reason) return hub;

  // Comes last, after the final recovery test, so an import does not start in a store that is in
  // recovery.
  if (auto imported = run_legacy_import(steps, hub, snapshot_existed); !imported) {
    return std::unexpected(std::move(imported.error()));
  }
  return hub;
}

}  // namespace detail

StoreResult<StoreHubState> open_store(const std::string& data_dir, core::Ulid process_generation,
                                      WorkStorageChoice work_storage) {
  return detail::open_store_with(detail::shipped_opening_steps(), data_dir, process_generation,
                                 std::move(work_storage));
}

StoreResult<StoreHubState> open_application_store(const std::string& data_dir, WorkStorageChoice work_storage) {
  return open_store(data_dir, process_generation(), std::move(work_storage));
}

}  // namespace nomvel::store
