/*
 * Checks how a stored execution is settled when it stops, what is derived from its steps, and
 * whether its status agrees with its attempts and artifacts. Small builders make a running agent
 * execution with known usage, note and measurements, and the tests then change it and look at what
 * moved. settle_running_steps and stop_step_on_app_quit work on the execution in place and treat
 * running steps differently: the first drops usage and rewrites the page outcome, the second keeps
 * both. The remaining checks cover accounts and title, pending review and fitting status.
 */
#include "nomvel/core/work/runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace work_runtime_test {

using namespace nomvel::core::work;
using namespace nomvel::core::work::runtime;
namespace sk = nomvel::core::work::runtime::step_kind;
namespace po = nomvel::core::work::runtime::page_outcome;

constexpr WorkUsage kUsage{120, 40, 3, WorkUsageAccounting::Exact};

WorkStepFact step(WorkStepKindV1 kind, WorkStepStatus status = WorkStepStatus::Running) {
  WorkStepFact s;
  s.id = ids::WorkStepId::generate();
  s.kind = std::move(kind);
  s.status = status;
  s.usage = kUsage;
  s.note = "working";
  return s;
}

// The outcome starts as Completed, which differs from both outcomes that settling is expected to
// write, so a missed rewrite shows.
WorkStepMeasurementsV1 measured(std::uint16_t native_actions) {
  WorkStepMeasurementsV1 m;
  m.native_actions = native_actions;
  m.outcome = po::Completed{};
  return m;
}

WorkStepFact measured_step(WorkStepKindV1 kind, std::uint16_t native_actions) {
  WorkStepFact s = step(std::move(kind));
  s.measurements = measured(native_actions);
  return s;
}

WorkAgentGrantV1 grant() {
  WorkAgentGrantV1 g;
  g.model = "gpt-4.1-mini";
  g.max_turns = 8;
  g.max_steps = 20;
  g.browse_hops = 2;
  return g;
}

// An agent execution: one node whose capability is the grant.
WorkExecutionFact agent_execution(WorkAgentGrantV1 g = grant()) {
  WorkExecutionFact e;
  e.status = WorkExecutionStatus::Running;
  // In order: model tokens, micro-dollar cost, operations, timeout in seconds, workers. The next
  // line copies these limits into the node, so they must be set first.
  e.spec.limits = {90'000, 50'000, 40, 600, 1};
  e.spec.nodes = {{ids::WorkPlanNodeId::generate(), std::nullopt, capability::Agent{std::move(g)}, e.spec.limits}};
  return e;
}

