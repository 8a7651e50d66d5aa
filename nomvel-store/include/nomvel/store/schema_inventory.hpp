#pragma once
// Proof that a database's schema is the one its migration list produces at the version it claims. The stored
// version is never trusted alone: the bounded, normalised list of `sqlite_schema` objects is compared with the
// list of a scratch in-memory database migrated through the same list to the same version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/store/migrations.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// Bounds of the inventory, applied inside the query so that nothing over them is ever copied out.
inline constexpr std::int64_t kSchemaObjectLimit = 192;
inline constexpr std::int64_t kSchemaTypeLimit = 16;
inline constexpr std::int64_t kSchemaNameLimit = 256;
inline constexpr std::int64_t kSchemaSqlLimit = 262144;

// One row of `sqlite_schema`: the type with A-Z folded to a-z, name and table name as stored, and the SQL in its
// normalised form (absent where SQLite keeps none, as for automatic indexes).
struct SchemaObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;

  SchemaObject();
  SchemaObject(std::string type, std::string name, std::string tbl_name, std::optional<std::string> sql);
  SchemaObject(const SchemaObject&);
  SchemaObject(SchemaObject&&) noexcept;
  SchemaObject& operator=(const SchemaObject&);
  SchemaObject& operator=(SchemaObject&&) noexcept;
  ~SchemaObject();
  friend bool operator==(const SchemaObject&, const SchemaObject&);
};

// Ordered by type, name and table name as SQLite's byte-wise collation orders them; equal when equal element by
// element.
using SchemaInventory = std::vector<SchemaObject>;

// The schema SQL with everything that carries no meaning taken out: white space between tokens folds to one space
// and vanishes at both ends, and text outside quotes, brackets and comments is lower-cased one code point at a time
// (full mapping, no context rules). What lies inside quotes, brackets and comments is kept byte for byte.
std::string normalise_schema_sql(std::string_view sql);

// The database's schema objects, with the bounds above.
StoreResult<SchemaInventory> read_schema_inventory(Connection& connection);

// The reference inventory of `list` at `version`, built once per process on a scratch in-memory database and kept.
// A list that is not one of the three families is "unknown migration family". A version of 0 or below is the empty
// database.
StoreResult<SchemaInventory> run_migration_family(MigrationList list, std::int64_t version);

// Success when the database's inventory equals the reference at `version`.
StoreResult<void> verify_schema_version(Connection& connection, MigrationList list, std::int64_t version);

// The stored `user_version`, refused when above the list's newest version or not one of its versions (0 aside), and
// verified against its reference unless the database is one of the profile list's older layouts (below). The version
// and the schema are read in one savepoint, so a commit of another process in between cannot mix two states.
StoreResult<std::int64_t> locate_schema_version(Connection& connection, MigrationList list);

// Older profile layouts that the runner repairs:
// - renumbered: a release without today's profile steps 22 to 24 recorded versions 22 to 29 three lower. True only
//   for the 42-step profile list, 22 <= version <= 29, and an inventory equal to steps 1-21 and 25-(version + 3).
StoreResult<bool> matches_renumbered_profile_layout(Connection& connection, MigrationList list,
                                                    std::int64_t version);
// - version 14 with the upstream history: today's profile steps 1-13 followed by the upstream-history tables.
StoreResult<SchemaInventory> build_legacy_v14_reference();
// Brings such a database to version 22 in one transaction, verified before it commits.
StoreResult<void> repair_legacy_profile_v14(Connection& connection);

}  // namespace nomvel::store
