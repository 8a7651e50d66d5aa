// The registry database "meta.sqlite" built by its migration list: final shape, audit ledger triggers, data steps
// and the runner's version rules.
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace registry_schema_test {

// Profile identifiers must be 26 bytes long for the blocker rows to be accepted. A sorts before B,
// an order the query over the seeded rows relies on.
constexpr std::string_view kProfileA = "0AAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kProfileB = "0BBBBBBBBBBBBBBBBBBBBBBBBB";

// Tests of the final shape start from fresh(). Tests of data steps open the store themselves, stop
// the migration at an older version, insert rows that version accepts, and then carry on to see
// what the later steps make of them.
class RegistrySchema : public SchemaTest {
 protected:
  Connection fresh() {
    Connection db = open_store("meta.sqlite");
    // Without a target version the whole list is applied.
    migrate(db, registry_migration_list());
    return db;
  }
};

TEST_F(RegistrySchema, FreshDatabaseEndsAtTheNewestVersionWithEmptyStateAndAZeroAuditLedger) {
  Connection db = fresh();
  // The newest version is also written into the refusal test, as 28 in its message and as 29 for
  // the planted version; adding a step moves them together.
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 28);
  // format() folds the row into one text value, here id 1 with both counters at zero.
  EXPECT_EQ(text(db, "SELECT format('%d,%d,%d', id, delivery_count, event_count) FROM agent_audit_state"), "1,0,0");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_audit_state"), 1);
  for (std::string_view table : {"state", "session_snapshot", "session_recovery", "session_snapshot_backup"})
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM " + std::string(table)), 0) << table;

  // The whole list is compared, so an unexpected extra table fails the test just as a missing one
  // does. It is sorted first because the comparison is by position.
  std::vector<std::string> expected = {
      "agent_audit_deliveries", "agent_audit_events", "agent_audit_state",  "agent_work_artifacts",
      "agent_work_owner",       "agent_work_runs",    "focus_sessions",     "profile_avatars",
      "profile_blocker_settings", "profile_blocker_sites", "profile_deletion_journal", "profiles",
      "session_recovery",       "session_snapshot",   "session_snapshot_backup", "settings",
      "state", "work_record_media"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(db, "table"), expected);
  // Nothing of the retired extension journal survives, nor its triggers on the registry's own tables.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);
  // Only the sum, 19, is compared; adding or dropping a trigger in any migration step means
  // changing it here.
  EXPECT_EQ(names(db, "trigger").size(), 10u + 7u + 2u);
}

TEST_F(RegistrySchema, NewerStoredVersionIsRefusedBeforeAnyStep) {
  Connection db = open_store("meta.sqlite");
  // Setting user_version creates no schema object, so the count of zero below shows that no step
  // ran before the refusal.
  run(db, "PRAGMA user_version = 29");
  auto refused = apply_migration_list(db, registry_migration_list());
  ASSERT_FALSE(refused.has_value());
  // get() gives a null pointer when the error is of another kind, so this must hold before the
  // text is read.
  ASSERT_NE(refused.error().get<store_error::Message>(), nullptr);
  EXPECT_EQ(refused.error().get<store_error::Message>()->text,
            "database schema version 29 is newer than supported version 28");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 29);
}

TEST_F(RegistrySchema, AFailingStepLeavesThePreviousVersionAndNothingOfTheStep) {
  Connection db = open_store("meta.sqlite");
  // Stops one version short of the step under test, so that the offending profile can be inserted
  // first.
  migrate(db, registry_migration_list(), 9);
  // A profile identifier that is not 26 bytes cannot be given a blocker row at version 10.
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('short', 'Short', 'named', 0)");
  auto failed = apply_migration_list(db, walkable(registry_migration_list(), 10));
  ASSERT_FALSE(failed.has_value());
  ASSERT_NE(failed.error().get<store_error::EngineFailure>(), nullptr);
  // The extended code tells a failed CHECK apart from other constraint failures, such as a
  // duplicate or foreign key.
  EXPECT_EQ(failed.error().get<store_error::EngineFailure>()->extended_code, SQLITE_CONSTRAINT_CHECK);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 9);
  // SQLite rolls back table creation and user_version with the rest of a transaction, so neither
  // the new table nor the new version may remain.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name = 'profile_blocker_settings'"), 0);
  // Autocommit being on again means the failed step left no transaction open on the connection.
  EXPECT_TRUE(db.is_autocommit());
}

// Inserts delivery `n` (1-based) of one supervisor, with one event at batch index 0.
constexpr std::string_view kOneDelivery = R"sql(
  INSERT INTO agent_audit_deliveries
    (manifest_id, supervisor_id, delivery_id, first_event_id, last_event_id, event_count)
  VALUES (zeroblob(16), X'0000000000000001', X'0000000000000001', X'0000000000000001', X'0000000000000001', 1);
  INSERT INTO agent_audit_events
    (manifest_id, supervisor_id, event_id, delivery_id, batch_index, recorded_at, record_version, record)
  VALUES (zeroblob(16), X'0000000000000001', X'0000000000000001', X'0000000000000001', 0, zeroblob(8), 1,
          unhex('01' || hex(zeroblob(127))));
)sql";

