// The Work tables of the profile database (capacities, immutable history, the payload budget) and the agent-work
// tables of the protected Work database "work.sqlite".
#include <optional>
#include <string>
#include <utility>

#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace work_schema_test {

// Work `N` (an SQL expression) as an active or archived draft with the given objective.
std::string insert_work(std::string_view n, std::string_view lifecycle, std::string_view objective = "'o'") {
  // The number and the objective are pasted in as SQL, so they may be literals or expressions such
  // as "i + 1". The statement is a SELECT without a FROM clause: alone it inserts one row, and
  // counted() can append its own source to insert many. The id is a W and 25 padded digits.
  return "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
         "lifecycle, objective_revision, context_revision, objective_author) SELECT printf('W%025d', " +
         std::string(n) + "), 2, 4096, 'draft', " + std::string(objective) + ", 0, 0, '" + std::string(lifecycle) +
         "', 1, 1, 'user'";
}

// Rows 1..COUNT of a recursive counter `i`, for bulk inserts in one statement.
std::string counted(int count, std::string_view insert) {
  // The insert must end in a SELECT list, because " FROM n" is put straight after it. The counter
  // starts with a row of 1 before any limit is tested, so a count below 1 would still give one
  // row.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") " +
         std::string(insert) + " FROM n";
}

// The quotes belong to the value, since it is spliced into SQL text. It is the id that
// insert_work("1", ...) produces.
constexpr std::string_view kWork1 = "'W0000000000000000000000001'";

// A database of one family, migrated to its newest version before each test.
class MigratedDatabase : public SchemaTest {
 protected:
  // The connection is not opened here: the constructor just keeps the file name and the
  // migrations, and SetUp opens the database once the base fixture has been set up.
  MigratedDatabase(std::string file, MigrationList list) : file_(std::move(file)), list_(list) {}
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated(file_, list_));
  }
  void TearDown() override {
    // The connection is closed before the base tears down, so no handle is left open on the
    // database at that point.
    db_.reset();
    SchemaTest::TearDown();
  }
  // Valid from the end of SetUp until TearDown; outside that span the optional is empty and must
  // not be dereferenced.
  Connection& db() { return *db_; }

 private:
  std::string file_;
  MigrationList list_;
  std::optional<Connection> db_;
};

// Every test starts from Work 1 with its plan at revision 2. Plan nodes and executions in the
// tests refer to that plan, so its row has to be there first.
class WorkTables : public MigratedDatabase {
 protected:
  WorkTables() : MigratedDatabase("profile.sqlite", profile_migration_list()) {}
  void SetUp() override {
    MigratedDatabase::SetUp();
    run(db(), insert_work("1", "active"));
    run(db(), "INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) VALUES (" +
                  std::string(kWork1) + ", 2, 'P0000000000000000000000001', 'user', 1)");
  }
  // The running total of accounted bytes, kept in a single row. Tests compare it before and after
  // a write to see what the write was charged.
  std::int64_t usage() { return scalar(db(), "SELECT bytes FROM work_payload_usage"); }
};

// The counter is followed through inserts, a refused insert and a delete, and then moved close to
// its limit to test the last byte.
TEST_F(WorkTables, PayloadBudgetCountsObjectivesBodiesAndReceiptDigests) {
  const std::int64_t start = usage();
  // The one byte is the objective 'o' of Work 1; the plan row from SetUp adds nothing.
  EXPECT_EQ(start, 1);
  EXPECT_EQ(failure_of(db(), insert_work("2", "active", "printf('%.*c', 8192, 'o')")), "");
  EXPECT_EQ(usage(), start + 8192);
  // An objective of 8,193 bytes is one over its column's limit. The refused insert must leave the
  // counter as it was, or the budget would shrink with every failure.
  EXPECT_TRUE(failure_of(db(), insert_work("3", "active", "printf('%.*c', 8193, 'o')"))
                  .starts_with("CHECK constraint failed"));
  EXPECT_EQ(usage(), start + 8192);

  // The receipt is charged 100 bytes for its body and 32 for its digest, 132 in all, and deleting
  // it gives the same amount back.
  const std::string receipt = "INSERT INTO work_commands (work_id, command_id, request_digest, body) VALUES (" +
                              std::string(kWork1) + ", 'C0000000000000000000000001', zeroblob(32), printf('%.*c', 100, 'b'))";
  run(db(), receipt);
  EXPECT_EQ(usage(), start + 8192 + 132);
  run(db(), "DELETE FROM work_commands");
  EXPECT_EQ(usage(), start + 8192);

  // Writing the counter directly leaves 40 bytes of the 41,943,040 without storing that much data.
  run(db(), "UPDATE work_payload_usage SET bytes = 41943040 - 40");
  // The text stops inside printf so that each use can add its own body length. With 40 bytes left,
  // 41 are refused and 40 fit, which also shows that the refused row was not charged.
  const std::string node = "INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) VALUES (" +
                           std::string(kWork1) + ", 2, 'N0000000000000000000000001', 0, printf('%.*c', ";
  EXPECT_EQ(failure_of(db(), node + "41, 'n'))"), "CHECK constraint failed: work_payload_budget");
  EXPECT_EQ(failure_of(db(), node + "40, 'n'))"), "");
  EXPECT_EQ(usage(), 41943040);
}

