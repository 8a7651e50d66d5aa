#pragma once
// Rows of the registry's extension native-ownership journal for the tests of the steps that check, rebuild and
// retire it. Only the columns of its first form are named, so the rows fit every version from 11 to 20.
#include <string>
#include <string_view>

#include "schema_fixture.hpp"

namespace nomvel::store::test_support {

struct JournalRows {
  int first = 1;  // operation and incarnation of the first row; the install identifier follows it
  int count = 1;
  std::string_view profile = "'0AAAAAAAAAAAAAAAAAAAAAAAAA'";  // an SQL expression of the row number `i`
  std::string_view backend = "linux_compatibility";
  std::string_view context = "regular";
  std::string_view intent = "acquire";
  std::string_view phase = "native_absent_preparing";
  int revision = 1;
};

inline std::string insert_journal_rows(const JournalRows& rows) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(rows.first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows.first + rows.count - 1) +
         ") INSERT INTO extension_native_ownership_journal (profile_id, install_id, browsing_context, operation, "
         "revision, authority, package_key, package_revision, payload_kind, manifest_sha256, tree_sha256, "
         "catalog_set_sha256, catalog_role, store_catalog_revision, store_install_revision, store_grant_revision, "
         "grant_sha256, runtime_backend, native_incarnation, intent, phase) SELECT " +
         std::string(rows.profile) + ", unhex(printf('%032X', i)), '" + std::string(rows.context) + "', i, " +
         std::to_string(rows.revision) +
         ", zeroblob(32), zeroblob(32), 1, 1, zeroblob(32), zeroblob(32), zeroblob(32), 'active', 1, 1, 1, "
         "zeroblob(32), '" +
         std::string(rows.backend) + "', i, '" + std::string(rows.intent) + "', '" + std::string(rows.phase) +
         "' FROM n";
}

class JournalStepTest : public SchemaTest {
 protected:
  // The message of the run up to `through`, "" when it passed.
  static std::string migrate_to(Connection& db, MigrationList list, std::int64_t through) {
    auto done = apply_migration_list(db, walkable(list, through));
    if (done) return "";
    if (const auto* message = done.error().get<store_error::Message>()) return message->text;
    return "other failure: " + done.error().display_text();
  }

  // Puts `rows` journal rows in place although the journal's capacity trigger allows 1,024: it is set aside for the
  // insert and re-created from its stored text, so the schema stays that of its version.
  static void overfill_journal(Connection& db, int rows) {
    const std::string trigger =
        text(db, "SELECT sql FROM sqlite_schema WHERE name = 'extension_native_ownership_journal_capacity'");
    run(db, "DROP TRIGGER extension_native_ownership_journal_capacity");
    run(db, insert_journal_rows({.count = rows}));
    run(db, trigger);
  }
};

}  // namespace nomvel::store::test_support
