// Work record texts in real Work tables: a plan-node body at its byte cap, and a large execution that survives
// writing, the bounded checker and reading byte for byte and agrees with the row it is stored in, and that one
// non-canonical identifier anywhere in it refuses whole.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "large_execution.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace work_bodies_test {

namespace work = core::work;

// The single quotes are part of the value, so it can be spliced into a statement as a finished SQL
// literal.
constexpr std::string_view kWorkId = "'W0000000000000000000000001'";

// Gives its tests a migrated profile database with one Work and one plan revision, the parents
// that the node and execution rows below name. `failure_of` yields an empty text when a statement
// succeeds.
class WorkBodies : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_.emplace(open_migrated("profile.sqlite", profile_migration_list()));
    EXPECT_EQ(failure_of(*db_, "INSERT INTO works (id, schema_version, revision, status, objective, created_unix_ms, "
                               "updated_unix_ms, lifecycle, objective_revision, context_revision, objective_author) "
                               "VALUES (" + std::string(kWorkId) +
                                   ", 2, 3, 'draft', 'o', 0, 0, 'active', 1, 1, 'user')"),
              "");
    // The plan is revision 2, and the inserts in the tests repeat that number as their plan
    // revision.
    EXPECT_EQ(failure_of(*db_, "INSERT INTO work_plans (work_id, revision, plan_id, author, basis_revision) VALUES (" +
                                   std::string(kWorkId) + ", 2, 'P0000000000000000000000001', 'user', 1)"),
              "");
  }
  // The connection is closed before the base fixture's teardown, the reverse of the order in
  // SetUp.
  void TearDown() override {
    db_.reset();
    SchemaTest::TearDown();
  }
  Connection& db() { return *db_; }

 private:
  std::optional<Connection> db_;
};

// The letter 'a' needs no escape in JSON, so one more letter makes the encoded node exactly one
// byte longer. The cap arithmetic in the test below depends on this.
work::WorkPlanNode node_with_objective(std::size_t bytes) {
  return work::WorkPlanNode{*work::ids::WorkPlanNodeId::read_text("01J9ZQ0000000000000000N0DE"),
                            std::string(bytes, 'a'), {}, {}};
}

TEST_F(WorkBodies, ANodeBodyAtItsCapIsStoredAndOneByteMoreIsNot) {
  // Measures the node's JSON around an empty objective. If that frame took 80 bytes, an objective
  // of the cap less 80 letters would fill the body exactly.
  const std::size_t frame = json::write(node_with_objective(0)).size();
  const auto body = work::encode_work_body(node_with_objective(work::kWorkBodyBytes - frame));
  ASSERT_TRUE(body);
  const std::string insert = "INSERT INTO work_plan_nodes (work_id, plan_revision, node_id, position, body) VALUES (" +
                             std::string(kWorkId) + ", 2, '01J9ZQ0000000000000000N0DE', ";
  // The body can stand between single quotes because its JSON holds no apostrophe.
  EXPECT_EQ(failure_of(db(), insert + "0, '" + *body + "')"), "");
  EXPECT_EQ(text(db(), "SELECT body FROM work_plan_nodes"), *body);
  // One letter past the cap is refused by the encoder itself, before any statement is built.
  EXPECT_EQ(work::encode_work_body(node_with_objective(work::kWorkBodyBytes - frame + 1)).error(),
            work::WorkBodyFault::TooLong);
  // The table holds the same line: the longer text does not go in either.
  EXPECT_EQ(failure_of(db(), "DELETE FROM work_plan_nodes"), "");
  // A space after the JSON leaves it valid, so the extra byte is what differs from the row
  // accepted above. That row was deleted first, so the same node and position cannot collide with
  // it.
  EXPECT_TRUE(failure_of(db(), insert + "0, '" + *body + " ')").starts_with("CHECK constraint failed"));
}

