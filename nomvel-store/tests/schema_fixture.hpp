#pragma once
// Real database files in a fresh folder, opened as the store opens them (defensive on, trusted_schema off, foreign
// keys enforced), and migrated through the shipped lists.

#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/transaction.hpp"
#include "slot_stand_ins.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::test_support {

// A statement and the text SQLite refuses it with.
struct RefusalCase {
  const char* sql;
  const char* message;
};

class SchemaTest : public StoreFolderTest {
 protected:
  // Opens (creating) a database file under the store's connection settings.
  Connection open_store(const std::string& name) {
    Connection connection = open(name);
    auto configured = name.starts_with("profile") ? set_synchronous_normal(connection)
                                                  : configure_durable_connection(connection);
    EXPECT_TRUE(configured.has_value()) << configured.error().display_text();
    return connection;
  }

  // Migrates to `through` (the whole list by default) and asserts that it worked.
  static void migrate(Connection& connection, MigrationList list, std::int64_t through = INT64_MAX) {
    auto entries = walkable(list, through);
    auto done = apply_migration_list(connection, entries);
    ASSERT_TRUE(done.has_value()) << done.error().display_text();
  }

  static std::int64_t scalar(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) {
      ADD_FAILURE() << statement.error().display_text();
      return -1;
    }
    auto value = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
    if (!value) {
      ADD_FAILURE() << sql << ": " << value.error().display_text();
      return -1;
    }
    return *value;
  }

  static std::string text(Connection& connection, std::string_view sql) {
    auto statement = connection.prepare(sql);
    if (!statement) return "prepare failed: " + statement.error().display_text();
    auto value = query_one_row(*statement, {}, [](const Row& row) { return row.read_text(0); });
    return value ? *value : "failed: " + value.error().display_text();
  }

  // "" when the script ran; else SQLite's own message (constraint and trigger failures arrive unchanged), or the
  // display text of another failure.
  static std::string failure_of(Connection& connection, std::string_view sql) {
    auto done = connection.execute_script(sql);
    if (done) return "";
    if (const auto* engine = done.error().get<store_error::EngineFailure>()) return engine->message.value_or("");
    return done.error().display_text();
  }

  static std::vector<std::string> names(Connection& connection, std::string_view type) {
    std::vector<std::string> out;
    auto statement = connection.prepare(
        "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!statement) return out;
    auto cursor = RowCursor::bind(*statement, {type});
    if (!cursor) return out;
    while (auto row = next_mapped_row(*cursor, [](const Row& r) { return r.read_text(0); })) {
      if (!*row) break;
      out.push_back(**row);
    }
    return out;
  }
};

}  // namespace nomvel::store::test_support
