/*
 * Tests the rules that decide whether a stored execution fact is consistent with its plan, its
 * grant and the current revision. ReviewedRun, AgentRun and SearchRun each build a fact that is
 * accepted as it stands; the tests assert that first, then change a fresh copy per table row, so a
 * refusal comes from the change. The revisions are fixed throughout: the plan is at 2, the
 * approval at 3 and the check is made at 5. The remaining tests call check_execution_parts,
 * search_usage_agrees and clamp_usage_to_limits on bare values.
 */
#include "nomvel/core/work/execution_records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace work_execution_records_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::runtime;
namespace sk = step_kind;
using NodeId = ids::WorkPlanNodeId;

// Dereferences the result unchecked, so `n` must be a number that from_value accepts; the tests
// stay within 1 to 6.
WorkRevision rev(std::int64_t n) { return *WorkRevision::from_value(n); }

// The first three numbers bound the tokens, cost and operations of a WorkUsage, and the last is
// `max_workers`.
constexpr WorkExecutionLimits kLimits{1000, 1000, 10, 60, 4};
// Half of the run's budget for each of two nodes.
constexpr WorkExecutionLimits kHalfLimits{500, 500, 5, 30, 2};
// Holds one entry because an empty checklist is not a valid object: the case "an edit that breaks
// its object" relies on that.
const WorkChecklistData kChecklist{{{"Pack", false}}};

// The output key "list" is the one artifact_for fills in, so the two must change together. Each
// call generates a new node id, which keeps the nodes of one plan distinct.
WorkPlanNode plan_node(std::string objective) {
  return {NodeId::generate(), std::move(objective), {}, {{"list", "what to pack", WorkOutputReview::Mechanical}}};
}

// Revision 2 is what an approval has to lie beyond: the fixtures approve at 3, and approving at 2
// is refused.
WorkPlanRevision plan_of(std::vector<WorkPlanNode> nodes) {
  WorkPlanRevision p;
  p.revision = rev(2);
  p.basis_revision = rev(1);
  p.draft = {ids::WorkPlanId::generate(), std::move(nodes)};
  return p;
}

// Copies the ids out of `e` and `a` as they are now, so both must have theirs before the call. The
// artifact is only returned; the caller puts it into the fact.
artifact::WorkArtifactV1 artifact_for(const WorkExecutionFact& e, const WorkAttemptFact& a) {
  artifact::WorkArtifactV1 out;
  out.id = ids::WorkArtifactId::generate();
  out.execution = e.id;
  out.node = a.node;
  out.attempt = a.id;
  out.output = "list";
  out.title = "Packing";
  out.data = kChecklist;
  return out;
}

// One operation at no cost, counted exactly. Cases that need a cost or a reservation spell out the
// whole WorkUsage.
WorkUsage usage(std::uint32_t tokens) { return {tokens, 0, 1, WorkUsageAccounting::Exact}; }

// A reviewed two-node plan: the first node succeeded with its artifact, the second still runs.
struct ReviewedRun {
  // Initialised before the constructor body runs, which reads the node ids from it.
  WorkPlanRevision plan = plan_of({plan_node("Find the list"), plan_node("Check the list")});
  WorkExecutionFact e;
  ReviewedRun() {
    e.id = ids::WorkExecutionId::generate();
    e.approved_revision = rev(3);
    e.status = WorkExecutionStatus::Running;
    e.spec.plan_revision = plan.revision;
    e.spec.limits = kLimits;
    // Two nodes at 500 tokens each use up the 1000 of the run, and the other limits halve in the
    // same way.
    for (const auto& n : plan.draft.nodes) e.spec.nodes.push_back({n.id, {}, capability::Synthesize{}, kHalfLimits});
    // Only the attempt that has ended carries usage; usage on a running attempt is refused.
    e.attempts = {{ids::WorkAttemptId::generate(), plan.draft.nodes[0].id, WorkAttemptStatus::Succeeded, usage(5)},
                  {ids::WorkAttemptId::generate(), plan.draft.nodes[1].id, WorkAttemptStatus::Running, {}}};
    // Comes last because it reads the execution id and the first attempt set above.
    e.artifacts = {artifact_for(e, e.attempts[0])};
  }
  // Changes a copy, so one ReviewedRun can serve a whole table. The default is an empty function,
  // which would throw if called, hence the test before the call.
  WorkCheck check(const std::function<void(WorkExecutionFact&)>& change = {}) const {
    WorkExecutionFact copy = e;
    if (change) change(copy);
    return check_execution_fact(copy, plan, rev(5));
  }
};