TEST_F(RegistrySchema, AuditLedgerRefusesEveryChangeButOneCountAtATime) {
  Connection db = fresh();
  // The script inserts rows and never touches the counters, so the 1,1 read next comes from the
  // triggers. Its record is 128 bytes: one byte 01 followed by 127 zeros.
  ASSERT_EQ(failure_of(db, kOneDelivery), "");
  EXPECT_EQ(text(db, "SELECT format('%d,%d', delivery_count, event_count) FROM agent_audit_state"), "1,1");

  // The ledger has to hold a delivery and an event by now, since SQLite's triggers fire per
  // affected row and a DELETE on an empty table would succeed quietly. Raising both counters
  // together, lowering one and raising one by two are all refused.
  static constexpr RefusalCase cases[] = {
      {"UPDATE agent_audit_state SET delivery_count = delivery_count + 1, event_count = event_count + 1",
       "agent audit count transition is invalid"},
      {"UPDATE agent_audit_state SET delivery_count = delivery_count - 1", "agent audit count transition is invalid"},
      {"UPDATE agent_audit_state SET event_count = event_count + 2", "agent audit count transition is invalid"},
      {"DELETE FROM agent_audit_state", "agent audit state is immutable"},
      {"DELETE FROM agent_audit_deliveries", "agent audit delivery retention is explicit"},
      {"DELETE FROM agent_audit_events", "agent audit event retention is explicit"},
      {"UPDATE agent_audit_deliveries SET event_count = 2", "agent audit delivery is immutable"},
      {"UPDATE agent_audit_events SET batch_index = 1", "agent audit event is immutable"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(db, c.sql), c.message) << c.sql;
  // One counter going up by one is the transition the guard lets through, even when issued by
  // hand, because it judges the size of the step.
  EXPECT_EQ(failure_of(db, "UPDATE agent_audit_state SET event_count = event_count + 1"), "");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_audit_deliveries"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_audit_events"), 1);
}

TEST_F(RegistrySchema, AuditDeliveryCapacityCountsEveryDeliveryEverInserted) {
  Connection db = fresh();
  // 262,144 real deliveries: the counter is the only way the capacity is reached.
  run(db, R"sql(
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 262144)
    INSERT INTO agent_audit_deliveries
      (manifest_id, supervisor_id, delivery_id, first_event_id, last_event_id, event_count)
    SELECT zeroblob(16), X'0000000000000001', unhex(printf('%016X', i)), X'0000000000000001',
           X'0000000000000001', 1
      FROM n;
    COMMIT;
  )sql");
  // The counter stands exactly at the capacity, so the last permitted delivery was accepted and
  // the next one is the first to be refused.
  EXPECT_EQ(scalar(db, "SELECT delivery_count FROM agent_audit_state"), 262144);
  // Another supervisor is used, so the row collides with no earlier key and the refusal shows that
  // the capacity is shared between supervisors.
  EXPECT_EQ(failure_of(db, R"sql(
    INSERT INTO agent_audit_deliveries
      (manifest_id, supervisor_id, delivery_id, first_event_id, last_event_id, event_count)
    VALUES (zeroblob(16), X'0000000000000002', X'0000000000000001', X'0000000000000001', X'0000000000000001', 1)
  )sql"),
            "agent audit delivery capacity exceeded");
}

TEST_F(RegistrySchema, DataStepsSeedBlockerRowsAndDropSettingsOutsideTheirBounds) {
  Connection db = open_store("meta.sqlite");
  // Version 3 still accepts settings outside the later bounds, which is why the rows go in here.
  migrate(db, registry_migration_list(), 3);
  // In SQLite, printf('%.*c', n, 'k') repeats the letter n times. The rows cover an empty key, a
  // key of 257 against the permitted 256, and a value of 65,537 against the permitted 65,536.
  run(db, R"sql(
    INSERT INTO settings (key, value) VALUES
      ('', 'empty key'),
      (printf('%.*c', 257, 'k'), 'long key'),
      (printf('%.*c', 256, 'k'), 'longest key'),
      ('long value', printf('%.*c', 65537, 'v')),
      ('longest value', printf('%.*c', 65536, 'v'));
  )sql");
  migrate(db, registry_migration_list(), 9);
  // Two rows survive: "longest value" is a 13-letter key with 65,536 characters, and the
  // 256-letter key holds "longest key", 11 characters. The inner ORDER BY settles the order in
  // which they are joined.
  EXPECT_EQ(text(db, "SELECT group_concat(length(key) || ':' || length(value), ' ') FROM "
                     "(SELECT key, value FROM settings ORDER BY length(key))"),
            "13:65536 256:11");

  // The profiles must exist before version 10, the step that gives existing profiles their blocker
  // rows.
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('" + std::string(kProfileA) +
              "', 'A', 'default', 0), ('" + std::string(kProfileB) + "', 'B', 'named', 1)");
  migrate(db, registry_migration_list());
  EXPECT_EQ(text(db, "SELECT group_concat(profile_id || ':' || enabled || ':' || revision, ' ') FROM "
                     "(SELECT * FROM profile_blocker_settings ORDER BY profile_id)"),
            std::string(kProfileA) + ":1:2 " + std::string(kProfileB) + ":1:2");
  // The payload is compared as exact text, so even a change in key order or spacing would fail.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profile_blocker_sites WHERE revision = 1 AND payload = "
                       "'{\"version\":1,\"revision\":1,\"next_hide_id\":1,\"paused\":[],\"hides\":[]}'"),
            2);
  // Counting without the filter shows that the two matching rows are the only ones.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profile_blocker_sites"), 2);
}

