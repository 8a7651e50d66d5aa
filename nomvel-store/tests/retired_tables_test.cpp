// The extension tables that both lists create and drop again: their triggers work while they exist, and the
// steps that rebuild or drop them carry what must survive.
#include <string>

#include "migrations/shared_sql.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace retired_tables_test {

// The SQL quotes are part of the value, so it can be spliced into a statement as it stands.
constexpr std::string_view kProfile = "'0AAAAAAAAAAAAAAAAAAAAAAAAA'";

using RetiredTables = SchemaTest;

TEST_F(RetiredTables, NamespaceObligationsHoldTheirAnchorsUntilErasureIsProvenByDeletingThem) {
  Connection db = open_store("meta.sqlite");
  // The walk stops at 15 because the tables under test exist only for a stretch of versions: they
  // are there at 15 and gone again at 21.
  migrate(db, registry_migration_list(), 15);
  const std::string p(kProfile);
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES (" + p + ", 'A', 'default', 0)");
  // No profile with this id has been inserted, so the obligation has nothing to hang on.
  EXPECT_EQ(failure_of(db, "INSERT INTO extension_native_namespace_obligations VALUES ('0BBBBBBBBBBBBBBBBBBBBBBBBB', 1)"),
            "native extension namespace obligation has no durable anchor");
  // Anchored, but not an identifier a profile can have.
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('8AAAAAAAAAAAAAAAAAAAAAAAAA', 'B', 'named', 1)");
  // A profile with this id now exists, so the anchor rule is met and the CHECK is what refuses the
  // row. Only the start of the message is compared, because SQLite appends which constraint
  // failed.
  EXPECT_TRUE(failure_of(db, "INSERT INTO extension_native_namespace_obligations VALUES ('8AAAAAAAAAAAAAAAAAAAAAAAAA', 1)")
                  .starts_with("CHECK constraint failed"));
  run(db, "INSERT INTO extension_native_namespace_obligations (profile_id, namespace_version) VALUES (" + p + ", 1)");
  // The statement covers both profiles. Only kProfile has an obligation, and that one is enough to
  // make the whole statement fail.
  EXPECT_EQ(failure_of(db, "DELETE FROM profiles"), "native extension namespace obligation requires deletion journal");
  EXPECT_EQ(failure_of(db, "UPDATE profiles SET id = '0CCCCCCCCCCCCCCCCCCCCCCCCC'"),
            "native extension namespace obligation blocks profile identity change");
  EXPECT_EQ(failure_of(db, "DELETE FROM extension_native_namespace_obligations"),
            "native extension namespace erasure has no pending deletion proof");
  // The journal row is what changes the outcome: the same DELETE on profiles that was refused a
  // few lines up now goes through, and the obligation outlives its profile.
  run(db, "INSERT INTO profile_deletion_journal (profile_id, authorized_at) VALUES (" + p + ", 1)");
  EXPECT_EQ(failure_of(db, "DELETE FROM profiles"), "");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profiles"), 0);
  // While the obligation row exists, the flag cannot be set by hand and the journal row cannot be
  // removed.
  EXPECT_EQ(failure_of(db, "UPDATE profile_deletion_journal SET native_erasure_verified = 1"),
            "native extension namespace obligation lacks erasure settlement");
  EXPECT_EQ(failure_of(db, "DELETE FROM profile_deletion_journal"),
            "native extension namespace obligation blocks deletion completion");
  // This statement was refused before the journal row existed. Now it passes, and deleting the
  // obligation itself sets native_erasure_verified to 1, the value the direct UPDATE was not
  // allowed to write.
  EXPECT_EQ(failure_of(db, "DELETE FROM extension_native_namespace_obligations"), "");
  EXPECT_EQ(scalar(db, "SELECT native_erasure_verified FROM profile_deletion_journal"), 1);

  // The state can only move to what some journal history could have reached.
  EXPECT_EQ(failure_of(db, "UPDATE extension_native_ownership_journal_state "
                           "SET revision = 2, operation_high_water = 1, native_incarnation_high_water = 1"),
            "native-ownership journal history is too short");
  EXPECT_EQ(failure_of(db, "UPDATE extension_native_ownership_journal_state SET grant_rebind_count = 1"),
            "native-ownership grant rebind history is impossible");
  // The high-water marks are the same as in the first refused update, one operation and one
  // incarnation. Revision 2 is too short a history for them and revision 4 is long enough.
  EXPECT_EQ(failure_of(db, "UPDATE extension_native_ownership_journal_state "
                           "SET revision = 4, operation_high_water = 1, native_incarnation_high_water = 1"),
            "");

  // Walking on drops all three tables and the five triggers they placed on the registry's own tables.
  migrate(db, registry_migration_list(), 21);
  // sqlite_schema lists triggers and indexes as well as tables, so a zero here also rules out
  // leftover triggers whose names start with extension.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);
  // A trigger left on this table that still named a dropped table would make this DELETE fail,
  // whatever the trigger itself was called.
  EXPECT_EQ(failure_of(db, "DELETE FROM profile_deletion_journal"), "");
}

