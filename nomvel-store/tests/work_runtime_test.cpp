// The executions table over a real profile database: loads bounded by count and body bytes before anything is
// decoded, bodies checked against their rows, the runtime projection with its interrupted executions, the body
// writer, and the closing of a run's open parts.

#include <gtest/gtest.h>

#include <string>

#include "work_store_fixture.hpp"

namespace nomvel::store {
namespace work_runtime_test {

using namespace test_support::work_fixture;
using test_support::WorkStoreTest;
using core::work::runtime::WorkExecutionFact;
using core::work::runtime::WorkExecutionStatus;

// Ids are 26 characters long. The two session ids below differ in their last character alone, so
// telling one owner from the other rests on comparing the whole id.
constexpr const char* kWork = "01J9ZQ0000000000000000WRK1";
constexpr const char* kSession = "01J9ZQ0000000000000000SES1";
constexpr const char* kOtherSession = "01J9ZQ0000000000000000SES2";

// Tests add executions through the fixture's helpers and read them back with load(), which covers
// every execution row of kWork. Raw SQL is used where a row has to be one that the helpers would
// not write.
class WorkExecutions : public WorkStoreTest {
 public:
  // A Work at revision 3 whose current plan is revision 2 (two nodes), approved at revision 3.
  void SetUp() override {
    WorkStoreTest::SetUp();
    put_work(kWork, 3);
    put_current_plan(kWork, plan);
  }
  // Each call makes an execution with an id of its own. Tests count on that: sixteen calls give
  // sixteen rows, and one more call names an execution that is not stored.
  WorkExecutionFact approved() { return approved_execution(plan, 3); }
  // The owner goes into the row beside the body and is no part of the fact, so the same kind of
  // fact can be stored under either session and still compare equal after a load.
  void add(const WorkExecutionFact& fact, std::string_view owner = kSession) { put_execution(kWork, fact, owner); }
  WorkStoreResult<std::vector<WorkExecutionRecord>> load() { return load_work_executions(db(), work_id(kWork)); }

  // The argument is the number of nodes, not the revision; the agent test below calls plan_of(1)
  // for its one-node plan. Both the stored plan and the approved executions come from this one
  // value, so they agree.
  core::work::WorkPlanRevision plan = plan_of(2);
};

TEST_F(WorkExecutions, SixteenLoadInIdOrderAndASeventeenthIsOverCapacity) {
  std::vector<WorkExecutionFact> facts;
  for (int i = 0; i < 16; ++i) facts.push_back(approved());
  for (const auto& fact : facts) add(fact);
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value()) << static_cast<int>(loaded.error());
  ASSERT_EQ(loaded->size(), 16u);
  // The load answers in id order, while the facts stand in the order they were made. Sorting them
  // by id lets the two be compared index by index without relying on generated ids to rise.
  std::ranges::sort(facts, {}, [](const WorkExecutionFact& f) { return f.id; });
  for (std::size_t i = 0; i < facts.size(); ++i) {
    EXPECT_EQ((*loaded)[i].fact, facts[i]);
    EXPECT_EQ((*loaded)[i].owner_session.to_string(), kSession);
    // The two ticks lie 60,000 ms apart, which is the execution's timeout. The first of the row
    // cases below moves the expiry by 1 ms and the row no longer loads.
    EXPECT_EQ((*loaded)[i].approved_tick_ms, 1000);
    EXPECT_EQ((*loaded)[i].expires_tick_ms, 61000);
  }

