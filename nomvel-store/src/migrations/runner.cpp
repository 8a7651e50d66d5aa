// Brings a database to the newest version of its migration list. The stored version is located and proven first;
// profile databases of two older layouts are repaired onto today's numbering; then every later step runs in its own
// transaction, which stamps the step's version and proves the schema against the step's reference before it
// commits, so a database is never left recorded at a version whose schema is not that version's.
#include <fmt/format.h>

#include <algorithm>

#include "migrations/batch.hpp"
#include "migrations/families.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace migrations {

StepResult execute_batch(StoreTransaction& transaction, std::string_view sql) {
  return transaction.connection().execute_script(sql);
}

}  // namespace migrations

namespace {

using migrations::MigrationFamily;
using migrations::set_user_version;

// How the located database is laid out.
enum class Layout : std::uint8_t { Current, Renumbered, LegacyV14 };

struct Located {
  std::int64_t version;
  Layout layout;
};

StoreResult<std::int64_t> read_schema_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

bool is_legacy_v14_candidate(MigrationList list, std::int64_t version) {
  const auto family = migrations::resolve_family(list);
  return family && family->family == MigrationFamily::Profile && version == 14 && !list.empty() &&
         list.back().version >= 22;
}

StoreResult<Located> locate(Connection& connection, MigrationList list) {
  auto stored = read_schema_version(connection);
  if (!stored) return std::unexpected(std::move(stored.error()));
  const std::int64_t n = *stored;
  const std::int64_t newest = list.empty() ? 0 : list.back().version;
  if (n > newest) {
    return std::unexpected(
        store_error_text(fmt::format("database schema version {} is newer than supported version {}", n, newest)));
  }
  if (n != 0 && std::ranges::none_of(list, [&](const MigrationEntry& e) { return e.version == n; })) {
    return std::unexpected(
        store_error_text(fmt::format("database schema version {} is not a shipped migration boundary", n)));
  }
  if (is_legacy_v14_candidate(list, n)) {
    auto live = read_schema_inventory(connection);
    if (!live) return std::unexpected(std::move(live.error()));
    auto legacy = migrations::build_legacy_v14_reference(list);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (*live == *legacy) return Located{n, Layout::LegacyV14};
  }
  auto renumbered = matches_renumbered_profile_layout(connection, list, n);
  if (!renumbered) return std::unexpected(std::move(renumbered.error()));
  if (*renumbered) return Located{n, Layout::Renumbered};
  if (auto verified = verify_schema_version(connection, list, n); !verified)
    return std::unexpected(std::move(verified.error()));
  return Located{n, Layout::Current};
}

// Today's profile steps 22 to 24, which the renumbered layout lacks, in one transaction that lands at n + 3.
StoreResult<void> repair_renumbered(Connection& connection, MigrationList list, std::int64_t n) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const MigrationEntry& entry : list) {
    if (entry.version < 22 || entry.version > 24) continue;
    if (entry.step == nullptr) return std::unexpected(migrations::missing_step(entry.version));
    if (auto ran = entry.step(*transaction); !ran) return ran;
  }
  if (auto stamped = set_user_version(transaction->connection(), n + 3); !stamped) return stamped;
  if (auto verified = verify_schema_version(transaction->connection(), list, n + 3); !verified) return verified;
  return transaction->commit();
}

StoreResult<void> apply_step(Connection& connection, MigrationList list, const MigrationEntry& entry) {
  if (entry.step == nullptr) return std::unexpected(migrations::missing_step(entry.version));
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  if (auto applied = entry.step(*transaction); !applied) return applied;
  if (auto stamped = set_user_version(transaction->connection(), entry.version); !stamped) return stamped;
  if (auto verified = verify_schema_version(transaction->connection(), list, entry.version); !verified)
    return verified;
  return transaction->commit();
}

}  // namespace

StoreResult<std::int64_t> locate_schema_version(Connection& connection, MigrationList list) {
  auto located = locate(connection, list);
  if (!located) return std::unexpected(std::move(located.error()));
  return located->version;
}

StoreResult<void> apply_migration_list(Connection& connection, MigrationList list) {
  // Each repair raises the stored version (14 to 22, n to n + 3 for n <= 29), so the repairs end.
  while (true) {
    auto located = locate(connection, list);
    if (!located) return std::unexpected(std::move(located.error()));
    if (located->layout == Layout::Renumbered) {
      if (auto repaired = repair_renumbered(connection, list, located->version); !repaired) return repaired;
      continue;
    }
    if (located->layout == Layout::LegacyV14) {
      if (auto repaired = migrations::repair_legacy_profile_v14(connection, list); !repaired) return repaired;
      continue;
    }
    for (const MigrationEntry& entry : list) {
      if (entry.version <= located->version) continue;
      if (auto applied = apply_step(connection, list, entry); !applied) return applied;
    }
    return {};
  }
}

}  // namespace nomvel::store
