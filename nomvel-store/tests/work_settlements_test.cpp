// The run loop's settlements over a real profile database, each inside a transaction that is committed on a value and
// rolled back on a refusal: attempts admitted inside their window and their worker budget, settlements that never
// record an unobserved outcome as confirmed, the checks of results, budgets, steps and lead-run parts, and the agent
// run written off before it started.

#include "nomvel/store/hub/work_settlements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "work_run_fixture.hpp"

namespace nomvel::store {
namespace work_settlements_test {

using namespace test_support::work_fixture;
using namespace test_support::work_run_fixture;
using test_support::WorkRunTest;
namespace rt = core::work::runtime;
namespace sk = rt::step_kind;
namespace st = settlement;
using core::work::ids::WorkAttemptId;
using core::work::ids::WorkCommandId;
using core::work::ids::WorkExecutionId;
using core::work::ids::WorkRuntimeSessionId;
using core::work::store::WorkRequestOrigin;
using rt::WorkExecutionFact;
using rt::WorkExecutionStatus;

constexpr const char* kWork = kRunWork;
// Approvals made through command are dated at this tick, and settle uses it unless told otherwise.
// With a 60-second timeout, a run approved here has a window from 5000 to 65000.
constexpr std::int64_t kTick = 5000;
// In order: model tokens, cost in micro-USD, operations, timeout in seconds and workers. The tests
// below repeat these numbers literally in their expected values, so a change here has to be
// carried there.
constexpr rt::WorkExecutionLimits kLimits{1000, 1000, 10, 60, 2};

// The 48 steps granted here are the number AStepPastTheBudgetIsRefused fills up by hand, so the
// two must change together. A lead model is set only on request, for the test that records parts.
rt::WorkAgentGrantV1 agent_grant(bool lead = false) {
  rt::WorkAgentGrantV1 grant;
  grant.model = "gpt-4.1-mini";
  grant.max_turns = 4;
  grant.max_steps = 48;
  grant.browse_hops = 1;
  if (lead) {
    grant.lead = core::work::model::WorkModelRef{core::work::model::WorkModelProvider::Compatible,
                                                 core::work::model::WorkModelWire::ChatCompletions, "local-model"};
  }
  return grant;
}

// No status is passed to step_of, because the tests that use this step need a command whose
// outcome is still open.
rt::WorkStepFact command_step() {
  rt::WorkStepFact step = step_of(sk::RunCommand{"/home/me/project", "ls", std::nullopt, std::nullopt});
  // The local record has to exist before its policy can be assigned through the arrow on the next
  // line.
  step.local.emplace();
  step.local->policy = core::work::WorkCommandPolicyV1{core::work::WorkCommandClassV1::Read,
                                                       core::work::WorkCommandReasonV1::Inspection,
                                                       core::work::WorkCommandApprovalScopeV1::None,
                                                       "/home/me/project"};
  return step;
}

// The times follow the state, so that a part is consistent in itself: a planned one has neither, a
// running one has only the start "1000", and a done one also has the end "2000".
core::work::parts::WorkPartFactV1 part(core::work::ids::WorkPartId id, core::work::parts::WorkPartStateV1 state,
                                       std::string goal = "Find a flat") {
  core::work::parts::WorkPartFactV1 p;
  p.id = id;
  p.title = "Stay";
  p.goal = std::move(goal);
  p.state = state;
  if (state != core::work::parts::WorkPartStateV1::Planned) p.started_ms = "1000";
  if (state == core::work::parts::WorkPartStateV1::Done) p.ended_ms = "2000";
  return p;
}

// Each helper that calls the store runs in its own transaction and reads the Work's revision at
// that moment. A test can therefore chain settlements without tracking revisions, and a refusal
// seen here does not come from a stale revision.
class WorkSettlements : public WorkRunTest {
 public:
  // Tick and origin are parameters so that a test can move one of them out of range while
  // everything else stays valid.
  WorkStoreResult<WorkSettlementReply> settle(const WorkRunSettlement& s, std::int64_t tick = kTick,
                                              WorkRequestOrigin origin = WorkRequestOrigin::RunLoop) {
    return in_transaction(
        [&] { return apply_work_settlement(db(), caller(tick), origin, work_id(kWork), rev(revision()), s); });
  }
  // Each call generates a new command id, so two calls with the same intent are two separate
  // commands and not a repeat of one.
  WorkStoreResult<WorkRunCommandReply> command(const rt::WorkRuntimeIntent& intent) {
    const std::optional<core::work::context::WorkContextDisclosureV1> none;
    return in_transaction([&] {
      return apply_work_runtime_command(db(), caller(kTick),
                                        {work_id(kWork), rev(revision()), WorkCommandId::generate(), none, intent});
    });
  }

