#pragma once
// Which family a migration list belongs to, found by the list's identity (the address of its first entry), and the
// forms of the verification calls that take the profile list explicitly.
//
// Tests and benchmarks register lists of their own as one of the three families (`ScopedMigrationFamily`): such a
// list is treated exactly as the family's shipped list would be, with references of its own.

#include <cstdint>
#include <optional>

#include "nomvel/store/migrations.hpp"
#include "nomvel/store/schema_inventory.hpp"

namespace nomvel::store::migrations {

enum class MigrationFamily : std::uint8_t { Registry, Profile, Work };

// A list's family and the keys its references are cached under.
struct ResolvedFamily {
  MigrationFamily family;
  std::int64_t cache_key;         // 1 registry, 2 profile, 4 Work for the shipped lists
  std::int64_t legacy_cache_key;  // 3 for the shipped profile list
};

std::optional<ResolvedFamily> resolve_family(MigrationList list);

// Registers `list` as a list of `family` while the value lives. Every registration has cache keys of its own, never
// reused, so references built for one registered list are never served to another.
class ScopedMigrationFamily {
 public:
  ScopedMigrationFamily(MigrationList list, MigrationFamily family);
  ScopedMigrationFamily(const ScopedMigrationFamily&) = delete;
  ScopedMigrationFamily& operator=(const ScopedMigrationFamily&) = delete;
  ~ScopedMigrationFamily();

 private:
  const MigrationEntry* list_;
};

// The legacy version-14 reference and its repair for a given profile-family list; the repair runs in the caller's
// transaction and leaves it open.
StoreResult<SchemaInventory> build_legacy_v14_reference(MigrationList profile_list);
StoreResult<void> repair_legacy_profile_v14(StoreTransaction& transaction, MigrationList profile_list);

// Records `version` as the database's schema version.
StoreResult<void> set_user_version(Connection& connection, std::int64_t version);

// The failure of a slot whose step is not built yet.
StoreError missing_step(std::int64_t version);

// Called between the count query and the row query of `read_schema_inventory`, for tests that change the schema
// there. Null in the program.
extern void (*inventory_between_queries_hook)(Connection& connection);

}  // namespace nomvel::store::migrations
