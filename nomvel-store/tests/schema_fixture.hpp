#pragma once
// Real database files in a fresh folder, opened as the store opens them (defensive on, trusted_schema off, foreign
// keys enforced), and migrated through the shipped lists.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "migrations/shared_sql.hpp"
#include "migrations/work_tables.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/migrations.hpp"
#include "nomvel/store/transaction.hpp"
#include "sqlite_access.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::testing {

// What a step still missing from a list does to a database that holds no data in the tables it touches, so the
// tests can walk a list past it. A slot whose step has landed is run as the list has it; these are never used then.
// Registry 19 and 20 rebuild the extension journal that 21 drops, so walking past them changes nothing that stays;
// registry 25/26 (Work 2/3) add the settlement and the record media, which the tests that need them wait for.
inline StoreResult<void> pass_over(StoreTransaction&) { return {}; }
inline StoreResult<void> create_upstream_history_on_fresh(StoreTransaction& transaction) {
  return migrations::execute_batch(transaction, migrations::extension_upstream_history_sql);
}
inline StoreResult<void> rewrite_empty_work_tables(StoreTransaction& transaction) {
  auto dropped = migrations::execute_batch(transaction, R"sql(
    DROP TABLE work_questions;
    DROP TABLE work_plan_nodes;
    DROP TABLE work_plans;
    DROP TABLE work_events;
    DROP TABLE works;
    DROP TABLE work_payload_usage;
  )sql");
  if (!dropped) return dropped;
  return migrations::create_work_tables_v2(transaction);
}

class SchemaTest : public StoreFolderTest {
 protected:
  // Opens (creating) a database file under the store's connection settings.
  Connection open_store(const std::string& name) {
    Connection connection = open(name);
    sqlite3* db = detail::StatementAccess::db(connection);
    int on = -1;
    EXPECT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, &on), SQLITE_OK);
    EXPECT_EQ(on, 1);
    run(connection, "PRAGMA trusted_schema = OFF; PRAGMA foreign_keys = ON;");
    return connection;
  }

  // The list with every missing step replaced by its stand-in above, cut after `through`.
  static std::vector<MigrationEntry> walkable(MigrationList list, std::int64_t through) {
    const bool profile = list.data() == profile_migration_list().data();
    std::vector<MigrationEntry> entries;
    for (const MigrationEntry& entry : list) {
      if (entry.version > through) break;
      MigrationEntry walked = entry;
      if (walked.step == nullptr) {
        walked.step = &pass_over;
        if (profile && entry.version == 22) walked.step = &create_upstream_history_on_fresh;
        if (profile && entry.version == 26) walked.step = &rewrite_empty_work_tables;
      }
      entries.push_back(walked);
    }
    return entries;
  }

  // Migrates to `through` (the whole list by default) and asserts that it worked.
  static void migrate(Connection& connection, MigrationList list, std::int64_t through = INT64_MAX) {
    auto entries = walkable(list, through);
    auto done = apply_migration_list(connection, entries);
    ASSERT_TRUE(done.has_value()) << done.error().display_text();
  }

  // True when a step of `list` is still missing; tests that need its effect wait for it.
  static bool step_missing(MigrationList list, std::int64_t version) {
    for (const MigrationEntry& entry : list)
      if (entry.version == version) return entry.step == nullptr;
    return true;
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

}  // namespace nomvel::store::testing