// In SQLite an UPDATE that finds no row succeeds, so a lost counter row would otherwise let writes
// go by without being counted. The guards have to notice it and refuse.
TEST_F(WorkTables, AMissingUsageRowFailsEveryAccountedWrite) {
  run(db(), "DELETE FROM work_payload_usage");
  EXPECT_EQ(failure_of(db(), insert_work("2", "active")), "missing Work payload accounting");
  // The new objective is as long as the old one, so the total would not change, and the write is
  // refused all the same.
  EXPECT_EQ(failure_of(db(), "UPDATE works SET objective = 'p'"), "missing Work payload accounting");
}

TEST_F(WorkTables, ActiveWorksStopAt256AndAllWorksAt512) {
  // These are Works 2 to 256. With Work 1 that makes 256 active ones, and the next active insert
  // fails while the limit of 512 is still far off.
  run(db(), counted(255, insert_work("i + 1", "active")));
  EXPECT_EQ(failure_of(db(), insert_work("300", "active")), "Active Work capacity exceeded");
  // Archived Works do not use active places: 256 more, numbered 1001 to 1256, bring the table to
  // 512 rows.
  run(db(), counted(256, insert_work("i + 1000", "archived")));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works"), 512);
  // The active limit guards updates as well as inserts, so an archived Work cannot be restored
  // past it.
  EXPECT_EQ(failure_of(db(), "UPDATE works SET lifecycle = 'active' WHERE id = printf('W%025d', 1001)"),
            "Active Work capacity exceeded");
  EXPECT_EQ(failure_of(db(), insert_work("2000", "archived")), "Work capacity exceeded");
  // Archiving frees an active place; restoring then succeeds.
  run(db(), "UPDATE works SET lifecycle = 'archived' WHERE id = printf('W%025d', 2)");
  EXPECT_EQ(failure_of(db(), "UPDATE works SET lifecycle = 'active' WHERE id = printf('W%025d', 1001)"), "");
}

// One history table and the number of rows a single Work may have in it. The insert is written for
// counted(), so it ends in a SELECT list that uses i and has no FROM clause.
struct PerWorkCapacity {
  const char* name;
  int limit;
  const char* insert;  // one row for counter i of Work 1
  const char* message;
};

TEST_F(WorkTables, PerWorkHistoriesStopAtTheirCapacities) {
  static constexpr PerWorkCapacity cases[] = {
      {"plans", 32,
       "INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) "
       "SELECT 'W0000000000000000000000001', i + 2, printf('P%025d', i + 2), 'user', i + 1",
       "Work plan capacity exceeded"},
      {"events", 2048,
       "INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind) "
       "SELECT 'W0000000000000000000000001', i, 'user', 0, 'runtime_changed'",
       "Work event capacity exceeded"},
      {"executions", 16,
       "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
       "expires_unix_ms, body) SELECT 'W0000000000000000000000001', printf('E%025d', i), 2, printf('S%025d', 1), 0, "
       "1, 'b'",
       "Work execution capacity exceeded"},
      {"commands", 256,
       "INSERT INTO work_commands (work_id, command_id, request_digest, body) "
       "SELECT 'W0000000000000000000000001', printf('C%025d', i), zeroblob(32), 'b'",
       "Work command capacity exceeded"},
  };
  for (const auto& c : cases) {
    // Plan 2 is already there.
    const int present = std::string(c.name) == "plans" ? 1 : 0;
    // For plans this adds 31 rows, revisions 3 to 33, to the one from SetUp and reaches 32. The
    // other tables start empty for Work 1 and take their full limit.
    EXPECT_EQ(failure_of(db(), counted(c.limit - present, c.insert)), "") << c.name;
    // The extra row takes i from a one-row subquery. Limit + 5 lies past the numbers already used,
    // so no duplicate key can be the reason for the refusal; for plans it is 37, which gives
    // revision 39.
    const std::string one_more = std::string(c.insert) + " FROM (SELECT " + std::to_string(c.limit + 5) + " AS i)";
    EXPECT_EQ(failure_of(db(), one_more), c.message) << c.name;
  }
}

