// Profile step 26 on real version-25 database files: first-form Works are proven consistent and carried into the
// second form, or the whole step fails and the database stays at version 25.
#include <optional>
#include <string>
#include <vector>

#include "migrations/work_migration_v2.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/json/json.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace work_migration_v2_test {

// A canonical identifier: "0", a kind letter and 24 decimal digits.
std::string id(char kind, int n) {
  // Zeros fill the number up to 24 digits, so id('W', 1) is "0W", 23 zeros and "1", 26 characters
  // in all. The number must not be negative, as a minus sign would end up among the digits. Equal
  // widths make text order the same as number order, which more_works uses to pick its own rows.
  std::string digits = std::to_string(n);
  return std::string("0") + kind + std::string(24 - digits.size(), '0') + digits;
}

// Adds quotes and escapes nothing, so the text must not contain a single quote. The JSON bodies
// built below meet this, as they use double quotes.
std::string sql_text(std::string_view text) { return "'" + std::string(text) + "'"; }

// Objective and output are fixed and valid, so a test that changes the identifier or the
// dependencies breaks just that one rule.
std::string node_body(const std::string& node, const std::vector<std::string>& dependencies) {
  std::string deps;
  // A comma goes before each dependency but the first: none gives [], and two give ["a","b"].
  for (const auto& d : dependencies) deps += (deps.empty() ? "\"" : ",\"") + d + "\"";
  return R"({"id":")" + node + R"(","objective":"Find trains","dependencies":[)" + deps +
         R"(],"outputs":[{"name":"times","description":"Departures","review":"mechanical"}]})";
}

// Without an answer the body says null, which makes it an open question; with one, the text is
// quoted as it stands.
std::string question_body(const std::string& question, std::optional<std::string> answer) {
  return R"({"id":")" + question + R"(","prompt":"Which day?","options":["Mon","Tue"],"answer":)" +
         (answer ? "\"" + *answer + "\"" : std::string("null")) + "}";
}

// The identifier of the row and the one inside the body are passed separately, so a test can make
// them disagree.
std::string insert_node(const std::string& work, int plan, const std::string& node, int position,
                        const std::string& body) {
  return "INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) VALUES (" + sql_text(work) +
         ", " + std::to_string(plan) + ", " + sql_text(node) + ", " + std::to_string(position) + ", " + sql_text(body) +
         ");\n";
}

std::string insert_question(const std::string& work, const std::string& question, int position,
                            const std::string& body) {
  // Positions count from 0 within a Work, as they do for nodes.
  return "INSERT INTO work_questions (work_id, question_id, position, body) VALUES (" + sql_text(work) + ", " +
         sql_text(question) + ", " + std::to_string(position) + ", " + sql_text(body) + ");\n";
}

// The kinds become revisions 1, 2, 3 and so on, recorded from 1000 ms upwards. The number of kinds
// must equal the revision given to insert_work, because the step refuses a Work whose events are
// fewer than its revision.
std::string insert_events(const std::string& work, const std::vector<std::string>& kinds) {
  std::string sql;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    sql += "INSERT INTO work_events (work_id, revision, recorded_unix_ms, kind) VALUES (" + sql_text(work) + ", " +
           std::to_string(i + 1) + ", " + std::to_string(1000 + i) + ", " + sql_text(kinds[i]) + ");\n";
  return sql;
}

// Writes schema version 1 and names no current plan; insert_plan sets that afterwards if asked.
std::string insert_work(const std::string& work, int revision, std::string_view status,
                        std::string_view objective = "Plan a trip") {
  return "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms) "
         "VALUES (" + sql_text(work) + ", 1, " + std::to_string(revision) + ", " + sql_text(status) + ", " +
         sql_text(objective) + ", 5, 9);\n";
}

