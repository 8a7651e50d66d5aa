// The person's run commands over a real profile database, each inside a transaction that is committed on a value
// and rolled back on a refusal, as the storage actor runs them: replays answered from their receipts, the two starts
// with their one-node plans, approvals with their time windows, cancels and written-off runs, and the commands that
// act on a running agent.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "nomvel/core/work/execution_records.hpp"
#include "work_run_fixture.hpp"

namespace nomvel::store {
namespace work_run_commands_test {

using namespace test_support::work_fixture;
using namespace test_support::work_run_fixture;
using test_support::WorkRunTest;
namespace rt = core::work::runtime;
namespace intent = rt::intent;
namespace sk = rt::step_kind;
using core::work::ids::WorkCommandId;
using core::work::ids::WorkExecutionId;
using core::work::ids::WorkRuntimeSessionId;
using rt::WorkExecutionFact;
using rt::WorkExecutionStatus;
using rt::WorkRuntimeIntent;

constexpr const char* kWork = kRunWork;
constexpr const char* kSession = kRunSession;
// Stands in the owner_session column for a process other than the one issuing commands, so a
// stored run looks as if it were left behind by an earlier session.
constexpr const char* kEarlierSession = "01J9ZQ0000000000000000SES0";
constexpr std::string_view kObjective = kRunObjective;
// The tick handed to each command as the caller's monotonic time. An approval must store exactly
// this value, while its wall time comes from the fixture's clock.
constexpr std::int64_t kTick = 5000;

// The fourth number is the timeout in seconds, which an approval turns into a 60,000 ms window.
// The first is the token budget and the last the number of workers. The first and third come back
// as 1000 and 10 in the usage reserved when a free run is cancelled.
constexpr rt::WorkExecutionLimits kAgentLimits{1000, 1000, 10, 60, 2};
// A public read is held to a tighter envelope than an agent: raising the third number from 1 to 2
// is enough to have the start refused.
constexpr rt::WorkExecutionLimits kReadLimits{1000, 1000, 1, 60, 1};

WorkCommandId new_command() { return WorkCommandId::generate(); }

// The step budget is a parameter because several rules hang on it: 0 makes the grant unacceptable,
// 10 leaves room for eight steps once a person steers, and 255 is the most its eight-bit type can
// hold.
rt::WorkAgentGrantV1 agent_grant(std::uint8_t max_steps = 10) {
  rt::WorkAgentGrantV1 grant;
  grant.provider = core::work::search::WorkSearchProvider::OpenAi;
  grant.model = "gpt-4.1-mini";
  grant.max_turns = 4;
  grant.max_steps = max_steps;
  grant.browse_hops = 1;
  return grant;
}

// A run that may reach nothing that charges: the browser's results page and a model the person runs.
rt::WorkAgentGrantV1 free_grant() {
  rt::WorkAgentGrantV1 grant = agent_grant();
  grant.no_usage_charge = true;
  grant.provider = core::work::search::WorkSearchProvider::Browser;
  grant.model = "google";
  grant.lead = core::work::model::WorkModelRef{core::work::model::WorkModelProvider::Compatible,
                                               core::work::model::WorkModelWire::ChatCompletions, "local-model"};
  return grant;
}

// A read is accepted when its query equals the Work's objective character for character, so the
// tests pass kObjective wherever the start is meant to succeed.
WorkRuntimeIntent read_public(std::string query, rt::WorkExecutionLimits limits = kReadLimits) {
  return intent::ReadPublic{{core::work::search::WorkSearchProvider::OpenAi, "gpt-4.1-mini", std::move(query)},
                            limits};
}
WorkRuntimeIntent begin_agent(rt::WorkExecutionLimits limits = kAgentLimits, rt::WorkAgentGrantV1 grant = agent_grant()) {
  return intent::BeginAgent{std::move(grant), limits};
}

// The environment id is new on each call, so two disclosures never compare equal. A test that
// later compares the stored context has to keep the value it sent.
core::work::context::WorkContextDisclosureV1 disclosure(core::work::context::WorkContextPurpose purpose) {
  core::work::context::WorkContextDisclosureV1 context;
  context.environment = core::work::ids::WorkEnvironmentId::generate();
  context.environment_revision = rev(1);
  context.purpose = purpose;
  context.blocks = true;
  return context;
}

// The folder is copied into the command first and moved into the policy last, so both name the
// same root. Swapping these uses would leave the command with a moved-from string.
rt::WorkStepFact command_step(std::string root, core::work::WorkCommandApprovalScopeV1 scope) {
  rt::WorkStepFact step = step_of(sk::RunCommand{root, "make test", std::nullopt, std::nullopt});
  step.local.emplace();
  // Each scope goes with the class of command that asks for it.
  using core::work::WorkCommandClassV1;
  // Folder gives Write, None gives Read, and any other scope gives Ask.
  const WorkCommandClassV1 kind = scope == core::work::WorkCommandApprovalScopeV1::Folder  ? WorkCommandClassV1::Write
                                  : scope == core::work::WorkCommandApprovalScopeV1::None ? WorkCommandClassV1::Read
                                                                                          : WorkCommandClassV1::Ask;
  step.local->policy = core::work::WorkCommandPolicyV1{kind,
                                                       core::work::WorkCommandReasonV1::ProjectExecution, scope,
                                                       std::move(root)};
  return step;
}

// The run_option flag is what lets a person's approval cover the rest of the run. Without it,
// approving for the whole run is refused and a decision for the single step is still taken.
rt::WorkStepFact confirm_step(bool run_option) {
  rt::WorkConfirmV1 confirm;
  confirm.site = "mail.example.com";
  confirm.category = rt::WorkConfirmCategoryV1::Edit;
  confirm.headline = "Save the draft";
  confirm.action = "press Save";
  confirm.run_option = run_option;
  return step_of(sk::Confirm{confirm});
}

// Adds to the shared fixture a way to send one command as the storage actor would, and shortcuts
// to a begun run, a running one and a published result. The shortcuts to a running state edit the
// stored fact directly and leave no command receipt behind.
class WorkRunCommands : public WorkRunTest {
 public:
  // The default command id is generated anew for each call, so a replay happens when a test passes
  // the same id twice. The driver_lost flag travels beside the intent and marks a request made by
  // the program and not by the person.
  WorkStoreResult<WorkRunCommandReply> apply(const WorkRuntimeIntent& i, std::int64_t expected,
                                             WorkCommandId command = new_command(),
                                             const std::optional<core::work::context::WorkContextDisclosureV1>&
                                                 context = std::nullopt,
                                             bool driver_lost = false) {
    return in_transaction([&] {
      return apply_work_runtime_command(db(), caller(kTick),
                                        {work_id(kWork), rev(expected), command, context, i, driver_lost});
    });
  }