TEST_F(WorkBodies, AFullExecutionRoundTripsThroughItsRow) {
  // The asserts below keep the text in the upper half of the cap. If the generator's output
  // shrank, the test would stop instead of passing on a small body.
  const std::string text = large_execution_json(600, 200);
  ASSERT_LE(text.size(), work::kWorkExecutionBodyBytes);
  ASSERT_GT(text.size(), work::kWorkExecutionBodyBytes / 2);

  auto fact = json::read<work::runtime::WorkExecutionFact>(text, json::persisted);
  ASSERT_TRUE(fact) << fact.error().message;
  const std::string written = json::write(*fact);
  // Equality with the input means the writer reproduces the generator's field order and spacing,
  // not merely the same values.
  EXPECT_EQ(written, text);
  EXPECT_EQ(fact->steps.size(), 600u);
  EXPECT_TRUE(fact->intervention.has_value());

  // Both clocks span 900000 ms: 1000 to 901000 in wall time and 5 to 900005 in ticks. The row
  // built further down must repeat these values.
  EXPECT_EQ(failure_of(db(), "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, "
                             "approved_unix_ms, expires_unix_ms, approved_tick_ms, expires_tick_ms, body) VALUES (" +
                                 std::string(kWorkId) + ", '" + kLargeExecutionId +
                                 "', 2, '01J9ZQ0000000000000000SESS', 1000, 901000, 5, 900005, '" + written + "')"),
            "");
  // The local `text` hides the fixture's function of that name, hence `this->`.
  const std::string stored = this->text(db(), "SELECT body FROM work_executions");
  ASSERT_TRUE(check_bounded_json(stored, work::kWorkExecutionStringBytes).has_value());
  auto loaded = json::read<work::runtime::WorkExecutionFact>(stored, json::persisted);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(json::write(*loaded), text);
  // Holds the inserted columns in their order, without the Work and the body, so the check
  // compares the fact read back with what its row says.
  const work::WorkExecutionRow row{kLargeExecutionId, 2, "01J9ZQ0000000000000000SESS", 1000, 901000, 5, 900005};
  EXPECT_TRUE(work::check_execution_row(*loaded, row).has_value());
}

// Where an identifier stands in the large execution (the first place `context` occurs, the identifier being its
// last 26 characters), and the refusal when that identifier alone is written in lower case.
struct IdentifierPlace {
  const char* context;
  const char* message;
};

// Each context starts at a key that tells one field from another, since the same identifier stands
// in several places. ART0 occurs in four contexts, and STEP is refused as a step in one and as a
// part in another. In the command evidence the identifier under change is the node, not the ART0
// before it.
constexpr IdentifierPlace kIdentifierPlaces[] = {
    {R"({"authorization":"reviewed_plan","id":"01J9ZQ0000000000000000EXEC)", "invalid WorkExecutionId"},
    {R"("nodes":[{"node":"01J9ZQ0000000000000000N0DE)", "invalid WorkPlanNodeId"},
    {R"("attempts":[{"id":"01J9ZQ0000000000000000ATT1)", "invalid WorkAttemptId"},
    {R"("artifacts":[{"version":1,"id":"01J9ZQ0000000000000000ART0)", "invalid WorkArtifactId"},
    {R"("execution":"01J9ZQ0000000000000000EXEC)", "invalid WorkExecutionId"},
    {R"("provider_evidence":[{"id":"01J9ZQ0000000000000000ART0)", "invalid WorkArtifactId"},
    {R"("command_evidence":[{"id":"01J9ZQ0000000000000000ART0","node":"01J9ZQ0000000000000000N0DE)",
     "invalid WorkPlanNodeId"},
    {R"("user_artifacts":[{"artifact":"01J9ZQ0000000000000000ART0)", "invalid WorkArtifactId"},
    {R"("steps":[{"id":"01J9ZQ0000000000000000STEP)", "invalid WorkStepId"},
    {R"("parts":[{"id":"01J9ZQ0000000000000000STEP)", "invalid WorkPartId"},
};

TEST(WorkExecutionText, OneNonCanonicalIdentifierRefusesTheWholeFact) {
  const std::string text = large_execution_json(8, 2);
  ASSERT_TRUE(check_bounded_json(text, work::kWorkExecutionStringBytes).has_value());
  // The unchanged text must read first, or a refusal in the loop would prove nothing about the
  // changed identifier.
  ASSERT_TRUE(json::read<work::runtime::WorkExecutionFact>(text, json::persisted));
  for (const auto& place : kIdentifierPlaces) {
    const std::string_view context = place.context;
    const auto at = text.find(context);
    ASSERT_NE(at, std::string::npos) << context;
    std::string changed = text;
    // Only the last 26 characters of the match change. The first context has 39 characters before
    // its identifier, so i runs from at + 39 to at + 64 and the ending EXEC becomes exec, while
    // digits stay as they are. The assert above keeps `at` from being npos, with which this sum
    // would wrap.
    for (std::size_t i = at + context.size() - 26; i < at + context.size(); ++i) {
      changed[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(changed[i])));
    }
    // The change keeps the text within the checker's bounds: it is the reader that refuses it.
    ASSERT_TRUE(check_bounded_json(changed, work::kWorkExecutionStringBytes).has_value());
    const auto read = json::read<work::runtime::WorkExecutionFact>(changed, json::persisted);
    // A fact that reads after all is compared as "(read)", so the check fails with a message
    // instead of asking a success for its error.
    EXPECT_EQ(read ? std::string("(read)") : read.error().message, place.message) << context;
  }
}

}  // namespace work_bodies_test
}  // namespace nomvel::store::test_support
