// The reference schemas of the migration lists, the process-wide cache that keeps them, and the checks that locate
// a database's stored version among the current numbering and the profile list's older layouts.
//
// The cache's lock is held only to look a reference up or to insert one, never while a scratch database migrates:
// a step may itself ask for an older reference of its family while its own reference is being built.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "migrations/families.hpp"
#include "migrations/shared_sql.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {
namespace {

constexpr std::int64_t kRegistryKey = 1;
constexpr std::int64_t kProfileKey = 2;
constexpr std::int64_t kLegacyProfileV14Key = 3;
constexpr std::int64_t kWorkKey = 4;
// Keys of registered lists start above the shipped ones, two per registration (its own and its legacy key).
constexpr std::int64_t kFirstRegisteredKey = 16;
// The profile list's shape that the renumbered layout belongs to.
constexpr std::size_t kProfileStepCount = 42;

struct Registration {
  const MigrationEntry* list;
  MigrationFamily family;
  std::int64_t key;
};

struct Families {
  std::vector<Registration> registered;
  std::int64_t next_key = kFirstRegisteredKey;
};

base::PoisonableLock<Families>& families() {
  static base::PoisonableLock<Families> lock;
  return lock;
}

using CacheKey = std::pair<std::int64_t, std::int64_t>;  // (family key, version)

base::PoisonableLock<std::map<CacheKey, SchemaInventory>>& reference_cache() {
  static base::PoisonableLock<std::map<CacheKey, SchemaInventory>> lock;
  return lock;
}

// A lock poisoned by an exception inside it (an allocation failure) still holds sound entries: each insert either
// happened whole or not at all, so the data is taken back as it is.
template <class T, class F>
auto under(base::PoisonableLock<T>& lock, F&& f) {
  return lock.recover([&](T& data, bool) { return f(data); });
}

StoreError unknown_family() { return store_error_text("unknown migration family"); }

std::int64_t newest_version(MigrationList list) { return list.empty() ? 0 : list.back().version; }

StoreResult<void> run_step(const MigrationEntry& entry, StoreTransaction& transaction) {
  if (entry.step == nullptr) return std::unexpected(missing_step(entry.version));
  return entry.step(transaction);
}

// Runs `entry` in a transaction of its own on `connection`, stamping its version when asked.
StoreResult<void> run_committed(Connection& connection, const MigrationEntry& entry, bool stamp) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto ran = run_step(entry, *transaction); !ran) return ran;
  if (stamp) {
    if (auto stamped = set_user_version(transaction->connection(), entry.version); !stamped) return stamped;
  }
  return transaction->commit();
}

// A scratch database migrated through the entries that `take` selects, each in its own transaction; its inventory.
template <class Take>
StoreResult<SchemaInventory> scratch_inventory(MigrationList list, Take&& take, bool stamp) {
  auto scratch = Connection::open_in_memory();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  for (const MigrationEntry& entry : list) {
    if (!take(entry.version)) continue;
    if (auto ran = run_committed(*scratch, entry, stamp); !ran) return std::unexpected(std::move(ran.error()));
  }
  return read_schema_inventory(*scratch);
}

void keep(CacheKey key, const SchemaInventory& inventory);

// The reference of `list` at `version`, from one scratch database migrated through the whole list in a single pass
// that keeps the reference of every version it passes: migrating a database verifies each step against its own
// version's reference, and building each of those afresh would run the family's steps once per step. Each version's
// reference is kept before the next step runs, so a step that asks for an older reference of its own family finds
// it. A step past `version` that fails ends the pass without failing this request.
StoreResult<SchemaInventory> build_references(MigrationList list, std::int64_t family_key, std::int64_t version) {
  auto scratch = Connection::open_in_memory();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  std::optional<SchemaInventory> wanted;
  for (const MigrationEntry& entry : list) {
    if (entry.version > version && !wanted) {
      auto inventory = read_schema_inventory(*scratch);
      if (!inventory) return inventory;
      wanted = std::move(*inventory);
    }
    if (auto ran = run_committed(*scratch, entry, true); !ran) {
      if (wanted) break;
      return std::unexpected(std::move(ran.error()));
    }
    auto inventory = read_schema_inventory(*scratch);
    if (!inventory) {
      if (wanted) break;
      return inventory;
    }
    keep({family_key, entry.version}, *inventory);
  }
  if (wanted) return std::move(*wanted);
  return read_schema_inventory(*scratch);
}

std::optional<SchemaInventory> cached(CacheKey key) {
  return under(reference_cache(), [&](std::map<CacheKey, SchemaInventory>& cache) -> std::optional<SchemaInventory> {
    auto found = cache.find(key);
    if (found == cache.end()) return std::nullopt;
    return found->second;
  });
}

void keep(CacheKey key, const SchemaInventory& inventory) {
  under(reference_cache(), [&](std::map<CacheKey, SchemaInventory>& cache) { cache.insert_or_assign(key, inventory); });
}

bool is_profile_family(MigrationList list) {
  auto family = resolve_family(list);
  return family && family->family == MigrationFamily::Profile;
}

}  // namespace

StoreResult<void> set_user_version(Connection& connection, std::int64_t version) {
  // The version is a number of the list itself, never outside input; PRAGMA takes no parameters.
  auto stamped = connection.execute(fmt::format("PRAGMA user_version = {}", version));
  if (!stamped) return std::unexpected(std::move(stamped.error()));
  return {};
}