  // An approved agent run, not yet started.
  WorkExecutionId begun(rt::WorkAgentGrantV1 grant = agent_grant()) {
    // EXPECT and not ASSERT, because a googletest ASSERT returns without a value and cannot be
    // used in a function that returns one. On a refusal the test is marked failed and goes on with
    // a default id.
    auto reply = command(rt::intent::BeginAgent{std::move(grant), kLimits});
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->receipt.execution : WorkExecutionId{};
  }
  // An agent run whose attempt the run loop started; its attempt.
  WorkAttemptId started(WorkExecutionId id) {
    // The caller of the store chooses the attempt id, so it is generated here and returned even
    // when the admission was refused; the EXPECT has then already failed the test.
    const WorkAttemptId attempt = WorkAttemptId::generate();
    auto admitted = settle(st::AttemptStarted{id, attempt, stored(id).spec.nodes.front().node});
    EXPECT_TRUE(admitted.has_value()) << (admitted ? 0 : static_cast<int>(admitted.error()));
    return attempt;
  }
  // The running agent with these steps.
  void with_steps(WorkExecutionId id, std::vector<rt::WorkStepFact> steps) {
    // This rewrites the stored fact directly and not through a settlement, so a test can set up
    // steps without meeting the step checks. The whole list is replaced, and an empty one clears
    // it. Call it after started, so that the fact read back already holds the attempt.
    WorkExecutionFact fact = stored(id);
    fact.steps = std::move(steps);
    restore(fact);
  }
};

// ---- Attempts ----

TEST_F(WorkSettlements, AnAttemptIsAdmittedOnlyInsideItsWindow) {
  const WorkExecutionId id = begun();
  const auto node = stored(id).spec.nodes.front().node;
  // The window is the approval tick plus the 60-second timeout.
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), node}, kTick + 60'000),
            std::unexpected(WorkStoreRefusal::Conflict));
  // The end of the window is exclusive: 65000 was refused above, while 64999 is admitted with 1 ms
  // left. That this run can still start also shows that the refusal left it untouched.
  auto admitted = settle(st::AttemptStarted{id, WorkAttemptId::generate(), node}, kTick + 59'999);
  ASSERT_TRUE(admitted.has_value()) << static_cast<int>(admitted.error());
  EXPECT_EQ(admitted->admitted_ms_left, 1u);
  EXPECT_EQ(stored(id).status, WorkExecutionStatus::Running);
  // The tick is inside the window and only one of the run's two workers is busy, so what stands in
  // the way is the attempt already running.
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), node}),
            std::unexpected(WorkStoreRefusal::Conflict));
}

TEST_F(WorkSettlements, ConcurrentAttemptsStayWithinTheWorkerBudget) {
  // plan_of gives the plan basis revision 1 and revision 2, so the Work is first moved from 1 to 2
  // to match it.
  ASSERT_TRUE(bump_work_revision(db(), work_id(kWork), rev(1), core::work::WorkAuthor::User, clock).has_value());
  const core::work::WorkPlanRevision plan = plan_of(3);
  put_current_plan(kWork, plan);
  // Only the spec of this fact is used; the run's real id comes from the receipt. Each of the
  // three nodes gets 1000 / 3 = 333 tokens, 333 of cost and 10 / 3 = 3 operations, so their sums
  // of 999, 999 and 9 stay within the run's limits.
  WorkExecutionFact shape = approved_execution(plan, 3);
  // Lowered from the fixture's 4, so that the workers run out before the three nodes do.
  shape.spec.limits.max_workers = 2;
  auto approved = command(rt::intent::Approve{shape.spec});
  ASSERT_TRUE(approved.has_value()) << static_cast<int>(approved.error());
  const WorkExecutionId id = approved->receipt.execution;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(settle(st::AttemptStarted{id, WorkAttemptId::generate(), plan.draft.nodes[i].id}).has_value()) << i;
  }
  // The third node is approved, has no attempt yet and is inside the window, which leaves the two
  // busy workers as the reason.
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), plan.draft.nodes[2].id}),
            std::unexpected(WorkStoreRefusal::Conflict));
  // A node the execution was not approved for is the caller's error.
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), core::work::ids::WorkPlanNodeId::generate()}),
            std::unexpected(WorkStoreRefusal::Invalid));

  // A reviewed plan's success delivers one result per expected output.
  const WorkAttemptId first = stored(id).attempts.front().id;
  // plan_node gives each node one expected output, "list", so an empty list of results is one
  // short.
  EXPECT_EQ(settle(st::AttemptSettled{id, first, rt::WorkAttemptStatus::Succeeded,
                                      rt::WorkUsage{1, 1, 1, rt::WorkUsageAccounting::Exact}, {}, std::nullopt}),
            std::unexpected(WorkStoreRefusal::Invalid));
}