  // Begins an agent run at the current revision; its execution.
  WorkExecutionId begun(rt::WorkAgentGrantV1 grant = agent_grant()) {
    // Reading the revision at the time of the call lets a test begin a run after any number of
    // earlier commands without working out the number itself.
    auto reply = apply(begin_agent(kAgentLimits, std::move(grant)), revision());
    // A function that returns a value cannot use ASSERT, so a refused start is recorded as a
    // failure here and the caller receives a default id.
    EXPECT_TRUE(reply.has_value()) << (reply ? 0 : static_cast<int>(reply.error()));
    return reply ? reply->receipt.execution : WorkExecutionId{};
  }
  // An agent run that has started: one open attempt and the given steps.
  WorkExecutionId running_agent(std::vector<rt::WorkStepFact> steps, rt::WorkAgentGrantV1 grant = agent_grant()) {
    // The run is begun through the real command, so its plan, grant, owner and time window are
    // genuine. What the run loop would have added, the status, the attempt and the steps, is then
    // written over the stored fact.
    const WorkExecutionId id = begun(std::move(grant));
    WorkExecutionFact fact = stored(id);
    fact.status = WorkExecutionStatus::Running;
    // The attempt belongs to the single node of the minted plan and has no usage yet, which is
    // what marks it as still unaccounted for when the run is cancelled or interrupted.
    fact.attempts.push_back({core::work::ids::WorkAttemptId::generate(), fact.spec.nodes.front().node,
                             rt::WorkAttemptStatus::Running, std::nullopt});
    fact.steps = std::move(steps);
    restore(fact);
    return id;
  }
  // A result of the run's first attempt, published by a step of its own (not yet stored).
  static core::work::artifact::WorkArtifactV1 published(WorkExecutionFact& fact, std::string title,
                                                        core::work::WorkArtifactDataV1 data) {
    // Needs a fact that already has an attempt, so it follows running_agent. The caller must
    // restore the fact afterwards for the result to reach the database.
    core::work::artifact::WorkArtifactV1 artifact;
    artifact.id = core::work::ids::WorkArtifactId::generate();
    artifact.execution = fact.id;
    artifact.node = fact.spec.nodes.front().node;
    artifact.attempt = fact.attempts.front().id;
    artifact.output = "Result";
    artifact.title = std::move(title);
    artifact.data = std::move(data);
    artifact.review = core::work::WorkOutputReview::SourceMappedNeedsReview;
    // The fact receives a copy. Later changes to the fact's result do not reach the returned
    // value, so a test that needs both alike sets both or reads the result back from the fact.
    fact.artifacts.push_back(artifact);
    // The result is tied to the run's history by a finished step that lists its id, the same shape
    // a run that published it would leave.
    rt::WorkStepFact publish = step_of(sk::Publish{}, rt::WorkStepStatus::Succeeded);
    publish.artifacts.push_back(artifact.id);
    fact.steps.push_back(publish);
    return artifact;
  }
};

// ---- Replay ----

TEST_F(WorkRunCommands, ARepeatedStartIsAnsweredFromItsReceiptAndWritesNothing) {
  // The id is held in a variable because the second call must carry the same one to count as a
  // repeat.
  const WorkCommandId command = new_command();
  auto first = apply(begin_agent(), 1, command);
  ASSERT_TRUE(first.has_value()) << static_cast<int>(first.error());
  EXPECT_EQ(first->kind, WorkRunReplyKind::AgentBegun);
  EXPECT_FALSE(first->replayed);
  // A start from revision 1 ends at 3: storing the plan takes revision 2 and approving the
  // execution takes revision 3.
  EXPECT_EQ(first->receipt.applied_revision, rev(3));
  EXPECT_EQ(first->projection.work.revision, rev(3));
  ASSERT_EQ(first->projection.executions.size(), 1u);

  // The digest is that of the compact request document, kept as 32 raw bytes.
  const auto document = core::work::work_command_text(rev(1), begin_agent(), std::nullopt);
  ASSERT_TRUE(document.has_value());
  // The document is a three-part array: the expected revision written as a string, the intent, and
  // the context, which is null when none was given. All three therefore enter the digest.
  EXPECT_TRUE(document->text.starts_with(R"(["1",{"kind":"begin_agent",)"));
  EXPECT_TRUE(document->text.ends_with("},null]"));
  // SQLite's hex() writes capital letters, so the expected digest is raised to capitals before the
  // two are compared.
  EXPECT_EQ(text(db(), "SELECT hex(request_digest) FROM work_commands"),
            text(db(), "SELECT upper('" + core::work::sha256_hex(document->text) + "')"));

  const std::int64_t events = count("work_events");
  // The repeat still says it expects revision 1 although the Work is now at 3. It succeeds because
  // the receipt is looked up before the revision is checked; in the other order a client that lost
  // its first answer would get a conflict.
  auto again = apply(begin_agent(), 1, command);
  ASSERT_TRUE(again.has_value()) << static_cast<int>(again.error());
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->receipt, first->receipt);
  EXPECT_EQ(again->projection, first->projection);
  // Unchanged counts of events, executions and receipts show that the second answer was read back
  // and not carried out again.
  EXPECT_EQ(count("work_events"), events);
  EXPECT_EQ(count("work_executions"), 1);
  EXPECT_EQ(count("work_commands"), 1);

