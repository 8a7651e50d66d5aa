#pragma once
// Small migration lists of real SQL registered as the store's families, shaped like the shipped lists where the
// runner cares about their shape: the profile-shaped list has 42 steps, its step 22 creates the upstream history
// only when absent and its step 23 drops it again, as the shipped profile list does.

#include <sqlite3.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "migrations/families.hpp"
#include "migrations/shared_sql.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/transaction.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store::test_support {

// "" for success; the store's own text for its message failures, the display text of any other failure (a message
// shows "Invalid parameter name: " first, so the two never look alike).
template <class T>
std::string failure_text(const StoreResult<T>& result) {
  if (result) return "";
  if (const auto* message = result.error().template get<store_error::Message>()) return message->text;
  return result.error().display_text();
}

// "CREATE TABLE t<V>(x)".
template <int V>
StoreResult<void> create_numbered_table(StoreTransaction& transaction) {
  return transaction.connection().execute_script("CREATE TABLE t" + std::to_string(V) + "(x)");
}

inline StoreResult<void> ensure_upstream_history(StoreTransaction& transaction) {
  auto statement = transaction.connection().prepare(
      "SELECT count(*) FROM sqlite_schema WHERE name='extension_upstream_history'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto count = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count != 0) return {};
  return transaction.connection().execute_script(migrations::extension_upstream_history_sql);
}

inline StoreResult<void> drop_upstream_history(StoreTransaction& transaction) {
  return transaction.connection().execute_script(
      "DROP TABLE extension_install_provenance; DROP TABLE extension_upstream_history;");
}

// True on a database file, false on the scratch in-memory databases that references are built on.
inline bool on_file(StoreTransaction& transaction) {
  const char* file = sqlite3_db_filename(detail::StatementAccess::db(transaction.connection()), "main");
  return file != nullptr && file[0] != '\0';
}

// A step whose schema on a real file differs from the one it gives its reference: it adds a table there.
template <int V>
StoreResult<void> differs_on_file(StoreTransaction& transaction) {
  if (auto created = create_numbered_table<V>(transaction); !created) return created;
  if (!on_file(transaction)) return {};
  return transaction.connection().execute_script("CREATE TABLE only_on_file(x)");
}

template <std::size_t... I>
constexpr std::array<MigrationEntry, sizeof...(I)> numbered_entries(std::index_sequence<I...>) {
  return {MigrationEntry{&create_numbered_table<static_cast<int>(I) + 1>, static_cast<std::int64_t>(I) + 1}...};
}

// The profile-shaped list: t1..t42, with the upstream history at 22 and its retirement at 23.
inline constexpr std::array<MigrationEntry, 42> profile_shaped_entries(MigrationStep step_24) {
  auto entries = numbered_entries(std::make_index_sequence<42>());
  entries[21].step = &ensure_upstream_history;
  entries[22].step = &drop_upstream_history;
  entries[23].step = step_24;
  return entries;
}

}  // namespace nomvel::store::test_support