TEST_F(WorkTables, HistoryAndReceiptsRefuseEveryUpdate) {
  // The guards fire for each row that is updated, so an UPDATE on an empty table would succeed and
  // prove nothing. Every table under test therefore gets a row; the plan's comes from SetUp.
  run(db(), R"sql(
    INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body)
      VALUES ('W0000000000000000000000001', 2, 'N0000000000000000000000001', 0, 'n');
    INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind)
      VALUES ('W0000000000000000000000001', 1, 'user', 0, 'created');
    INSERT INTO work_commands (work_id, command_id, request_digest, body)
      VALUES ('W0000000000000000000000001', 'C0000000000000000000000001', zeroblob(32), 'b');
    INSERT INTO work_authoring_commands (command_id, request_digest, body, sequence)
      VALUES ('A0000000000000000000000001', zeroblob(32), 'b', 1);
    INSERT INTO work_environments (id, space_id, revision, view_revision, body, view)
      VALUES ('V0000000000000000000000001', 'S0000000000000000000000001', 1, 1, 'b', 'v');
    INSERT INTO work_environment_commands (command_id, digest, environment_id, revision, view_revision, sequence)
      VALUES ('C0000000000000000000000001', zeroblob(32), 'V0000000000000000000000001', 1, 1, 1);
    INSERT INTO work_environment_checkpoints (environment_id, expected_revision, digest, applied_revision)
      VALUES ('V0000000000000000000000001', 1, zeroblob(32), 2);
  )sql");
  // The checkpoint case writes the digest that is already stored. It is refused too, so the guard
  // objects to the update itself and not just to a changed value.
  static constexpr RefusalCase cases[] = {
      {"UPDATE work_plans SET author = 'primary_agent'", "Work plan revisions are immutable"},
      {"UPDATE work_plan_nodes SET body = 'm'", "Work plan nodes are immutable"},
      {"UPDATE work_events SET author = 'primary_agent'", "Work events are immutable"},
      {"UPDATE work_commands SET body = 'c'", "Work command receipts are immutable"},
      {"UPDATE work_authoring_commands SET body = 'c'", "Work command receipts are immutable"},
      {"UPDATE work_environment_commands SET revision = 2", "Work environment receipts are immutable"},
      {"UPDATE work_environment_checkpoints SET digest = zeroblob(32)", "Work checkpoint receipts are immutable"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(db(), c.sql), c.message) << c.sql;
  // Environment bodies and views count against the budget, and follow their updates.
  const auto before = usage();
  // The body grows from 1 byte to 4 and the view from 1 to 2, which adds 3 + 1 = 4.
  run(db(), "UPDATE work_environments SET body = 'bbbb', view = 'vv'");
  EXPECT_EQ(usage(), before + 4);
}

// An execution's body is rewritten as the run goes on, while its ids, plan, owner and times are
// fixed when it is inserted.
TEST_F(WorkTables, ExecutionsKeepTheirBindingAndOnlyTheBodyChanges) {
  run(db(), "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
            "expires_unix_ms, body) VALUES (" + std::string(kWork1) +
                ", 'E0000000000000000000000001', 2, 'S0000000000000000000000001', 10, 20, 'b')");
  const auto before = usage();
  // The update is charged the difference: 'b' to 'bbb' adds 2 bytes.
  EXPECT_EQ(failure_of(db(), "UPDATE work_executions SET body = 'bbb'"), "");
  EXPECT_EQ(usage(), before + 2);
  // One change for each bound column, run one at a time so that no column is covered by another. A
  // bad plan revision gets the binding message here, since the guard refuses it before the foreign
  // key is looked at.
  static constexpr const char* changes[] = {
      "expires_unix_ms = 21", "approved_unix_ms = 11", "plan_revision = 3", "owner_session = 'S0000000000000000000000002'",
      "approved_tick_ms = 1", "expires_tick_ms = 2", "execution_id = 'E0000000000000000000000002'"};
  for (const char* change : changes)
    EXPECT_EQ(failure_of(db(), std::string("UPDATE work_executions SET ") + change), "Work execution binding is immutable")
        << change;
  // The plan an execution names must exist by the end of the transaction.
  EXPECT_EQ(failure_of(db(), "BEGIN; INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, "
                             "approved_unix_ms, expires_unix_ms, body) VALUES ('W0000000000000000000000001', "
                             "'E0000000000000000000000009', 7, 'S0000000000000000000000001', 0, 1, 'b'); COMMIT;"),
            "FOREIGN KEY constraint failed");
  // The insert itself passed and the COMMIT failed. SQLite keeps the transaction open after such a
  // COMMIT, so it has to be ended by hand.
  run(db(), "ROLLBACK");
}