  // The schema refuses a 17th; a file whose trigger is gone still cannot load one.
  const auto seventeenth = approved();
  // The body '{}' would not load as an execution, but that does not matter here: the trigger
  // refuses the insert on the number of rows the Work already has.
  EXPECT_EQ(failure_of(db(), "INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, "
                             "approved_unix_ms, expires_unix_ms, body) VALUES ('" +
                                 std::string(kWork) + "', '" + seventeenth.id.to_string() + "', 2, '" + kSession +
                                 "', 1, 2, '{}')"),
            "Work execution capacity exceeded");
  run(db(), "DROP TRIGGER work_executions_capacity");
  add(seventeenth);
  // The load fails as a whole; it does not answer with the first sixteen.
  EXPECT_EQ(load(), std::unexpected(WorkStoreRefusal::Capacity));
}

// Four such bodies come to 1,800,000 bytes and would stay under the limit; the fifth brings the
// sum to 2,250,000. A body that does not decode is answered with Invalid in the row cases below,
// so Capacity here shows that the sizes are added up first.
TEST_F(WorkExecutions, BodiesOverTwoMebibytesInAllAreOverCapacityBeforeDecoding) {
  // Five bodies of 450,000 bytes: each within its column, together over 2,097,152 bytes; none is even JSON.
  for (int i = 0; i < 5; ++i) {
    exec("INSERT INTO work_executions (work_id, execution_id, plan_revision, owner_session, approved_unix_ms, "
         "expires_unix_ms, body) VALUES (?1, ?2, 2, ?3, 1, 2, ?4)",
         {kWork, approved().id.to_string(), kSession, std::string(450'000, 'x')});
  }
  EXPECT_EQ(load(), std::unexpected(WorkStoreRefusal::Capacity));
}

struct RowCase {
  const char* name;
  const char* damage;  // run on the one execution row, checks and references off
};

// Each statement breaks one rule and leaves the others alone where it can. Ticks of -1 and 59999
// keep the 60,000 ms span, so the sign is what is wrong. The replaced id prefix is again 25
// characters, so the body keeps its form and just names another execution. The last body is
// 524,289 bytes, one over the cap of 524,288.
constexpr RowCase kRowCases[] = {
    {"a tick span other than the timeout", "UPDATE work_executions SET expires_tick_ms = expires_tick_ms + 1"},
    {"a wall span other than the timeout", "UPDATE work_executions SET expires_unix_ms = expires_unix_ms - 1"},
    {"a negative approval tick",
     "UPDATE work_executions SET approved_tick_ms = -1, expires_tick_ms = 59999"},
    {"an expiry not after the approval",
     "UPDATE work_executions SET expires_unix_ms = approved_unix_ms"},
    {"a lower-case owner session", "UPDATE work_executions SET owner_session = lower(owner_session)"},
    {"a plan revision other than the approved one", "UPDATE work_executions SET plan_revision = 3"},
    {"a body naming another execution",
     "UPDATE work_executions SET body = replace(body, substr(execution_id, 1, 25), '01J9ZQ0000000000000000000')"},
    {"a body that does not decode", "UPDATE work_executions SET body = '{\"id\":1}'"},
    {"a body over its column's cap", "UPDATE work_executions SET body = printf('%.524289c', ' ')"},
};

TEST_F(WorkExecutions, ABodyThatDisagreesWithItsRowIsInvalid) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.name);
    // The damage statements have no WHERE clause, so the table must hold exactly the one fresh row
    // when they run.
    run(db(), "DELETE FROM work_executions");
    add(approved());
    // The row loads before it is damaged, which pins the later refusal on the damage.
    ASSERT_TRUE(load().has_value());
    // The database would refuse much of the damage by itself: the checks an oversized body, the
    // foreign key a plan revision that is not stored, the trigger a change to a binding column.
    // DROP TRIGGER fails if the trigger is absent, so each pass has to create one of that name
    // again before the next case starts.
    run(db(), std::string("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF; DROP TRIGGER "
                          "work_executions_binding_immutable;") +
                  c.damage + ";");
    EXPECT_EQ(load(), std::unexpected(WorkStoreRefusal::Invalid));
    // The binding trigger comes back from a freshly migrated copy of its text.
    run(db(), "PRAGMA ignore_check_constraints = OFF; PRAGMA foreign_keys = ON;"
              "CREATE TRIGGER work_executions_binding_immutable BEFORE UPDATE ON work_executions "
              "WHEN NEW.owner_session IS NOT OLD.owner_session BEGIN SELECT RAISE(ABORT, 'x'); END;");
  }
}

// An execution counts as interrupted when it is still live and belongs to a session other than the
// one asking. The three rows cover live and own, live and foreign, and settled and foreign.
TEST_F(WorkExecutions, TheProjectionNamesLiveExecutionsOfOtherSessionsAsInterrupted) {
  WorkExecutionFact mine = approved();
  WorkExecutionFact other = approved();
  WorkExecutionFact settled = approved();
  settled.status = WorkExecutionStatus::Cancelled;
  add(mine);
  add(other, kOtherSession);
  add(settled, kOtherSession);
  const auto session = *core::work::ids::WorkRuntimeSessionId::parse_canonical(kSession);
  auto projection = load_work_snapshot(db(), work_profile(), work_id(kWork), session);
  ASSERT_TRUE(projection.has_value()) << static_cast<int>(projection.error());
  EXPECT_EQ(projection->work.revision, rev(3));
  EXPECT_EQ(projection->executions.size(), 3u);
  // The asking session's own live execution is left out, and so is the cancelled one, although
  // another session owns it.
  EXPECT_EQ(projection->interrupted, std::vector{other.id});
  ASSERT_EQ(projection->owners.size(), 3u);
  // This check takes no session: the two live executions stand in its way whoever owns them.
  EXPECT_EQ(check_work_executions_settled(db(), work_id(kWork), rev(3)),
            std::unexpected(WorkStoreRefusal::Conflict));

  // An execution approved after the Work's revision does not check against it.
  run(db(), "DELETE FROM work_executions");
  add(settled);
  EXPECT_TRUE(check_work_executions_settled(db(), work_id(kWork), rev(3)).has_value());
  EXPECT_EQ(check_work_executions_settled(db(), work_id(kWork), rev(2)),
            std::unexpected(WorkStoreRefusal::Invalid));
}

// A step id missing from a stored execution, an execution id missing from a stored Work and an
// unknown Work all get the same answer, from the full lookup and from the short one alike.
TEST_F(WorkExecutions, StepLookupsAnswerNotFoundForAnUnknownExecutionOrStep) {
  const WorkExecutionFact fact = approved();
  add(fact);
  const auto step = core::work::ids::WorkStepId::generate();
  EXPECT_EQ(find_work_execution_step(db(), work_profile(), work_id(kWork), fact.id, step).error(),
            WorkStoreRefusal::NotFound);
  EXPECT_EQ(load_work_execution_step(db(), work_profile(), work_id(kWork),
                                     core::work::ids::WorkExecutionId::generate(), step)
                .error(),
            WorkStoreRefusal::NotFound);
  EXPECT_EQ(find_work_execution_step(db(), work_profile(), work_id("01J9ZQ0000000000000000WRK9"), fact.id, step)
                .error(),
            WorkStoreRefusal::NotFound);
}

TEST_F(WorkExecutions, AStepIsFoundInItsExecution) {
  // An agent run of a one-node plan, which is what records steps.
  constexpr const char* kAgentWork = "01J9ZQ0000000000000000WRK2";
  // A second Work is needed because SetUp already gave kWork a two-node plan.
  put_work(kAgentWork, 3);
  auto agent_plan = plan_of(1);
  // The review mode is changed before the plan is stored and before the spec is built from it, so
  // that both see the same plan.
  agent_plan.draft.nodes[0].outputs[0].review = core::work::WorkOutputReview::UserAcceptance;
  put_current_plan(kAgentWork, agent_plan);
  core::work::runtime::WorkAgentGrantV1 grant;
  grant.model = "gpt-4.1-mini";
  grant.max_turns = 16;
  grant.max_steps = 48;
  grant.browse_hops = 2;
  grant.folders = {"/home/w"};
  WorkExecutionFact fact;
  fact.authorization = core::work::runtime::WorkExecutionAuthorization::UserDirectedAgent;
  fact.id = core::work::ids::WorkExecutionId::generate();
  fact.approved_revision = rev(3);
  fact.status = WorkExecutionStatus::Running;
  auto spec = core::work::runtime::begin_agent_spec(agent_plan, kExecutionLimits, grant);
  ASSERT_TRUE(spec.has_value());
  fact.spec = *spec;
  // The single attempt names the plan's only node and is running, as the execution is.
  fact.attempts = {{core::work::ids::WorkAttemptId::generate(), agent_plan.draft.nodes[0].id,
                    core::work::runtime::WorkAttemptStatus::Running, {}}};
  core::work::runtime::WorkStepFact step;
  step.id = core::work::ids::WorkStepId::generate();
  step.turn = 1;
  step.kind = core::work::runtime::step_kind::Turn{};
  step.status = core::work::runtime::WorkStepStatus::Succeeded;
  step.usage = core::work::runtime::WorkUsage{3, 0, 1, core::work::runtime::WorkUsageAccounting::Exact};
  fact.steps = {step};
  put_execution(kAgentWork, fact);

  // The load returns the step together with the whole execution record, while the find below
  // returns the step alone.
  const auto found = load_work_execution_step(db(), work_profile(), work_id(kAgentWork), fact.id, step.id);
  ASSERT_TRUE(found.has_value()) << static_cast<int>(found.error());
  EXPECT_EQ(found->step, step);
  EXPECT_EQ(found->execution.fact, fact);
  EXPECT_EQ(find_work_execution_step(db(), work_profile(), work_id(kAgentWork), fact.id, step.id), step);
}

TEST_F(WorkExecutions, TheWriterReplacesOneBodyAndConflictsOnAnUnknownId) {
  WorkExecutionFact fact = approved();
  add(fact);
  fact.status = WorkExecutionStatus::Cancelled;
  ASSERT_TRUE(update_work_execution_body(db(), work_id(kWork), fact).has_value());
  auto loaded = load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->front().fact, fact);

