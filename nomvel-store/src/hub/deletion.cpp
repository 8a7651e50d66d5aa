// Profile deletion: the erasure of a profile's local files, the reconciliation of a later run, and the three
// commands that move a journal entry through its states.

#include "nomvel/store/hub/deletion.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/hub/time_records.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/port_requests.hpp"
#include "nomvel/store/session/deletion_journal.hpp"
#include "nomvel/store/session/session_backup.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;
using platform::FileType;
using platform::FsErrorKind;

namespace profile_deletion {

// Every row of a profile database, in the order that keeps its foreign keys and triggers content; the full-text
// indexes are switched to secure deletion first so that removed terms are overwritten, not just unlinked.
constexpr std::string_view kScrubBatch =
    "INSERT INTO history_fts(history_fts, rank) VALUES('secure-delete', 1);"
    "INSERT INTO work_memories_fts(work_memories_fts, rank) VALUES('secure-delete', 1);"
    "DELETE FROM work_memories;"
    "DELETE FROM work_context_consent;"
    "DELETE FROM work_environment_checkpoints;"
    "DELETE FROM work_environment_commands;"
    "DELETE FROM work_environment_selection;"
    "DELETE FROM work_environments;"
    "DELETE FROM work_authoring_commands;"
    "DELETE FROM works;"
    "DELETE FROM work_payload_usage;"
    "DELETE FROM page_permission_grants;"
    "DELETE FROM page_permission_catalog;"
    "DELETE FROM popup_sites;"
    "DELETE FROM download_sites;"
    "DELETE FROM app_link_sites;"
    "DELETE FROM task_list_receipts;"
    "DELETE FROM task_lists;"
    "DELETE FROM user_resource_receipts;"
    "DELETE FROM user_resources;"
    "DELETE FROM user_resource_usage;"
    "DELETE FROM userscripts;"
    "DELETE FROM userscript_catalog;"
    "DELETE FROM download_cleanup;"
    "DELETE FROM download_preferences;"
    "DELETE FROM downloads;"
    "DELETE FROM blocker_statistics;"
    "DELETE FROM time_spent;"
    "DELETE FROM time_batch_receipts;"
    "DELETE FROM bookmarks;"
    "DELETE FROM chats;"
    "DELETE FROM search_queries;"
    "DELETE FROM history;"
    "DELETE FROM history_usage;"
    "DELETE FROM favicons;"
    "DELETE FROM page_favicons;"
    "DELETE FROM site_zoom;"
    "DELETE FROM settings;"
    "DELETE FROM items;"
    "DELETE FROM spaces;"
    "DELETE FROM focus;"
    "DELETE FROM sqlite_sequence WHERE name IN ('history', 'time_batch_receipts');";

// The log, the free pages and the rollback journal may still hold what the batch deleted.
constexpr std::string_view kCompactBatch = "PRAGMA wal_checkpoint(TRUNCATE); VACUUM; PRAGMA journal_mode=DELETE;";

// Adds a slash only where one is missing: "/data" and "/data/" both give "/data/notes".
std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

StoreError fs_failure(const platform::FsError& error) {
  // A code of 0 means the failure carries no OS error, so its message is kept instead.
  if (error.os_code != 0) return os_error(error.os_code);
  return store_error::BoundValueFailure{error.message};
}

// Whatever is at `path` goes: a real folder with all its content, a file or a link by itself. Nothing there is fine.
StoreResult<void> remove_entry(const std::string& path) {
  auto& fs = platform::real_file_system();
  // The status is of the entry itself, so a link to a folder does not count as a folder here and
  // is unlinked at the end rather than emptied.
  auto status = fs.status_no_follow(path);
  if (!status) {
    if (status.error().kind == FsErrorKind::not_found) return {};
    return std::unexpected(fs_failure(status.error()));
  }
  if (status->type == FileType::directory) {
    // The entry may vanish between the status and the removal; that is the wanted end state, so
    // not_found counts as success.
    if (auto removed = fs.remove_tree(path); !removed && removed.error().kind != FsErrorKind::not_found) {
      return std::unexpected(fs_failure(removed.error()));
    }
    return {};
  }
  return remove_file_if_present(path);
}

// Whatever is at `name` in the open folder `parent` goes, never through a link: a real folder with all its content
// (removed by path, which refuses a link anywhere on the way and anything below that is one), a file or a link by
// itself. Nothing there is fine.
StoreResult<void> remove_entry_at(int parent, const std::string& parent_path, const std::string& name) {
  struct stat st {};
  // The flag makes the type that of the entry and not of a link's target, which the choice between
  // removing a tree and unlinking below depends on.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return remove_entry(joined(parent_path, name));
  // With flags 0, unlinkat refuses a folder, so an entry that turned into one after the check
  // gives an error and not a partial removal.
  if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

// Every step is taken relative to a folder opened without following a link, so nothing outside the data folder is
// ever renamed or removed: a "notes" that is a link (or a file) is itself deleted, and so is a profile entry that
// is one.
StoreResult<void> purge_notes(const std::string& data_dir, const std::string& id) {
  // O_PATH gives a handle that serves only as the anchor for the *at calls below. The data
  // folder's own path may still lead through a link; refusing links starts with what lies inside
  // it.
  platform::File data(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!data.is_open()) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstatat(data.fd(), "notes", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return remove_entry_at(data.fd(), data_dir, "notes");
  const std::string notes_path = joined(data_dir, "notes");
  // O_NOFOLLOW repeats the check made above: if "notes" was replaced by a link in between, the
  // open fails and nothing behind the link is touched.
  platform::File notes(::openat(data.fd(), "notes", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!notes.is_open()) return std::unexpected(os_error(errno));
  // The folder is renamed before it is emptied, so the profile's own name disappears in one step.
  // If the removal then stops halfway, the remains lie under the ".erasing-" name, where the next
  // call finds them.
  const std::string erasing = ".erasing-" + id;
  if (::fstatat(notes.fd(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // Remains of an interrupted purge must go first: a folder cannot be renamed onto one that
      // still has content.
      if (auto cleared = remove_entry_at(notes.fd(), notes_path, erasing); !cleared) return cleared;
      if (::renameat(notes.fd(), id.c_str(), notes.fd(), erasing.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno));
      }
    } else if (auto removed = remove_entry_at(notes.fd(), notes_path, id); !removed) {
      return removed;
    }
  } else if (errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  // Runs even when nothing was found under the profile's id, because an earlier call may have
  // renamed the folder and stopped before emptying it.
  return remove_entry_at(notes.fd(), notes_path, erasing);
}

// Any failure other than not_found counts as present. An entry that cannot be examined is thus
// passed on to the removal, which reports the error, and is not skipped as if it were gone.
bool entry_exists(const std::string& path) {
  auto status = platform::real_file_system().status_no_follow(path);
  return status.has_value() || status.error().kind != FsErrorKind::not_found;
}

// `name` in the open folder `parent` goes when it is a link, as a link: what it names is not the data folder's to
// purge, and the extension paths refuse a link there, so one left in place would stop every later purge.
StoreResult<void> unlink_if_link(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(errno));
  }
  // Anything other than a link is left alone and reported as success; this step clears the way and
  // does not purge.
  if (S_ISLNK(st.st_mode) && ::unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  return {};
}

// The extension folders, each reached from its parent opened without following a link.
StoreResult<void> unlink_linked_extension_folders(const std::string& data_dir) {
  platform::File data(::open(data_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!data.is_open()) return std::unexpected(os_error(errno));
  // The outer folder is handled first because the two inner names are reached through it. When
  // "webext" was a link, it is gone after this step, the open below fails and the function ends
  // with success.
  if (auto unlinked = unlink_if_link(data.fd(), "webext"); !unlinked) return unlinked;
  platform::File webext(::openat(data.fd(), "webext", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Nothing there, or something that is not a folder, which the extension paths refuse below.
  if (!webext.is_open()) return {};
  for (const char* name : {"profiles", "staging"}) {
    if (auto unlinked = unlink_if_link(webext.fd(), name); !unlinked) return unlinked;
  }
  return {};
}

// Removes the extension record, its temporary file and the staging folder. Links are cleared
// before the paths are asked for, since the path lookup refuses them. The call can be repeated:
// whatever an earlier call removed counts as done.
StoreResult<void> purge_extension_data(const std::string& data_dir, ProfileId profile) {
  if (auto unlinked = unlink_linked_extension_folders(data_dir); !unlinked) return unlinked;
  auto paths = profile_extension_paths(data_dir, profile);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // With none of the three on disk the purge ends here, without taking the registry lock or
  // touching the registry state in memory.
  if (!entry_exists(paths->record) && !entry_exists(paths->record_tmp) && !entry_exists(paths->staging)) return {};
  // The record lies in "<root>/profiles": the registry state knows the profile under that root.
  const std::string root = std::filesystem::path(paths->record).parent_path().parent_path().string();
  // The state in memory and the record files change under one lock, so no other holder of it sees
  // one without the other half-way through. The state is erased first; if an unlink then fails,
  // the file remains on disk and a repeated purge tries it again.
  auto forgotten = web_extension_registry_lock().with([&](WebExtensionRegistryState& state) -> StoreResult<void> {
    state.profiles.erase({root, profile});
    if (auto removed = remove_file_if_present(paths->record); !removed) return removed;
    return remove_file_if_present(paths->record_tmp);
  });
  // Two results are nested here: the outer one fails when the lock's state could not be used, the
  // inner one when removing a file failed.
  if (!forgotten) return std::unexpected(store_error::BoundValueFailure{std::string(kExtensionRegistryUnavailable)});
  if (!*forgotten) return forgotten.value();
  return remove_entry(paths->staging);
}

void log_line(std::string text) { base::write_log_line(text); }

// The registry's journal statements; each must change exactly one row.
StoreResult<void> change_one_row(Connection& connection, std::string_view sql, std::initializer_list<Param> params,
                                 std::string_view failure) {
  // The WHERE clause of each statement names the state the caller expects. A count of 0 therefore
  // means that the journal row is missing or has moved on, and the step fails with the caller's
  // text instead of passing as a change that did nothing.
  auto changed = connection.execute(sql, params);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(store_error_text(failure));
  return {};
}

// The hub state can carry its own function for a step; a null pointer selects the default passed
// as `own`.
StoreResult<void> run_agent_work_step(ProfileAgentWorkStep step, ProfileAgentWorkStep own, StoreHubState& hub,
                                      ProfileId profile) {
  return step != nullptr ? step(hub, profile) : own(hub, profile);
}

// Removes the profile's session backup in a transaction of its own and truncates the registry's log.
StoreResult<void> remove_profile_backup(StoreHubState& hub, ProfileId profile) {
  // The removal has to be committed before the checkpoint, which can carry over and truncate only
  // what is committed. An error from the checkpoint is returned as a failure even though the
  // backup row is already gone; calling again is how the caller gets the log truncated.
  auto transaction = begin_store_transaction(hub.registry);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto removed = remove_session_backup(transaction->connection(), profile); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  if (auto committed = transaction->commit(); !committed) return committed;
  return checkpoint_session_backup(hub.registry);
}

// What the restart pass learned about a journal entry before it opened its transactions.
// `generation` is the run recorded in the row when it was read, and it is matched again when the
// row is changed.
struct Reconciled {
  ProfileId profile;
  core::Ulid generation;
  bool files_gone = false;
};

// Moves a profile from the registry into the deletion journal together with the session that no
// longer lists it. A registered profile is authorized now; one that is unregistered but journaled
// was authorized before, and the session is just committed again; one found in neither place is
// unknown. The checks come before the first change, so a refusal leaves registry and journal as
// they were.
StoreResult<DeletionAuthorization> try_authorize(StoreHubState& hub, ProfileId profile,
                                                 const core::BoundedSessionState& session) {
  auto prepared = prepare_session_snapshot(hub, session);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A profile the session still lists cannot be deleted, whatever the journal says about it.
  if (prepared->profiles.contains(profile)) return DeletionAuthorization::still_in_session;
  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  if (hub.profile_registry.contains(profile)) {
    ProfileRegistry remaining = hub.profile_registry;
    remaining.erase(profile);
    // The session may differ from the registry by this one profile and nothing else. With A and B
    // registered and A to be deleted, the snapshot must hold exactly B with equal data; one
    // holding B and C, or none at all, is a mismatch.
    if (prepared->profiles != remaining) return DeletionAuthorization::session_mismatch;
    // Checked before anything is written, since this path adds an entry: a journal already at the
    // limit refuses the new deletion.
    if (journal->size() >= kProfileDeletionJournalLimit) {
      return std::unexpected(store_error_text(kDeletionJournalOverLimit));
    }
    if (auto free = check_profile_id_collisions(hub, prepared->profiles); !free) {
      return std::unexpected(std::move(free.error()));
    }
    // The agent work is marked before the commit, so a failure here ends the authorization while
    // the profile is still registered.
    auto marked =
        run_agent_work_step(hub.mark_profile_agent_work_deletion, &mark_profile_agent_work_deletion, hub, profile);
    if (!marked) {
      return std::unexpected(std::move(marked.error()));
    }
    // The third argument names the profile this commit deletes; the repeat path below passes
    // nullopt because its entry is already in the journal.
    if (auto committed = commit_authoritative_session(hub, std::move(*prepared), profile); !committed) {
      return std::unexpected(std::move(committed.error()));
    }
    return DeletionAuthorization::authorized;
  }
  const bool journaled = std::ranges::any_of(*journal, [&](const auto& entry) { return entry.profile == profile; });
  if (!journaled) return DeletionAuthorization::unknown_profile;
  // The profile has already left the registry, so this time the snapshot must equal the registry
  // as it stands, with nothing taken out.
  if (prepared->profiles != hub.profile_registry) return DeletionAuthorization::session_mismatch;
  if (auto free = check_profile_id_collisions(hub, prepared->profiles); !free) {
    return std::unexpected(std::move(free.error()));
  }
  if (auto committed = commit_authoritative_session(hub, std::move(*prepared), std::nullopt); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  return DeletionAuthorization::already_authorized;
}

// Carries a journaled deletion through agent work, proof flag, files, session backup and journal
// row, in that order. The row is settled last, so a failure at any earlier step leaves the entry
// in place and the whole call can be made again.
StoreResult<DeletionFinalization> try_finalize(StoreHubState& state, ProfileId profile) {
  // First: the journal refuses to load at all while it names a registered profile.
  if (state.profile_registry.contains(profile)) return std::unexpected(store_error_text(kActiveProfileCannotComplete));
  auto journal = load_profile_deletion_journal(state);
  if (!journal) return std::unexpected(std::move(journal.error()));
  const auto entry = std::ranges::find_if(*journal, [&](const auto& e) { return e.profile == profile; });
  if (entry == journal->end()) return DeletionFinalization::nothing_to_finalize;
  // Comes before the early answer below, so a repeated finalization purges the agent work again
  // even when the files were dealt with earlier.
  auto purged = run_agent_work_step(state.purge_profile_agent_work, &purge_profile_agent_work, state, profile);
  if (!purged) {
    return std::unexpected(std::move(purged.error()));
  }
  // The files are unlinked already (by this run, an earlier one, or before runs were recorded): the opening of a
  // later run settles the entry. Answering "nothing to finalize" here would make a caller that lost the first
  // answer give the deletion up.
  if (entry->local_unlink_process) return DeletionFinalization::finalized;
  const std::string id = profile.to_string();
  // The flag is set outside the transaction below and before the first file is touched. A call
  // that failed later finds it already set and skips the update, which would otherwise match no
  // row, because it asks for the value 0, and fail.
  if (!entry->native_erasure_verified) {
    auto proven = change_one_row(state.registry,
                                 "UPDATE profile_deletion_journal\n"
                                 "                 SET native_erasure_verified = 1\n"
                                 "                 WHERE profile_id = ?1 AND native_erasure_verified = 0",
                                 {Param(id)}, kNativeProofUnchanged);
    if (!proven) return std::unexpected(std::move(proven.error()));
  }
  // The hub lets go of its database before the purge. The scrub switches the file out of WAL mode,
  // which SQLite refuses while another connection has it open.
  state.profile_databases.erase(profile);
  if (state.data_dir) {
    if (auto purged = purge_deleted_profile_data(*state.data_dir, profile); !purged) {
      return std::unexpected(std::move(purged.error()));
    }
  }
  // The backup goes while the journal row still exists, so a failure here leaves an entry from
  // which the deletion can be resumed.
  if (auto backup = remove_profile_backup(state, profile); !backup) return std::unexpected(std::move(backup.error()));
  auto transaction = begin_store_transaction(state.registry);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  const std::string generation = core::format_ulid(state.process_generation);
  // With a data folder the row stays and is stamped with this run's generation, for a later run to
  // check the disk and settle it. Without one there are no files to check, so the row is deleted
  // at once. Both statements require the proof flag set above.
  auto recorded = state.data_dir
                      ? change_one_row(transaction->connection(),
                                       "UPDATE profile_deletion_journal\n"
                                       "                 SET local_unlink_process = ?2\n"
                                       "                 WHERE profile_id = ?1\n"
                                       "                   AND native_erasure_verified = 1\n"
                                       "                   AND local_unlink_process IS NULL",
                                       {Param(id), Param(generation)}, kDeletionCompletionChanged)
                      : change_one_row(transaction->connection(),
                                       "DELETE FROM profile_deletion_journal\n"
                                       "                 WHERE profile_id = ?1 AND native_erasure_verified = 1",
                                       {Param(id)}, kDeletionCompletionChanged);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  // Done after the commit only: until then the profile keeps its degraded state, if it had one.
  state.degraded_profiles.erase(profile);
  return DeletionFinalization::finalized;
}

std::vector<ProfileId> profiles_of(const std::vector<std::pair<ProfileId, bool>>& pending) {
  std::vector<ProfileId> ids;
  ids.reserve(pending.size());
  // The flag of each pair is dropped; order and length stay those of the journal answer.
  for (const auto& [profile, verified] : pending) ids.push_back(profile);
  return ids;
}

}  // namespace profile_deletion

base::PoisonableLock<WebExtensionRegistryState>& web_extension_registry_lock() {
  // A function-local static gives the whole process one lock, created on first use, so all store
  // instances in it share the same registry state.
  static base::PoisonableLock<WebExtensionRegistryState> lock;
  return lock;
}

StoreResult<void> remove_file_if_present(const std::string& path) {
  // A missing file is success, which lets the purges be repeated after a partial failure. unlink
  // removes a link itself and never its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
  return {};
}

StoreResult<void> scrub_deleted_profile_database(const std::string& path) {
  auto opened = open_store_file(path, kReadWriteOpenFlags);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Connection& connection = opened->connection;
  if (auto configured = configure_durable_connection(connection); !configured) return configured;
  // The scrub names its tables outright, and a database left at an older schema could lack some of
  // them. One missing table would fail the script, so the schema is brought up to date even though
  // the file is about to go.
  if (auto migrated = apply_migration_list(connection, profile_migration_list()); !migrated) return migrated;
  {
    // The deletes form one transaction, closed by this block before compacting starts: VACUUM
    // cannot run inside a transaction, and neither can the change of journal mode.
    auto transaction = begin_store_transaction(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto scrubbed = transaction->connection().execute_script(profile_deletion::kScrubBatch); !scrubbed) {
      return scrubbed;
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  if (auto compacted = connection.execute_script(profile_deletion::kCompactBatch); !compacted) return compacted;
  // Closed before the caller unlinks the file.
  connection.close();
  return {};
}

// Erases a profile's local files: notes, then extension data, then the database. The first failure
// ends the call, and a later call starts from the top, passing over what is already gone.
StoreResult<void> purge_deleted_profile_data(const std::string& data_dir, ProfileId profile) {
  const std::string id = profile.to_string();
  if (auto notes = profile_deletion::purge_notes(data_dir, id); !notes) return notes;
  if (auto extension = profile_deletion::purge_extension_data(data_dir, profile); !extension) return extension;
  const std::string database = profile_database_path(data_dir, profile);
  // A link in the database's place is never opened or followed: there is nothing of the profile's to scrub through
  // it, and the link itself is unlinked below like the files.
  struct stat entry {};
  const bool link = ::lstat(database.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  // A link is treated as a missing database, which skips the scrub but not the unlinking.
  auto exists = link ? StoreResult<bool>(false) : store_file_exists(database);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) {
    // A failed scrub is logged and does not stop the purge. A damaged database may be impossible
    // to open or migrate, and returning here would keep its files on disk for good.
    if (auto scrubbed = scrub_deleted_profile_database(database); !scrubbed) {
      profile_deletion::log_line(fmt::format("store: unlinking unsrubbable deleted profile {}: {}", id,
                                             scrubbed.error().display_text()));
    }
  }
  // The main file goes last. If an unlink before it fails, the next call still finds the database
  // and goes through the scrub again.
  for (const std::string& path : {database + "-wal", database + "-shm", database}) {
    if (auto removed = remove_file_if_present(path); !removed) return removed;
  }
  return {};
}

// Settles the entries whose files an earlier run unlinked. It first looks at the disk, then
// removes backups in one transaction, truncates the log, and changes the journal in a second
// transaction. The split is needed because the log can be truncated only after the backups'
// removal is committed, and a row should go only after that.
StoreResult<void> reconcile_profile_deletions_at_restart(StoreHubState& hub) {
  if (!hub.data_dir) return {};
  auto journal = load_profile_deletion_journal(hub);
  if (!journal) return std::unexpected(std::move(journal.error()));
  std::vector<profile_deletion::Reconciled> remembered;
  for (const ProfileDeletionEntry& entry : *journal) {
    // An unlink of this very run may still be under way in another of its store instances.
    if (!entry.local_unlink_process || *entry.local_unlink_process == hub.process_generation) continue;
    // Repeated for each entry before it is settled; a failure ends the pass with the journal
    // unchanged.
    if (auto purged = profile_deletion::run_agent_work_step(hub.purge_profile_agent_work, &purge_profile_agent_work, hub,
                                                              entry.profile);
        !purged) {
      return purged;
    }
    // The disk decides, not the journal: a file that is present again, or still, keeps the entry
    // from being closed.
    auto on_disk = any_profile_file_exists(*hub.data_dir, entry.profile);
    if (!on_disk) return std::unexpected(std::move(on_disk.error()));
    remembered.push_back({entry.profile, *entry.local_unlink_process, !*on_disk});
  }
  {
    auto transaction = begin_store_transaction(hub.registry);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    for (const auto& entry : remembered) {
      // The backup of a profile with files left is kept for now; its entry is reopened below, and
      // the next finalization removes both.
      if (!entry.files_gone) continue;
      if (auto removed = remove_session_backup(transaction->connection(), entry.profile); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
    }
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  bool checkpointed = true;
  // A failed checkpoint does not fail the restart. It turns off deletion for all entries of this
  // pass, so they are reopened and none is closed while the log may still hold a removed backup.
  if (auto checkpoint = checkpoint_session_backup(hub.registry); !checkpoint) {
    profile_deletion::log_line("store: session backup checkpoint deferred: " + checkpoint.error().display_text());
    checkpointed = false;
  }
  auto transaction = begin_store_transaction(hub.registry);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const auto& entry : remembered) {
    const std::string id = entry.profile.to_string();
    const std::string generation = core::format_ulid(entry.generation);
    // An entry of earlier run G with no files left and the log truncated is deleted. If a file was
    // found or the checkpoint failed, its `local_unlink_process` goes back to NULL, so the next
    // finalization gets past its early answer and purges again. Matching G makes the change fail
    // if the row was altered since it was read.
    auto settled = profile_deletion::change_one_row(
        transaction->connection(),
        checkpointed && entry.files_gone
            ? "DELETE FROM profile_deletion_journal WHERE profile_id = ?1 AND native_erasure_verified = 1 "
              "AND local_unlink_process = ?2"
            : "UPDATE profile_deletion_journal SET local_unlink_process = NULL WHERE profile_id = ?1 "
              "AND native_erasure_verified = 1 AND local_unlink_process = ?2",
        {Param(id), Param(generation)}, kDeletionTombstoneChanged);
    if (!settled) return settled;
  }
  // The rows change together: one that does not match returns above, before this commit, and none
  // of the settlements is committed.
  return transaction->commit();
}

// Runs the authorization and turns an error into a definite answer where the journal allows one,
// since a failed call may still have committed.
DeletionAuthorization authorize_profile_deletion(StoreHub& hub, ProfileId profile,
                                                 const core::BoundedSessionState& session) {
  StoreHubState* state = hub.hub_state();
  if (state == nullptr) return DeletionAuthorization::authorization_failed;
  const std::string id = profile.to_string();
  auto outcome = profile_deletion::try_authorize(*state, profile, session);
  if (!outcome) {
    profile_deletion::log_line(fmt::format("store: profile {} deletion authorization returned an ambiguous error: {}",
                                           id, outcome.error().display_text()));
    // The journal is read back to learn what really happened: a listed profile means the commit
    // took effect, an unlisted one that it did not.
    auto pending = check_deletion_journal_session(*state);
    if (!pending) {
      profile_deletion::log_line(fmt::format("store: profile {} deletion authorization could not be reconciled: {}",
                                             id, pending.error().display_text()));
      // Whether the profile is being deleted is unknown at this point, so its time records are
      // neither written nor dropped but held until reconcile_deletion_journal can read the journal
      // and releases them.
      hold_back_time_records(*state, profile);
      return DeletionAuthorization::outcome_unreconciled;
    }
    const bool journaled = std::ranges::any_of(*pending, [&](const auto& entry) { return entry.first == profile; });
    if (!journaled) return DeletionAuthorization::authorization_failed;
    outcome = DeletionAuthorization::authorized;
  }
  // The session just committed replaces the pending one, which could still list the deleted
  // profile and must not be written over it. The profile's activity goes for the same reason. The
  // other outcomes leave both untouched.
  if (*outcome == DeletionAuthorization::authorized || *outcome == DeletionAuthorization::already_authorized) {
    hub.discard_pending_session();
    hub.drop_profile_activity(profile);
  }
  return *outcome;
}

DeletionFinalization finalize_profile_deletion(StoreHub& hub, ProfileId profile) {
  StoreHubState* state = hub.hub_state();
  // The pending session is committed first, so the finalization works on a settled registry; if
  // that commit fails, nothing of the profile is erased.
  if (state == nullptr || !hub.commit_pending_session()) return DeletionFinalization::finalize_failed;
  auto outcome = profile_deletion::try_finalize(*state, profile);
  if (outcome) return *outcome;
  profile_deletion::log_line(fmt::format("store: cannot finalize profile {} deletion: {}", profile.to_string(),
                                         outcome.error().display_text()));
  return DeletionFinalization::finalize_failed;
}

// Lists the deletions still pending, each with a flag, and brings the hub's waiting data in line
// with them. nullopt means the journal could not be reconciled or the session not committed; an
// empty list means that nothing is pending.
std::optional<std::vector<std::pair<ProfileId, bool>>> reconcile_deletion_journal(StoreHub& hub) {
  StoreHubState* state = hub.hub_state();
  if (state == nullptr) return std::nullopt;
  auto pending = check_deletion_journal_session(*state);
  if (!pending) {
    profile_deletion::log_line("store: cannot reconcile profile deletion journal: " + pending.error().display_text());
    return std::nullopt;
  }
  // Holds are released only once the journal has been read. The activity of the profiles still
  // pending is dropped right after, so what was held for them does not outlive the release.
  release_held_back_time_records(*state);
  hub.release_activity_holds();
  // The ids are copied out because the discard below takes a span over them, while the full list
  // is kept for the return.
  const std::vector<ProfileId> profiles = profile_deletion::profiles_of(*pending);
  for (ProfileId profile : profiles) hub.drop_profile_activity(profile);
  // With no deletion pending, the waiting session can be written. Otherwise it is discarded, with
  // the pending profiles named, as it may predate their removal.
  if (profiles.empty()) {
    if (!hub.commit_pending_session()) return std::nullopt;
  } else {
    hub.discard_pending_session(std::span<const ProfileId>(profiles));
  }
  return std::move(*pending);
}

DeletionAuthorization request_authorize_profile_deletion(StoreClient& client, ProfileId profile,
                                                         core::BoundedSessionState session,
                                                         platform::Clock::time_point deadline) {
  const bool lists = std::ranges::any_of(session.profiles, [&](const auto& p) { return p.id == profile; });
  // Answered on the caller's side without sending a command. A session outside the bounds, or one
  // that bounding would alter, gets the same answer as one that lists the profile: what is
  // committed must be exactly what the caller passed.
  if (lists || !check_session_state_bounds(session) || !(core::bound_session(session) == session)) {
    return DeletionAuthorization::still_in_session;
  }
  // Past the deadline nothing is sent, so not_delivered is certain here.
  if (client.clock().now() >= deadline) return DeletionAuthorization::not_delivered;
  auto answer = client.request_until<DeletionAuthorization>(
      app_store_port_row(port_position::kRemoveProfile).kind,
      [profile, session = std::move(session)](StoreHub& hub) {
        return authorize_profile_deletion(hub, profile, session);
      },
      deadline);
  if (answer) return *answer;
  // After a timeout or a drop the command had been placed and may have run, or may still run, so
  // the caller must reconcile before it draws a conclusion. With any other failure it never got
  // that far, and the request can simply be made again.
  const bool placed = answer.error() == RequestFailure::timed_out || answer.error() == RequestFailure::dropped;
  return placed ? DeletionAuthorization::outcome_unreconciled : DeletionAuthorization::not_delivered;
}

// A missing answer is not split by cause as it is for the authorization. Asking again is enough:
// with a data folder, a finalization that did succeed left a stamped entry, and the second call
// answers finalized from it.
DeletionFinalization request_finalize_profile_deletion(StoreClient& client, ProfileId profile,
                                                       platform::Clock::time_point deadline) {
  if (client.clock().now() >= deadline) return DeletionFinalization::deadline_passed;
  auto answer = client.request_until<DeletionFinalization>(
      app_store_port_row(port_position::kCompleteProfileDeletion).kind,
      [profile](StoreHub& hub) { return finalize_profile_deletion(hub, profile); }, deadline);
  return answer ? *answer : DeletionFinalization::no_answer;
}

std::optional<std::vector<std::pair<ProfileId, bool>>> request_reconcile_deletion_journal(StoreClient& client) {
  using Answer = std::optional<std::vector<std::pair<ProfileId, bool>>>;
  auto answer = client.request<Answer>(app_store_port_row(port_position::kReconcileProfileDeletions).kind,
                                       [](StoreHub& hub) { return reconcile_deletion_journal(hub); });
  // No answer from the store and a failed reconciliation both come back as nullopt; an empty list
  // is a real answer and stays distinct.
  return answer ? std::move(*answer) : std::nullopt;
}

}  // namespace nomvel::store
