// The shared row layouts over real migrated databases, with stored values the schema's checks would refuse put in
// with those checks switched off, as a damaged or foreign file would hold them.

#include "nomvel/store/row_layouts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nomvel/store/queries.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store {
namespace row_layouts_test {

// Chooses which of the test's two open connections a case runs on.
enum class Db : std::uint8_t { Profile, Work };
// Each value selects a branch of read_case, so a new one needs a branch there or its cases read as
// "unknown read".
enum class Read : std::uint8_t { WorkRow, FirstQuestion, FirstHistoryRow, PageCatalogHead, UserscriptHead, Artifact };

// The macros below repeat this id as a literal, because adjacent string literals can be joined at
// compile time and a string_view cannot. Change them together, or the reads will look for a row
// that the setup did not insert.
constexpr std::string_view kWork = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// A works row whose status, lifecycle and author are the given SQL expressions.
#define NOMVEL_WORK_ROW(status, lifecycle, author)                                                        \
  "INSERT INTO works(id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, " \
  "current_plan, lifecycle, objective_revision, context_revision, objective_author, event_floor) VALUES " \
  "('01ARZ3NDEKTSV4RRFFQ69G5FAV', 2, 3, " status ", 'find a flat', 5, 6, NULL, " lifecycle ", 1, 2, " author ", 1)"

// The id is spliced in as an SQL expression and brings its own quotes. The result is a script of
// two statements, a readable works row and then its question.
#define NOMVEL_QUESTION(id)                                             \
  NOMVEL_WORK_ROW("'draft'", "'active'", "'user'")                      \
  "; INSERT INTO work_questions(work_id, question_id, position, body) " \
  "VALUES ('01ARZ3NDEKTSV4RRFFQ69G5FAV', " id ", 0, '{}')"

// The run key of 32 zero bytes and the profile id are the values read_case binds for an artifact,
// so the inserted row is the one found. The artifact id is random but has a valid length of 16
// bytes.
#define NOMVEL_ARTIFACT(body)                                                                               \
  "INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (zeroblob(32), " \
  "'01ARZ3NDEKTSV4RRFFQ69G5FAV', randomblob(16), zeroblob(32), " body ")"

struct Case {
  const char* what;
  Db db;
  // One or more SQL statements, run after a BEGIN, so they must not open or end a transaction
  // themselves.
  const char* setup;
  Read read;
  // The text read_case returns, for a failure as well as for a row. In "ColumnType at N" the N is
  // the index of the refused column, counted from 0.
  const char* expected;
};

// The expression printf('%017d', 0) gives a text of 17 zeros, and '%033d' one of 33. The setup
// "SELECT 1" changes nothing and serves the case that needs no rows.
constexpr Case kCases[] = {
    {"a readable Work row", Db::Profile, NOMVEL_WORK_ROW("'draft'", "'active'", "'user'"), Read::WorkRow,
     "v2 r3 status=draft objective=find a flat plan=none lifecycle=active author=user floor=1"},
    {"a 17-byte lifecycle fails the row", Db::Profile, NOMVEL_WORK_ROW("'draft'", "printf('%017d', 0)", "'user'"),
     Read::WorkRow, "ColumnType at 5"},
    {"a 17-byte status reads absent", Db::Profile, NOMVEL_WORK_ROW("printf('%017d', 0)", "'active'", "'user'"),
     Read::WorkRow, "v2 r3 status=none objective=find a flat plan=none lifecycle=active author=user floor=1"},
    {"a 33-byte author fails the row", Db::Profile, NOMVEL_WORK_ROW("'draft'", "'active'", "printf('%033d', 0)"),
     Read::WorkRow, "ColumnType at 8"},
    {"a 26-character question id", Db::Profile, NOMVEL_QUESTION("'01ARZ3NDEKTSV4RRFFQ69G5FAW'"), Read::FirstQuestion,
     "01ARZ3NDEKTSV4RRFFQ69G5FAW at 0: {}"},
    {"a 25-character question id fails the row", Db::Profile, NOMVEL_QUESTION("'01ARZ3NDEKTSV4RRFFQ69G5FA'"),
     Read::FirstQuestion, "ColumnType at 0"},
    {"the first history row of a URL without rows", Db::Profile, "SELECT 1", Read::FirstHistoryRow, "absent"},
    {"a catalog with two rows has no revision", Db::Profile,
     "DELETE FROM page_permission_catalog; INSERT INTO page_permission_catalog(id, revision) VALUES (1, 4), (2, 5)",
     Read::PageCatalogHead, "count 2, revision none"},
    {"a catalog without rows", Db::Profile, "DELETE FROM userscript_catalog", Read::UserscriptHead,
     "count 0, revision none"},
    {"one catalog row gives its revision", Db::Profile,
     "DELETE FROM userscript_catalog; INSERT INTO userscript_catalog(id, revision) VALUES (1, 7)", Read::UserscriptHead,
     "count 1, revision 7"},
    {"a body of 262,144 bytes", Db::Work, NOMVEL_ARTIFACT("zeroblob(262144)"), Read::Artifact, "body of 262144"},
    {"an empty body", Db::Work, NOMVEL_ARTIFACT("X''"), Read::Artifact, "ColumnType at 2"},
    {"a body of 262,145 bytes", Db::Work, NOMVEL_ARTIFACT("zeroblob(262145)"), Read::Artifact, "ColumnType at 2"},
    {"a 15-byte artifact id", Db::Work,
     "INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) VALUES (zeroblob(32), "
     "'01ARZ3NDEKTSV4RRFFQ69G5FAV', zeroblob(15), zeroblob(32), X'01')",
     Read::Artifact, "ColumnType at 0"},
};

#undef NOMVEL_WORK_ROW
#undef NOMVEL_QUESTION
#undef NOMVEL_ARTIFACT

std::string shown(const StoreError& error) {
  if (const auto* type = error.get<store_error::ColumnType>()) return "ColumnType at " + std::to_string(type->index);
  // The prefix keeps an unexpected kind of failure apart from every expected text in the table.
  return "failed: " + error.display_text();
}

std::string shown(const std::optional<std::string>& text) { return text ? *text : "none"; }
std::string shown(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "none"; }

// The caller's function sees only a value that was read. An error goes to the StoreError overload
// instead, so both outcomes become text that one comparison can check.
template <class T, class Show>
std::string shown(const StoreResult<T>& result, Show&& show) {
  return result ? show(*result) : shown(result.error());
}

// The statement is local and ends with this call, so whatever the reader returns must own its data
// and not point into the row.
template <class Reader>
auto one(Connection& connection, std::string_view sql, std::initializer_list<Param> params, Reader&& reader) {
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement) << statement.error().display_text();
  return query_one_row(*statement, params, std::forward<Reader>(reader));
}

