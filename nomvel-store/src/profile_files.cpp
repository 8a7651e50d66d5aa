// The databases and other files of each profile: the start-up pass that checks, migrates and tidies the database of
// every named profile, the extension data paths, and whether any of a profile's own files is still on disk.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "connections_access.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/legacy/legacy_import.hpp"
#include "nomvel/store/schema_inventory.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace {

// A slash is added only when the folder does not already end in one, so "/data" and "/data/" both
// give "/data/webext". An empty folder gives "/webext", a path from the root and not one relative
// to the working directory.
std::string joined(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

// `realpath` with a null buffer allocates its result with malloc, hence the deleter `free`. The
// folder must exist, because a missing one comes back as the OS error.
StoreResult<std::string> canonical_folder(const std::string& folder) {
  std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(folder.c_str(), nullptr), &std::free);
  if (!canonical) return std::unexpected(os_error(errno));
  return std::string(canonical.get());
}

void log_profile_failure(std::string_view what, ProfileId profile, const StoreError& error) {
  std::fputs(fmt::format("store: {} ancillary database for profile {}: {}\n", what, profile.to_string(),
                         error.display_text())
                 .c_str(),
             stderr);
}

// Checks one profile's database read-only, then migrates it read-write. A failure to open the file ends the pass in
// every mode; a failed check leaves the file as it is (preserved); a failure after it disables the database.
enum class PassOutcome : std::uint8_t { EndsPass, Preserved, Disabled };
// The error travels with its outcome, so the loop over the profiles can decide between going on
// and stopping without inspecting the error itself.
struct PassFailure {
  StoreError error;
  PassOutcome outcome;
};

// Two connections are used in turn: the read-only one proves that the file's schema version can be
// located in `list` before a writable one is opened.
std::expected<void, PassFailure> open_one(MigrationList list, detail::ProfileDatabaseTidy tidy,
                                          const std::string& path, bool purge_legacy_tables) {
  const auto fail = [](StoreError error, PassOutcome outcome) {
    return std::unexpected(PassFailure{std::move(error), outcome});
  };
  const auto fatal = [&](StoreError error) { return fail(std::move(error), PassOutcome::EndsPass); };
  auto checked = open_store_file(path, kReadOnlyCheckOpenFlags);
  if (!checked) return fatal(std::move(checked.error()));
  if (auto configured = configure_read_only_connection(checked->connection); !configured)
    return fail(std::move(configured.error()), PassOutcome::Preserved);
  if (auto located = locate_schema_version(checked->connection, list); !located)
    return fail(std::move(located.error()), PassOutcome::Preserved);
  auto writable = open_store_file(path, kReadWriteOpenFlags);
  if (!writable) return fatal(std::move(writable.error()));
  // The path is opened twice, so another file could have taken its place in between. The check
  // would then say nothing about the file that is about to be migrated, and the pass ends. The
  // first connection stays open until this comparison is made.
  if (writable->identity != checked->identity) return fatal(store_error::PathFailure{path});
  checked->connection.close();
  // The three steps share one lambda so that a failure in any of them gets the same outcome,
  // `Disabled`. The tidy step comes last because it works on the migrated tables, and a null
  // `tidy` leaves it out.
  const auto migrated = [&]() -> StoreResult<void> {
    if (auto settings = set_synchronous_normal(writable->connection); !settings) return settings;
    if (auto applied = apply_migration_list(writable->connection, list); !applied) return applied;
    if (tidy != nullptr) return tidy(writable->connection, purge_legacy_tables);
    return {};
  }();
  if (!migrated) return fail(migrated.error(), PassOutcome::Disabled);
  return {};
}

// Pruning runs on each call, the legacy purge only on request. A failed prune returns at once, so
// the legacy tables are then left alone.
StoreResult<void> tidy_profile_database(Connection& connection, bool purge_legacy_tables) {
  if (auto pruned = prune_history_to_budget(connection); !pruned) return pruned;
  if (purge_legacy_tables) return purge_legacy_session_tables(connection);
  return {};
}

}  // namespace

std::string profile_database_path(const std::string& data_folder, ProfileId profile) {
  return joined(data_folder, "profile-" + profile.to_string() + ".sqlite");
}