TEST_F(RetiredTables, DiscardingInstallsKeepsTheirHighWaterMark) {
  // The name has to start with "profile", since open_store chooses the connection settings by that
  // prefix.
  Connection db = open_store("profile-0AAAAAAAAAAAAAAAAAAAAAAAAA.sqlite");
  migrate(db, profile_migration_list(), 11);
  EXPECT_EQ(scalar(db, "SELECT install_id_high_water IS NULL FROM extension_install_catalog"), 1);
  // The larger id goes in first, so a mark taken from the last insert would be 3 and only the true
  // maximum gives 5. The format %032X yields 32 hex digits, a 16-byte id, and %064X a 32-byte key
  // that differs for each install.
  for (int id : {5, 3}) {
    run(db, "INSERT INTO extension_installs (id, revision, authority, package_key, package_revision, archive_length, "
            "archive_sha256, manifest_sha256, tree_sha256, desired_enabled) VALUES (unhex(printf('%032X', " +
                std::to_string(id) + ")), 1, zeroblob(32), unhex(printf('%064X', " + std::to_string(id) +
                ")), 1, 10, zeroblob(32), zeroblob(32), zeroblob(32), 1)");
  }
  // Step 12 empties the installs table but first has to carry the largest id into the catalog,
  // whose mark was NULL until now.
  migrate(db, profile_migration_list(), 12);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM extension_installs"), 0);
  EXPECT_EQ(text(db, "SELECT hex(install_id_high_water) FROM extension_install_catalog"),
            "00000000000000000000000000000005");
  // The payload kinds: kind 1 carries no archive, kind 2 must.
  const std::string install = "INSERT INTO extension_installs (id, revision, authority, package_key, "
                              "package_revision, payload_kind, archive_length, archive_sha256, manifest_sha256, "
                              "tree_sha256, desired_enabled) VALUES (zeroblob(16), 1, zeroblob(32), zeroblob(32), 1, ";
  // The appended values begin at payload_kind. Both inserts use the all-zero id, which works
  // because the first one is refused and leaves no row.
  EXPECT_TRUE(failure_of(db, install + "2, NULL, NULL, zeroblob(32), zeroblob(32), 1)").starts_with("CHECK constraint"));
  EXPECT_EQ(failure_of(db, install + "1, NULL, NULL, zeroblob(32), zeroblob(32), 1)"), "");

  migrate(db, profile_migration_list(), 13);
  // The recursive query counts from 1 to 128 and fills the table exactly to its capacity, so the
  // single row after it is the first one too many.
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 128) "
          "INSERT INTO extension_profile_site_denials (policy_id, pattern) SELECT 1, 'p' || i FROM n");
  EXPECT_EQ(failure_of(db, "INSERT INTO extension_profile_site_denials VALUES (1, 'one more')"),
            "extension site-denial capacity exceeded");
  migrate(db, profile_migration_list(), 23);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);
}


TEST_F(RetiredTables, UpstreamHistoryHolds128PublishersAndIsCreatedOnlyWhenAbsent) {
  Connection db = open_store("profile-0AAAAAAAAAAAAAAAAAAAAAAAAA.sqlite");
  migrate(db, profile_migration_list(), 22);
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 128) "
          "INSERT INTO extension_upstream_history (publisher, checkpoint) "
          "SELECT unhex(printf('%064X', i)), zeroblob(105) FROM n");
  EXPECT_EQ(failure_of(db, "INSERT INTO extension_upstream_history VALUES (unhex(printf('%064X', 129)), zeroblob(105))"),
            "extension upstream history capacity exceeded");
  // A present publisher takes its new checkpoint even when the history is full.
  EXPECT_EQ(failure_of(db, "INSERT OR REPLACE INTO extension_upstream_history "
                           "VALUES (unhex(printf('%064X', 7)), unhex(printf('%0210X', 1)))"),
            "");
  // Publisher 7 was already among the 128, so its row was replaced and the count stays. The 210
  // hex digits of its new checkpoint make 105 bytes, the same length as the others.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM extension_upstream_history"), 128);

  // A release that numbered its steps differently created the history at its version 14. Such a database is carried
  // to version 22 with the history as it is, rows and all, until version 23 drops it with the other eight tables.
  Connection early = open_store("profile-0BBBBBBBBBBBBBBBBBBBBBBBBB.sqlite");
  // The walk stops at 13 so that the script below can play the part of the differently numbered
  // step: it creates the history, adds a row and sets user_version to 14 itself.
  migrate(early, profile_migration_list(), 13);
  run(early, std::string(migrations::extension_upstream_history_sql) +
                 "INSERT INTO extension_upstream_history VALUES (zeroblob(32), zeroblob(105));"
                 "PRAGMA user_version = 14;");
  // The inner query sorts by name, so the joined text changes only when a definition changes or
  // one of the objects appears or disappears.
  const std::string history = "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema "
                              "WHERE name IN ('extension_upstream_history', 'extension_upstream_history_capacity', "
                              "'extension_install_provenance') ORDER BY name)";
  const std::string before = text(early, history);
  migrate(early, profile_migration_list(), 22);
  EXPECT_EQ(scalar(early, "PRAGMA user_version"), 22);
  EXPECT_EQ(text(early, history), before);
  // Equal definitions alone would not notice a table that was dropped and created again, but its
  // row would be gone.
  EXPECT_EQ(scalar(early, "SELECT count(*) FROM extension_upstream_history"), 1);
  EXPECT_EQ(scalar(early, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name LIKE 'extension%'"), 9);
  migrate(early, profile_migration_list(), 23);
  EXPECT_EQ(scalar(early, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);
}

}  // namespace
}  // namespace nomvel::store::test_support