// Rows that are part of the Work go with it. An authoring receipt names no Work in a column, and a
// memory merely loses its link, so both outlive the delete.
TEST_F(WorkTables, DeletingAWorkTakesItsHistoryButKeepsAuthoringReceiptsAndMemories) {
  run(db(), R"sql(
    INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind)
      VALUES ('W0000000000000000000000001', 1, 'user', 0, 'created');
    INSERT INTO work_questions (work_id, question_id, position, body)
      VALUES ('W0000000000000000000000001', 'Q0000000000000000000000001', 0, 'q');
    INSERT INTO work_commands (work_id, command_id, request_digest, body)
      VALUES ('W0000000000000000000000001', 'C0000000000000000000000001', zeroblob(32), 'b');
    INSERT INTO work_authoring_commands (command_id, request_digest, body, sequence)
      VALUES ('A0000000000000000000000001', zeroblob(32), 'created W1', 1);
    INSERT INTO work_context_consent (work, source, allowed) VALUES ('W0000000000000000000000001', 'notes', 1);
    INSERT INTO work_memories (id, text, kind, work, created_ms)
      VALUES ('M0000000000000000000000001', 'likes quiet trains', 'preference', 'W0000000000000000000000001', 0);
  )sql");
  run(db(), "DELETE FROM works WHERE id = " + std::string(kWork1));
  for (std::string_view table : {"work_plans", "work_events", "work_questions", "work_commands", "work_context_consent"})
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM " + std::string(table)), 0) << table;
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_authoring_commands"), 1);
  // The memory row stays and its work column becomes NULL, which coalesce turns into a word that
  // can be compared.
  EXPECT_EQ(text(db(), "SELECT coalesce(work, 'none') FROM work_memories"), "none");
  // The memory is still in the full-text index too: the prefix query finds "quiet" in its text.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_memories_fts WHERE work_memories_fts MATCH 'qu*'"), 1);
  // 'created W1' is 10 bytes long. The objective, the question and the command receipt have been
  // given back, and the memory's text was not charged at all.
  EXPECT_EQ(usage(), 10 + 32);  // the authoring receipt's body and digest
}

TEST_F(WorkTables, CheckpointsKeepAWindowOf64PerEnvironment) {
  // The second environment is there to show that the limit is counted for each environment
  // separately.
  run(db(), "INSERT INTO work_environments (id, space_id, revision, view_revision, body, view) VALUES "
            "('V0000000000000000000000001', 'S0000000000000000000000001', 1, 1, 'b', 'v'), "
            "('V0000000000000000000000002', 'S0000000000000000000000001', 1, 1, 'b', 'v')");
  const std::string checkpoint =
      "INSERT INTO work_environment_checkpoints (environment_id, expected_revision, digest, applied_revision) ";
  run(db(), counted(64, checkpoint + "SELECT 'V0000000000000000000000001', i, zeroblob(32), i + 1"));
  // The 65th checkpoint is refused; the oldest one is not pushed out to make room for it.
  EXPECT_EQ(failure_of(db(), checkpoint + "VALUES ('V0000000000000000000000001', 65, zeroblob(32), 66)"),
            "Work checkpoint replay window capacity");
  // The first checkpoint of an environment may expect any revision, here 65, and need not begin at
  // 1.
  EXPECT_EQ(failure_of(db(), checkpoint + "VALUES ('V0000000000000000000000002', 65, zeroblob(32), 66)"), "");
  // The accepted rows all apply the revision right after the expected one. Going from 1 to 3 skips
  // one, and the column check refuses it.
  EXPECT_TRUE(failure_of(db(), checkpoint + "VALUES ('V0000000000000000000000002', 1, zeroblob(32), 3)")
                  .starts_with("CHECK constraint failed"));
  // Deleting the first environment takes its 64 checkpoints along, leaving the single one of the
  // second.
  run(db(), "DELETE FROM work_environments WHERE id = 'V0000000000000000000000001'");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_environment_checkpoints"), 1);
}

// A profile database written before receipts kept their order. Version 42 numbers its stored receipts in command-id
// order (the best order they can still tell), keeps the payload usage and the guards, and a receipt stored after
// it gets the next number.
class ReceiptOrder : public SchemaTest {};

