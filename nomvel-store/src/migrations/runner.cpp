// Brings a database to the newest version of its migration list, one committed step at a time. Locating the
// stored version among older numberings and proving each step's schema against a reference grow here, around this
// loop, so that every database keeps passing through the one runner.
#include <fmt/format.h>

#include "migrations/batch.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace migrations {

StepResult execute_batch(StoreTransaction& transaction, std::string_view sql) {
  return transaction.connection().execute_script(sql);
}

}  // namespace migrations

namespace {

StoreResult<std::int64_t> read_schema_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA user_version");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
}

}  // namespace

StoreResult<void> apply_migration_list(Connection& connection, MigrationList list) {
  const std::int64_t newest = list.empty() ? 0 : list.back().version;
  auto stored = read_schema_version(connection);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (*stored > newest) {
    return std::unexpected(
        store_error_text(fmt::format("database schema version {} is newer than supported version {}", *stored, newest)));
  }
  for (const MigrationEntry& entry : list) {
    if (entry.version <= *stored) continue;
    if (entry.step == nullptr) {
      return std::unexpected(store_error_text(fmt::format("migration step {} is not available", entry.version)));
    }
    auto transaction = begin_store_transaction(connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto applied = entry.step(*transaction); !applied) return applied;
    // The version is an integer of the list itself, never outside input; PRAGMA takes no parameters.
    auto stamped = transaction->connection().execute(fmt::format("PRAGMA user_version = {}", entry.version));
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    if (auto committed = transaction->commit(); !committed) return committed;
  }
  return {};
}

}  // namespace nomvel::store
