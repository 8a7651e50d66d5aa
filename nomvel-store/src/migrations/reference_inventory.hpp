#pragma once
// The reference schema of a migration list at a version: what a scratch in-memory database holds after the list's
// steps up to that version. Steps that derive a new table definition from an older one read it from here, never
// from the database being migrated, so a real file and a scratch build take the same text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {

// One row of `sqlite_schema`: the type folded to lower case, names as stored, and the SQL normalised (lower case
// outside quotes, brackets and comments; whitespace runs between tokens made one space), absent when SQLite keeps
// none.
struct ReferenceObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
  friend bool operator==(const ReferenceObject&, const ReferenceObject&) = default;
};

// Ordered by type, name and table name, as SQLite orders them.
using ReferenceInventory = std::vector<ReferenceObject>;

// The reference of `list` at `version`, built on a scratch ":memory:" database. Safe to call from inside a step
// that is itself being run for a reference: a step only ever asks for a version below its own.
StoreResult<ReferenceInventory> reference_inventory(MigrationList list, std::int64_t version);

// The inventory of the database on `connection`, normalised as the reference is.
StoreResult<ReferenceInventory> read_reference_objects(Connection& connection);

}  // namespace nomvel::store::migrations