  // The fresh id matches no row. The writer reports that as a conflict and does not insert the
  // execution.
  EXPECT_EQ(update_work_execution_body(db(), work_id(kWork), approved()),
            std::unexpected(WorkStoreRefusal::Conflict));
  // With a request of 600,000 characters the encoded body passes the 524,288-byte cap. The id is a
  // stored one, so the writer's refusal comes from the size, and it is the same one the encoder
  // gives.
  fact.spec.request = std::string(600'000, 'r');
  EXPECT_EQ(encode_work_execution_body(fact), std::unexpected(WorkStoreRefusal::Capacity));
  EXPECT_EQ(update_work_execution_body(db(), work_id(kWork), fact), std::unexpected(WorkStoreRefusal::Capacity));
}

// Parts that are planned, running or waiting become stopped and get an end time; done and failed
// parts are left as they are. No database is needed, since the call works on the fact in memory.
TEST(WorkParts, OpenPartsStopAtTheLaterOfTheirStartAndNow) {
  using core::work::parts::WorkPartStateV1;
  struct Case {
    WorkPartStateV1 state;
    std::optional<std::string> started;
    std::optional<std::string> ended;  // after
    WorkPartStateV1 after;
  };
  // The manual clock reads 2026-01-01T00:00:00Z.
  const std::string now = "1767225600000";
  // A start 1 ms after the clock wins and is written back without its plus sign, so a part does
  // not end before it began. An earlier start gives way to the clock. A start that is missing,
  // empty, not a number or too large for 64 bits counts as none, and the clock is used.
  const Case cases[] = {
      {WorkPartStateV1::Running, "+1767225600001", "1767225600001", WorkPartStateV1::Stopped},
      {WorkPartStateV1::Running, "1700000000000", now, WorkPartStateV1::Stopped},
      {WorkPartStateV1::Waiting, "soon", now, WorkPartStateV1::Stopped},
      {WorkPartStateV1::Waiting, "", now, WorkPartStateV1::Stopped},
      {WorkPartStateV1::Running, "99999999999999999999999", now, WorkPartStateV1::Stopped},
      {WorkPartStateV1::Planned, std::nullopt, now, WorkPartStateV1::Stopped},
      {WorkPartStateV1::Done, "1", "2", WorkPartStateV1::Done},
      {WorkPartStateV1::Failed, "1", std::nullopt, WorkPartStateV1::Failed},
  };
  WorkExecutionFact fact;
  for (const Case& c : cases) {
    core::work::parts::WorkPartFactV1 part;
    part.state = c.state;
    part.started_ms = c.started;
    // Done has an end time beforehand and Failed has none, which shows both that an existing end
    // is kept and that a missing one is not filled in for a closed part.
    if (c.state == WorkPartStateV1::Done) part.ended_ms = "2";
    fact.parts.push_back(part);
  }
  platform::ManualClock clock;
  stop_running_work_parts(fact, clock);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fact.parts[i].state, cases[i].after) << i;
    EXPECT_EQ(fact.parts[i].ended_ms, cases[i].ended) << i;
  }

  // A clock before 1970 counts as 0.
  fact.parts.front().state = WorkPartStateV1::Running;
  // The first call stopped this part, so it is set running again and its old end is overwritten.
  // The plus sign and the leading zeros are read as part of the number 42, which is later than 0.
  fact.parts.front().started_ms = "+0042";
  clock.set_wall_now(platform::Clock::wall_time_point{} - std::chrono::hours(1));
  stop_running_work_parts(fact, clock);
  EXPECT_EQ(fact.parts.front().ended_ms, "42");
}

}  // namespace work_runtime_test
}  // namespace nomvel::store