TEST(ExecutionRecord, ReviewedPlanRun) {
  const ReviewedRun run;
  ASSERT_EQ(run.check(), kAccepted);
  // The returned function captures the revision by value, as it runs long after this call has
  // ended and a reference would dangle.
  const auto state = [&](std::int64_t revision) {
    return [=](WorkExecutionFact& e) {
      e.user_artifacts = {{e.artifacts[0].id, rev(revision), {}, WorkArtifactDataV1{kChecklist}, {}}};
    };
  };
  struct Case {
    const char* name;
    std::function<void(WorkExecutionFact&)> change;
    WorkCheck expected;
  };
  // A user state needs a revision above the approval at 3 and no higher than the 5 passed to the
  // check. The checklist edit at 4 meets that, so what refuses it is that the run has not ended.
  const Case cases[] = {
      {"a step outside an agent run",
       [](auto& e) {
         WorkStepFact s;
         s.turn = 1;
         s.status = WorkStepStatus::OutcomeUnknown;
         e.steps = {s};
       },
       kInvalid},
      {"two attempts for one node", [](auto& e) { e.attempts[1].node = e.attempts[0].node; }, kInvalid},
      {"a running attempt with usage", [](auto& e) { e.attempts[1].usage = usage(1); }, kInvalid},
      {"a succeeded attempt without its output", [](auto& e) { e.artifacts.clear(); }, kInvalid},
      {"an artifact of the running attempt", [](auto& e) { e.artifacts[0] = artifact_for(e, e.attempts[1]); },
       kInvalid},
      {"approved at the plan's revision", [](auto& e) { e.approved_revision = rev(2); }, kInvalid},
      {"a user state at the approved revision", state(3), kInvalid},
      // While the run goes on only drafts may be edited; a checklist edit waits for the end.
      {"a checklist edited during the run", state(4), kInvalid},
      {"a user state for no artifact",
       [](auto& e) { e.user_artifacts = {{ids::WorkArtifactId::generate(), rev(4), {}, {}, {}}}; }, kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(run.check(c.change), c.expected) << c.name;
}

// Completes the second node first, because decisions and checklist edits are judged here against a
// run that is over.
TEST(ExecutionRecord, UserStatesOnAFinishedRun) {
  ReviewedRun run;
  // Status, usage and artifact go together: a succeeded attempt without its output is refused, and
  // the run counts as completed only after both nodes have succeeded.
  run.e.attempts[1].status = WorkAttemptStatus::Succeeded;
  run.e.attempts[1].usage = usage(5);
  run.e.artifacts.push_back(artifact_for(run.e, run.e.attempts[1]));
  run.e.status = WorkExecutionStatus::Completed;
  ASSERT_EQ(run.check(), kAccepted);
  const auto id = run.e.artifacts[0].id;
  // Revision 5 equals the one the check is made at, the highest allowed. With the approval at 3,
  // the cases below accept 4 and 5 and refuse 3 and 6.
  const WorkArtifactUserState edited{id, rev(5), WorkArtifactDecision::Accepted, WorkArtifactDataV1{kChecklist}, {}};
  struct Case {
    const char* name;
    std::vector<WorkArtifactUserState> states;
    WorkCheck expected;
  };
  // Links belong to an edit: they need edited data beside them, and may only repeat a link that an
  // artifact carries. The artifacts here carry none, so `{id, 1}` fails even with data.
  const Case cases[] = {
      {"an edit at the bound", {edited}, kAccepted},
      {"an acceptance alone", {{id, rev(4), WorkArtifactDecision::Accepted, {}, {}}}, kAccepted},
      // A rejected result leaves the run needing review, not completed.
      {"a rejection alone", {{id, rev(4), WorkArtifactDecision::Rejected, {}, {}}}, kInvalid},
      {"past the bound", {{id, rev(6), {}, {}, {}}}, kInvalid},
      {"at the approved revision", {{id, rev(3), {}, {}, {}}}, kInvalid},
      {"two states for one artifact", {edited, edited}, kInvalid},
      {"links without edited data", {{id, rev(4), {}, {}, {{id, 1}}}}, kInvalid},
      {"a link no artifact carries", {{id, rev(4), {}, WorkArtifactDataV1{kChecklist}, {{id, 1}}}}, kInvalid},
      {"an edit that breaks its object", {{id, rev(4), {}, WorkArtifactDataV1{WorkChecklistData{}}, {}}}, kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run.check([&](auto& e) { e.user_artifacts = c.states; }), c.expected) << c.name;
  }
  // A draft edit during the run gets past the run-time rule only without a decision.
  ReviewedRun running;
  EXPECT_EQ(running.check([](auto& e) {
    e.user_artifacts = {{e.artifacts[0].id, rev(4), WorkArtifactDecision::Accepted, WorkArtifactDataV1{WorkDraftData{}},
                         {}}};
  }),
            kInvalid);
}

// One agent node under a grant without a lead, over a one-node plan.
struct AgentRun {
  WorkPlanRevision plan = plan_of({plan_node("Tidy the folder")});
  WorkExecutionFact e;
  // The cases push at these numbers: turn 17 is refused where 16 are granted, and 49 steps where
  // 48 pass.
  static WorkAgentGrantV1 plain_grant() {
    WorkAgentGrantV1 grant;
    grant.model = "gpt-4.1-mini";
    grant.max_turns = 16;
    grant.max_steps = 48;
    grant.browse_hops = 2;
    // Being listed here does not by itself let a write command run: "unscoped write command, no
    // approval" works in this same folder and is refused.
    grant.folders = {"C:\\w"};
    return grant;
  }
  // Charges nothing: the browser's own results page and a lead on an endpoint the person runs.
  static WorkAgentGrantV1 free_grant() {
    // Starts from the plain grant, so both kinds of run share the same folder and the same bounds.
    WorkAgentGrantV1 grant = plain_grant();
    grant.no_usage_charge = true;
    grant.provider = search::WorkSearchProvider::Browser;
    grant.model = "google";
    grant.lead = model::WorkModelRef{model::WorkModelProvider::Compatible, model::WorkModelWire::ChatCompletions,
                                     "llama-3"};
    return grant;
  }
  // The plan's review is changed before begin_agent_spec receives the plan, so the spec and the
  // later check see the same plan. The grant must be settled here too, since the spec is derived
  // from it and is not rebuilt afterwards.
  explicit AgentRun(const WorkAgentGrantV1& grant = plain_grant()) {
    plan.draft.nodes[0].outputs[0].review = WorkOutputReview::UserAcceptance;
    e.authorization = WorkExecutionAuthorization::UserDirectedAgent;
    e.id = ids::WorkExecutionId::generate();
    e.approved_revision = rev(3);
    e.status = WorkExecutionStatus::Running;
    e.spec = begin_agent_spec(plan, kLimits, grant).value();
    e.attempts = {{ids::WorkAttemptId::generate(), plan.draft.nodes[0].id, WorkAttemptStatus::Running, {}}};
    e.steps = {turn()};
  }
  // The base of the other step builders, which overwrite its kind, status and usage. It generates
  // an id on each call because a fact that lists the same step twice is refused.
  static WorkStepFact turn() {
    WorkStepFact s;
    s.id = ids::WorkStepId::generate();
    s.turn = 1;
    s.kind = sk::Turn{};
    s.status = WorkStepStatus::Succeeded;
    s.usage = usage(3);
    return s;
  }
  // A command still at work: the usage taken over from turn() is cleared, and its read policy
  // needs no approval.
  static WorkStepFact running_command() {
    WorkStepFact s = turn();
    s.kind = sk::RunCommand{"C:\\w", "git status", {}, true};
    s.status = WorkStepStatus::Running;
    s.usage.reset();
    // The member must hold a value before the policy is written through it on the next line.
    s.local = WorkLocalStepV1{};
    s.local->policy = WorkCommandPolicyV1{WorkCommandClassV1::Read, WorkCommandReasonV1::Inspection,
                                          WorkCommandApprovalScopeV1::None, "C:\\w"};
    return s;
  }
  // Its text has to equal the title of the execution; a run whose title differs from it is
  // refused.
  static WorkStepFact finish() {
    WorkStepFact s = turn();
    s.kind = sk::Finish{{}, "Folder tidy"};
    s.usage.reset();
    return s;
  }
  // Ends the attempt and the run together, with the usage of the single turn (3 tokens). It adds
  // no finish step and no title; a case that expects acceptance must supply both.
  void succeed() {
    e.attempts[0].status = WorkAttemptStatus::Succeeded;
    e.attempts[0].usage = usage(3);
    e.status = WorkExecutionStatus::Completed;
  }
  // A running step of any kind.
  static WorkStepFact running(WorkStepKindV1 kind) {
    WorkStepFact s = turn();
    s.kind = std::move(kind);
    s.status = WorkStepStatus::Running;
    s.usage.reset();
    return s;
  }
  // Replaces the whole policy of running_command() with a write that nobody has approved, so
  // whether it may run depends on the folder approvals in the fact.
  static WorkStepFact running_write_command(std::string root) {
    WorkStepFact s = running_command();
    s.local->policy = WorkCommandPolicyV1{WorkCommandClassV1::Write, WorkCommandReasonV1::Inspection,
                                          WorkCommandApprovalScopeV1::None, std::move(root)};
    return s;
  }
  // A command the person allowed for the whole folder: what lets a folder approval stand.
  static WorkStepFact folder_grant(std::string root) {
    // Differs from running_write_command() only in the approval scope, which is Folder here.
    WorkStepFact s = running_command();
    s.local->policy = WorkCommandPolicyV1{WorkCommandClassV1::Write, WorkCommandReasonV1::Inspection,
                                          WorkCommandApprovalScopeV1::Folder, std::move(root)};
    return s;
  }
  WorkCheck check() const { return check_execution_fact(e, plan, rev(5)); }
};

TEST(ExecutionRecord, AgentRun) {
  ASSERT_EQ(AgentRun().check(), kAccepted);
  struct Case {
    const char* name;
    std::function<void(AgentRun&)> change;
    WorkCheck expected;
  };
  // Commands have a limit of their own: three at once are refused although `max_workers` would
  // allow four steps.
  const Case cases[] = {
      {"two running commands",
       [](auto& r) { r.e.steps.insert(r.e.steps.end(), {AgentRun::running_command(), AgentRun::running_command()}); },
       kAccepted},
      {"three running commands",
       [](auto& r) {
         r.e.steps.insert(r.e.steps.end(),
                          {AgentRun::running_command(), AgentRun::running_command(), AgentRun::running_command()});
       },
       kInvalid},
      {"succeeded with a finish step",
       [](auto& r) {
         // The step and the title are set together; a case below adds the step, leaves the title
         // empty and is refused.
         r.e.steps.push_back(AgentRun::finish());
         r.e.title = "Folder tidy";
         r.succeed();
       },
       kAccepted},
      {"succeeded without a finish step", [](auto& r) { r.succeed(); }, kInvalid},
      {"a title the finish step did not give",
       [](auto& r) {
         r.e.steps.push_back(AgentRun::finish());
         r.succeed();
       },
       kInvalid},
      {"a step after finish", [](auto& r) { r.e.steps = {AgentRun::finish(), AgentRun::turn()}; }, kInvalid},
      {"the same step twice", [](auto& r) { r.e.steps.push_back(r.e.steps[0]); }, kInvalid},
      {"a turn past the grant", [](auto& r) { r.e.steps[0].turn = 17; }, kInvalid},
      {"a running attempt with usage", [](auto& r) { r.e.attempts[0].usage = usage(1); }, kInvalid},
      {"steps without an attempt",
       [](auto& r) {
         // The status goes back to Approved to suit a run without attempts, which leaves the
         // orphaned step as the fault.
         r.e.attempts.clear();
         r.e.status = WorkExecutionStatus::Approved;
       },
       kInvalid},
      {"a command record no step names",
       [](auto& r) {
         // The record names the right node and attempt, so the only thing wrong is that no step
         // refers to its id.
         WorkCommandRecordV1 record;
         record.id = ids::WorkArtifactId::generate();
         record.node = r.e.attempts[0].node;
         record.attempt = r.e.attempts[0].id;
         record.command = {"C:\\w", "git status", 0, {}, 5, 0, std::string(64, 'a'), "", false};
         r.e.command_evidence = {record};
       },
       kInvalid},
      {"a reviewed-plan authorization", [](auto& r) { r.e.authorization = WorkExecutionAuthorization::ReviewedPlan; },
       kInvalid},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the change works on the run itself and not on a copy.
    AgentRun run;
    c.change(run);
    EXPECT_EQ(run.check(), c.expected) << c.name;
  }
}

TEST(ExecutionRecord, AgentRunBoundsApprovalsAndAccounts) {
  ASSERT_EQ(AgentRun(AgentRun::free_grant()).check(), kAccepted);
  // The full budget of the run: 1000 tokens and 10 operations, at no cost, marked as a reservation
  // and not as a measured amount.
  const WorkUsage reservation{kLimits.model_tokens, 0, kLimits.operations, WorkUsageAccounting::ConservativeReservation};
  // The attempt and the run change status together, so the usage is the only thing the cases vary.
  const auto outcome_unknown = [](AgentRun& r, std::optional<WorkUsage> used) {
    r.e.attempts[0].status = WorkAttemptStatus::OutcomeUnknown;
    r.e.attempts[0].usage = used;
    r.e.status = WorkExecutionStatus::Interrupted;
  };
  // Replaces the steps, so the count is exactly `n` and the turn from the constructor is not added
  // to it. Each step gets its own id, and all stay on turn 1, so only their number matters.
  const auto steps = [](AgentRun& r, std::size_t n) {
    r.e.steps.clear();
    for (std::size_t i = 0; i < n; ++i) r.e.steps.push_back(AgentRun::turn());
  };
  struct Case {
    const char* name;
    bool free;  // under the grant that charges nothing
    std::function<void(AgentRun&)> change;
    WorkCheck expected;
  };
  // The two grants follow opposite rules when the outcome is unknown: a free run must hold the
  // reservation, while a charged run must leave its usage empty and is refused with one.
  const Case cases[] = {
      // A run that charges nothing reserves its whole token and operation budget when its outcome is unknown.
      {"free, unknown, reserved", true, [&](auto& r) { outcome_unknown(r, reservation); }, kAccepted},
      {"free, unknown, no usage", true, [&](auto& r) { outcome_unknown(r, std::nullopt); }, kInvalid},
      {"free, unknown, exact usage", true, [&](auto& r) { outcome_unknown(r, usage(3)); }, kInvalid},
      {"free, unknown, reservation with a cost", true,
       [&](auto& r) {
         // Works on a copy, since the shared reservation is const and the other cases need it
         // unchanged.
         auto costly = reservation;
         costly.cost_micro_usd = 1;
         outcome_unknown(r, costly);
       },
       kInvalid},
      {"charged, unknown, no usage", false, [&](auto& r) { outcome_unknown(r, std::nullopt); }, kAccepted},
      {"charged, unknown, reserved", false, [&](auto& r) { outcome_unknown(r, reservation); }, kInvalid},
      // Without a lead an agent takes at most 48 steps.
      {"48 steps", false, [&](auto& r) { steps(r, 48); }, kAccepted},
      {"49 steps", false, [&](auto& r) { steps(r, 49); }, kInvalid},
      // A write command outside the person's approved folders waits for its own decision.
      {"unscoped write command, no approval", false,
       [](auto& r) { r.e.steps.push_back(AgentRun::running_write_command("C:\\w")); }, kInvalid},
      {"unscoped write command, approved folder", false,
       [](auto& r) {
         // The granting step, the write command and the approval all name the same folder. Both
         // commands are running, which is already the limit of two, so another one would turn this
         // into a different case.
         r.e.steps.push_back(AgentRun::folder_grant("C:\\w"));
         r.e.steps.push_back(AgentRun::running_write_command("C:\\w"));
         r.e.folder_approvals = {{"C:\\w", "1700000000"}};
       },
       kAccepted},
      // A folder approval stands only on a step that granted it, once per folder, with its time in decimal.
      {"folder approval without a granting step", false,
       [](auto& r) { r.e.folder_approvals = {{"C:\\w", "1700000000"}}; }, kInvalid},
      {"folder approval at a time that is no number", false,
       [](auto& r) {
         r.e.steps.push_back(AgentRun::folder_grant("C:\\w"));
         r.e.folder_approvals = {{"C:\\w", "soon"}};
       },
       kInvalid},
      {"one folder approved twice", false,
       [](auto& r) {
         // The two entries differ in their time, which does not make them separate approvals: the
         // folder alone counts.
         r.e.steps.push_back(AgentRun::folder_grant("C:\\w"));
         r.e.folder_approvals = {{"C:\\w", "1700000000"}, {"C:\\w", "1700000001"}};
       },
       kInvalid},
      // No command runs while a file change waits for the person's decision.
      {"undecided file change alone", false,
       [](auto& r) { r.e.steps.push_back(AgentRun::running(sk::WriteFile{"C:\\w\\a.txt", "x", std::nullopt})); },
       kAccepted},
      {"command while a file change is undecided", false,
       [](auto& r) {
         // The last member of WriteFile is the person's decision, still empty here. In the next
         // case it is true, and the same command may run.
         r.e.steps.push_back(AgentRun::running(sk::WriteFile{"C:\\w\\a.txt", "x", std::nullopt}));
         r.e.steps.push_back(AgentRun::running_command());
       },
       kInvalid},
      {"command beside a decided file change", false,
       [](auto& r) {
         r.e.steps.push_back(AgentRun::running(sk::WriteFile{"C:\\w\\a.txt", "x", true}));
         r.e.steps.push_back(AgentRun::running_command());
       },
       kAccepted},
      // At most `max_workers` (4) steps work at once; asks wait for the person and do not count.
      {"four running steps", false,
       [](auto& r) {
         // Four searches fill `max_workers`, and the ask is a fifth running step that passes
         // because it is not counted. The turn from the constructor has succeeded and takes no
         // place either.
         for (int i = 0; i < 4; ++i) r.e.steps.push_back(AgentRun::running(sk::Search{"rain"}));
         r.e.steps.push_back(AgentRun::running(sk::Ask{"Which folder?", {}, std::nullopt, std::nullopt}));
       },
       kAccepted},
      {"five running steps", false,
       [](auto& r) {
         for (int i = 0; i < 5; ++i) r.e.steps.push_back(AgentRun::running(sk::Search{"rain"}));
       },
       kInvalid},
      // The accounts are derived from the grant and the steps, never entered.
      {"an account no step used", false, [](auto& r) { r.e.accounts = {{"mail.example", 0, 3}}; }, kInvalid},
  };
  for (const auto& c : cases) {
    // The grant is chosen at construction because the spec is derived from it there; changing it
    // later would not reach the spec.
    AgentRun run(c.free ? AgentRun::free_grant() : AgentRun::plain_grant());
    c.change(run);
    EXPECT_EQ(run.check(), c.expected) << c.name;
  }
}

// Calls check_execution_parts directly on a fact that holds artifacts and nothing else, so no
// plan, attempt or revision is needed.
TEST(ExecutionRecord, RevisedArtifactsUnderALead) {
  WorkAgentGrantV1 lead;
  // A default model reference is enough: these cases depend on a lead being present, not on which
  // one it is.
  lead.lead = model::WorkModelRef{};
  const auto a = ids::WorkArtifactId::generate();
  const auto b = ids::WorkArtifactId::generate();
  const auto c = ids::WorkArtifactId::generate();
  // Keeps the artifacts in the order given, because the position in the list decides whether a
  // revised artifact counts as earlier.
  const auto with_revisions = [](std::vector<std::pair<ids::WorkArtifactId, std::optional<ids::WorkArtifactId>>> list) {
    WorkExecutionFact e;
    for (const auto& [id, revises] : list) {
      artifact::WorkArtifactV1 art;
      art.id = id;
      art.revises = revises;
      e.artifacts.push_back(art);
    }
    return e;
  };
  // `b` may revise `a`, which is listed before it. The next three are refused: an artifact that
  // revises itself, one that revises a later entry, and two that revise the same one.
  EXPECT_EQ(check_execution_parts(with_revisions({{a, {}}, {b, a}}), lead), kAccepted);
  EXPECT_EQ(check_execution_parts(with_revisions({{a, a}}), lead), kInvalid);
  EXPECT_EQ(check_execution_parts(with_revisions({{a, b}, {b, {}}}), lead), kInvalid);
  EXPECT_EQ(check_execution_parts(with_revisions({{a, {}}, {b, a}, {c, a}}), lead), kInvalid);
  // An artifact of an earlier execution is not listed here, and may be revised once.
  const auto earlier = ids::WorkArtifactId::generate();
  EXPECT_EQ(check_execution_parts(with_revisions({{a, earlier}}), lead), kAccepted);
  EXPECT_EQ(check_execution_parts(with_revisions({{a, earlier}, {b, earlier}}), lead), kInvalid);
  // A reused id counts where it is listed last: revising it from before that place is revising a later artifact.
  EXPECT_EQ(check_execution_parts(with_revisions({{a, {}}, {b, a}, {a, {}}}), lead), kInvalid);
  // Without a lead nothing may revise anything.
  EXPECT_EQ(check_execution_parts(with_revisions({{a, {}}, {b, a}}), WorkAgentGrantV1{}), kInvalid);
}

// A finished one-node public search whose artifact cites the recorded search.
struct SearchRun {
  WorkPlanRevision plan = plan_of({plan_node("rain in lisbon")});
  WorkExecutionFact e;
  SearchRun() {
    // The model must be the one the record below names; a record of another model is refused.
    const search::WorkPublicSearchScope scope{search::WorkSearchProvider::OpenAi, "gpt-4.1-mini", "rain in lisbon"};
    e.id = ids::WorkExecutionId::generate();
    e.approved_revision = rev(3);
    e.status = WorkExecutionStatus::Completed;
    e.spec.plan_revision = plan.revision;
    e.spec.limits = kLimits;
    e.spec.nodes = {{plan.draft.nodes[0].id, {}, capability::PublicSearch{scope}, kLimits}};
    // The 130 tokens are the 100 input and 30 output tokens of the record below, and the search
    // counts as one operation. Change one side and the other must follow: 131 is refused.
    e.attempts = {{ids::WorkAttemptId::generate(), plan.draft.nodes[0].id, WorkAttemptStatus::Succeeded, usage(130)}};
    WorkProviderSearchRecordV1 record;
    record.id = ids::WorkArtifactId::generate();
    // Node and attempt are taken from the attempt set above, which ties the record to it.
    record.node = e.attempts[0].node;
    record.attempt = e.attempts[0].id;
    record.evidence.model = "gpt-4.1-mini";
    record.evidence.response_model = "gpt-4.1-mini";
    record.evidence.response_id = "resp_1";
    record.evidence.search_call_id = "ws_1";
    record.evidence.answer = "Rain on Tuesday.";
    record.evidence.citations = {{"https://weather.example.com/lisbon", "Lisbon", 0, 4, {}}};
    record.evidence.actual_input_tokens = 100;
    record.evidence.actual_output_tokens = 30;
    e.provider_evidence = {record};
    e.artifacts = {artifact_for(e, e.attempts[0])};
    // Sources are numbered from 1, so this is the first and only citation; 2 would point past the
    // end. The link is required, as a recorded search that no artifact cites is refused.
    e.artifacts[0].evidence = {{record.id, 1}};
  }
};

TEST(ExecutionRecord, RecordedSearches) {
  const SearchRun base;
  ASSERT_EQ(check_execution_fact(base.e, base.plan, rev(5)), kAccepted);
  struct Case {
    const char* name;
    std::function<void(WorkExecutionFact&)> change;
    WorkCheck expected;
  };
  // Too many records gives kCapacity, kept apart from the kInvalid of a fact that contradicts
  // itself.
  const Case cases[] = {
      {"a search no artifact cites", [](auto& e) { e.artifacts[0].evidence.clear(); }, kInvalid},
      {"a link past the citations", [](auto& e) { e.artifacts[0].evidence[0].source_id = 2; }, kInvalid},
      {"a link to no recorded search",
       [](auto& e) { e.artifacts[0].evidence.push_back({ids::WorkArtifactId::generate(), 1}); }, kInvalid},
      {"usage one token over the search", [](auto& e) { e.attempts[0].usage = usage(131); }, kInvalid},
      {"a succeeded search without its record",
       [](auto& e) {
         // The link goes along with the record; otherwise it would point to nothing and the case
         // would be refused for that instead.
         e.provider_evidence.clear();
         e.artifacts[0].evidence.clear();
       },
       kInvalid},
      {"a record of another model", [](auto& e) { e.provider_evidence[0].evidence.model = "gpt-6-luna"; }, kInvalid},
      {"65 records", [](auto& e) { e.provider_evidence.assign(65, e.provider_evidence[0]); }, kCapacity},
  };
  for (const auto& c : cases) {
    SearchRun run;
    c.change(run.e);
    EXPECT_EQ(check_execution_fact(run.e, run.plan, rev(5)), c.expected) << c.name;
  }
}

// The recorded tokens must add up to the usage exactly: 700 and 55 make 755, and one token more or
// less is refused, so the usage is no mere upper limit.
TEST(ExecutionRecord, SearchUsageAgreement) {
  WorkProviderSearchRecordV1 record;
  record.evidence.actual_input_tokens = 700;
  record.evidence.actual_output_tokens = 55;
  EXPECT_TRUE(search_usage_agrees(record, usage(755)));
  EXPECT_FALSE(search_usage_agrees(record, usage(756)));
  EXPECT_FALSE(search_usage_agrees(record, usage(754)));

  // 4294967295 plus 55 wraps round to 54 in 32 bits, so usage(54) would agree if the sum were
  // taken without a check for overflow.
  record.evidence.actual_input_tokens = 0xFFFFFFFFu;
  EXPECT_FALSE(search_usage_agrees(record, usage(54)));  // the sum overflows 32 bits

  record.evidence.actual_input_tokens = 700;
  // Gives the ranking a citation to name; its `preferred` list counts from 1.
  record.evidence.citations = {{"https://weather.example.com/lisbon", "Lisbon", 0, 4, {}}};
  // The ranking's own usage is added to that of the search: 755 + 100 = 855 tokens, 0 + 20 of cost
  // and 1 + 1 = 2 operations. One conservative part makes the total conservative.
  record.ranking = search::WorkPublicSearchRanking{{1}, {100, 20, 1, WorkUsageAccounting::ConservativeReservation}};
  const WorkUsage ranked{855, 20, 2, WorkUsageAccounting::ConservativeReservation};
  EXPECT_TRUE(search_usage_agrees(record, ranked));
  // This and the next two lines each get one part of the total wrong: the accounting, the cost,
  // then the operations.
  EXPECT_FALSE(search_usage_agrees(record, {855, 20, 2, WorkUsageAccounting::Exact}));
  EXPECT_FALSE(search_usage_agrees(record, {855, 19, 2, WorkUsageAccounting::ConservativeReservation}));
  EXPECT_FALSE(search_usage_agrees(record, {855, 20, 1, WorkUsageAccounting::ConservativeReservation}));
  record.ranking->preferred = {2};  // names no citation
  EXPECT_FALSE(search_usage_agrees(record, ranked));
}

// Each amount is cut on its own, and cutting at least one turns the accounting into a conservative
// reservation, because the result is then no longer what was measured.
TEST(ExecutionRecord, ClampUsage) {
  const WorkExecutionLimits limits{5, 100, 3, 60, 1};
  // Only the tokens exceed their limit, 10 against 5; cost and operations stay as they were.
  EXPECT_EQ(clamp_usage_to_limits({10, 50, 2, WorkUsageAccounting::Exact}, limits),
            (WorkUsage{5, 50, 2, WorkUsageAccounting::ConservativeReservation}));
  // Amounts equal to their limits are not cut, so the accounting stays exact.
  EXPECT_EQ(clamp_usage_to_limits({5, 100, 3, WorkUsageAccounting::Exact}, limits),
            (WorkUsage{5, 100, 3, WorkUsageAccounting::Exact}));
  // Cost drops from 200 to 100 and operations from 9 to 3, while the single token stays and is not
  // raised to the limit.
  EXPECT_EQ(clamp_usage_to_limits({1, 200, 9, WorkUsageAccounting::Exact}, limits),
            (WorkUsage{1, 100, 3, WorkUsageAccounting::ConservativeReservation}));
}

}  // namespace
