#pragma once
// How the store opens its database files and sets up each connection before its first statement, and the start-up
// pass over the databases of the named profiles.
//
// Files are never created by SQLite: only `open_or_create_profile_database` creates one (create-new), and every
// open refuses links, folders and files with more than one name, and checks that the file it opened is the one it
// checked.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// ---- Connection settings ------------------------------------------------------------------------------------

// Defensive mode on, trusted schema off, double-quoted string literals off in DDL and DML; then the WAL journal,
// FULL synchronous writes, secure delete, foreign keys, cell size checks, temporary tables in memory, a 4 MiB
// journal size limit, checkpoints every 1,000 pages and a 5,000 ms busy timeout. The registry and the Work
// database.
StoreResult<void> configure_durable_connection(Connection& connection);
// The same four switches, then query-only with the checks; the journal mode and synchronous level stay as the file
// has them.
StoreResult<void> configure_read_only_connection(Connection& connection);
// Profile databases: the durable settings, then NORMAL synchronous writes.
StoreResult<void> set_synchronous_normal(Connection& connection);

// ---- Database files -----------------------------------------------------------------------------------------

// SQLite open flags: read-only, no mutex, no following of symbolic links.
inline constexpr int kReadOnlyCheckOpenFlags = 0x1008001;
// Read-write, no mutex, no following of symbolic links, never create.
inline constexpr int kReadWriteOpenFlags = 0x1008002;

// Which file a path named: device and inode. Two opens refer to the same file only when both are equal.
struct StoreFileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const StoreFileIdentity&, const StoreFileIdentity&) = default;
};

struct OpenedStoreFile {
  Connection connection;
  StoreFileIdentity identity;
};

// The path with its parent folder made canonical; a path without a parent or a file name, or whose parent cannot
// be made canonical, is the path error for the path as given.
StoreResult<std::string> normalize_store_path(const std::string& path);
// The identity of a plain file with exactly one name; nothing for a folder, a link, a second name or any failure.
std::optional<StoreFileIdentity> store_file_identity(const std::string& path);
// False when nothing is there, true for a file with an identity, the path error for anything else there.
StoreResult<bool> store_file_exists(const std::string& path);
// Opens an existing file with `flags`, checking its identity before and after.
StoreResult<OpenedStoreFile> open_store_file(const std::string& path, int flags);
// Opens a profile database read-write, creating it empty first when absent.
StoreResult<Connection> open_or_create_profile_database(const std::string& path);
StoreResult<void> remove_store_file_if_present(const std::string& path);

// ---- Profile databases --------------------------------------------------------------------------------------

// "profile-" + identifier + ".sqlite" in the data folder.
std::string profile_database_path(const std::string& data_folder, core::ids::ProfileId profile);

// The start-up pass over named profiles, in ascending order of their identifiers: each existing database is checked
// on a read-only connection, then set up, migrated and tidied on a read-write one. With `tolerate_failures` a
// failing database is reported on standard error and collected, and the pass goes on; without, the first failure
// ends it. The answer is the profiles whose databases failed.
StoreResult<std::vector<core::ids::ProfileId>> open_ancillary_profile_database(
    const std::string& data_folder, std::span<const core::ids::ProfileId> profiles, bool purge_legacy_tables,
    bool tolerate_failures);

// The extension data of a profile: its record, the record's temporary file and its staging entry.
struct ProfileExtensionPaths {
  std::string record;
  std::string record_tmp;
  std::string staging;
};
StoreResult<ProfileExtensionPaths> profile_extension_paths(const std::string& data_folder,
                                                           core::ids::ProfileId profile);
// Whether any file of the profile's own is still on disk: its database with "-wal" and "-shm", its notes entry and
// the notes entry being erased, and its extension data.
StoreResult<bool> any_profile_file_exists(const std::string& data_folder, core::ids::ProfileId profile);

// A profile's database takes store commands only when the profile is registered, its database is not disabled, and
// the store is not in session-recovery mode.
bool profile_admits_writes(core::ids::ProfileId profile, std::span<const core::ids::ProfileId> registered,
                           std::span<const core::ids::ProfileId> disabled, bool session_recovery);

}  // namespace nomvel::store
