#pragma once
// Real database files in a fresh folder, opened as the store opens them (defensive on, trusted_schema off, foreign
// keys enforced), and migrated through the shipped lists.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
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

// A database file migrated through the whole of `list` once per process and kept in a folder of the process's own
// (removed when it ends). Migrating verifies every step against its version's reference, which made each fixture's
// own migration most of a store test's time under the sanitizers; a fixture that wants a fresh, fully migrated
// database copies this file instead, byte for byte what the migration wrote. The migration tests migrate their own.
inline std::filesystem::path migrated_template(MigrationList list) {
  struct Templates {
    std::mutex lock;
    std::map<std::pair<const MigrationEntry*, std::size_t>, std::filesystem::path> files;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("nomvel-store-templates-" + std::to_string(::getpid()));
    pid_t owner = ::getpid();
    ~Templates() {
      // A forked child that exits normally must not take its parent's templates with it.
      std::error_code ignored;
      if (::getpid() == owner) std::filesystem::remove_all(folder, ignored);
    }
  };
  static Templates templates;
  std::lock_guard guard(templates.lock);
  if (auto found = templates.files.find({list.data(), list.size()}); found != templates.files.end()) return found->second;
  std::filesystem::create_directories(templates.folder);
  const auto path = templates.folder / (std::to_string(templates.files.size()) + ".sqlite");
  std::filesystem::remove(path);
  {
    auto connection = Connection::open(path.string());
    if (!connection || !configure_durable_connection(*connection) ||
        !apply_migration_list(*connection, list)) {
      ADD_FAILURE() << "the migrated template " << path << " cannot be made";
      std::abort();
    }
  }
  // Closing the last connection folds the write-ahead log into the file, so the file alone is the database.
  if (std::filesystem::exists(path.string() + "-wal")) {
    ADD_FAILURE() << "the migrated template kept its write-ahead log";
    std::abort();
  }
  return templates.files.emplace(std::pair{list.data(), list.size()}, path).first->second;
}

class SchemaTest : public StoreFolderTest {
 protected:
  // A fresh copy of the migrated template of `list` named `name`, opened as open_store opens it.
  Connection open_migrated(const std::string& name, MigrationList list) {
    std::filesystem::copy_file(migrated_template(list), file(name), std::filesystem::copy_options::overwrite_existing);
    return open_store(name);
  }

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
