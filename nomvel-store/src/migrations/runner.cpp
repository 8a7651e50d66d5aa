// Brings a database to the newest version of its migration list. The stored version is located and proven first;
// profile databases of two older layouts are repaired onto today's numbering; then every later step runs in a
// savepoint of its own, which stamps the step's version and proves the schema against the step's reference before
// it is released, so a database is never left recorded at a version whose schema is not that version's. The whole
// walk is one exclusive transaction: two processes opening the same new file at once never both walk it.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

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

StoreResult<Located> locate_in_snapshot(Connection& connection, MigrationList list) {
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

// `f()` inside the savepoint `name` (one of the runner's own): released when it succeeds, rolled back to its start
// when it fails. Outside a transaction the savepoint is one, so that everything `f` reads comes from one snapshot
// of the file even while another process commits to it.
template <class F>
auto within_savepoint(Connection& connection, std::string_view name, F&& f) -> std::invoke_result_t<F> {
  if (auto begun = connection.execute(fmt::format("SAVEPOINT {}", name)); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto result = std::forward<F>(f)();
  if (result) {
    if (auto released = connection.execute(fmt::format("RELEASE {}", name)); !released) {
      return std::unexpected(std::move(released.error()));
    }
    return result;
  }
  // A failure that made SQLite roll the whole transaction back took the savepoint with it.
  if (!connection.is_autocommit()) {
    (void)connection.execute(fmt::format("ROLLBACK TO {}", name));
    (void)connection.execute(fmt::format("RELEASE {}", name));
  }
  return result;
}

constexpr std::string_view kReadSavepoint = "migration_read";
constexpr std::string_view kStepSavepoint = "migration_step";

// The stored version and the schema it is proven against, read together.
StoreResult<Located> locate(Connection& connection, MigrationList list) {
  return within_savepoint(connection, kReadSavepoint, [&] { return locate_in_snapshot(connection, list); });
}

// Today's profile steps 22 to 24, which the renumbered layout lacks, landing at n + 3.
StoreResult<void> repair_renumbered(StoreTransaction& transaction, MigrationList list, std::int64_t n) {
  for (const MigrationEntry& entry : list) {
    if (entry.version < 22 || entry.version > 24) continue;
    if (entry.step == nullptr) return std::unexpected(migrations::missing_step(entry.version));
    if (auto ran = entry.step(transaction); !ran) return ran;
  }
  if (auto stamped = set_user_version(transaction.connection(), n + 3); !stamped) return stamped;
  return verify_schema_version(transaction.connection(), list, n + 3);
}

StoreResult<void> apply_step(StoreTransaction& transaction, MigrationList list, const MigrationEntry& entry) {
  if (entry.step == nullptr) return std::unexpected(migrations::missing_step(entry.version));
  if (auto applied = entry.step(transaction); !applied) return applied;
  if (auto stamped = set_user_version(transaction.connection(), entry.version); !stamped) return stamped;
  return verify_schema_version(transaction.connection(), list, entry.version);
}

// The repairs and steps from the version found under the write lock on, each in its savepoint.
StoreResult<void> walk_pending_steps(StoreTransaction& transaction, MigrationList list) {
  Connection& connection = transaction.connection();
  // Each repair raises the stored version (14 to 22, n to n + 3 for n <= 29), so the repairs end.
  while (true) {
    auto located = locate(connection, list);
    if (!located) return std::unexpected(std::move(located.error()));
    if (located->layout == Layout::Renumbered) {
      if (auto repaired = within_savepoint(connection, kStepSavepoint,
                                           [&] { return repair_renumbered(transaction, list, located->version); });
          !repaired) {
        return repaired;
      }
      continue;
    }
    if (located->layout == Layout::LegacyV14) {
      if (auto repaired = within_savepoint(connection, kStepSavepoint,
                                           [&] { return migrations::repair_legacy_profile_v14(transaction, list); });
          !repaired) {
        return repaired;
      }
      continue;
    }
    for (const MigrationEntry& entry : list) {
      if (entry.version <= located->version) continue;
      if (auto applied =
              within_savepoint(connection, kStepSavepoint, [&] { return apply_step(transaction, list, entry); });
          !applied) {
        return applied;
      }
    }
    return {};
  }
}

}  // namespace

StoreResult<std::int64_t> locate_schema_version(Connection& connection, MigrationList list) {
  auto located = locate(connection, list);
  if (!located) return std::unexpected(std::move(located.error()));
  return located->version;
}

StoreResult<void> apply_migration_list(Connection& connection, MigrationList list) {
  // Refusals, and a database already at the newest version, are found without the write lock.
  auto located = locate(connection, list);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::int64_t newest = list.empty() ? 0 : list.back().version;
  if (located->layout == Layout::Current && located->version == newest) return {};
  // Another process that opened the same file meanwhile holds the lock while it walks: this one waits, then finds
  // the database where that walk left it.
  auto transaction = begin_exclusive_store_transaction(connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  auto walked = walk_pending_steps(*transaction, list);
  // The steps before a failed one stay: only the failed step's savepoint was rolled back.
  if (auto committed = transaction->commit(); !committed && walked) return committed;
  return walked;
}

}  // namespace nomvel::store