StoreError missing_step(std::int64_t version) {
  return store_error_text(fmt::format("migration step {} is not available", version));
}

std::optional<ResolvedFamily> resolve_family(MigrationList list) {
  const MigrationEntry* identity = list.data();
  if (identity == nullptr) return std::nullopt;
  if (identity == registry_migration_list().data())
    return ResolvedFamily{MigrationFamily::Registry, kRegistryKey, kRegistryKey};
  if (identity == profile_migration_list().data())
    return ResolvedFamily{MigrationFamily::Profile, kProfileKey, kLegacyProfileV14Key};
  if (identity == work_migration_list().data()) return ResolvedFamily{MigrationFamily::Work, kWorkKey, kWorkKey};
  return under(families(), [&](Families& all) -> std::optional<ResolvedFamily> {
    for (const Registration& r : all.registered)
      if (r.list == identity) return ResolvedFamily{r.family, r.key, r.key + 1};
    return std::nullopt;
  });
}

ScopedMigrationFamily::ScopedMigrationFamily(MigrationList list, MigrationFamily family) : list_(list.data()) {
  under(families(), [&](Families& all) {
    std::erase_if(all.registered, [&](const Registration& r) { return r.list == list_; });
    all.registered.push_back({list_, family, all.next_key});
    all.next_key += 2;
  });
}

ScopedMigrationFamily::~ScopedMigrationFamily() {
  under(families(), [&](Families& all) {
    std::erase_if(all.registered, [&](const Registration& r) { return r.list == list_; });
  });
}

StoreResult<SchemaInventory> build_legacy_v14_reference(MigrationList profile_list) {
  auto family = resolve_family(profile_list);
  if (!family || family->family != MigrationFamily::Profile) return std::unexpected(unknown_family());
  const CacheKey key{family->legacy_cache_key, 14};
  if (auto hit = cached(key)) return std::move(*hit);
  auto scratch = Connection::open_in_memory();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  for (const MigrationEntry& entry : profile_list) {
    if (entry.version > 13) break;
    if (auto ran = run_committed(*scratch, entry, false); !ran) return std::unexpected(std::move(ran.error()));
  }
  {
    auto transaction = begin_store_transaction(*scratch);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto created = transaction->connection().execute_script(extension_upstream_history_sql); !created)
      return std::unexpected(std::move(created.error()));
    if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
  }
  auto inventory = read_schema_inventory(*scratch);
  if (!inventory) return inventory;
  keep(key, *inventory);
  return inventory;
}

StoreResult<void> repair_legacy_profile_v14(StoreTransaction& transaction, MigrationList profile_list) {
  if (!is_profile_family(profile_list)) return std::unexpected(unknown_family());
  for (const MigrationEntry& entry : profile_list) {
    if (entry.version < 14 || entry.version > 22) continue;
    if (auto ran = run_step(entry, transaction); !ran) return ran;
  }
  if (auto stamped = set_user_version(transaction.connection(), 22); !stamped) return stamped;
  return verify_schema_version(transaction.connection(), profile_list, 22);
}

}  // namespace nomvel::store::migrations

namespace nomvel::store {

using migrations::MigrationFamily;

StoreResult<SchemaInventory> run_migration_family(MigrationList list, std::int64_t version) {
  auto family = migrations::resolve_family(list);
  if (!family) return std::unexpected(migrations::unknown_family());
  // A cut list (a prefix of its family's list) knows no step past its end: a reference above it is built but never
  // kept, since the family's full list may hold more.
  const bool keepable = version <= migrations::newest_version(list);
  const migrations::CacheKey key{family->cache_key, std::max<std::int64_t>(version, 0)};
  if (keepable) {
    if (auto hit = migrations::cached(key)) return std::move(*hit);
  }
  auto inventory = migrations::build_references(list, family->cache_key, version);
  if (!inventory) return inventory;
  if (keepable) migrations::keep(key, *inventory);
  return inventory;
}

StoreResult<void> verify_schema_version(Connection& connection, MigrationList list, std::int64_t version) {
  auto live = read_schema_inventory(connection);
  if (!live) return std::unexpected(std::move(live.error()));
  auto reference = run_migration_family(list, version);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (*live != *reference)
    return std::unexpected(store_error_text("database sqlite_schema does not match the claimed migration version"));
  return {};
}

StoreResult<bool> matches_renumbered_profile_layout(Connection& connection, MigrationList list,
                                                    std::int64_t version) {
  if (!migrations::is_profile_family(list) || list.size() != migrations::kProfileStepCount) return false;
  if (version < 22 || version > 29) return false;
  auto live = read_schema_inventory(connection);
  if (!live) return std::unexpected(std::move(live.error()));
  // Rebuilt on every check: it is consulted only for profile databases that claim 22 to 29.
  auto reference = migrations::scratch_inventory(
      list, [&](std::int64_t v) { return v <= 21 || (v >= 25 && v <= version + 3); }, false);
  if (!reference) return std::unexpected(std::move(reference.error()));
  return *live == *reference;
}

StoreResult<SchemaInventory> build_legacy_v14_reference() {
  return migrations::build_legacy_v14_reference(profile_migration_list());
}

StoreResult<void> repair_legacy_profile_v14(Connection& connection) {
  auto transaction = begin_exclusive_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto repaired = migrations::repair_legacy_profile_v14(*transaction, profile_migration_list()); !repaired) {
    return repaired;
  }
  return transaction->commit();
}

}  // namespace nomvel::store