TEST_F(ReceiptOrder, StoredReceiptsAreNumberedWhenTheTablesAreRebuilt) {
  Connection db = open_store("profile.sqlite");
  // The migration stops at 41, where the receipt tables have no sequence column yet, so that rows
  // can be stored in the older form.
  migrate(db, profile_migration_list(), 41);
  ASSERT_EQ(scalar(db, "PRAGMA user_version"), 41);
  // The rows go in out of id order (3, 1, 2 and 2, 1), so numbering by id gives a result that
  // differs from numbering by insertion. Each environment receipt has a revision equal to its id's
  // last digit, which ties the new number to the right row later.
  run(db, R"sql(
    INSERT INTO work_authoring_commands (command_id, request_digest, body) VALUES
      ('A0000000000000000000000003', zeroblob(32), 'c'), ('A0000000000000000000000001', zeroblob(32), 'a'),
      ('A0000000000000000000000002', zeroblob(32), 'bb');
    INSERT INTO work_environment_commands (command_id, digest, environment_id, revision, view_revision) VALUES
      ('E0000000000000000000000002', zeroblob(32), 'V0000000000000000000000001', 2, 2),
      ('E0000000000000000000000001', zeroblob(32), 'V0000000000000000000000001', 1, 1);
  )sql");
  // The authoring bodies 'c', 'a' and 'bb' make 4 bytes, and three digests make 96. The
  // environment receipts add nothing to the 100.
  constexpr std::int64_t kUsage = 4 + 3 * 32;
  ASSERT_EQ(scalar(db, "SELECT bytes FROM work_payload_usage"), kUsage);

  migrate(db, profile_migration_list());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 42);
  // Position 26 is the last character of the id, so each pair reads as the id's digit and the
  // number the migration gave it.
  EXPECT_EQ(text(db, "SELECT group_concat(substr(command_id, 26) || '=' || sequence, ' ') FROM "
                     "(SELECT * FROM work_authoring_commands ORDER BY command_id)"),
            "1=1 2=2 3=3");
  EXPECT_EQ(text(db, "SELECT group_concat(substr(command_id, 26) || '=' || sequence || '@' || revision, ' ') FROM "
                     "(SELECT * FROM work_environment_commands ORDER BY command_id)"),
            "1=1@1 2=2@2");
  // Copying the rows into rebuilt tables must neither charge them a second time nor give their
  // bytes back.
  EXPECT_EQ(scalar(db, "SELECT bytes FROM work_payload_usage"), kUsage);

  // SQLite drops a table's triggers along with the table, so the rebuild has to create the guards
  // again. The two inserts show that a number cannot be used twice and that the table does not
  // choose one itself: whoever stores a receipt must supply it.
  static constexpr RefusalCase cases[] = {
      {"UPDATE work_authoring_commands SET body = 'z'", "Work command receipts are immutable"},
      {"UPDATE work_environment_commands SET revision = 9", "Work environment receipts are immutable"},
      {"INSERT INTO work_authoring_commands (command_id, request_digest, body, sequence) "
       "VALUES ('A0000000000000000000000004', zeroblob(32), 'd', 3)",
       "UNIQUE constraint failed: work_authoring_commands.sequence"},
      {"INSERT INTO work_environment_commands (command_id, digest, environment_id, revision, view_revision) "
       "VALUES ('E0000000000000000000000003', zeroblob(32), 'V0000000000000000000000001', 3, 3)",
       "NOT NULL constraint failed: work_environment_commands.sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(db, c.sql), c.message) << c.sql;
  // The total returns to 0, so bytes are still given back on delete after the rebuild. The
  // environment receipts are still stored at this point.
  run(db, "DELETE FROM work_authoring_commands");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM work_payload_usage"), 0);
}

// The protected Work database.
class WorkDatabase : public MigratedDatabase {
 protected:
  WorkDatabase() : MigratedDatabase("work.sqlite", work_migration_list()) {}
};

// Run `N` (1..255): its key is 31 zero bytes and N; its record repeats the key; byte 3 is `MARK`.
std::string insert_run(int n, int terminal, std::string_view mark, std::string_view profile = "NULL") {
  // 64 hex digits make the 32-byte key. The record is 96 bytes: 01, 00, the mark and 29 zero bytes
  // fill the first 32, then come the key and 32 more zero bytes. No settlement number is given
  // here; it is set by a later update.
  const std::string key = "unhex(printf('%064X', " + std::to_string(n) + "))";
  return "INSERT INTO agent_work_runs (run_key, record, terminal, result_profile) VALUES (" + key +
         ", unhex('0100" + std::string(mark) + "' || hex(zeroblob(29)) || printf('%064X', " + std::to_string(n) +
         ") || hex(zeroblob(32))), " + std::to_string(terminal) + ", " + std::string(profile) + ")";
}

std::string insert_artifact(int run, std::string_view profile, std::string_view body = "X'00'") {
  // The run number also gives the 16-byte artifact id, so artifacts of different runs do not share
  // one. The digest is 32 zero bytes whatever the body is.
  return "INSERT INTO agent_work_artifacts (run_key, profile_id, artifact_id, digest, body) VALUES (unhex(printf('%064X', " +
         std::to_string(run) + ")), " + std::string(profile) + ", unhex(printf('%032X', " + std::to_string(run) +
         ")), zeroblob(32), " + std::string(body) + ")";
}

// As with kWork1, the quotes are part of the value because it is pasted into SQL.
constexpr std::string_view kRetired = "'0RRRRRRRRRRRRRRRRRRRRRRRRR'";
constexpr std::string_view kKept = "'0KKKKKKKKKKKKKKKKKKKKKKKKK'";

// A row in the deletion table retires a profile at once, even with purged at 0. From then on the
// row can neither be deleted nor be given to another profile.
TEST_F(WorkDatabase, RetiredProfilesReceiveNoRunsOrResultsAndStayRetired) {
  run(db(), "INSERT INTO agent_work_profile_deletion (profile_id, purged) VALUES (" + std::string(kRetired) + ", 0)");
  EXPECT_EQ(failure_of(db(), insert_run(1, 0, "00", kRetired)), "work result profile is retired");
  // The refused insert stored nothing, so run 1 can be inserted again for a profile that is not
  // retired. That run and its artifact also give the update guards below rows to fire on.
  EXPECT_EQ(failure_of(db(), insert_run(1, 0, "00", kKept)), "");
  EXPECT_EQ(failure_of(db(), insert_artifact(1, kRetired)), "work result profile is retired");
  EXPECT_EQ(failure_of(db(), insert_artifact(1, kKept)), "");
  static constexpr RefusalCase cases[] = {
      {"DELETE FROM agent_work_profile_deletion", "work deletion authority is retained"},
      {"UPDATE agent_work_profile_deletion SET profile_id = '0XXXXXXXXXXXXXXXXXXXXXXXXX'",
       "work deletion authority is immutable"},
      {"UPDATE agent_work_artifacts SET digest = zeroblob(32)", "work result is immutable"},
      {"UPDATE agent_work_runs SET result_profile = NULL", "work result intent is immutable"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(db(), c.sql), c.message) << c.sql;
  // The purged mark moves one way: from 0 to 1 is taken, and back to 0 is refused.
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_profile_deletion SET purged = 1"), "");
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_profile_deletion SET purged = 0"), "work deletion authority is immutable");
}

// A run's record must repeat its key, its identity is unique, and a terminal row takes no further
// update.
TEST_F(WorkDatabase, RunsAreBoundToTheirRecordsAndFrozenOnceTerminal) {
  EXPECT_EQ(failure_of(db(), insert_run(1, 0, "00")), "");
  // A record that does not repeat its key, or lacks the format byte, is refused by the column check.
  EXPECT_TRUE(failure_of(db(), "INSERT INTO agent_work_runs (run_key, record, terminal) VALUES "
                               "(unhex(printf('%064X', 2)), unhex('01' || hex(zeroblob(95))), 0)")
                  .starts_with("CHECK constraint failed"));
  // The identity is the key's second half: two keys that share it are one run.
  EXPECT_EQ(failure_of(db(), "INSERT INTO agent_work_runs (run_key, record, terminal) VALUES "
                             "(unhex('FF' || substr(printf('%064X', 1), 3)), "
                             "unhex('0100' || hex(zeroblob(30)) || 'FF' || substr(printf('%064X', 1), 3) || "
                             "hex(zeroblob(32))), 0)"),
            "UNIQUE constraint failed: index 'agent_work_run_identity'");
  // The terminal mark and the settlement number are set in one statement, because a terminal row
  // could not be given its number afterwards.
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 1"), "");
  // Writing the record back unchanged is refused as well, so the row is closed to any update of
  // that column and not just to new values.
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_runs SET record = record"), "work terminal is immutable");
}

TEST_F(WorkDatabase, ResultsShareOneByteBudget) {
  // 128 results of 262,144 bytes fill 33,554,432 bytes exactly.
  std::string script = "BEGIN;";
  // There is one run more than there are full-size artifacts, so the last artifact has a run of
  // its own and the byte budget is the reason it is refused.
  for (int n = 1; n <= 129; ++n) script += insert_run(n, 0, "00") + ";";
  for (int n = 1; n <= 128; ++n) script += insert_artifact(n, kKept, "zeroblob(262144)") + ";";
  run(db(), script + "COMMIT;");
  // The default body is a single byte, the smallest step past a full budget.
  EXPECT_EQ(failure_of(db(), insert_artifact(129, kKept)), "work result capacity exceeded");
}

// Run 1 is settled and has a zero mark, so it may go. Run 2 is settled but marked, and run 3 has a
// zero mark but is still open; both are kept.
TEST_F(WorkDatabase, SettledRunsWithoutRecoveryHistoryMayBeDeleted) {
  run(db(), insert_run(1, 0, "00") + ";" + insert_run(2, 0, "01") + ";" + insert_run(3, 0, "00"));
  run(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 1 WHERE run_key = unhex(printf('%064X', 1));"
            "UPDATE agent_work_runs SET terminal = 1, settled = 2 WHERE run_key = unhex(printf('%064X', 2));");
  EXPECT_EQ(failure_of(db(), "DELETE FROM agent_work_runs WHERE run_key = unhex(printf('%064X', 1))"), "");
  for (int n : {2, 3})
    EXPECT_EQ(failure_of(db(), "DELETE FROM agent_work_runs WHERE run_key = unhex(printf('%064X', " +
                                   std::to_string(n) + "))"),
              "work recovery history is retained")
        << n;
}

// Runs `first`..`first + count - 1`, terminal and settled under their own number, their third record byte zero.
std::string settled_runs(int first, int count) {
  // This works like counted() but starts from a chosen number. Using i as the settlement number
  // keeps settlements unique as long as the ranges of two calls do not overlap.
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + count - 1) +
         ") INSERT INTO agent_work_runs (run_key, record, terminal, settled) SELECT unhex(printf('%064X', i)), "
         "unhex('010000' || hex(zeroblob(29)) || printf('%064X', i) || hex(zeroblob(32))), 1, i FROM n";
}

TEST_F(WorkDatabase, OpenRunsStopAt1024AndAllRunsAt4096) {
  // This stores 3,071 finished runs, numbered 3000 to 6070. With the 1,024 open ones the table
  // holds 4,095 rows, one short of its limit, so the next refusal can come from the open limit
  // alone.
  run(db(), settled_runs(3000, 4096 - 1025));
  std::string script = "BEGIN;";
  for (int n = 1; n <= 1024; ++n) script += insert_run(n, 0, "00") + ";";
  run(db(), script + "COMMIT;");
  EXPECT_EQ(failure_of(db(), insert_run(2000, 0, "00")), "work capacity exceeded");
  // A settled run whose record keeps recovery history still counts; one without it frees its place.
  run(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 1 WHERE run_key = unhex(printf('%064X', 1))");
  // The mark has to be written while run 2 is still open, since its record is frozen once it is
  // terminal. The first six hex digits are the three leading bytes; substr from 7 keeps the rest.
  run(db(), "UPDATE agent_work_runs SET record = unhex('010001' || substr(hex(record), 7)) "
            "WHERE run_key = unhex(printf('%064X', 2))");
  run(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 2 WHERE run_key = unhex(printf('%064X', 2))");
  // Run 1 has given up its place and run 2 has not, so 1,023 places are taken and 4,095 rows are
  // stored. Run 2000 brings both counts to their limits.
  EXPECT_EQ(failure_of(db(), insert_run(2000, 0, "00")), "");
  EXPECT_EQ(failure_of(db(), insert_run(2001, 0, "00")), "work capacity exceeded");
  // 4,096 rows in all: not even a finished run is taken while an open place is free.
  run(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 3 WHERE run_key = unhex(printf('%064X', 3))");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM agent_work_runs"), 4096);
  // The run is inserted already settled and needs no open place, and settling run 3 has freed one
  // anyway. The total of 4,096 rows is what refuses it.
  EXPECT_EQ(failure_of(db(), settled_runs(9000, 1)), "work capacity exceeded");
  // Run 1 is settled without a mark and may be deleted, which makes room for exactly one row.
  run(db(), "DELETE FROM agent_work_runs WHERE run_key = unhex(printf('%064X', 1))");
  EXPECT_EQ(failure_of(db(), settled_runs(9000, 1)), "");
}

// Run 1 takes settlement 7 so that run 2 can collide with it. Each refused update leaves run 2
// open, which the next attempt depends on.
TEST_F(WorkDatabase, ARunBecomesTerminalOnlyWithAUniquePositiveSettlement) {
  run(db(), insert_run(1, 0, "00") + ";" + insert_run(2, 0, "00") + ";" + insert_run(3, 0, "00"));
  run(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 7 WHERE run_key = unhex(printf('%064X', 1))");
  const std::string run2 = " WHERE run_key = unhex(printf('%064X', 2))";
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_runs SET terminal = 1" + run2), "work settlement is ordered");
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 7" + run2),
            "UNIQUE constraint failed: agent_work_runs.settled");
  // A terminal run needs a number above zero, and a run that is not terminal may not have one.
  for (const char* update : {"terminal = 1, settled = 0", "settled = 8"})
    EXPECT_TRUE(failure_of(db(), "UPDATE agent_work_runs SET " + std::string(update) + run2)
                    .starts_with("CHECK constraint failed"))
        << update;
  EXPECT_EQ(failure_of(db(), "UPDATE agent_work_runs SET terminal = 1, settled = 8" + run2), "");
}

// `count` images numbered by `i` from 1: profile, step and size are SQL expressions of `i`.
std::string media_rows(int count, std::string_view profile, std::string_view step, std::string_view png) {
  // The Work, execution, attempt and extraction ids are the same in every row. Just the record
  // index, and the profile or step when given as an expression of i, tell the images apart.
  return counted(count, "INSERT INTO work_record_media (profile_id, work_id, execution_id, attempt_id, step_id, "
                        "record_index, extraction_id, metadata, png) SELECT " +
                            std::string(profile) + ", printf('W%025d', 1), printf('E%025d', 1), printf('A%025d', 1), " +
                            std::string(step) + ", i, unhex(printf('%032X', 1)), X'00', " + std::string(png));
}

class RecordMedia : public WorkDatabase {
 protected:
  void SetUp() override {
    WorkDatabase::SetUp();
    // The extraction id used by media_rows is the artifact id that insert_artifact gives run 1,
    // and the profile is kKept in both. That match is what lets images leave with this artifact.
    run(db(), insert_run(1, 0, "00") + ";" + insert_artifact(1, kKept));
  }
};

TEST_F(RecordMedia, IsBoundedPerStepAndLeavesWithItsArtifact) {
  const std::string profile(kKept);
  run(db(), media_rows(12, profile, "printf('S%025d', 1)", "X'89'"));
  // A step is full at twelve images. The thirteenth repeats record index 1, but the refusal names
  // the capacity.
  EXPECT_EQ(failure_of(db(), media_rows(1, profile, "printf('S%025d', 1)", "X'89'")), "record media capacity exceeded");
  EXPECT_EQ(failure_of(db(), "UPDATE work_record_media SET png = X'00' WHERE record_index = 1"),
            "record media is immutable");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_record_media"), 12);
  // Deleting the artifact removes all twelve images, although no statement here touches their
  // table.
  run(db(), "DELETE FROM agent_work_artifacts");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_record_media"), 0);
}

TEST_F(RecordMedia, IsBoundedPerProfileAndInAllTo64MiB) {
  // 256 images of one profile, twelve to a step.
  run(db(), media_rows(256, std::string(kKept), "printf('S%025d', i / 12)", "X'89'"));
  // The image goes to a step that has none yet, so the limit of 256 for the profile is what
  // refuses it.
  EXPECT_EQ(failure_of(db(), media_rows(1, std::string(kKept), "printf('T%025d', 1)", "X'89'")),
            "record media capacity exceeded");
  run(db(), "DELETE FROM work_record_media");
  // 1,024 images of 65,536 bytes fill 67,108,864 bytes exactly; one more byte is refused.
  run(db(), media_rows(1024, "printf('P%025d', i / 256)", "printf('S%025d', i / 12)", "zeroblob(65536)"));
  // Profile Q has no images and the new one is a single byte, which leaves the total size as the
  // limit that is reached. The rows before it stay within the other limits: integer division puts
  // at most 256 in a profile and twelve in a step.
  EXPECT_EQ(failure_of(db(), media_rows(1, "printf('Q%025d', 1)", "printf('S%025d', 1)", "X'89'")),
            "record media capacity exceeded");
  // Removing one image frees 65,536 bytes, and an image of that size then fits exactly.
  run(db(), "DELETE FROM work_record_media WHERE record_index = 1");
  EXPECT_EQ(failure_of(db(), media_rows(1, "printf('Q%025d', 1)", "printf('S%025d', 1)", "zeroblob(65536)")), "");
  run(db(), "DELETE FROM work_record_media");
  // The table is empty again, so no total can be the reason: one image may hold at most 65,536
  // bytes, and the column check refuses one byte more.
  EXPECT_TRUE(failure_of(db(), media_rows(1, "printf('Q%025d', 1)", "printf('S%025d', 1)", "zeroblob(65537)"))
                  .starts_with("CHECK constraint failed"));
}

}  // namespace
}  // namespace nomvel::store::test_support