// Three different refusals are told apart here: a wrong origin is Invalid, an unknown execution is
// NotFound, and a run owned by another session is a Conflict.
TEST_F(WorkSettlements, OnlyTheHostOfTheRunMaySettleIt) {
  const WorkExecutionId id = begun();
  const auto node = stored(id).spec.nodes.front().node;
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), node}, kTick, WorkRequestOrigin::Person),
            std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(settle(st::CancelSettled{WorkExecutionId::generate()}), std::unexpected(WorkStoreRefusal::NotFound));
  // The trigger is dropped first because it guards the columns that bind a run, and the owner
  // session is being changed behind the store's back. The UPDATE has no WHERE clause, which is
  // enough as this test has a single execution.
  run(db(), "DROP TRIGGER work_executions_binding_immutable;"
            "UPDATE work_executions SET owner_session = '01J9ZQ0000000000000000SES0'");
  EXPECT_EQ(settle(st::AttemptStarted{id, WorkAttemptId::generate(), node}),
            std::unexpected(WorkStoreRefusal::Conflict));
}

// ---- Nothing unobserved is confirmed ----

TEST_F(WorkSettlements, ASuccessOverAPendingCommandIsAnUnknownOutcome) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  with_steps(id, {command_step()});
  // Read after the steps are written, so that the difference checked below counts the settlement
  // alone.
  const std::int64_t before = revision();
  auto settled = settle(st::AttemptSettled{id, attempt, rt::WorkAttemptStatus::Succeeded,
                                           rt::WorkUsage{10, 10, 1, rt::WorkUsageAccounting::Exact}, {}, std::nullopt});
  ASSERT_TRUE(settled.has_value()) << static_cast<int>(settled.error());
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(text(db(), "SELECT author FROM work_events ORDER BY revision DESC LIMIT 1"), "primary_agent");
  const WorkExecutionFact fact = stored(id);
  EXPECT_EQ(fact.status, WorkExecutionStatus::Interrupted);
  EXPECT_EQ(fact.attempts.front().status, rt::WorkAttemptStatus::OutcomeUnknown);
  // The exact usage of 10, 10 and 1 sent with the success is dropped, since an attempt with an
  // unknown outcome has no figure to vouch for.
  EXPECT_FALSE(fact.attempts.front().usage.has_value());
  EXPECT_EQ(fact.steps.front().note, "Work ended before this step's outcome was confirmed");
}

// Unlike a pending command, a pending question does not stop the run from completing; it only
// costs the attempt its exact usage.
TEST_F(WorkSettlements, ASuccessOverAPendingQuestionKeepsAReservation) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  with_steps(id, {step_of(sk::Ask{"Which month?", {}, std::nullopt, std::nullopt}),
                  step_of(sk::Finish{}, rt::WorkStepStatus::Succeeded)});
  auto settled = settle(st::AttemptSettled{id, attempt, rt::WorkAttemptStatus::Succeeded,
                                           rt::WorkUsage{10, 10, 1, rt::WorkUsageAccounting::Exact}, {}, std::nullopt});
  ASSERT_TRUE(settled.has_value()) << static_cast<int>(settled.error());
  const WorkExecutionFact fact = stored(id);
  EXPECT_EQ(fact.status, WorkExecutionStatus::Completed);
  // The reported 10, 10 and 1 are replaced by the run's full limits from kLimits, marked as a
  // reservation and not as a measurement.
  EXPECT_EQ(fact.attempts.front().usage,
            (rt::WorkUsage{1000, 1000, 10, rt::WorkUsageAccounting::ConservativeReservation}));
  EXPECT_EQ(fact.steps[0].note, "Work ended before this step's outcome was confirmed");
  // The finish step had already succeeded, yet the settlement still adds a note to it about the
  // question left open.
  EXPECT_EQ(fact.steps[1].note, "Finished; some background step outcomes could not be confirmed");
}

