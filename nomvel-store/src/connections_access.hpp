#pragma once
// The store's own forms of the start-up pass and a seam of the file checks, for its sources and tests.

#include <string>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::detail {

// Called with the normal path after a file's identity was read and before SQLite opens it, for tests that replace
// the file there. Null in the program.
extern void (*store_file_before_open_hook)(const std::string& path);

// The history budget pruning and, when asked, the one-time purge of the legacy tables, run on a profile database
// after its migration. Null runs neither.
using ProfileDatabaseTidy = StoreResult<void> (*)(Connection& connection, bool purge_legacy_tables);

// The start-up pass with the migration list and the tidying given.
StoreResult<std::vector<core::ids::ProfileId>> open_ancillary_profile_databases_with(
    MigrationList profile_list, ProfileDatabaseTidy tidy, const std::string& data_folder,
    std::span<const core::ids::ProfileId> profiles, bool purge_legacy_tables, bool tolerate_failures);

}  // namespace nomvel::store::detail