TEST_F(RegistrySchema, DeletingAProfileTakesItsSitesAvatarAndResultsButNotItsBlockerSwitch) {
  Connection db = fresh();
  const std::string a(kProfileA);
  // The profile and the run go in before the artifact row that carries both of their keys.
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('" + a + "', 'A', 'default', 0);"
          "INSERT INTO profile_blocker_settings VALUES ('" + a + "', 1, 1);"
          "INSERT INTO profile_blocker_sites VALUES ('" + a + "', 1, '{}');"
          "INSERT INTO profile_avatars (profile_id, style, color, symbol, revision) VALUES ('" + a +
          "', 'initials', 3, 4, 1);"
          "INSERT INTO agent_work_runs (run_key, record, terminal) "
          "  VALUES (zeroblob(32), unhex('01' || hex(zeroblob(95))), 0);"
          "INSERT INTO agent_work_artifacts (run_key, profile_id, artifact_id, digest, body) "
          "  VALUES (zeroblob(32), '" + a + "', zeroblob(16), zeroblob(32), X'00');");
  run(db, "DELETE FROM profiles");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profile_blocker_sites"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profile_avatars"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM agent_work_artifacts"), 0);
  // The switch row outlives its profile, so code reading this table can meet an identifier that no
  // longer has a profile.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM profile_blocker_settings"), 1);
}

TEST_F(RegistrySchema, ChecksRefuseSecondSingletonsAndMismatchedAvatars) {
  Connection db = fresh();
  const std::string a(kProfileA);
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('" + a + "', 'A', 'default', 0)");
  // The statement is left open after the profile; a case completes it with style, color, symbol,
  // revision and photo.
  const std::string avatar = "INSERT INTO profile_avatars (profile_id, style, color, symbol, revision, photo) VALUES ('" + a + "', ";
  // The first six try an id of 2 in tables that hold a single row. The avatar cases break one rule
  // at a time: a photo style without a photo, a photo on another style, a symbol above 255, a
  // revision above 4,294,967,295 and a photo above 65,536 bytes.
  const std::string cases[] = {
      "INSERT INTO state (id) VALUES (2)",
      "INSERT INTO session_snapshot (id, schema_version, data) VALUES (2, 1, '')",
      "INSERT INTO session_recovery (id, detected_at, reason) VALUES (2, 0, '')",
      "INSERT INTO session_snapshot_backup (id, saved_at, schema_version, data) VALUES (2, 0, 1, X'')",
      "INSERT INTO agent_audit_state (id, delivery_count, event_count) VALUES (2, 0, 0)",
      "INSERT INTO agent_work_owner (id, incarnation) VALUES (2, zeroblob(16))",
      avatar + "'photo', 0, 0, 1, NULL)",
      avatar + "'initials', 0, 0, 1, X'89')",
      avatar + "'symbol', 0, 256, 1, NULL)",
      avatar + "'symbol', 0, 0, 4294967296, NULL)",
      avatar + "'photo', 0, 0, 1, zeroblob(65537))",
      "INSERT INTO profiles (id, name, kind, position) VALUES ('x', 'x', 'guest', 0)",
  };
  // SQLite appends the failed constraint to this text, so only the beginning is compared; a unique
  // or foreign key failure starts differently and would not pass.
  for (const auto& sql : cases) EXPECT_TRUE(failure_of(db, sql).starts_with("CHECK constraint failed")) << sql;
  // The largest permitted values are accepted together. The refused inserts stored nothing, so the
  // profile still has no avatar in the way.
  EXPECT_EQ(failure_of(db, avatar + "'photo', 255, 255, 4294967295, zeroblob(65536))"), "");
}

}  // namespace
}  // namespace nomvel::store::test_support