std::string read_case(Connection& connection, Read read) {
  const std::string work(kWork);
  switch (read) {
    case Read::WorkRow:
      return shown(one(connection, kWorkRowSql, {Param(work)}, read_work_row_layout), [](const WorkRowLayout& w) {
        return "v" + std::to_string(w.schema_version) + " r" + std::to_string(w.revision) +
               " status=" + shown(w.status) + " objective=" + shown(w.objective) + " plan=" + shown(w.current_plan) +
               " lifecycle=" + w.lifecycle + " author=" + w.objective_author +
               " floor=" + std::to_string(w.event_floor);
      });
    case Read::FirstQuestion:
      return shown(one(connection, kWorkQuestionRowsSql, {Param(work)}, read_work_question_row),
                   [](const WorkQuestionRowLayout& q) {
                     return q.question_id + " at " + std::to_string(q.position) + ": " + q.body;
                   });
    case Read::FirstHistoryRow:
      // Two layers are unpacked here: a failed query is shown as an error, while a query that
      // worked but found no row gives an empty optional and reads "absent".
      return shown(first_history_row(connection, "https://example.com/"),
                   [](const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "absent"; });
    case Read::PageCatalogHead:
    case Read::UserscriptHead: {
      const auto table =
          read == Read::PageCatalogHead ? CatalogHeadTable::PagePermissions : CatalogHeadTable::Userscripts;
      // The revision is present only when the table has exactly one row: counts of 0 and 2 both
      // show "none", and one row with revision 7 shows "count 1, revision 7".
      return shown(read_catalog_head(connection, table), [](const CatalogHead& head) {
        return "count " + std::to_string(head.count) + ", revision " + shown(head.revision);
      });
    }
    case Read::Artifact: {
      const Bytes key(32, 0);
      // The last parameter equals the largest body that is read back: 262,144 bytes pass, and one
      // byte more ends as a ColumnType failure on column 2.
      return shown(one(connection, kAgentArtifactOfRunSql, {Param(key), Param(work), Param(std::int64_t{262'144})},
                       read_agent_artifact_row),
                   [](const AgentArtifactRowLayout& a) { return "body of " + std::to_string(a.body.size()); });
    }
  }
  return "unknown read";
}

class RowLayouts : public test_support::SchemaTest {};

TEST_F(RowLayouts, RequiredColumnsFailTheRowAndOptionalOnesReadAbsent) {
  Connection profile = open_migrated("profile-01ARZ3NDEKTSV4RRFFQ69G5FAV.sqlite", profile_migration_list());
  Connection work = open_migrated("work.sqlite", work_migration_list());
  for (Connection* db : {&profile, &work}) {
    // This has to run before the loop opens its transactions, because SQLite ignores a change of
    // foreign_keys while a transaction is open.
    ASSERT_TRUE(db->execute_script("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF"));
  }
  for (const Case& c : kCases) {
    Connection& db = c.db == Db::Profile ? profile : work;
    // Each case sees the freshly migrated tables.
    ASSERT_TRUE(db.execute_script(std::string("BEGIN; ") + c.setup)) << c.what;
    // The read uses the connection that holds the open transaction, so it sees the uncommitted
    // setup. A mismatch is only recorded and does not end the test, so the ROLLBACK still runs and
    // the next BEGIN does not meet an open transaction.
    EXPECT_EQ(read_case(db, c.read), c.expected) << c.what;
    ASSERT_TRUE(db.execute_script("ROLLBACK"));
  }
}

}  // namespace row_layouts_test
}  // namespace nomvel::store