TEST_F(WorkSettlements, ASuccessWithResultsOverAnUnconfirmedStepIsRefused) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  with_steps(id, {command_step()});
  const WorkExecutionFact fact = stored(id);
  // The result names the run's own execution, node and attempt, so a mismatch in these cannot be
  // what gets it refused.
  core::work::artifact::WorkArtifactV1 result;
  result.id = core::work::ids::WorkArtifactId::generate();
  result.execution = id;
  result.node = fact.spec.nodes.front().node;
  result.attempt = attempt;
  result.output = "Result";
  result.title = "Trains";
  EXPECT_EQ(settle(st::AttemptSettled{id, attempt, rt::WorkAttemptStatus::Succeeded,
                                      rt::WorkUsage{10, 10, 1, rt::WorkUsageAccounting::Exact}, {result},
                                      std::nullopt}),
            std::unexpected(WorkStoreRefusal::Invalid));
  // Without results the same success is accepted and recorded as an interruption; with results it
  // is refused outright and the stored fact stays exactly as it was.
  EXPECT_EQ(stored(id), fact);
}

// ---- Settlement checks ----

TEST_F(WorkSettlements, ABudgetOnlyGrowsAndKeepsItsTimeAndWorkers) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  // One lowered field refuses the whole change: the tokens grow to 2000, but the cost falls from
  // 1000 to 999.
  EXPECT_EQ(settle(st::LimitsRaised{id, attempt, {2000, 999, 10, 60, 2}}), std::unexpected(WorkStoreRefusal::Invalid));
  // The timeout may not even grow: 61 seconds in place of 60 is refused.
  EXPECT_EQ(settle(st::LimitsRaised{id, attempt, {2000, 1000, 10, 61, 2}}), std::unexpected(WorkStoreRefusal::Invalid));
  ASSERT_TRUE(settle(st::LimitsRaised{id, attempt, {2000, 1000, 10, 60, 2}}).has_value());
  EXPECT_EQ(stored(id).spec.limits.model_tokens, 2000u);
  // The raise has to reach the agent's node as well as the run, as each holds its own copy of the
  // limits.
  EXPECT_EQ(stored(id).spec.nodes.front().limits.model_tokens, 2000u);
}

TEST_F(WorkSettlements, AStepPastTheBudgetIsRefused) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  std::vector<rt::WorkStepFact> steps;
  // These steps have all succeeded, so finished steps count towards the budget too.
  for (int i = 0; i < 48; ++i) steps.push_back(step_of(sk::Steer{"note " + std::to_string(i)}, rt::WorkStepStatus::Succeeded));
  with_steps(id, std::move(steps));
  const st::StepRecorded search{id, attempt, step_of(sk::Search{"Rome museums"}), {}, std::nullopt, std::nullopt,
                                 std::nullopt};
  EXPECT_EQ(settle(search), std::unexpected(WorkStoreRefusal::Conflict));
  // The very same settlement is admitted once the list is empty, which shows that the stored steps
  // caused the refusal and not the search itself.
  with_steps(id, {});
  auto recorded = settle(search);
  ASSERT_TRUE(recorded.has_value()) << static_cast<int>(recorded.error());
  EXPECT_EQ(stored(id).steps.size(), 1u);
}

