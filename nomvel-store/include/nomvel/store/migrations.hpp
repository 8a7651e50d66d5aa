#pragma once
// The migration lists of the store's three database families and the runner that brings a database to the newest
// version of its list. The schema version is SQLite's `user_version`: the number of the last step applied.

#include <cstdint>
#include <span>

#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class Connection;
class StoreTransaction;

// One step: it runs inside the transaction the runner opened for it and never commits, rolls back or sets the
// version itself.
using MigrationStep = StoreResult<void> (*)(StoreTransaction& transaction);

struct MigrationEntry {
  // Null while the step is not built yet: the runner refuses to pass it.
  MigrationStep step;
  std::int64_t version;
};

// A static list of one family, versions 1, 2, 3 … in order without gaps. A list is known by its address.
using MigrationList = std::span<const MigrationEntry>;

// "meta.sqlite": 28 versions.
MigrationList registry_migration_list();
// "profile-" + profile identifier + ".sqlite": 42 versions.
MigrationList profile_migration_list();
// "work.sqlite", the protected Work database: 3 versions.
MigrationList work_migration_list();

// Brings the database on `connection` to the last version of `list`. The stored version is located and proven
// first (see `locate_schema_version`), from one snapshot of the file: a version above the newest, or one that is no
// entry's, is refused before any transaction, and a database at the newest version runs none. Otherwise the whole
// run is one exclusive transaction, so that another process opening the same file meanwhile waits for it (up to the
// busy timeout) and then finds the database migrated. Under that lock the version is located again; profile
// databases of the two older layouts are repaired, each repair in one savepoint; then every later entry runs in a
// savepoint of its own, which sets `user_version` to the entry's version and proves the schema against the
// version's reference before it is released. The first failure ends the run; the failed step is rolled back and the
// database keeps the version of the last step before it. An entry whose step is not built yet is refused with
// "migration step {version} is not available".
StoreResult<void> apply_migration_list(Connection& connection, MigrationList list);

}  // namespace nomvel::store