  // A public read replays with its flag too; a plain command's answer has none.
  const WorkExecutionId id = first->receipt.execution;
  const WorkCommandId cancel = new_command();
  // The start left the Work at 3 and this cancel takes it to 4. It also settles the run, without
  // which the public read below would be refused because another execution is live.
  ASSERT_TRUE(apply(intent::Cancel{id, std::nullopt}, 3, cancel).has_value());
  auto cancelled = apply(intent::Cancel{id, std::nullopt}, 3, cancel);
  ASSERT_TRUE(cancelled.has_value());
  // The second cancel is answered from its receipt as well, but the flag is reported for the two
  // kinds of start and stays false for other commands.
  EXPECT_FALSE(cancelled->replayed);
  EXPECT_EQ(cancelled->kind, WorkRunReplyKind::CommandApplied);
  const WorkCommandId read = new_command();
  ASSERT_TRUE(apply(read_public(std::string(kObjective)), 4, read).has_value());
  auto read_again = apply(read_public(std::string(kObjective)), 4, read);
  ASSERT_TRUE(read_again.has_value());
  EXPECT_TRUE(read_again->replayed);
  EXPECT_EQ(read_again->kind, WorkRunReplyKind::PublicReadBegun);
}

// One changed part of an otherwise identical request, sent under a command id that has already
// been used.
struct ReuseCase {
  const char* name;
  bool other_intent;
  bool with_context;
  // The revision sent with the reused id. The first request was sent with 1, so 1 repeats it and 2
  // changes the request.
  std::int64_t expected;
};

// The rows vary the three parts of the request document one at a time, so that none of them can
// drop out of the comparison with the stored digest unnoticed.
constexpr ReuseCase kReuseCases[] = {
    {"another intent", true, false, 1},
    {"another context", false, true, 1},
    {"another expected revision", false, false, 2},
};

TEST_F(WorkRunCommands, ACommandIdReusedForAnotherRequestIsAConflict) {
  const WorkCommandId command = new_command();
  ASSERT_TRUE(apply(read_public(std::string(kObjective)), 1, command).has_value());
  for (const ReuseCase& c : kReuseCases) {
    SCOPED_TRACE(c.name);
    // The first request carried no context, so sending any context at all changes the document.
    const auto context = c.with_context ? std::optional(disclosure(core::work::context::WorkContextPurpose::PublicRead))
                                        : std::nullopt;
    const WorkRuntimeIntent i = read_public(c.other_intent ? "Plan a week in Paris" : std::string(kObjective));
    EXPECT_EQ(apply(i, c.expected, command, context), std::unexpected(WorkStoreRefusal::Conflict));
  }
  // The one row is the receipt of the first request; the refused ones neither replace it nor add
  // their own.
  EXPECT_EQ(count("work_commands"), 1);
}

TEST_F(WorkRunCommands, AReceiptThatDoesNotAnswerItsCommandIsInvalid) {
  const WorkCommandId command = new_command();
  // The start is applied at revision 3, and that number in the receipt is what the next statement
  // alters. The trigger has to go first because it forbids changing a stored receipt.
  ASSERT_TRUE(apply(begin_agent(), 1, command).has_value());
  // The receipt names a revision the Work never reached.
  run(db(), "DROP TRIGGER work_commands_immutable; UPDATE work_commands SET body = "
            "replace(body, '\"applied_revision\":\"3\"', '\"applied_revision\":\"4\"')");
  EXPECT_EQ(apply(begin_agent(), 1, command), std::unexpected(WorkStoreRefusal::Invalid));
  // A body that cannot be parsed is refused like one that contradicts the Work. In neither case is
  // the command run again, which would risk applying it twice. The trigger is already gone at this
  // point.
  run(db(), "UPDATE work_commands SET body = 'not json'");
  EXPECT_EQ(apply(begin_agent(), 1, command), std::unexpected(WorkStoreRefusal::Invalid));
}

TEST_F(WorkRunCommands, ARequestOverItsByteBoundIsOverCapacity) {
  // A steering text long enough to carry the document past 262,144 bytes; nothing is looked up or written.
  const WorkRuntimeIntent steer = intent::Steer{WorkExecutionId::generate(), std::string(262'144, 'x')};
  EXPECT_EQ(apply(steer, 1), std::unexpected(WorkStoreRefusal::Capacity));
  EXPECT_EQ(count("work_commands"), 0);
}

TEST_F(WorkRunCommands, NewCommandsNeedTheCurrentRevisionOfAnActiveWorkAndAContextOnlyGoesWithAStart) {
  // The Work is at revision 1, so a command that expects 2 was made against a state that does not
  // exist.
  EXPECT_EQ(apply(begin_agent(), 2), std::unexpected(WorkStoreRefusal::Conflict));
  // The id names no execution, but the misplaced context is reported first. The same cancel
  // without a context, just below, gets as far as the lookup and is answered NotFound.
  EXPECT_EQ(apply(intent::Cancel{WorkExecutionId::generate(), std::nullopt}, 1,
                  new_command(), disclosure(core::work::context::WorkContextPurpose::Agent)),
            std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(apply(intent::Cancel{WorkExecutionId::generate(), std::nullopt}, 1),
            std::unexpected(WorkStoreRefusal::NotFound));
  // The expected revision stays correct, so the conflict that follows comes from the archived
  // lifecycle alone.
  run(db(), "UPDATE works SET lifecycle = 'archived'");
  EXPECT_EQ(apply(begin_agent(), 1), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(revision(), 1);
}

// ---- Starts ----

TEST_F(WorkRunCommands, APublicReadMintsItsOneNodePlanAndRaisesTheRevisionByTwo) {
  // Kept in a variable so that the context stored with the execution can be compared with the one
  // sent.
  const auto context = disclosure(core::work::context::WorkContextPurpose::PublicRead);
  auto reply = apply(read_public(std::string(kObjective)), 1, new_command(), context);
  ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
  EXPECT_EQ(reply->kind, WorkRunReplyKind::PublicReadBegun);
  EXPECT_EQ(revision(), 3);
  // The inner query sorts by revision before the kinds are joined, because group_concat gives no
  // order of its own. The three events belong to revisions 1, 2 and 3.
  EXPECT_EQ(text(db(), "SELECT group_concat(kind, ' ') FROM (SELECT kind FROM work_events ORDER BY revision)"),
            "created draft_replaced runtime_changed");
  const core::work::WorkSnapshot& work = reply->projection.work;
  ASSERT_TRUE(work.plan.has_value());
  ASSERT_EQ(work.plan->draft.nodes.size(), 1u);
  const core::work::WorkPlanNode& node = work.plan->draft.nodes.front();
  // The plan's single node takes its objective from the Work, which for an accepted read is also
  // the text of the query.
  EXPECT_EQ(node.objective, kObjective);
  EXPECT_TRUE(node.dependencies.empty());
  EXPECT_EQ(node.outputs, (std::vector<core::work::WorkExpectedOutput>{
                              {"Research findings", "Public findings with attributable sources",
                               core::work::WorkOutputReview::SourceMappedNeedsReview}}));
  ASSERT_EQ(reply->projection.executions.size(), 1u);
  const WorkExecutionFact& fact = reply->projection.executions.front();
  EXPECT_EQ(fact.authorization, rt::WorkExecutionAuthorization::UserDirectedPublicRead);
  // The approval is stamped with the second of the two new revisions, so it covers a plan that is
  // already stored at the first.
  EXPECT_EQ(fact.approved_revision, rev(3));
  EXPECT_EQ(fact.spec.context, context);
  EXPECT_FALSE(fact.spec.request.has_value());
  // The execution must point at the node of the plan minted in the same command; the two are
  // stored separately and are linked by this id.
  EXPECT_EQ(fact.spec.nodes.front().node, node.id);
}

// One attempt to start a run, with the state the Work is in beforehand and the answer expected.
struct StartCase {
  const char* name;
  // A plain function pointer, which the captureless lambdas of the table convert to. The intent is
  // built anew when its case runs.
  WorkRuntimeIntent (*intent)();
  bool needs_input;
  // Otherwise the numeric value of a WorkStoreRefusal, so the table depends on the order of that
  // enumeration.
  int refusal;  // -1: accepted
};

// The limits are tested on both sides where that tells most: 1,000,000 tokens pass and 1,000,001
// do not, and four workers pass where five are refused. An open question holds back both kinds of
// start.
const StartCase kStartCases[] = {
    {"a query one character off the objective", [] { return read_public("Plan a week in Rom"); }, false, 0},
    {"a public read while a question is open", [] { return read_public(std::string(kObjective)); }, true, 0},
    {"a public read over its envelope",
     [] { return read_public(std::string(kObjective), {1000, 1000, 2, 60, 1}); }, false, 1},
    {"an agent at its largest budget",
     [] { return begin_agent({1'000'000, 1000, 10, 60, 4}); }, false, -1},
    {"an agent one token over", [] { return begin_agent({1'000'001, 1000, 10, 60, 4}); }, false, 0},
    {"an agent with five workers", [] { return begin_agent({1000, 1000, 10, 60, 5}); }, false, 0},
    {"an agent while a question is open", [] { return begin_agent(); }, true, 0},
    {"an agent with a grant of no steps", [] { return begin_agent(kAgentLimits, agent_grant(0)); }, false, 0},
};

TEST_F(WorkRunCommands, ARefusedStartLeavesNeitherPlanNorExecution) {
  for (const StartCase& c : kStartCases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves a plan and a live execution that would make the next start fail for
    // the wrong reason. The Work's current_plan is cleared before the plans are deleted, so it
    // never points at a missing row. The revision is not reset and keeps growing through the loop.
    run(db(), "DELETE FROM work_executions; DELETE FROM work_commands; DELETE FROM work_questions;"
              "UPDATE works SET current_plan = NULL, status = 'draft'; DELETE FROM work_plans;");
    // The question is stored together with the matching status, so the Work is in the state it
    // would have while waiting for the person.
    if (c.needs_input) {
      put_question(kWork, 0, open_question("Which month?"));
      run(db(), "UPDATE works SET status = 'needs_input'");
    }
    // Read after the clean-up, so a refusal can be held against the exact revision the Work had
    // before the command.
    const std::int64_t before = revision();
    auto reply = apply(c.intent(), before);
    if (c.refusal < 0) {
      ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
      EXPECT_EQ(revision(), before + 2);
      EXPECT_EQ(count("work_executions"), 1);
      // A new run of the next case starts from a settled Work.
      continue;
    }
    EXPECT_EQ(reply, std::unexpected(static_cast<WorkStoreRefusal>(c.refusal)));
    EXPECT_EQ(revision(), before);
    // A start writes its plan before its execution, so a refusal at a later check must take the
    // plan back too. This is where the rollback of the surrounding transaction matters.
    EXPECT_EQ(count("work_plans"), 0);
    EXPECT_EQ(count("work_executions"), 0);
    EXPECT_EQ(count("work_commands"), 0);
  }
}

// ---- Approve ----

TEST_F(WorkRunCommands, AnApprovalOpensAWindowOfItsTimeoutOnBothClocks) {
  const WorkExecutionId id = begun();
  // The 60 seconds in kAgentLimits become 60,000 ms. The same length is kept on the wall clock and
  // on the monotonic tick.
  EXPECT_EQ(scalar(db(), "SELECT expires_unix_ms - approved_unix_ms FROM work_executions"), 60'000);
  EXPECT_EQ(scalar(db(), "SELECT expires_tick_ms - approved_tick_ms FROM work_executions"), 60'000);
  EXPECT_EQ(scalar(db(), "SELECT approved_tick_ms FROM work_executions"), kTick);
  EXPECT_EQ(scalar(db(), "SELECT approved_unix_ms FROM work_executions"), 1'767'225'600'000);
  // The owner is the session of the caller. It later decides whether a person may declare the run
  // interrupted.
  EXPECT_EQ(text(db(), "SELECT owner_session FROM work_executions"), kSession);
  EXPECT_EQ(stored(id).status, WorkExecutionStatus::Approved);

  // Another execution is live: neither an approval nor a start gets through.
  const WorkExecutionFact live = stored(id);
  // The start left the Work at 3, so both commands name the right revision and the conflict can
  // come only from the live run.
  EXPECT_EQ(apply(intent::Approve{live.spec}, 3), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(apply(begin_agent(), 3), std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(count("work_executions"), 1);
}

TEST_F(WorkRunCommands, APlainApprovalOfTheCurrentPlan) {
  // A reviewed plan of one node, approved for a synthesis.
  ASSERT_TRUE(bump_work_revision(db(), work_id(kWork), rev(1), core::work::WorkAuthor::User, clock).has_value());
  // The plan is put in place directly, as if it had been drafted and reviewed earlier. The
  // revision was raised to 2 beforehand so that the plan has a revision of its own.
  const core::work::WorkPlanRevision plan = plan_of(1);
  put_current_plan(kWork, plan);
  // Used for its spec alone. The execution that gets stored, with its id and approval stamps, is
  // made by the command.
  WorkExecutionFact shape = approved_execution(plan, 3);
  // With a single node, that node's limits are set to those of the whole run, so the parts and the
  // total agree.
  shape.spec.nodes.front().limits = shape.spec.limits;
  // Approving an existing plan raises the revision by one, from 2 to 3, because no plan has to be
  // minted. A start raises it by two.
  auto reply = apply(intent::Approve{shape.spec}, 2);
  ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
  const WorkExecutionFact& fact = reply->projection.executions.front();
  EXPECT_EQ(fact.authorization, rt::WorkExecutionAuthorization::ReviewedPlan);
  EXPECT_EQ(fact.approved_revision, rev(3));
  EXPECT_EQ(reply->receipt.execution, fact.id);

  // An approval that would reach the person's signed-in accounts is never taken here.
  run(db(), "DELETE FROM work_executions");
  // The approved run has just been deleted and 3 is the current revision, so neither a live
  // execution nor a stale revision can explain the refusal. The capability of the node is the one
  // thing changed.
  rt::WorkExecutionSpec account = shape.spec;
  account.nodes.front().capability =
      rt::capability::AccountRead{{core::ids::ItemId::generate(), "https://mail.example.com/inbox",
                                   "https://mail.example.com", "me"}};
  EXPECT_EQ(apply(intent::Approve{account}, 3), std::unexpected(WorkStoreRefusal::Invalid));
  // So is one for a plan that is not the current one.
  rt::WorkExecutionSpec stale = shape.spec;
  // The spec names revision 1 as that of its plan, while the current plan is the one stored after
  // the bump.
  stale.plan_revision = rev(1);
  EXPECT_EQ(apply(intent::Approve{stale}, 3), std::unexpected(WorkStoreRefusal::Invalid));
}

TEST_F(WorkRunCommands, TheSeventeenthExecutionIsOverCapacity) {
  // Each run is cancelled before the next begins because two may not be live at once. Cancelled
  // runs still count towards the limit of sixteen. A round raises the revision by three, two for
  // the start and one for the cancel.
  for (int i = 0; i < 16; ++i) {
    const WorkExecutionId id = begun();
    ASSERT_TRUE(apply(intent::Cancel{id, std::nullopt}, revision()).has_value());
  }
  const std::int64_t before = revision();
  EXPECT_EQ(apply(begin_agent(), before), std::unexpected(WorkStoreRefusal::Capacity));
  EXPECT_EQ(revision(), before);
}

TEST_F(WorkRunCommands, AClockBefore1970CannotApprove) {
  // One second before the epoch, which would give the approval a negative wall time.
  clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1000)));
  EXPECT_EQ(apply(begin_agent(), 1), std::unexpected(WorkStoreRefusal::StorageFailure));
  // The refusal also undoes the plan of the start, so the Work is not left with a plan that nobody
  // approved.
  EXPECT_EQ(count("work_plans"), 0);
}

// ---- Cancel and acknowledge ----

TEST_F(WorkRunCommands, ACancelSettlesWhatIsOpenAndKeepsWhatIsSettled) {
  // The same cancel is run for a charged grant and for one that cannot be charged, because the two
  // differ in how the open attempt is accounted for.
  for (const bool free : {false, true}) {
    SCOPED_TRACE(free ? "no usage charge" : "charged");
    // The run of the previous pass is removed so that both passes begin with no executions.
    run(db(), "DELETE FROM work_executions");
    // Left in its open state, so the cancel has to settle it. The answered question next to it is
    // already settled and must come through untouched.
    rt::WorkStepFact pending = step_of(sk::Search{"Rome museums"});
    rt::WorkStepFact answered = step_of(sk::Ask{"Which month?", {}, "May", std::nullopt}, rt::WorkStepStatus::Succeeded);
    const WorkExecutionId id = running_agent({answered, pending}, free ? free_grant() : agent_grant());
    auto reply = apply(intent::Cancel{id, std::nullopt}, revision());
    ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    const WorkExecutionFact fact = stored(id);
    EXPECT_EQ(fact.status, WorkExecutionStatus::Cancelled);
    ASSERT_EQ(fact.attempts.size(), 1u);
    // The attempt may have had a request under way when it was stopped, so it is closed as unknown
    // and not as cancelled.
    EXPECT_EQ(fact.attempts.front().status, rt::WorkAttemptStatus::OutcomeUnknown);
    // A free run is booked at its full reservation, the 1000 and 10 of kAgentLimits with 0 between
    // them. A charged run gets no figure, since what it used is not known.
    if (free) {
      EXPECT_EQ(fact.attempts.front().usage,
                (rt::WorkUsage{1000, 0, 10, rt::WorkUsageAccounting::ConservativeReservation}));
    } else {
      EXPECT_FALSE(fact.attempts.front().usage.has_value());
    }
    // The whole step is compared, so a changed note, usage or status on a settled step would fail
    // here.
    EXPECT_EQ(fact.steps[0], answered);
    EXPECT_EQ(fact.steps[1].status, rt::WorkStepStatus::OutcomeUnknown);
    EXPECT_EQ(fact.steps[1].note, "Stopped by you; any in-flight outcome remains unconfirmed");
    // A settled execution cannot be cancelled again.
    EXPECT_EQ(apply(intent::Cancel{id, std::nullopt}, revision()), std::unexpected(WorkStoreRefusal::Conflict));
  }
}

TEST_F(WorkRunCommands, ACancelMayHandThePageToThePerson) {
  const WorkExecutionId id = running_agent({});
  const auto takeover = [](std::string origin) {
    return rt::WorkInterventionV1{rt::WorkInterventionKindV1::HumanTakeover, std::move(origin)};
  };
  // An origin is accepted in its normal lower-case form and is not normalised for the caller. The
  // refusal leaves the run live, so the cancel with the proper form can still go through.
  EXPECT_EQ(apply(intent::Cancel{id, takeover("HTTPS://Example.com")}, revision()),
            std::unexpected(WorkStoreRefusal::Invalid));
  ASSERT_TRUE(apply(intent::Cancel{id, takeover("https://example.com")}, revision()).has_value());
  EXPECT_EQ(stored(id).intervention, takeover("https://example.com"));
}

// One attempt to declare a run interrupted: who owns it, who says so, how far it got and what
// becomes of it.
struct AcknowledgeCase {
  const char* name;
  // Written into the stored row after the run has begun, since a start always records the current
  // session.
  const char* owner;
  bool driver_lost;
  // False leaves the run approved, with no attempt and no steps.
  bool started;
  int refusal;  // -1: interrupted
  // Null where there is no text to compare, either because the request is refused or because the
  // run has no step.
  const char* note;  // of the pending step
};

// A person may close a run left by an earlier session but not one that the present process owns.
// The program may do so for its own run when the driver is lost. The note tells the two apart.
constexpr AcknowledgeCase kAcknowledgeCases[] = {
    {"the person, on a run this process drives", kSession, false, true, 2, nullptr},
    {"the person, on a run of an earlier session", kEarlierSession, false, true, -1, "Nomvel closed during this step"},
    {"the program, with an attempt open", kSession, true, true, -1,
     "Work lost its driver; in-flight outcomes remain unconfirmed"},
    {"the program, on an agent run never started", kSession, true, false, -1, nullptr},
};

TEST_F(WorkRunCommands, AcknowledgingAnInterruption) {
  for (const AcknowledgeCase& c : kAcknowledgeCases) {
    SCOPED_TRACE(c.name);
    run(db(), "DELETE FROM work_executions");
    const WorkExecutionId id = c.started ? running_agent({step_of(sk::Search{"Rome museums"})}) : begun();
    // The trigger forbids changing the owner of a stored run. IF EXISTS is needed because the
    // first pass through the loop has already dropped it.
    run(db(), "DROP TRIGGER IF EXISTS work_executions_binding_immutable");
    exec("UPDATE work_executions SET owner_session = ?1", {c.owner});
    // The intent is the same for the person and the program; driver_lost is the only part of the
    // request that separates them.
    auto reply = apply(intent::AcknowledgeInterruption{id}, revision(), new_command(), std::nullopt, c.driver_lost);
    if (c.refusal >= 0) {
      EXPECT_EQ(reply, std::unexpected(static_cast<WorkStoreRefusal>(c.refusal)));
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
    const WorkExecutionFact fact = stored(id);
    EXPECT_EQ(fact.status, WorkExecutionStatus::Interrupted);
    if (c.note) EXPECT_EQ(fact.steps.front().note, c.note);
    // Once interrupted, the run is settled and a second acknowledgement has nothing to act on.
    EXPECT_EQ(apply(intent::AcknowledgeInterruption{id}, revision()), std::unexpected(WorkStoreRefusal::Conflict));
  }
}

// ---- A running agent ----

TEST_F(WorkRunCommands, SteeringStopsTwoStepsShortOfTheBudget) {
  std::vector<rt::WorkStepFact> steps;
  // Seven steps against a budget of ten. The first steer makes eight, which still leaves two; a
  // second would make nine and leave one, so it is refused.
  for (int i = 0; i < 7; ++i) {
    steps.push_back(step_of(sk::Search{"query " + std::to_string(i)}, rt::WorkStepStatus::Cancelled));
    steps.back().usage = rt::WorkUsage{1, 1, 1, rt::WorkUsageAccounting::Exact};
  }
  // The turn of the last step is set apart from the others so that the steer can be seen to take
  // over the turn of the step before it.
  steps.back().turn = 3;
  const WorkExecutionId id = running_agent(steps, agent_grant(10));
  auto reply = apply(intent::Steer{id, "Prefer museums"}, revision());
  ASSERT_TRUE(reply.has_value()) << static_cast<int>(reply.error());
  const WorkExecutionFact fact = stored(id);
  ASSERT_EQ(fact.steps.size(), 8u);
  EXPECT_EQ(fact.steps.back().kind, rt::WorkStepKindV1(sk::Steer{"Prefer museums"}));
  EXPECT_EQ(fact.steps.back().turn, 3);
  // A steer is complete as soon as it is stored. It is input for the run and not work that remains
  // to be done.
  EXPECT_EQ(fact.steps.back().status, rt::WorkStepStatus::Succeeded);
  EXPECT_EQ(apply(intent::Steer{id, "And churches"}, revision()), std::unexpected(WorkStoreRefusal::Capacity));
}

TEST_F(WorkRunCommands, AnAskIsAnsweredOnce) {
  const rt::WorkStepFact ask = step_of(sk::Ask{"Which month?", {}, std::nullopt, std::nullopt});
  const rt::WorkStepFact search = step_of(sk::Search{"Rome museums"});
  const WorkExecutionId id = running_agent({ask, search});
  // A step that exists but is not a question gives Invalid, while an id that matches no step of
  // the run gives NotFound.
  EXPECT_EQ(apply(intent::AnswerStep{id, search.id, "May"}, revision()), std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(apply(intent::AnswerStep{id, core::work::ids::WorkStepId::generate(), "May"}, revision()),
            std::unexpected(WorkStoreRefusal::NotFound));
  ASSERT_TRUE(apply(intent::AnswerStep{id, ask.id, "May"}, revision()).has_value());
  const rt::WorkStepFact answered = stored(id).steps.front();
  EXPECT_EQ(answered.status, rt::WorkStepStatus::Succeeded);
  EXPECT_EQ(std::get<sk::Ask>(answered.kind).answer, "May");
  // The first answer may already have been used by the run, so a later one does not overwrite it.
  EXPECT_EQ(apply(intent::AnswerStep{id, ask.id, "June"}, revision()), std::unexpected(WorkStoreRefusal::Conflict));
  // Only a running agent takes answers.
  ASSERT_TRUE(apply(intent::Cancel{id, std::nullopt}, revision()).has_value());
  // The cancelled run is settled, so steering it is refused in the same way as answering one of
  // its questions would be.
  EXPECT_EQ(apply(intent::Steer{id, "Hurry"}, revision()), std::unexpected(WorkStoreRefusal::Conflict));
}

// A pick is kept with its answer; one that names no option, or another option than the text it answers with, is
// refused and leaves the question open.
TEST_F(WorkRunCommands, AnAnswerKeepsTheOptionItPicked) {
  // Choices count from zero: with these two options May is 0, June is 1, and 2 is already past the
  // end.
  const rt::WorkStepFact picked = step_of(sk::Ask{"Which month?", {"May", "June"}, std::nullopt, std::nullopt});
  const rt::WorkStepFact typed = step_of(sk::Ask{"Which day?", {"Monday"}, std::nullopt, std::nullopt});
  const WorkExecutionId id = running_agent({picked, typed});
  // Reads the stored run again on each call and returns the question by value, because the fact it
  // is taken from is gone when the lambda returns.
  const auto ask_of = [&](std::size_t at) { return std::get<sk::Ask>(stored(id).steps.at(at).kind); };
  struct Refused {
    std::string_view name;
    std::string answer;
    std::uint8_t choice;
  };
  // The first case has a valid text with an index past the list. The second has a valid index
  // whose option, June, is not the text sent. Both the range and the match with the text are
  // therefore checked.
  for (const Refused& c : std::vector<Refused>{{"past the options", "June", 2}, {"another option's text", "May", 1}}) {
    EXPECT_EQ(apply(intent::AnswerStep{id, picked.id, c.answer, c.choice}, revision()),
              std::unexpected(WorkStoreRefusal::Invalid))
        << c.name;
    EXPECT_EQ(ask_of(0).answer, std::nullopt) << c.name;
  }
  ASSERT_TRUE(apply(intent::AnswerStep{id, picked.id, "June", 1}, revision()).has_value());
  // The options are suggestions: Friday is not among them and is still taken, with no choice
  // recorded.
  ASSERT_TRUE(apply(intent::AnswerStep{id, typed.id, "Friday"}, revision()).has_value());
  EXPECT_EQ(ask_of(0).answer, "June");
  EXPECT_EQ(ask_of(0).choice, 1);
  EXPECT_EQ(ask_of(1).answer, "Friday");
  EXPECT_EQ(ask_of(1).choice, std::nullopt);
}

// A context question carries its source, so that the person's answer records their decision for the Work in the
// same command; any other question, and a second answer, records nothing.
TEST_F(WorkRunCommands, TheAnswerToAContextQuestionRecordsTheConsentForTheWork) {
  using core::work::personal::WorkContextConsentSource;
  // The options and the purpose are the same for the three questions, so the source is what
  // decides where a consent is recorded.
  const auto context_ask = [](WorkContextConsentSource source) {
    return step_of(sk::Ask{"Use your open tabs?", {"Allow", "Not now"}, std::nullopt, rt::WorkAskPurposeV1::Context,
                           source});
  };
  const rt::WorkStepFact tabs = context_ask(WorkContextConsentSource::Tabs);
  const rt::WorkStepFact notes = context_ask(WorkContextConsentSource::Notes);
  const rt::WorkStepFact history = context_ask(WorkContextConsentSource::History);
  // Has the context purpose but no source. Nothing can be recorded for it, even when the answer is
  // Allow.
  const rt::WorkStepFact plain = step_of(sk::Ask{"Which month?", {}, std::nullopt, rt::WorkAskPurposeV1::Context});
  const WorkExecutionId id = running_agent({tabs, notes, history, plain});
  // Joins each source with its 0 or 1 in alphabetical order, so a result such as history0 notes0
  // tabs1 shows at once which decisions exist and which way they went.
  const auto consents = [&] {
    return text(db(), "SELECT group_concat(source || allowed, ' ') FROM "
                      "(SELECT source, allowed FROM work_context_consent WHERE work = '" +
                          std::string(kRunWork) + "' ORDER BY source)");
  };

  ASSERT_TRUE(apply(intent::AnswerStep{id, plain.id, "Allow"}, revision()).has_value());
  EXPECT_EQ(count("work_context_consent"), 0);
  // Surrounding blanks and letter case are ignored when the answer is compared with Allow, so this
  // one gives consent.
  ASSERT_TRUE(apply(intent::AnswerStep{id, tabs.id, " allow "}, revision()).has_value());
  // Merely beginning with the word is not enough. Anything other than the exact option is recorded
  // as a refusal, which keeps an unclear answer from opening a source.
  ASSERT_TRUE(apply(intent::AnswerStep{id, notes.id, "Allowed"}, revision()).has_value());
  ASSERT_TRUE(apply(intent::AnswerStep{id, history.id, "Not now"}, revision()).has_value());
  EXPECT_EQ(consents(), "history0 notes0 tabs1");
  // The tolerant comparison serves the consent alone; the answer itself is kept as it was typed.
  EXPECT_EQ(std::get<sk::Ask>(stored(id).steps.front().kind).answer, " allow ");
  EXPECT_EQ(apply(intent::AnswerStep{id, tabs.id, "Not now"}, revision()), std::unexpected(WorkStoreRefusal::Conflict));
  // The refused second answer must not turn the recorded consent around either.
  EXPECT_EQ(consents(), "history0 notes0 tabs1");
}

TEST_F(WorkRunCommands, HeldStepsAreDecidedByTheirKind) {
  // Two kinds of step that wait for the person, the second with and without the offer to cover the
  // run, and a search, which waits for nobody.
  const rt::WorkStepFact write = step_of(sk::WriteFile{"/home/me/notes.txt", "Rome", std::nullopt});
  const rt::WorkStepFact offered = confirm_step(true);
  const rt::WorkStepFact plain = confirm_step(false);
  const rt::WorkStepFact search = step_of(sk::Search{"Rome museums"});
  const WorkExecutionId id = running_agent({write, offered, plain, search});
  // Takes the current revision each time, because every decision that is accepted raises it.
  const auto decide = [&](const rt::WorkStepFact& step, bool approve, bool for_run) {
    return apply(intent::ApproveStep{id, step.id, approve, for_run}, revision());
  };
  // Covering the whole run is possible only for a confirmation that offers it, and only as an
  // approval. A file write never offers it, and declining for the run is refused even where
  // approving for it is allowed.
  EXPECT_EQ(decide(write, true, true), std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(decide(plain, true, true), std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(decide(offered, false, true), std::unexpected(WorkStoreRefusal::Invalid));
  EXPECT_EQ(decide(search, true, false), std::unexpected(WorkStoreRefusal::Invalid));

  // These succeed on the same steps that were refused above, so a refusal leaves the step
  // undecided.
  ASSERT_TRUE(decide(write, false, false).has_value());
  ASSERT_TRUE(decide(offered, true, true).has_value());
  ASSERT_TRUE(decide(plain, false, false).has_value());
  const WorkExecutionFact fact = stored(id);
  // A file write keeps a plain yes or no, while a confirmation keeps a value that also tells a
  // single approval from one for the whole run.
  EXPECT_EQ(std::get<sk::WriteFile>(fact.steps[0].kind).decision, false);
  EXPECT_EQ(std::get<sk::Confirm>(fact.steps[1].kind).confirm.decision, rt::WorkConfirmDecisionV1::AllowedForRun);
  EXPECT_EQ(std::get<sk::Confirm>(fact.steps[2].kind).confirm.decision, rt::WorkConfirmDecisionV1::Declined);
  EXPECT_EQ(decide(write, true, false), std::unexpected(WorkStoreRefusal::Conflict));
}

TEST_F(WorkRunCommands, AFolderApprovedTwiceIsRecordedOnce) {
  using core::work::WorkCommandApprovalScopeV1;
  // A command whose policy asks for no approval is not the person's to decide.
  const rt::WorkStepFact unscoped = command_step("/home/me/project", WorkCommandApprovalScopeV1::None);
  const WorkExecutionId earlier = running_agent({unscoped});
  // The step exists and is a command, but its policy leaves nothing to approve, so the answer is
  // Conflict and not NotFound.
  EXPECT_EQ(apply(intent::ApproveStep{earlier, unscoped.id, true, false}, revision()),
            std::unexpected(WorkStoreRefusal::Conflict));
  // The first run has to be settled before another can begin on the same Work.
  ASSERT_TRUE(apply(intent::Cancel{earlier, std::nullopt}, revision()).has_value());

  // Two separate steps in the same folder. Approving one does not decide the other, so both
  // approvals must go through although they concern one root.
  const rt::WorkStepFact first = command_step("/home/me/project", WorkCommandApprovalScopeV1::Folder);
  const rt::WorkStepFact second = command_step("/home/me/project", WorkCommandApprovalScopeV1::Folder);
  const WorkExecutionId id = running_agent({first, second});
  ASSERT_TRUE(apply(intent::ApproveStep{id, first.id, true, false}, revision()).has_value());
  ASSERT_TRUE(apply(intent::ApproveStep{id, second.id, true, false}, revision()).has_value());
  const WorkExecutionFact fact = stored(id);
  // The time is kept in whole seconds as text: the clock's 1,767,225,600,000 ms divided by 1000.
  // The second approval adds no entry of its own.
  EXPECT_EQ(fact.folder_approvals,
            (std::vector<rt::WorkFolderApprovalV1>{{"/home/me/project", "1767225600"}}));
}

// ---- Results ----

core::work::WorkArtifactDataV1 draft_data(std::string body) {
  // Sets the body and leaves the remaining fields of the draft at their defaults.
  core::work::WorkDraftData draft;
  draft.body = std::move(body);
  return draft;
}

TEST_F(WorkRunCommands, ResultsAreReviewedAfterTheRunAndOnlyDraftsAreEditedDuringIt) {
  const WorkExecutionId id = running_agent({});
  WorkExecutionFact fact = stored(id);
  published(fact, "Email to the hotel", draft_data("Hello"));
  // A draft cites nothing: it is the model's own writing, which the person reviews.
  fact.artifacts.back().general_knowledge = true;
  // Taken from the fact after the flag is set, since the value returned by published would still
  // lack it.
  const core::work::artifact::WorkArtifactV1 artifact = fact.artifacts.back();
  restore(fact);
  // Accepting a result while the run could still change it is refused. The edit further down is
  // allowed at the same moment because the result is a draft.
  EXPECT_EQ(apply(intent::ReviewArtifact{id, artifact.id, rt::WorkArtifactDecision::Accepted}, revision()),
            std::unexpected(WorkStoreRefusal::Conflict));
  EXPECT_EQ(apply(intent::ReviewArtifact{id, core::work::ids::WorkArtifactId::generate(),
                                         rt::WorkArtifactDecision::Accepted},
                  revision()),
            std::unexpected(WorkStoreRefusal::NotFound));
  ASSERT_TRUE(apply(intent::EditArtifact{id, artifact.id, draft_data("Hello again"), {}}, revision()).has_value());
  EXPECT_EQ(stored(id).status, WorkExecutionStatus::Running);
  ASSERT_EQ(stored(id).user_artifacts.size(), 1u);
  // The edit is stamped with the revision that its own command produced, which is the current one
  // right after it.
  EXPECT_EQ(stored(id).user_artifacts.front().revision, rev(revision()));

  // The run finishes: now a decision settles what awaited the person.
  fact = stored(id);
  // Brings the run to the state its driver would leave: the attempt closed with its usage, a
  // finishing step, and a result awaiting the person. The fact was read again first, so the edit
  // just made is not lost when it is restored.
  fact.status = WorkExecutionStatus::NeedsReview;
  fact.attempts.front().status = rt::WorkAttemptStatus::Succeeded;
  fact.attempts.front().usage = rt::WorkUsage{10, 10, 1, rt::WorkUsageAccounting::Exact};
  fact.steps.push_back(step_of(sk::Finish{}, rt::WorkStepStatus::Succeeded));
  restore(fact);
  ASSERT_TRUE(
      apply(intent::ReviewArtifact{id, artifact.id, rt::WorkArtifactDecision::Accepted}, revision()).has_value());
  // The run had one result, so a single decision leaves nothing to wait for and the run completes
  // without a further command.
  EXPECT_EQ(stored(id).status, WorkExecutionStatus::Completed);
  // The decision is kept on the same record as the earlier edit.
  EXPECT_EQ(stored(id).user_artifacts.front().decision, rt::WorkArtifactDecision::Accepted);
}

TEST_F(WorkRunCommands, AnEditKeepsTheRememberedPicturesTheNativeSideSet) {
  const WorkExecutionId id = running_agent({});
  WorkExecutionFact fact = stored(id);
  // A reference to a remembered picture, naming this run and its attempt as the origin. Its
  // extraction id is reused below as the evidence of the result.
  core::work::WorkRecordMediaRefV1 own;
  own.profile = core::ids::ProfileId::generate();
  own.work = core::work::ids::WorkId::generate();
  own.execution = id;
  own.attempt = fact.attempts.front().id;
  own.step = core::work::ids::WorkStepId::generate();
  own.extraction = core::work::ids::WorkArtifactId::generate();
  own.source = std::string(64, 'a');
  own.digest = std::string(64, 'b');
  own.width = 320;
  own.height = 240;
  core::work::WorkPicksData picks;
  // The first row has a picture and the second has none, so an edit can be caught moving a picture
  // or claiming one.
  picks.items.resize(2);
  picks.items[0].name = "Hotel Adler";
  picks.items[0].record_media = own;
  picks.items[0].media_attempted = true;
  picks.items[1].name = "Hotel Krone";
  // The picture's capture is cited as the result's one source.
  core::work::artifact::WorkArtifactV1 artifact = published(fact, "Two hotels", picks);
  // The list in the fact and the returned copy are separate, so both are given the evidence: the
  // first is stored and the second is sent along with the edits.
  fact.artifacts.back().evidence = {{own.extraction, 1}};
  artifact.evidence = fact.artifacts.back().evidence;
  // These are picks and not a draft, so they can be edited once the run has finished and not while
  // it is still running.
  fact.status = WorkExecutionStatus::NeedsReview;
  fact.attempts.front().status = rt::WorkAttemptStatus::Succeeded;
  fact.attempts.front().usage = rt::WorkUsage{10, 10, 1, rt::WorkUsageAccounting::Exact};
  fact.steps.push_back(step_of(sk::Finish{}, rt::WorkStepStatus::Succeeded));
  restore(fact);

  // Differs from the first reference in its Work and execution alone, so nothing else can be the
  // cause of the refusal.
  core::work::WorkRecordMediaRefV1 elsewhere = own;
  elsewhere.work = core::work::ids::WorkId::generate();
  elsewhere.execution = WorkExecutionId::generate();
  // Starts from the stored picks each time and renames the first row, so even the case with no
  // other change is a real edit. The cases do not build on each other's data.
  const auto edited = [&](auto change) {
    core::work::WorkPicksData data = picks;
    data.items[0].name = "Hotel Adler am See";
    change(data);
    return core::work::WorkArtifactDataV1{data};
  };
  struct Case {
    const char* what;
    core::work::WorkArtifactDataV1 data;
    bool applied;
  };
  // The refused cases come first, while no edit is stored yet. The last one removes a picture,
  // which a person may do although adding or moving one is not allowed.
  const Case cases[] = {
      {"another Work's capture", edited([&](auto& d) { d.items[0].record_media = elsewhere; }), false},
      {"a picture moved to a row that had none", edited([&](auto& d) { d.items[1].record_media = own; }), false},
      {"an attempt claimed where none was made", edited([&](auto& d) { d.items[1].media_attempted = true; }), false},
      {"the pick's own reference", edited([](auto&) {}), true},
      {"the reference cleared", edited([](auto& d) { d.items[0].record_media.reset(); }), true},
  };
  for (const Case& c : cases) {
    const std::int64_t before = revision();
    // Kept from before the command so that a refusal can be shown to leave the person's edits as
    // they were.
    const auto user_artifacts = stored(id).user_artifacts;
    const auto got = apply(intent::EditArtifact{id, artifact.id, c.data, artifact.evidence}, revision());
    if (c.applied) {
      ASSERT_TRUE(got.has_value()) << c.what << " refused " << static_cast<int>(got.error());
      // A later edit replaces the earlier one, so there is still one record after the second
      // accepted case.
      ASSERT_EQ(stored(id).user_artifacts.size(), 1u) << c.what;
      EXPECT_EQ(stored(id).user_artifacts.front().edited_data, c.data) << c.what;
    } else {
      EXPECT_EQ(got, std::unexpected(WorkStoreRefusal::Invalid)) << c.what;
      EXPECT_EQ(revision(), before) << c.what;
      EXPECT_EQ(stored(id).user_artifacts, user_artifacts) << c.what;
    }
  }
  // Once cleared by the person, the current edit no longer holds it, but the stored result still does.
  ASSERT_TRUE(
      apply(intent::EditArtifact{id, artifact.id, edited([](auto&) {}), artifact.evidence}, revision()).has_value());
}

TEST_F(WorkRunCommands, TheTwoHundredFiftySeventhCommandOfAWorkIsOverCapacity) {
  // Both budgets are set to 255, the largest an eight-bit number can hold, so that the limit on
  // commands is reached before the run's own. The lambda is called on the spot to change the grant
  // in place.
  const WorkExecutionId id = running_agent({}, [] {
    rt::WorkAgentGrantV1 grant = free_grant();
    grant.max_steps = 255;
    grant.max_turns = 255;
    return grant;
  }());
  // The start left one receipt; steering adds the rest up to 256.
  for (int i = 1; i < 256; ++i) {
    // Each steer adds a step, and a run takes steers up to two short of its budget, 253 here,
    // while 255 are needed. Emptying the list at 64, 128 and 192 keeps it short and adds no
    // receipt.
    if (i % 64 == 0) {
      // Keep the step budget: the run loop would have compacted nothing, so start a fresh list.
      WorkExecutionFact fact = stored(id);
      fact.steps.clear();
      restore(fact);
    }
    ASSERT_TRUE(apply(intent::Steer{id, "note " + std::to_string(i)}, revision()).has_value()) << i;
  }
  // One receipt from the start and 255 from the steers.
  EXPECT_EQ(count("work_commands"), 256);
  const std::int64_t before = revision();
  // The step list is far from full at this point, so the refusal comes from the number of
  // receipts.
  EXPECT_EQ(apply(intent::Steer{id, "one more"}, before), std::unexpected(WorkStoreRefusal::Capacity));
  EXPECT_EQ(revision(), before);
}

}  // namespace work_run_commands_test
}  // namespace nomvel::store