TEST(WorkStepSettling, MayHaveEffect) {
  // With the second field set, a read counts as a page task: the cases below expect its effect to
  // depend on the measured actions.
  const sk::Read page_task{"https://example.com/", "Book a table", std::nullopt};
  // A succeeded, failed or cancelled step expects false even for an edit, since nothing is left
  // open. Among running steps, the undecided write and the declined edit do not count, while the
  // approved move and delete do. A page task without measurements counts too, because nothing
  // shows that it took no action, whereas a measured count of 0 clears it.
  const struct {
    const char* name;
    WorkStepFact step;
    bool effect;
  } cases[] = {
      {"succeeded edit", step(sk::EditBlock{"r", "1"}, WorkStepStatus::Succeeded), false},
      {"failed command", step(sk::RunCommand{"/tmp", "make", std::nullopt, true}, WorkStepStatus::Failed), false},
      {"cancelled write", step(sk::WriteFile{"/a", "x", true}, WorkStepStatus::Cancelled), false},
      {"running edit", step(sk::EditBlock{"r", "1"}), true},
      {"unknown command",
       step(sk::RunCommand{"/tmp", "make", std::nullopt, std::nullopt}, WorkStepStatus::OutcomeUnknown), true},
      {"undecided write", step(sk::WriteFile{"/a", "x", std::nullopt}), false},
      {"declined edit", step(sk::EditFile{"/a", "x", "y", {}, false}), false},
      {"approved move", step(sk::MoveFile{"/a", "/b", true}), true},
      {"approved delete", step(sk::DeleteFile{"/a", true}), true},
      {"plain read", step(sk::Read{"https://example.com/", std::nullopt, std::nullopt}), false},
      {"page task without measurements", step(page_task), true},
      {"page task without actions", measured_step(page_task, 0), false},
      {"page task with actions", measured_step(page_task, 2), true},
      {"turn", step(sk::Turn{}), false},
      {"search", step(sk::Search{"q"}), false},
      {"call", step(sk::Call{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(step_may_have_effect(c.step), c.effect) << c.name;
}

TEST(WorkStepSettling, SettleRunningSteps) {
  // OutcomeUnknown is not the same as having an effect: a running plain read has none in the table
  // above, yet it settles to OutcomeUnknown. An undecided or declined write cannot have run, so it
  // settles to Cancelled, as do turns and questions.
  const struct {
    const char* name;
    WorkStepFact step;
    WorkStepStatus settled;
  } cases[] = {
      {"plain read", step(sk::Read{"https://example.com/", std::nullopt, std::nullopt}),
       WorkStepStatus::OutcomeUnknown},
      {"search", step(sk::Search{"q"}), WorkStepStatus::OutcomeUnknown},
      {"discover", step(sk::Discover{"q"}), WorkStepStatus::OutcomeUnknown},
      {"undecided write", step(sk::WriteFile{"/a", "x", std::nullopt}), WorkStepStatus::Cancelled},
      {"declined write", step(sk::WriteFile{"/a", "x", false}), WorkStepStatus::Cancelled},
      {"approved write", step(sk::WriteFile{"/a", "x", true}), WorkStepStatus::OutcomeUnknown},
      {"turn", step(sk::Turn{}), WorkStepStatus::Cancelled},
      {"ask", step(sk::Ask{"Which day?", {}, std::nullopt, std::nullopt}), WorkStepStatus::Cancelled},
      {"edit block", step(sk::EditBlock{"r", "1"}), WorkStepStatus::OutcomeUnknown},
      {"command", step(sk::RunCommand{"/tmp", "make", 30, true}), WorkStepStatus::OutcomeUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settled_status_for_running_step(c.step), c.settled) << c.name;
    WorkExecutionFact e = agent_execution();
    e.steps = {c.step};
    e.steps[0].measurements = measured(1);
    EXPECT_TRUE(settle_running_steps(e, "The run was stopped")) << c.name;
    const WorkStepFact& s = e.steps[0];
    EXPECT_EQ(s.status, c.settled) << c.name;
    EXPECT_FALSE(s.usage.has_value()) << c.name;
    EXPECT_EQ(s.note, "The run was stopped") << c.name;
    // po::Cancelled and po::OutcomeUnknown are different types, so both arms are wrapped in
    // WorkPageOutcomeV1 to give the conditional one common type.
    const WorkPageOutcomeV1 outcome = c.settled == WorkStepStatus::Cancelled ? WorkPageOutcomeV1{po::Cancelled{}}
                                                                             : WorkPageOutcomeV1{po::OutcomeUnknown{}};
    EXPECT_EQ(s.measurements->outcome, outcome) << c.name;
    // Settling the steps does not end the execution; its own status is left as it was.
    EXPECT_EQ(e.status, WorkExecutionStatus::Running) << c.name;
  }
}

TEST(WorkStepSettling, SettledStepsAreLeftAlone) {
  WorkExecutionFact e = agent_execution();
  // The attempt is still running, which must not count as a running step: the call returns false
  // and the attempt stays as it was.
  e.attempts = {{ids::WorkAttemptId::generate(), e.spec.nodes[0].node, WorkAttemptStatus::Running, kUsage}};
  e.steps = {step(sk::EditBlock{"r", "1"}, WorkStepStatus::OutcomeUnknown), step(sk::Turn{}, WorkStepStatus::Succeeded),
             step(sk::Search{"q"}, WorkStepStatus::Failed)};
  const WorkExecutionFact before = e;
  EXPECT_FALSE(settle_running_steps(e, "stopped"));
  EXPECT_EQ(e, before);

  // The same settled steps also pass through an app quit untouched.
  stop_step_on_app_quit(e);
  // Just the steps are compared, because an app quit also changes the execution's status and its
  // running attempts.
  EXPECT_EQ(e.steps, before.steps);
}

TEST(WorkAppQuit, Steps) {
  const std::string command_note = "Stopped when the app quit";
  const std::string step_note = "Nomvel closed during this step";
  // Not the same mapping as settle_running_steps: a command becomes Failed with its own note, and
  // an approved write becomes Cancelled where settling gives OutcomeUnknown. Reads, searches and
  // discovery end as OutcomeUnknown in both.
  const struct {
    const char* name;
    WorkStepKindV1 kind;
    WorkStepStatus status;
    std::string note;
  } cases[] = {
      {"command", sk::RunCommand{"/tmp", "make", std::nullopt, true}, WorkStepStatus::Failed, command_note},
      {"turn", sk::Turn{}, WorkStepStatus::Cancelled, step_note},
      {"discover", sk::Discover{"q"}, WorkStepStatus::OutcomeUnknown, step_note},
      {"read", sk::Read{"https://example.com/", "Buy it", std::nullopt}, WorkStepStatus::OutcomeUnknown, step_note},
      {"search", sk::Search{"q"}, WorkStepStatus::OutcomeUnknown, step_note},
      {"approved write", sk::WriteFile{"/a", "x", true}, WorkStepStatus::Cancelled, step_note},
      {"publish", sk::Publish{}, WorkStepStatus::Cancelled, step_note},
  };
  for (const auto& c : cases) {
    WorkExecutionFact e = agent_execution();
    e.steps = {measured_step(c.kind, 4)};
    stop_step_on_app_quit(e);
    EXPECT_EQ(e.status, WorkExecutionStatus::Interrupted) << c.name;
    const WorkStepFact& s = e.steps[0];
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.note, c.note) << c.name;
    // The usage and the measurements survive, including the Completed outcome, so work already
    // counted is not lost.
    EXPECT_EQ(s.usage, kUsage) << c.name;
    EXPECT_EQ(s.measurements, measured(4)) << c.name;
  }
}

TEST(WorkAppQuit, Attempts) {
  const auto attempt = [](WorkAttemptStatus status, std::optional<WorkUsage> usage) {
    return WorkAttemptFact{ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), status, usage};
  };
  // Derived from the limits in agent_execution: all 90,000 tokens and 40 operations are assumed
  // spent, while the cost is 0 instead of 50,000 because the grant carries no charge.
  const WorkUsage reservation{90'000, 0, 40, WorkUsageAccounting::ConservativeReservation};

  WorkAgentGrantV1 free = grant();
  free.no_usage_charge = true;
  WorkExecutionFact e = agent_execution(free);
  e.attempts = {attempt(WorkAttemptStatus::Running, std::nullopt), attempt(WorkAttemptStatus::Running, kUsage),
                attempt(WorkAttemptStatus::Succeeded, kUsage)};
  stop_step_on_app_quit(e);
  EXPECT_EQ(e.attempts[0].status, WorkAttemptStatus::OutcomeUnknown);
  EXPECT_EQ(e.attempts[0].usage, reservation);
  // A partial figure is replaced as well: 120 tokens and 3 operations give way to the full
  // reservation.
  EXPECT_EQ(e.attempts[1].usage, reservation);
  EXPECT_EQ(e.attempts[2].status, WorkAttemptStatus::Succeeded);
  EXPECT_EQ(e.attempts[2].usage, kUsage);

  WorkExecutionFact paid = agent_execution();
  paid.attempts = {attempt(WorkAttemptStatus::Running, kUsage), attempt(WorkAttemptStatus::Running, std::nullopt)};
  stop_step_on_app_quit(paid);
  EXPECT_EQ(paid.attempts[0].status, WorkAttemptStatus::OutcomeUnknown);
  // With a charging grant the usage is left as found, known or not; no reservation is filled in.
  EXPECT_EQ(paid.attempts[0].usage, kUsage);
  EXPECT_EQ(paid.attempts[1].usage, std::nullopt);

  // A free grant on one node of a larger execution does not make it an agent execution.
  WorkExecutionFact planned = agent_execution(free);
  // push_back may be given an element of the same vector; the standard requires it to work even
  // when the storage moves.
  planned.spec.nodes.push_back(planned.spec.nodes[0]);
  planned.attempts = {attempt(WorkAttemptStatus::Running, kUsage)};
  stop_step_on_app_quit(planned);
  EXPECT_EQ(planned.attempts[0].status, WorkAttemptStatus::OutcomeUnknown);
  EXPECT_EQ(planned.attempts[0].usage, kUsage);
}

WorkStepFact signed_in_read(std::string url) {
  WorkStepFact s = step(sk::Read{std::move(url), std::nullopt, std::nullopt}, WorkStepStatus::Succeeded);
  // The same host is recorded whatever the url is, so the docs page in the next test is counted by
  // its address and not by this name.
  s.account = WorkPageAccountV1{"mail.example.com", true};
  return s;
}

TEST(WorkDerivedFields, Accounts) {
  WorkAgentGrantV1 g = grant();
  // The accounts cover several forms of origin: https on the default port is shown as the bare
  // host, another port is kept, http keeps its scheme, and text that is no usable origin is shown
  // unchanged.
  g.accounts = {{"https://mail.example.com", "a1", std::nullopt, 3},
                {"https://docs.example.org:8443", "a2", std::nullopt, 2},
                {"http://old.example", "a3", std::nullopt, 1},
                {"https:/", "a4", std::nullopt, 1}};
  WorkExecutionFact e = agent_execution(g);
  WorkStepFact anonymous = step(sk::Read{"https://mail.example.com/a", std::nullopt, std::nullopt});
  // Two pages count for mail.example.com, since the host compares without regard to case. The read
  // without an account, the one on port 8443 and the search do not, and the docs page counts for
  // its own origin.
  e.steps = {signed_in_read("https://mail.example.com/inbox"),
             signed_in_read("https://MAIL.example.com/sent"),
             anonymous,
             signed_in_read("https://mail.example.com:8443/"),
             signed_in_read("https://docs.example.org:8443/d/1"),
             step(sk::Search{"https://mail.example.com/"})};
  // Unused accounts are listed too, with 0 pages, in the order of the grant; the last number is
  // the one from the grant.
  const std::vector<WorkAccountUseV1> expected = {
      {"mail.example.com", 2, 3}, {"docs.example.org:8443", 1, 2}, {"http://old.example", 0, 1}, {"https:/", 0, 1}};
  EXPECT_EQ(derive_accounts(e), expected);

  // 300 pages exceed what one byte holds, so the count stops at 255; wrapping would give 44.
  e.steps.assign(300, signed_in_read("https://mail.example.com/inbox"));
  EXPECT_EQ(derive_accounts(e)[0].pages_used, 255);

  // Only an agent execution has accounts.
  e.spec.nodes[0].capability = capability::Synthesize{};
  EXPECT_TRUE(derive_accounts(e).empty());
}

TEST(WorkDerivedFields, RefreshTakesTheFirstFinishTitle) {
  WorkAgentGrantV1 g = grant();
  g.accounts = {{"https://mail.example.com", "a1", std::nullopt, 3}};
  WorkExecutionFact e = agent_execution(g);
  e.accounts = {{"stale.example", 9, 9}};
  e.title = "Stale";
  // The first Finish has no title and is passed over, the second supplies it and the third comes
  // too late.
  e.steps = {step(sk::Finish{{"Book it"}, std::nullopt}), signed_in_read("https://mail.example.com/"),
             step(sk::Finish{{}, "Weekend in Oslo"}), step(sk::Finish{{}, "Later name"})};
  refresh_accounts(e);
  EXPECT_EQ(e.accounts, (std::vector<WorkAccountUseV1>{{"mail.example.com", 1, 3}}));
  EXPECT_EQ(e.title, "Weekend in Oslo");

  // With no titled Finish left, the old title is cleared instead of kept.
  e.steps = {step(sk::Finish{})};
  refresh_accounts(e);
  EXPECT_EQ(e.title, std::nullopt);
}

artifact::WorkArtifactV1 artifact_with(WorkOutputReview review) {
  artifact::WorkArtifactV1 a;
  a.id = ids::WorkArtifactId::generate();
  a.review = review;
  return a;
}

TEST(WorkExecutionReview, AwaitsReview) {
  using enum WorkOutputReview;
  using D = WorkArtifactDecision;
  // decision and edited matter only where has_state is true. Acceptance outweighs edits: an
  // artifact accepted after edits no longer waits, whereas a mechanical one, which needs no review
  // by itself, waits once it is edited or rejected.
  const struct {
    const char* name;
    WorkOutputReview review;
    bool has_state;
    std::optional<D> decision;
    bool edited;
    bool awaits;
  } cases[] = {
      {"mechanical, untouched", Mechanical, false, std::nullopt, false, false},
      {"needs review, untouched", SourceMappedNeedsReview, false, std::nullopt, false, true},
      {"acceptance, untouched", UserAcceptance, false, std::nullopt, false, true},
      {"mechanical, edited", Mechanical, true, std::nullopt, true, true},
      {"mechanical, state without edits", Mechanical, true, std::nullopt, false, false},
      {"acceptance, undecided", UserAcceptance, true, std::nullopt, false, true},
      {"acceptance, accepted", UserAcceptance, true, D::Accepted, false, false},
      {"acceptance, accepted after edits", UserAcceptance, true, D::Accepted, true, false},
      {"mechanical, rejected", Mechanical, true, D::Rejected, false, true},
  };
  for (const auto& c : cases) {
    WorkExecutionFact e = agent_execution();
    e.artifacts = {artifact_with(Mechanical), artifact_with(c.review)};
    if (c.has_state) {
      WorkArtifactUserState state;
      state.artifact = e.artifacts[1].id;
      state.decision = c.decision;
      // An empty data value still counts as an edit, since presence is what matters.
      if (c.edited) state.edited_data = WorkArtifactDataV1{};
      // A state of another artifact must not be mistaken for this one's.
      WorkArtifactUserState other;
      other.artifact = e.artifacts[0].id;
      other.decision = D::Accepted;
      // The other state comes first, so a lookup that took the first entry would read Accepted.
      e.user_artifacts = {other, state};
    }
    EXPECT_EQ(execution_awaits_review(e), c.awaits) << c.name;
  }
}

TEST(WorkExecutionReview, StatusFits) {
  using S = WorkExecutionStatus;
  using A = WorkAttemptStatus;
  enum Artifacts { kNoArtifact, kRejectedArtifact, kAcceptedArtifact };
  // all_done and still_running are handed in by the caller, not worked out from the attempts.
  // Approved fits the row without attempts or artifacts and neither of the two that have one.
  // Completed and NeedsReview split on whether an artifact is still pending, and Completed also
  // fails when all_done is false. Failed does not fit beside an unknown outcome, and Cancelled,
  // Failed and Interrupted do not fit while an attempt runs.
  const struct {
    S status;
    std::vector<A> attempts;
    Artifacts artifacts;
    bool all_done, still_running;
    bool fits;
  } cases[] = {
      {S::Approved, {}, kNoArtifact, false, false, true},
      {S::Approved, {}, kAcceptedArtifact, false, false, false},
      {S::Approved, {A::Running}, kNoArtifact, false, true, false},
      {S::Running, {A::Running}, kNoArtifact, false, true, true},
      {S::Running, {}, kNoArtifact, false, false, false},
      {S::Running, {A::Succeeded}, kNoArtifact, true, false, false},
      {S::CancelRequested, {A::Running}, kNoArtifact, false, true, true},
      {S::CancelRequested, {A::Cancelled}, kNoArtifact, false, false, false},
      {S::Completed, {A::Succeeded}, kAcceptedArtifact, true, false, true},
      {S::Completed, {A::Succeeded}, kRejectedArtifact, true, false, false},
      {S::Completed, {A::Succeeded}, kNoArtifact, false, false, false},
      {S::NeedsReview, {A::Succeeded}, kRejectedArtifact, true, false, true},
      {S::NeedsReview, {A::Succeeded}, kAcceptedArtifact, true, false, false},
      {S::Cancelled, {A::Cancelled}, kNoArtifact, false, false, true},
      {S::Cancelled, {A::Running}, kNoArtifact, false, true, false},
      {S::Failed, {A::Succeeded, A::Failed}, kNoArtifact, false, false, true},
      {S::Failed, {A::Cancelled}, kNoArtifact, false, false, true},
      {S::Failed, {A::Succeeded, A::OutcomeUnknown}, kNoArtifact, false, false, false},
      {S::Failed, {A::Failed, A::Running}, kNoArtifact, false, true, false},
      {S::Interrupted, {A::OutcomeUnknown}, kNoArtifact, false, false, true},
      {S::Interrupted, {A::Running}, kNoArtifact, false, true, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    WorkExecutionFact e = agent_execution();
    e.status = c.status;
    for (const A a : c.attempts) e.attempts.push_back({ids::WorkAttemptId::generate(), e.spec.nodes[0].node, a, {}});
    if (c.artifacts != kNoArtifact) {
      e.artifacts = {artifact_with(WorkOutputReview::UserAcceptance)};
      WorkArtifactUserState state;
      state.artifact = e.artifacts[0].id;
      // A rejected artifact goes back to the person, so it is still pending.
      state.decision =
          c.artifacts == kAcceptedArtifact ? WorkArtifactDecision::Accepted : WorkArtifactDecision::Rejected;
      e.user_artifacts = {state};
    }
    EXPECT_EQ(execution_status_fits(e, c.all_done, c.still_running), c.fits ? kAccepted : kInvalid) << "case " << i;
  }
}

}  // namespace