// Plan revision 6 gets the identifier id('P', 6) and builds on revision 5.
std::string insert_plan(const std::string& work, int revision, bool current) {
  std::string sql = "INSERT INTO work_plans (work_id, revision, plan_id, basis_revision) VALUES (" + sql_text(work) +
                    ", " + std::to_string(revision) + ", " + sql_text(id('P', revision)) + ", " +
                    std::to_string(revision - 1) + ");\n";
  // The Work is pointed at the plan after the plan's row is in, so the pointer does not name a
  // plan that is not there yet.
  if (current) sql += "UPDATE works SET current_plan = " + std::to_string(revision) + " WHERE id = " + sql_text(work) + ";\n";
  return sql;
}

const std::string kAnswered = id('W', 1);  // two answered questions and a current plan
const std::string kPlanned = id('W', 2);   // no questions, an edited objective and a current plan
// Both Works use this node, so a node identifier is not unique across Works and a query for it
// must name the Work as well. The second node belongs to kPlanned alone.
const std::string kNode1 = id('N', 1);
const std::string kNode2 = id('N', 2);

// Revisions match the events: six for kAnswered, three for kPlanned, and each plan has the
// revision of its draft_replaced event. The edited objective of kPlanned is event 2, so its
// objective and context revisions are expected to be 2. The objective of kAnswered was never
// edited and stays at 1, while its two questions make the whole history of six its context.
std::string valid_works() {
  return insert_work(kAnswered, 6, "plan_ready") +
         insert_events(kAnswered, {"created", "question_opened", "question_answered", "question_opened",
                                   "question_answered", "draft_replaced"}) +
         insert_question(kAnswered, id('Q', 1), 0, question_body(id('Q', 1), "Mon")) +
         insert_question(kAnswered, id('Q', 2), 1, question_body(id('Q', 2), "Tue")) +
         insert_plan(kAnswered, 6, true) + insert_node(kAnswered, 6, kNode1, 0, node_body(kNode1, {})) +
         insert_work(kPlanned, 3, "plan_ready") +
         insert_events(kPlanned, {"created", "objective_edited", "draft_replaced"}) + insert_plan(kPlanned, 3, true) +
         insert_node(kPlanned, 3, kNode1, 0, node_body(kNode1, {})) +
         insert_node(kPlanned, 3, kNode2, 1, node_body(kNode2, {kNode1}));
}

class WorkMigrationV2 : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_store("profile-0AAAAAAAAAAAAAAAAAAAAAAAAA.sqlite"));
    // Stops at version 25, so that each test can fill in first-form rows before it runs the step
    // itself.
    migrate(*db_, profile_migration_list(), 25);
  }
  // The connection is closed before the base fixture's teardown runs, so no database handle is
  // open by then.
  void TearDown() override {
    db_.reset();
    SchemaTest::TearDown();
  }
  Connection& db() { return *db_; }
  // Hands the result back without asserting on it, because half of the use is with data that the
  // step must refuse.
  StoreResult<void> migrate_to_26() { return apply_migration_list(db(), walkable(profile_migration_list(), 26)); }

 private:
  std::optional<Connection> db_;
};

TEST_F(WorkMigrationV2, AnEmptyDatabaseGetsTheSecondFormWithAZeroUsageRow) {
  ASSERT_TRUE(migrate_to_26()) << "migration failed";
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 26);
  // The usage table holds one row from the start, even with no Works: the triggers refuse a change
  // of payload when that row is absent.
  EXPECT_EQ(scalar(db(), "SELECT bytes FROM work_payload_usage WHERE id = 1"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_payload_usage"), 1);
  // This column exists in the second form and not in the first, so its presence tells which form
  // the table has. The test of refused data looks for its absence.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM pragma_table_info('works') WHERE name = 'objective_author'"), 1);
  // The step must leave none of its temporary objects behind on the connection.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_temp_schema"), 0);
  // The second-form triggers are in place.
  for (std::string_view trigger : {"works_active_capacity_insert", "work_events_capacity", "work_plans_immutable"})
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = '" +
                               std::string(trigger) + "'"),
              1)
        << trigger;
}