TEST_F(WorkSettlements, AReadStepSettlesWithThePageItReadAndNoOtherStepKeepsOne) {
  const WorkExecutionId id = begun();
  const WorkAttemptId attempt = started(id);
  const rt::WorkStepFact read = step_of(sk::Read{"https://docs.example/pricing", {}, {}});
  const rt::WorkStepFact search = step_of(sk::Search{"Rome museums"});
  with_steps(id, {read, search});
  const auto node = stored(id).spec.nodes.front().node;
  // Builds the same settlement for either step, so that the kind of step is what decides between
  // the two outcomes. The evidence and the page record share one freshly generated id.
  const auto settled_with_page = [&](core::work::ids::WorkStepId step) {
    st::StepSettled s;
    s.execution = id;
    s.attempt = attempt;
    s.step = step;
    s.usage = rt::WorkUsage{};
    const auto page = core::work::ids::WorkArtifactId::generate();
    s.evidence = page;
    s.page = rt::WorkPageRecordV1{page, node, attempt, {"https://docs.example/pricing", "Plans", "Pricing", false, 7}};
    return s;
  };
  const WorkExecutionFact before = stored(id);
  EXPECT_EQ(settle(settled_with_page(search.id)), std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(stored(id), before);

  // Kept in a variable because each call of the lambda generates a new page id, and the checks
  // below compare with the one that was sent.
  const st::StepSettled kept = settled_with_page(read.id);
  auto settled = settle(kept);
  ASSERT_TRUE(settled.has_value()) << static_cast<int>(settled.error());
  const WorkExecutionFact after = stored(id);
  ASSERT_EQ(after.page_evidence.size(), 1u);
  EXPECT_EQ(after.page_evidence[0], *kept.page);
  const auto step = std::ranges::find(after.steps, read.id, &rt::WorkStepFact::id);
  // Stops the test before the end iterator could be dereferenced below.
  ASSERT_NE(step, after.steps.end());
  EXPECT_EQ(step->status, rt::WorkStepStatus::Succeeded);
  EXPECT_EQ(step->evidence, std::optional(kept.page->id));
}

TEST_F(WorkSettlements, LeadRunPartsAreBoundedAndOnlyOpenOnesAreReplaced) {
  using core::work::parts::WorkPartStateV1;
  const WorkExecutionId id = begun(agent_grant(true));
  const WorkAttemptId attempt = started(id);
  const auto open = core::work::ids::WorkPartId::generate();
  ASSERT_TRUE(settle(st::PartRecorded{id, attempt, part(open, WorkPartStateV1::Running)}).has_value());
  // A part with a known id replaces the stored one while it is open, so the count stays at 1 and
  // the goal changes.
  ASSERT_TRUE(settle(st::PartRecorded{id, attempt, part(open, WorkPartStateV1::Running, "Find a cheaper flat")}));
  EXPECT_EQ(stored(id).parts.size(), 1u);
  EXPECT_EQ(stored(id).parts.front().goal, "Find a cheaper flat");
  ASSERT_TRUE(settle(st::PartRecorded{id, attempt, part(open, WorkPartStateV1::Done)}).has_value());
  // Done is final: the same id can no longer be recorded, not even as running again.
  EXPECT_EQ(settle(st::PartRecorded{id, attempt, part(open, WorkPartStateV1::Running)}),
            std::unexpected(WorkStoreRefusal::Conflict));
  // Fifteen new parts join the finished one, which still counts, and make 16. The next one is the
  // seventeenth and is refused for capacity.
  for (int i = 1; i < 16; ++i) {
    ASSERT_TRUE(settle(st::PartRecorded{id, attempt, part(core::work::ids::WorkPartId::generate(),
                                                          WorkPartStateV1::Planned)}))
        << i;
  }
  EXPECT_EQ(settle(st::PartRecorded{id, attempt, part(core::work::ids::WorkPartId::generate(),
                                                      WorkPartStateV1::Planned)}),
            std::unexpected(WorkStoreRefusal::Capacity));
}

TEST_F(WorkSettlements, AnAgentRunThatNeverStartedIsWrittenOff) {
  const WorkExecutionId id = begun();
  const std::int64_t before = revision();
  // This calls the store function directly and not through settle, so it needs its own transaction
  // and passes the revision itself. The attempt id is new and matches nothing stored, as the run
  // was approved but no attempt was ever admitted.
  auto settled = in_transaction([&] {
    return settle_finished_agent_step(db(), caller(kTick), WorkRequestOrigin::RunLoop, work_id(kWork), rev(before), id,
                                      WorkAttemptId::generate());
  });
  ASSERT_TRUE(settled.has_value()) << static_cast<int>(settled.error());
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(stored(id).status, WorkExecutionStatus::Interrupted);
}

}  // namespace work_settlements_test
}  // namespace nomvel::store
