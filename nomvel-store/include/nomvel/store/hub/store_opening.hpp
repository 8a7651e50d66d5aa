#pragma once
// Opening the application's store on the start-up thread, before the storage actor exists: the registry database
// "meta.sqlite" is found, created when absent and pinned (the file SQLite opens is the file that was checked), brought
// to its newest schema, and the state every later command relies on is validated (the session snapshot, the profile
// registry, the blocker settings, the deletion journal) before the profile databases are opened and an older
// installation's single database is imported once. Any failure leaves nothing open.
//
// Two modes come out of it: normal, or session recovery (a recovery reason is stored), in which opening stops before
// the profile databases and the legacy import so that nothing overwrites the session the user has not decided on.

#include <string>
#include <string_view>

#include "nomvel/core/ulid.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::string_view kRegistryFileName = "meta.sqlite";
inline constexpr std::string_view kLegacyDatabaseFileName = "default.sqlite";
inline constexpr std::string_view kLegacyDatabaseBackupFileName = "default.sqlite.bak";
inline constexpr std::string_view kLegacyImportStateKey = "internal.legacy_import_state";
inline constexpr int kRegistryCreateAttempts = 4;

inline constexpr std::string_view kJournalWithoutSession = "profile deletion journal has no valid authoritative session";
inline constexpr std::string_view kInvalidLegacyImportState = "invalid legacy import state";
inline constexpr std::string_view kSnapshotAbsent = "authoritative session snapshot is absent";

// Opens the store under `data_dir` with the process's generation (minted on first use).
StoreResult<StoreHubState> open_application_store(const std::string& data_dir, WorkStorageChoice work_storage);

// The same with the generation given. The steps that other record areas own are called through `StoreOpeningSteps`
// (see the source's seam); the program always passes the shipped ones.
StoreResult<StoreHubState> open_store(const std::string& data_dir, core::Ulid process_generation,
                                      WorkStorageChoice work_storage);

// The legacy source of `data_dir`: "default.sqlite" when it is a plain file there, else "default.sqlite.bak" when
// that is; none when neither exists. A name that exists as anything else is a path failure.
StoreResult<std::optional<std::string>> find_legacy_source(const std::string& data_dir);

}  // namespace nomvel::store