TEST_F(WorkMigrationV2, WorksAreCarriedIntoTheSecondForm) {
  run(db(), valid_works());
  // Taken before the step, so that it can be compared byte for byte with the body found
  // afterwards. The identifier alone is enough here, as kNode2 occurs in one Work.
  const std::string body2 = text(db(), "SELECT body FROM work_plan_nodes WHERE node_id = '" + kNode2 + "'");
  ASSERT_TRUE(migrate_to_26()) << "migration failed";
  EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 26);

  // Answered questions: the Work is a draft again, its context is its whole history, and the questions are kept as
  // superseded history by unknown authors.
  const std::string answered = "FROM works WHERE id = " + sql_text(kAnswered);
  EXPECT_EQ(text(db(), "SELECT status " + answered), "draft");
  EXPECT_EQ(scalar(db(), "SELECT current_plan IS NULL " + answered), 1);
  // Six is the revision of the last event. The objective revision below is 1, the created event,
  // because no event edited the objective.
  EXPECT_EQ(scalar(db(), "SELECT context_revision " + answered), 6);
  EXPECT_EQ(scalar(db(), "SELECT objective_revision " + answered), 1);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_questions WHERE work_id = " + sql_text(kAnswered)), 2);
  // Each question must keep its own answer and place: question 1 "Mon" at position 0, question 2
  // "Tue" at position 1.
  for (int n : {1, 2}) {
    const std::string body = text(db(), "SELECT body FROM work_questions WHERE question_id = " + sql_text(id('Q', n)));
    const auto question = json::read<core::work::WorkQuestion>(body, json::persisted);
    ASSERT_TRUE(question) << body;
    EXPECT_EQ(question->state, core::work::WorkQuestionState::Superseded);
    EXPECT_EQ(question->author, core::work::WorkAuthor::LegacyUnknown);
    EXPECT_EQ(question->answer_author, core::work::WorkAuthor::LegacyUnknown);
    EXPECT_EQ(question->answer, n == 1 ? "Mon" : "Tue");
    EXPECT_EQ(scalar(db(), "SELECT position FROM work_questions WHERE question_id = " + sql_text(id('Q', n))), n - 1);
  }

  // No questions: status and plan stay, and the context is the objective's last edit.
  const std::string planned = "FROM works WHERE id = " + sql_text(kPlanned);
  EXPECT_EQ(text(db(), "SELECT status " + planned), "plan_ready");
  EXPECT_EQ(scalar(db(), "SELECT current_plan " + planned), 3);
  // The objective_edited event has revision 2, and both revisions point to it, while the plan made
  // after it stays at 3.
  EXPECT_EQ(scalar(db(), "SELECT objective_revision " + planned), 2);
  EXPECT_EQ(scalar(db(), "SELECT context_revision " + planned), 2);

  // Node bodies move byte for byte and read as today's plan nodes.
  EXPECT_EQ(text(db(), "SELECT body FROM work_plan_nodes WHERE work_id = " + sql_text(kPlanned) +
                           " AND node_id = '" + kNode2 + "'"),
            body2);
  // Equal bytes alone would not show that the current reader accepts the old body, so it is parsed
  // as well.
  const auto node = json::read<core::work::WorkPlanNode>(body2, json::persisted);
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_EQ(node->dependencies.size(), 1u);

  // What the first form could not tell is authored by "legacy_unknown".
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM works WHERE objective_author != 'legacy_unknown' OR "
                         "lifecycle != 'active' OR schema_version != 2"),
            0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_plans WHERE author != 'legacy_unknown'"), 0);
  // Six events of the one Work and three of the other. The second count, without the condition,
  // shows that the step added no event of its own.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_events WHERE author = 'legacy_unknown'"), 9);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM work_events"), 9);
  // The payload is counted again by the second form's triggers.
  EXPECT_EQ(scalar(db(), "SELECT bytes FROM work_payload_usage"),
            scalar(db(), "SELECT (SELECT sum(length(CAST(objective AS BLOB))) FROM works) + (SELECT "
                         "sum(length(CAST(body AS BLOB))) FROM work_questions) + (SELECT sum(length(CAST(body AS "
                         "BLOB))) FROM work_plan_nodes)"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_temp_schema"), 0);
}

// Rows 1..COUNT of a recursive counter `i`.
std::string counted(int count, std::string_view insert) {
  // The insert must end with the select list and have no FROM of its own, as " FROM n" is put
  // after it. With a count of 31, i runs from 1 to 31.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) + ") " +
         std::string(insert) + " FROM n";
}

// The number is an SQL expression: "i" when the text goes into counted, or a literal such as "300"
// for a single row, where the SELECT stands without a FROM. The letter X keeps these identifiers
// apart from the valid Works, which have W.
std::string second_form_work(std::string_view n, std::string_view lifecycle) {
  return "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "
         "lifecycle, objective_revision, context_revision, objective_author) SELECT printf('0X%024d', " +
         std::string(n) + "), 2, 2048, 'draft', 'o', 0, 0, '" + std::string(lifecycle) + "', 1, 1, 'user'";
}

struct TriggerCase {
  std::string before;  // fills up to the limit, or sets the stage
  // This statement must fail with exactly the message below, while everything in before must
  // succeed.
  std::string refused;
  const char* message;
};

TEST_F(WorkMigrationV2, TheSecondFormTriggersHoldOnTheMigratedTables) {
  run(db(), valid_works());
  ASSERT_TRUE(migrate_to_26()) << "migration failed";
  const std::string planned = sql_text(kPlanned);
  // The two migrated Works count too: 254 more make 256 active ones, and the next is refused. With
  // 256 archived ones on top there are 512 Works, and a further archived one meets the total limit
  // instead. One plan and 31 more make 32; three events and 2045 more make 2048. In the last case
  // the usage row is gone, so a change of objective has nothing to be counted in.
  const std::vector<TriggerCase> cases = {
      {"", "UPDATE work_plans SET author = 'user'", "Work plan revisions are immutable"},
      {"", "UPDATE work_plan_nodes SET body = 'x'", "Work plan nodes are immutable"},
      {"", "UPDATE work_events SET author = 'user'", "Work events are immutable"},
      {counted(254, second_form_work("i", "active")), second_form_work("300", "active"),
       "Active Work capacity exceeded"},
      {counted(254, second_form_work("i", "active")) + ";" + counted(256, second_form_work("i + 1000", "archived")),
       second_form_work("2000", "archived"), "Work capacity exceeded"},
      {counted(31, "INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) SELECT " + planned +
                       ", i + 3, printf('0P%024d', i + 3), 'user', i + 2"),
       "INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) VALUES (" + planned +
           ", 100, '0P000000000000000000000100', 'user', 99)",
       "Work plan capacity exceeded"},
      {counted(2045, "INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind) SELECT " + planned +
                         ", i + 3, 'user', 0, 'archived'"),
       "INSERT INTO work_events (work_id, revision, author, recorded_unix_ms, kind) VALUES (" + planned +
           ", 5000, 'user', 0, 'restored')",
       "Work event capacity exceeded"},
      {"DELETE FROM work_payload_usage", "UPDATE works SET objective = 'p'", "missing Work payload accounting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case fills the tables from the same starting point. Without the savepoint the 254 Works
    // of one case would still be there for the next and collide with its identifiers.
    run(db(), "SAVEPOINT stage;" + c.before);
    // The exact message is compared because several triggers guard the same table, and it tells
    // which one refused.
    EXPECT_EQ(failure_of(db(), c.refused), c.message);
    // ROLLBACK TO undoes the rows but leaves the savepoint open; RELEASE then closes it, so that
    // the next case does not nest inside this one.
    run(db(), "ROLLBACK TO stage; RELEASE stage;");
  }
}

// A change to the valid Works that the step must refuse.
struct BrokenFirstForm {
  const char* name;
  // Runs straight after valid_works, so it can change or replace those rows. A body is swapped by
  // deleting its row and inserting a new one.
  std::string sql;
};

// 256 more Works: the capacity trigger is put back exactly as it was, so the schema still proves version 25.
std::string more_works(int count) {
  // The counter starts at 10 to stay clear of Works 1 and 2. A count of 255 gives the numbers 10
  // to 264, which with the two valid Works makes 257. Each new Work gets its one created event,
  // matching revision 1, so that the number of Works is all that is wrong. The trigger's text
  // waits in a temporary table until the test creates it again.
  return "CREATE TEMP TABLE trigger_text AS SELECT sql FROM sqlite_schema WHERE name = 'works_capacity';"
         "DROP TRIGGER works_capacity;"
         "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(9 + count) +
         ") INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms) "
         "SELECT printf('0W%024d', i), 1, 1, 'draft', 'o', 0, 0 FROM n;"
         "INSERT INTO work_events (work_id, revision, recorded_unix_ms, kind) SELECT id, 1, 0, 'created' FROM works "
         "WHERE id >= '0W000000000000000000000010';";
}

TEST_F(WorkMigrationV2, ABrokenFirstFormStopsTheStepAndTheDatabaseStaysAt25) {
  // Goes in as a third question at position 2 with a null answer, while its Work still says that
  // the plan is ready.
  const std::string open_question = id('Q', 9);
  const std::vector<BrokenFirstForm> cases = {
      {"payload off by one byte", "UPDATE work_payload_usage SET bytes = bytes + 1;"},
      {"257 Works", more_works(255)},
      {"objective of 8,193 bytes",
       "PRAGMA ignore_check_constraints = ON; UPDATE works SET objective = printf('%.*c', 8193, 'o') WHERE id = " +
           sql_text(kPlanned) + "; PRAGMA ignore_check_constraints = OFF;"},
      {"open question with a ready plan",
       insert_question(kAnswered, open_question, 2, question_body(open_question, std::nullopt))},
      {"dependency cycle", "DELETE FROM work_plan_nodes WHERE work_id = " + sql_text(kPlanned) + ";" +
                               insert_node(kPlanned, 3, kNode1, 0, node_body(kNode1, {kNode2})) +
                               insert_node(kPlanned, 3, kNode2, 1, node_body(kNode2, {kNode1}))},
      {"dependency on a node of no plan",
       "DELETE FROM work_plan_nodes WHERE node_id = " + sql_text(kNode2) + ";" +
           insert_node(kPlanned, 3, kNode2, 1, node_body(kNode2, {id('N', 7)}))},
      {"65 nodes",
       "PRAGMA ignore_check_constraints = ON; WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i "
       "< 64) INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) SELECT " +
           sql_text(kPlanned) +
           ", 3, printf('0N%024d', i + 10), i, '{\"id\":\"' || printf('0N%024d', i + 10) || '\",\"objective\":\"o\","
           "\"dependencies\":[],\"outputs\":[{\"name\":\"n\",\"description\":\"d\",\"review\":\"mechanical\"}]}' "
           "FROM n; PRAGMA ignore_check_constraints = OFF;"},
      {"node positions with a gap", "DELETE FROM work_plan_nodes WHERE node_id = " + sql_text(kNode2) + ";" +
                                        insert_node(kPlanned, 3, kNode2, 2, node_body(kNode2, {}))},
      {"node body naming another node", "DELETE FROM work_plan_nodes WHERE node_id = " + sql_text(kNode2) + ";" +
                                            insert_node(kPlanned, 3, kNode2, 1, node_body(id('N', 3), {}))},
      {"lower-case node identifier in the body",
       "DELETE FROM work_plan_nodes WHERE node_id = " + sql_text(kNode2) + ";" +
           insert_node(kPlanned, 3, kNode2, 1, node_body("0n000000000000000000000002", {}))},
      {"node without outputs", "DELETE FROM work_plan_nodes WHERE node_id = " + sql_text(kNode2) + ";" +
                                   insert_node(kPlanned, 3, kNode2, 1,
                                               R"({"id":")" + kNode2 +
                                                   R"(","objective":"o","dependencies":[],"outputs":[]})")},
      {"question body failing the bounded JSON check",
       "DELETE FROM work_questions WHERE question_id = " + sql_text(id('Q', 2)) + ";" +
           insert_question(kAnswered, id('Q', 2), 1, question_body(id('Q', 2), std::string(16385, 'a')))},
      {"question with nine options",
       "DELETE FROM work_questions WHERE question_id = " + sql_text(id('Q', 2)) + ";" +
           insert_question(kAnswered, id('Q', 2), 1,
                           R"({"id":")" + id('Q', 2) +
                               R"(","prompt":"p","options":["1","2","3","4","5","6","7","8","9"],"answer":"1"})")},
      {"question prompt with a control character",
       "DELETE FROM work_questions WHERE question_id = " + sql_text(id('Q', 2)) + ";" +
           insert_question(kAnswered, id('Q', 2), 1,
                           R"({"id":")" + id('Q', 2) + R"(","prompt":"p\u0007","options":[],"answer":"1"})")},
      {"events fewer than the revision", "DELETE FROM work_events WHERE work_id = " + sql_text(kPlanned) +
                                             " AND revision = 2;"},
      {"status draft with a current plan", "UPDATE works SET status = 'draft' WHERE id = " + sql_text(kPlanned) + ";"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The savepoint makes the valid Works and the damage one unit, and its release commits them
    // before the step begins.
    run(db(), "SAVEPOINT fixture;" + valid_works() + c.sql + "RELEASE fixture;");
    // The trigger must be back before the step runs, or the step would stop at a schema that is
    // not version 25 and never count the Works. The text is read out before the table that holds
    // it is dropped.
    if (std::string_view(c.name) == "257 Works") {
      const std::string trigger = text(db(), "SELECT sql FROM trigger_text");
      run(db(), trigger + "; DROP TABLE trigger_text;");
    }
    const auto migrated = migrate_to_26();
    ASSERT_FALSE(migrated.has_value());
    // The kind of error matters: invalid data shows that the step's own proof refused the rows,
    // and not that some statement failed on the way.
    EXPECT_NE(migrated.error().get<store_error::InvalidData>(), nullptr) << migrated.error().display_text();
    // Version, table layout and transaction state are checked together: the step must be undone as
    // a whole, with the first-form table still in place and no transaction left open.
    EXPECT_EQ(scalar(db(), "PRAGMA user_version"), 25);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM pragma_table_info('works') WHERE name = 'objective_author'"), 0);
    EXPECT_TRUE(db().is_autocommit());
    // Clears the file for the next case, which inserts the same identifiers again. Checks are off
    // so that rows in a broken state can still be changed. The usage is set to zero by hand, since
    // the case that moved it by one byte would otherwise leave the count wrong for all that
    // follow.
    run(db(), "PRAGMA ignore_check_constraints = ON; UPDATE works SET current_plan = NULL; DELETE FROM works;"
              "UPDATE work_payload_usage SET bytes = 0; PRAGMA ignore_check_constraints = OFF;");
  }
}

struct StoredTextCase {
  const char* text;
  // The limit is inclusive: with 3, "abc" is accepted and "abcd" is not.
  std::size_t limit;
  bool accepted;
};

TEST(StoredText, AcceptsTabAndLineFeedAndRefusesOtherControls) {
  // Tab and line feed are the controls let through; carriage return, 0x01 and 0x7F are not. The
  // pair C2 85 is U+0085 and C2 9F is U+009F, both in the second range of controls, while C2 A0 is
  // the first character after it and is accepted. U+2028 separates lines but is no control, so it
  // passes. The byte FF cannot occur in UTF-8, and an empty text is refused whatever the limit.
  static constexpr StoredTextCase cases[] = {
      {"a\tb\nc", 8, true},  {"", 8, false},        {"abcd", 3, false},   {"abc", 3, true},
      {"\xff", 8, false},    {"a\rb", 8, false},    {"a\x01", 8, false},  {"\x7f", 8, false},
      {"\xc2\x85", 8, false}, {"\xc2\x9f", 8, false}, {"\xc2\xa0", 8, true}, {"\xe2\x80\xa8", 8, true},
  };
  for (const auto& c : cases) {
    const auto checked = migrations::check_stored_text(c.text, c.limit);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    // A refused text must give the same kind of error that the migration reports for a broken
    // first form.
    if (!checked) {
      EXPECT_NE(checked.error().get<store_error::InvalidData>(), nullptr);
    }
  }
}

}  // namespace work_migration_v2_test
}  // namespace nomvel::store::test_support