namespace detail {

// Works on a sorted copy, so the databases are opened in ascending id order whatever order the
// caller gives, and the returned failures are in that order too. An id listed twice is processed
// twice.
StoreResult<std::vector<ProfileId>> open_ancillary_profile_databases_with(
    MigrationList profile_list, ProfileDatabaseTidy tidy, const std::string& data_folder,
    std::span<const ProfileId> profiles, bool purge_legacy_tables, bool tolerate_failures) {
  std::vector<ProfileId> ordered(profiles.begin(), profiles.end());
  std::ranges::sort(ordered, {}, [](ProfileId id) { return id.value(); });
  std::vector<ProfileId> failed;
  for (ProfileId profile : ordered) {
    const std::string path = profile_database_path(data_folder, profile);
    auto exists = store_file_exists(path);
    if (!exists) return std::unexpected(std::move(exists.error()));
    // A profile with no database file is neither a failure nor a reason to create one.
    if (!*exists) continue;
    auto opened = open_one(profile_list, tidy, path, purge_legacy_tables);
    if (opened) continue;
    const PassOutcome outcome = opened.error().outcome;
    // `EndsPass` overrides `tolerate_failures`. Profiles earlier in the order keep their migrated
    // databases, while later ones are not opened.
    if (!tolerate_failures || outcome == PassOutcome::EndsPass) return std::unexpected(std::move(opened.error().error));
    log_profile_failure(outcome == PassOutcome::Preserved ? "preserving degraded" : "disabling failed", profile,
                        opened.error().error);
    failed.push_back(profile);
  }
  return failed;
}

}  // namespace detail

StoreResult<std::vector<ProfileId>> open_ancillary_profile_database(const std::string& data_folder,
                                                                    std::span<const ProfileId> profiles,
                                                                    bool purge_legacy_tables,
                                                                    bool tolerate_failures) {
  return detail::open_ancillary_profile_databases_with(profile_migration_list(), &tidy_profile_database, data_folder,
                                                       profiles,
                                                       purge_legacy_tables, tolerate_failures);
}

// The data folder must exist, but "webext" and its two subfolders need not. The paths are returned
// either way, and nothing is created here.
StoreResult<ProfileExtensionPaths> profile_extension_paths(const std::string& data_folder, ProfileId profile) {
  auto data = canonical_folder(data_folder);
  if (!data) return std::unexpected(std::move(data.error()));
  const std::string webext = joined(*data, "webext");
  const std::string profiles = joined(webext, "profiles");
  const std::string staging = joined(webext, "staging");
  for (const std::string* folder : {&webext, &profiles, &staging}) {
    // `lstat` does not follow a symbolic link, so a link in place of one of these folders fails
    // the directory test below even when it points to a directory.
    struct stat metadata {};
    if (::lstat(folder->c_str(), &metadata) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(errno));
    }
    if (!S_ISDIR(metadata.st_mode)) return std::unexpected(store_error::PathFailure{*folder});
    auto canonical = canonical_folder(*folder);
    // The base was already resolved, so a real folder beneath it must resolve to exactly the same
    // string. A difference means that the path leads elsewhere.
    if (!canonical || *canonical != *folder) return std::unexpected(store_error::PathFailure{*folder});
  }
  const std::string record = joined(profiles, profile.to_string() + ".json");
  return ProfileExtensionPaths{record, record + ".tmp", joined(staging, profile.to_string())};
}

// The extension paths are worked out first, so a missing data folder or a misplaced "webext"
// folder is an error here, not an answer of false.
StoreResult<bool> any_profile_file_exists(const std::string& data_folder, ProfileId profile) {
  auto extension = profile_extension_paths(data_folder, profile);
  if (!extension) return std::unexpected(std::move(extension.error()));
  const std::string database = profile_database_path(data_folder, profile);
  const std::string notes = joined(data_folder, "notes");
  const std::string paths[] = {
      database,
      database + "-wal",
      database + "-shm",
      joined(notes, profile.to_string()),
      joined(notes, ".erasing-" + profile.to_string()),
      extension->record,
      extension->record_tmp,
      extension->staging,
  };
  for (const std::string& path : paths) {
    struct stat metadata {};
    // A dangling symbolic link also counts as a file still on disk, since `lstat` looks at the
    // link itself.
    if (::lstat(path.c_str(), &metadata) == 0) return true;
    // Only ENOENT proves absence. Any other failure, such as a denied search permission, is passed
    // on, because false would claim that nothing is left.
    if (errno != ENOENT) return std::unexpected(os_error(errno));
  }
  return false;
}

// A profile must be registered and not disabled; being in both lists refuses writes. Session
// recovery refuses them for every profile.
bool profile_admits_writes(ProfileId profile, std::span<const ProfileId> registered,
                           std::span<const ProfileId> disabled, bool session_recovery) {
  return !session_recovery && std::ranges::find(registered, profile) != registered.end() &&
         std::ranges::find(disabled, profile) == disabled.end();
}

}  // namespace nomvel::store
