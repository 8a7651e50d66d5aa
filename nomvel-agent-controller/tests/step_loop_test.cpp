#include "nomvel/agent_controller/step_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/agent_controller/seams/page_state.hpp"
#include "support/controller_fakes.hpp"
#include "support/page_step_fakes.hpp"
#include "support/step_loop_fakes.hpp"
#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using std::chrono::milliseconds;
using testing::loop_look;
using testing::ScriptedCompoundForms;
using testing::ScriptedLoopPort;
using testing::waits_look;

LoopProposal loop_proposal(BrowserOperationKind kind) { return LoopProposal{kind}; }
LoopProposal loop_wait(std::uint32_t ms, bool well_formed = true) {
  LoopProposal p{BrowserOperationKind::Wait};
  p.wait.duration_ms = ms;
  p.well_formed = well_formed;
  return p;
}
LoopProposal loop_person_ask(std::uint8_t reason) {
  LoopProposal p{BrowserOperationKind::ShowForHuman};
  p.reason = reason;
  return p;
}
LoopProposal loop_navigate(std::string address) {
  LoopProposal p{BrowserOperationKind::Navigate};
  p.address = std::move(address);
  return p;
}

ControllerFaultKind loop_browser(BrowserFault kind) { return ControllerFaultKind::browser(kind); }
ControllerFaultKind loop_unsupported(BrowserOperationKind kind) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, kind));
}

class StepLoopTest : public ::testing::Test, public testing::StepLoopWorld {
 public:
  // Runs the loop on the scripted proposals, the first of them the answer of the opening model turn.
  std::optional<ControllerResult<void>> run(std::vector<LoopProposal> script) {
    port.proposals.assign(script.begin(), script.end());
    port.handed = 0;
    journalled();
    StepWaitContext wait{context, registration, events, page, *journal};
    return testing::drive_wait(io, manual.clock, run_work_step_loop(wait, work, ports()));
  }
  // The kinds of the events journalled since the last call, with their first payload byte.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> journalled() {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> kinds;
    while (auto event = take_work_event(*journal)) kinds.emplace_back(event->body.kind, event->body.payload[0]);
    return kinds;
  }
  std::size_t journalled_count(std::uint8_t kind) {
    std::size_t n = 0;
    for (const auto& [k, first] : journalled()) n += k == kind;
    return n;
  }
};

const auto kLoopDone = ControllerResult<void>{};

TEST_F(StepLoopTest, EightRefusalsInARowEndTheLoopAndTheSixthWarns) {
  const struct {
    const char* label;
    bool carries_limits;
    bool navigation_pending;
    bool warned;
  } rows[] = {
      {"a work with limits", true, false, true},
      {"a work without limits", false, false, false},
      {"a navigation pending", true, true, false},
  };
  for (const auto& r : rows) {
    work = StepLoopWork{};
    work.turn_limit = 100;
    work.carries_limits = r.carries_limits;
    page.pending_navigation = r.navigation_pending;
    const auto ended = run(std::vector<LoopProposal>(8, loop_navigate("refused.example")));
    ASSERT_TRUE(ended) << r.label;
    EXPECT_EQ(*ended, std::unexpected(loop_browser(BrowserFault::ActionProposalLoop))) << r.label;
    EXPECT_EQ(work.repeat_warning, r.warned) << r.label;
    EXPECT_FALSE(work.final_observation) << r.label;
    journalled();
  }

  // A navigation step between them starts the count again.
  work = StepLoopWork{};
  work.turn_limit = 100;
  page.pending_navigation = false;
  std::vector<LoopProposal> script(5, loop_navigate("refused.example"));
  script.push_back(loop_navigate("next.example"));
  script.insert(script.end(), 7, loop_navigate("refused.example"));
  EXPECT_EQ(run(script), kLoopDone);
  EXPECT_EQ(port.steps.back(), "navigate next.example");
}

TEST_F(StepLoopTest, TurnAndCallBudgets) {
  const auto turn_limit = std::unexpected(loop_browser(BrowserFault::TurnLimit));
  const struct {
    const char* label;
    bool carries_limits;
    std::uint8_t used;
    std::uint8_t limit;
    std::optional<std::uint32_t> calls;
    bool handover;
    LoopProposal proposal;
    ControllerResult<void> expected;
  } rows[] = {
      {"a turn and two calls left", true, 0, 10, 2, false, loop_proposal(BrowserOperationKind::Locate), kLoopDone},
      {"one call left", true, 0, 10, 1, false, loop_proposal(BrowserOperationKind::Locate), turn_limit},
      {"one call left for an Extract", true, 0, 10, 1, false, loop_proposal(BrowserOperationKind::Extract), kLoopDone},
      {"one call left for a hand-over", true, 0, 10, 1, true, loop_person_ask(1), kLoopDone},
      {"one call left for a hand-over not allowed", true, 0, 10, 1, false, loop_person_ask(1), turn_limit},
      {"the last turn", true, 9, 10, 5, false, loop_proposal(BrowserOperationKind::Locate), turn_limit},
      {"a budget refusal", true, 0, 10, std::nullopt, false, loop_proposal(BrowserOperationKind::Locate),
       std::unexpected(loop_browser(BrowserFault::Authority))},
      {"a Snapshot with two turns of room", false, 8, 10, 2, false, loop_proposal(BrowserOperationKind::Snapshot),
       kLoopDone},
      {"a Snapshot with one turn of room", false, 9, 10, 2, false, loop_proposal(BrowserOperationKind::Snapshot),
       turn_limit},
      {"a Snapshot with one call", false, 0, 10, 1, false, loop_proposal(BrowserOperationKind::Snapshot), turn_limit},
      {"a Read on the last turn", false, 9, 10, 0, false, loop_proposal(BrowserOperationKind::Read), kLoopDone},
      {"a Read past the limit", false, 10, 10, 0, false, loop_proposal(BrowserOperationKind::Read), turn_limit},
  };
  for (const auto& r : rows) {
    work = StepLoopWork{};
    work.turn_limit = 100;
    work.carries_limits = r.carries_limits;
    work.handover_allowed = r.handover;
    port.calls = 10;
    // The opening Locate runs on a roomy budget; the row's budget holds for the proposal after it.
    port.on_next = [&](std::size_t handed) {
      if (handed != 1) return;
      work.turns_used = r.used;
      work.turn_limit = r.limit;
      port.calls = r.calls;
    };
    EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate), r.proposal}), r.expected) << r.label;
  }
  port.on_next = nullptr;
}

TEST_F(StepLoopTest, KindsTheLoopRefusesOrRoutes) {
  const struct {
    const char* label;
    LoopProposal proposal;
    WorkTaskPhase phase;
    ControllerResult<void> expected;
  } rows[] = {
      {"Forward", loop_proposal(BrowserOperationKind::Forward), WorkTaskPhase::Continue,
       std::unexpected(loop_unsupported(BrowserOperationKind::Forward))},
      {"Reload", loop_proposal(BrowserOperationKind::Reload), WorkTaskPhase::Continue,
       std::unexpected(loop_unsupported(BrowserOperationKind::Reload))},
      {"ResumeAfterHuman", loop_proposal(BrowserOperationKind::ResumeAfterHuman), WorkTaskPhase::Continue,
       std::unexpected(loop_unsupported(BrowserOperationKind::ResumeAfterHuman))},
      {"Act when ready for extraction", loop_proposal(BrowserOperationKind::Act), WorkTaskPhase::ReadyForExtraction,
       std::unexpected(ControllerFaultKind::with(
           FaultKind::TaskPhase, TaskPhaseDetail{WorkTaskPhase::ReadyForExtraction, BrowserOperationKind::Act}))},
      {"FillForm without form mode", loop_proposal(BrowserOperationKind::FillForm), WorkTaskPhase::Continue,
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract))},
  };
  for (const auto& r : rows) {
    port.phase_of_steps = r.phase;
    EXPECT_EQ(run({r.proposal}), r.expected) << r.label;
    EXPECT_TRUE(port.steps.empty() || port.steps.back() == "decision turn") << r.label;
  }
  port.phase_of_steps = WorkTaskPhase::Continue;

  // An Extract the port does not allow here.
  port.extraction_allowed_here = false;
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Extract)}),
            std::unexpected(ControllerFaultKind::with(
                FaultKind::TaskPhase, TaskPhaseDetail{WorkTaskPhase::Continue, BrowserOperationKind::Extract})));
  port.extraction_allowed_here = true;
  journalled();

  // A refused address: journalled as a Navigate inspection and the refusal, answered with its feedback.
  EXPECT_EQ(run({loop_navigate("refused.example")}), kLoopDone);
  auto events_seen = journalled();
  EXPECT_NE(std::ranges::find(events_seen, std::pair<std::uint8_t, std::uint8_t>{18, 0}), events_seen.end());
  EXPECT_NE(std::ranges::find(events_seen, std::pair<std::uint8_t, std::uint8_t>{20, 9}), events_seen.end());
  EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{LoopFeedback::NavigationRefused});
  EXPECT_EQ(port.feedback_details.back(), 9);

  // Back, an allowed Navigate and a fill in form mode go to their steps.
  work.compound_filling = true;
  work.form_mode = true;
  port.steps.clear();
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Back), loop_navigate("next.example"),
                 loop_proposal(BrowserOperationKind::FillForm)}),
            kLoopDone);
  EXPECT_EQ(port.steps, (std::vector<std::string>{"decision turn", "navigate ", "navigate next.example", "fill"}));
}

TEST_F(StepLoopTest, WaitsAndPauses) {
  // A timed wait on a look that cannot be watched: "waited", a pause of at most 3 s, then a fresh look.
  EXPECT_EQ(run({loop_wait(10'000)}), kLoopDone);
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(3'000)});
  EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{LoopFeedback::Waited});
  EXPECT_EQ(inspection.requested.size(), 1u);
  EXPECT_EQ(work.final_observation, loop_look(4));

  // On a live look the conditional wait watches the page instead.
  port.look_kind = 0;
  events.sleeps.clear();
  EXPECT_EQ(run({loop_wait(0)}), kLoopDone);
  EXPECT_EQ(waits.turns.size(), 1u);
  port.look_kind = 1;

  EXPECT_EQ(run({loop_wait(100, false)}), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));

  // A pause that would not end before the work's deadline is skipped.
  events.sleeps.clear();
  context.deadline = manual.clock.now() + milliseconds(2'500);
  EXPECT_EQ(run({loop_wait(10'000)}), kLoopDone);
  EXPECT_TRUE(events.sleeps.empty());
  context.deadline.reset();

  // An event for another party during the pause ends the loop with Mailbox and stays in the inbox.
  events.arrive(milliseconds(1'000), AgentRuntimeEvent{RuntimeData<2>{}});
  EXPECT_EQ(run({loop_wait(10'000)}), std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)));
  EXPECT_EQ(registration.deferred.size(), 1u);
}

// The loop's model turn is raced with the port's own flag: an event that wins raises it once, before the turn is
// dropped, so the turn's transport stops on it.
TEST_F(StepLoopTest, AModelTurnThatLosesToARunEventHasItsFlagRaised) {
  struct CountedFlag final : RunCancellationSignal {
    void signal_run_cancellation() override { ++raised; }
    int raised = 0;
  } flag;
  port.turns_hang = true;
  port.turn_cancellation = &flag;
  events.arrive(milliseconds(1'000), std::unexpected(ControllerFaultKind::of(FaultKind::Cancelled)));
  EXPECT_EQ(run({}), std::unexpected(ControllerFaultKind::of(FaultKind::Cancelled)));
  EXPECT_EQ(flag.raised, 1);
  EXPECT_EQ(port.turns.size(), 1u);
}

TEST_F(StepLoopTest, AuditBacklogAndPageIdentity) {
  audit->pending = 31;
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}), kLoopDone);
  EXPECT_EQ(std::ranges::count(port.steps, "audit"), 0);
  audit->pending = 32;
  port.steps.clear();
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}), kLoopDone);
  EXPECT_EQ(port.steps, (std::vector<std::string>{"decision turn", "audit", "locate"}));
  audit->pending = 0;

  // The page changes under the work during the opening turn: the next turn ends with the identity's fault.
  port.on_turn = [this] { page.identity.tab_id = "another tab"; };
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}),
            std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  port.on_turn = nullptr;
  page.identity.tab_id.clear();

  // The page state is gone at a turn, or the work holds none at the start.
  port.on_turn = [this] { page_states->fault = ControllerFaultKind::of(FaultKind::Contract); };
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}),
            std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  port.on_turn = nullptr;
  page_states->fault.reset();
  work.final_observation.reset();
  context.page_states = nullptr;
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}),
            std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  EXPECT_FALSE(work.final_observation);
}

TEST_F(StepLoopTest, TheSameProposalOnAnUnchangedPageIsRepeated) {
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate), loop_proposal(BrowserOperationKind::Locate)}), kLoopDone);
  EXPECT_EQ(std::ranges::count(port.steps, "locate"), 1);
  EXPECT_EQ(journalled_count(19), 1u);
  EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{LoopFeedback::RepeatedProposal});

  // A feedback that cannot be built ends the loop.
  port.feedback_unbuildable = true;
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate), loop_proposal(BrowserOperationKind::Locate)}),
            std::unexpected(loop_browser(BrowserFault::Continuation)));
  port.feedback_unbuildable = false;

  // A refused proposal is never carried out, so proposing it again is not a repeat.
  journalled();
  EXPECT_EQ(run({loop_navigate("refused.a"), loop_navigate("refused.a")}), kLoopDone);
  EXPECT_EQ(journalled_count(19), 0u);

  // A preparation fault ends the loop; a not-dispatched outcome is answered as a refused action.
  port.prepared = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected));
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Act)}),
            std::unexpected(ControllerFaultKind::of(FaultKind::Redirected)));
  port.prepared = PreparedOrNot{NotDispatched{17, 3}};
  port.steps.clear();
  journalled();
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Act)}), kLoopDone);
  EXPECT_EQ(std::ranges::count(port.steps, "dispatch"), 0);
  const auto seen = journalled();
  EXPECT_NE(std::ranges::find(seen, std::pair<std::uint8_t, std::uint8_t>{21, 17}), seen.end());
  EXPECT_EQ(port.outcomes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{17, 3}}));
}

TEST_F(StepLoopTest, AnActAnsweredAlreadyDoneIsRepeatedWhenProposedAgain) {
  port.dispatch_answers = {std::unexpected(ControllerFaultKind::of(FaultKind::AlreadyDone))};
  const auto act = loop_proposal(BrowserOperationKind::Act);
  EXPECT_EQ(run({act, act}), kLoopDone);
  EXPECT_EQ(std::ranges::count(port.steps, "dispatch"), 1);
  EXPECT_EQ(port.feedback_kinds(),
            (std::vector<LoopFeedback>{LoopFeedback::ActionOutcome, LoopFeedback::RepeatedProposal}));
}

TEST_F(StepLoopTest, PendingNavigationAndTheCompoundOffer) {
  work.objective_third = true;
  work.objective_substate = kPendingNavigationSubstate;
  port.pending_target = "pending.example";
  const struct {
    const char* label;
    std::optional<std::uint32_t> calls;
    bool navigation_pending;
    std::string step;
  } rows[] = {
      {"room for the work's own navigation", 3, false, "navigate pending.example"},
      {"too few calls", 2, false, "locate"},
      {"a navigation already pending", 3, true, "locate"},
  };
  for (const auto& r : rows) {
    port.calls = r.calls;
    page.pending_navigation = r.navigation_pending;
    port.steps.clear();
    EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}), kLoopDone) << r.label;
    EXPECT_EQ(port.steps.back(), r.step) << r.label;
  }
  page.pending_navigation = false;
  port.pending_target.reset();
  port.calls = 10;

  // A fill of a spin button in a compound group is offered compound filling once per call.
  std::vector<SnapshotNode> nodes(50);
  nodes[0].id = 7;
  nodes[0].role = SnapshotRole::spinbutton;
  nodes[0].parent = 1;
  nodes[0].operations = 1u << page_operation::kFill;
  nodes[0].tri_states = {2, 0, 0};
  page.fallback = waits_look(1, nodes);
  port.compound.groups = true;
  work.compound_filling = true;
  LoopProposal fill{BrowserOperationKind::Act};
  fill.action = ProposedPageAction{kFillActionVariant, {ActionTarget{7, true}}};
  port.steps.clear();
  EXPECT_EQ(run({fill, fill}), kLoopDone);
  EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{LoopFeedback::CompoundOffer});
  EXPECT_EQ(std::ranges::count(port.steps, "dispatch"), 1);
  EXPECT_EQ(page.syncs, 1);
}

TEST_F(StepLoopTest, SnapshotsAreGrantedReadAndRefused) {
  port.unique_fingerprints = true;
  const auto snapshot = loop_proposal(BrowserOperationKind::Snapshot);
  // Two granted looks, each read within the narrow budget; the third since the last settled action is refused.
  EXPECT_EQ(run({snapshot, snapshot, snapshot}), kLoopDone);
  EXPECT_EQ(extract.reads, (std::vector<std::pair<std::size_t, std::size_t>>{{49'152, 256}, {49'152, 256}}));
  EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{LoopFeedback::ThirdLook});
  // Two inspections journal 18 with the Snapshot field, the refusal 18 and 19.
  const auto seen = journalled();
  EXPECT_EQ(std::ranges::count(seen, std::pair<std::uint8_t, std::uint8_t>{18, 4}), 3);
  EXPECT_EQ(std::ranges::count(seen, std::pair<std::uint8_t, std::uint8_t>{19, 0}), 1);
  EXPECT_EQ(port.page_looks, std::vector<bool>({true, true}));

  // A work bound to one page grant that allows two reads reads wide.
  work = StepLoopWork{};
  work.turn_limit = 100;
  work.bound_to_one_grant = true;
  work.grant_reads = 2;
  extract.reads.clear();
  EXPECT_EQ(run({snapshot}), kLoopDone);
  EXPECT_EQ(extract.reads, (std::vector<std::pair<std::size_t, std::size_t>>{{131'072, 768}}));

  const struct {
    const char* label;
    InspectionProgress progress;
    std::optional<ReadFault> read_fault;
    ControllerResult<void> expected;
  } rows[] = {
      {"an impossible progress check", InspectionProgress::Impossible, std::nullopt,
       std::unexpected(loop_browser(BrowserFault::Continuation))},
      {"a failed read", InspectionProgress::Granted, ReadFault::ExpansionMismatch,
       std::unexpected(
           ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, ReadFault::ExpansionMismatch)))},
  };
  for (const auto& r : rows) {
    work = StepLoopWork{};
    work.turn_limit = 100;
    port.progress = r.progress;
    extract.read_fault = r.read_fault;
    EXPECT_EQ(run({snapshot}), r.expected) << r.label;
  }
  extract.read_fault.reset();

  // Refused looks: the first two are answered at once; the third (after a settled act let the looks go on), with
  // feedback pauses, is answered "repeated_look" after a 1.5 s pause and a fresh look.
  work = StepLoopWork{};
  work.turn_limit = 100;
  work.feedback_pauses = true;
  port.progress = InspectionProgress::Refused;
  port.turns.clear();
  inspection.requested.clear();
  events.sleeps.clear();
  EXPECT_EQ(run({snapshot, snapshot, loop_proposal(BrowserOperationKind::Act), snapshot}), kLoopDone);
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(1'500)});
  EXPECT_EQ(inspection.requested.size(), 1u);
  EXPECT_EQ(port.feedback_kinds(), (std::vector<LoopFeedback>{LoopFeedback::RepeatedLook, LoopFeedback::RepeatedLook,
                                                              LoopFeedback::RepeatedLook}));
}

TEST_F(StepLoopTest, ActOutcomes) {
  const auto act = loop_proposal(BrowserOperationKind::Act);
  const struct {
    const char* label;
    ControllerFaultKind refusal;
    std::pair<std::uint8_t, std::uint8_t> outcome;
  } rows[] = {
      {"denied", ControllerFaultKind::of(FaultKind::ActionDenied), {17, 0}},
      {"an effect required", ControllerFaultKind::with(FaultKind::EffectRequired, EffectClass::ExternalWrite), {10, 2}},
      {"already done", ControllerFaultKind::of(FaultKind::AlreadyDone), {8, 0}},
      {"outcome unknown", ControllerFaultKind::of(FaultKind::OutcomeUnknown), {22, 0}},
      {"wrong recipient", ControllerFaultKind::of(FaultKind::WrongRecipient), {23, 0}},
  };
  for (const auto& r : rows) {
    port.outcomes.clear();
    port.dispatch_answers = {std::unexpected(r.refusal)};
    journalled();
    EXPECT_EQ(run({act}), kLoopDone) << r.label;
    EXPECT_EQ(port.outcomes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{r.outcome})) << r.label;
    const auto seen = journalled();
    EXPECT_NE(std::ranges::find(seen, std::pair<std::uint8_t, std::uint8_t>{21, r.outcome.first}), seen.end())
        << r.label;
  }
  // Any other dispatch fault ends the loop.
  port.dispatch_answers = {std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown))};
  EXPECT_EQ(run({act}), std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown)));

  // After three settled actions of the counted class a fourth of that class is refused without dispatch.
  port.prepared = PreparedOrNot{LoopPreparedAction{1, kCountedActionClass}};
  port.steps.clear();
  port.outcomes.clear();
  port.unique_fingerprints = true;
  EXPECT_EQ(run({act, act, act, act}), kLoopDone);
  EXPECT_EQ(std::ranges::count(port.steps, "dispatch"), 3);
  EXPECT_EQ(port.outcomes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{17, 0}}));
  EXPECT_EQ(work.settled_of_class, 0);

  // A work with an objective needs three model calls for an act.
  work = StepLoopWork{};
  work.turn_limit = 100;
  work.objective_first = true;
  port.calls = 2;
  port.outcomes.clear();
  port.steps.clear();
  EXPECT_EQ(run({act}), kLoopDone);
  EXPECT_EQ(port.outcomes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{18, 0}}));
  EXPECT_EQ(std::ranges::count(port.steps, "dispatch"), 0);
  port.calls = std::nullopt;
  EXPECT_EQ(run({act}), std::unexpected(loop_browser(BrowserFault::Authority)));
  port.calls = 10;
  work.objective_first = false;

  // The third identical refusal in a row, with feedback pauses, is answered with a fresh look.
  work.feedback_pauses = true;
  port.prepared = PreparedOrNot{LoopPreparedAction{1}};
  port.dispatch_answers.assign(3, std::unexpected(ControllerFaultKind::of(FaultKind::ActionDenied)));
  inspection.requested.clear();
  port.turns.clear();
  EXPECT_EQ(run({act, act, act}), kLoopDone);
  EXPECT_EQ(inspection.requested.size(), 1u);
  EXPECT_EQ(port.turns.back().first, LoopTurnKind::AfterStep);
  EXPECT_EQ(port.turns.back().second, LoopFeedback::ActionOutcome);
  work.feedback_pauses = false;

  // A rejected act that failed settles and looks again before its outcome.
  port.settle_fault = ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::ActionRejected, ActionFaultDetail{ActionFault::Failed, ActionFailure{}}));
  port.steps.clear();
  page.looks.clear();
  EXPECT_EQ(run({act}), kLoopDone);
  EXPECT_EQ(page.looks.size(), 2u);  // the first look and the settle after the rejection
  EXPECT_NE(std::ranges::find(port.steps, "report failed"), port.steps.end());
  port.settle_fault = loop_browser(BrowserFault::ActionUnverified);
  port.outcomes.clear();
  EXPECT_EQ(run({act}), kLoopDone);
  EXPECT_EQ(port.outcomes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{22, 0}}));
  EXPECT_NE(std::ranges::find(port.steps, "recent visit"), port.steps.end());
  port.settle_fault = ControllerFaultKind::of(FaultKind::Shutdown);
  EXPECT_EQ(run({act}), std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown)));
  port.settle_fault.reset();

  // A settled act zeroes the look and repeat counters and clears the page look.
  work.looks = {2, 1, 0};
  port.page_looks.clear();
  EXPECT_EQ(run({act}), kLoopDone);
  EXPECT_EQ(work.looks.snapshots, 0);
  EXPECT_EQ(work.looks.repeated_looks, 0);
  EXPECT_EQ(port.page_looks, std::vector<bool>{false});
  EXPECT_EQ(port.turns.back().first, LoopTurnKind::AfterAction);
}

TEST_F(StepLoopTest, PersonAsks) {
  const auto locate = loop_proposal(BrowserOperationKind::Locate);
  const struct {
    const char* label;
    std::uint8_t reason;
    bool sign_in_optional;
    std::size_t nodes;
    std::uint8_t asked_before;
    std::uint8_t person_answer;
    std::optional<LoopFeedback> feedback;  // none: handed over
  } rows[] = {
      {"a sign-in the host may skip", 0, true, 50, 0, 0, LoopFeedback::SignInOptional},
      {"a page barely drawn", 2, false, 23, 0, 0, LoopFeedback::PageStillDrawing},
      {"a page of 24 nodes is drawn enough", 2, false, 24, 0, 0, std::nullopt},
      {"a barely drawn page asked for twice before", 2, false, 23, 2, 0, std::nullopt},
      {"a barely drawn page asked for another reason", 4, false, 23, 0, 6, std::nullopt},
      {"a person answer already known", 4, false, 50, 0, 7, LoopFeedback::DecisionIsYours},
      {"anything else", 4, false, 50, 0, 6, std::nullopt},
  };
  for (const auto& r : rows) {
    work = StepLoopWork{};
    work.turn_limit = 100;
    work.host_answers = true;
    work.handover_allowed = true;
    work.person_ask_refusals = r.asked_before;
    context.pending_outcome.reset();
    page.fallback = waits_look(1, std::vector<SnapshotNode>(r.nodes));
    port.sign_in_optional = r.sign_in_optional;
    port.person_answer_code = r.person_answer;
    port.turns.clear();
    events.sleeps.clear();
    journalled();
    EXPECT_EQ(run({locate, loop_person_ask(r.reason)}), kLoopDone) << r.label;
    if (r.feedback) {
      EXPECT_EQ(port.feedback_kinds(), std::vector<LoopFeedback>{*r.feedback}) << r.label;
      EXPECT_EQ(work.person_ask_refusals, r.asked_before + 1) << r.label;
      EXPECT_FALSE(context.pending_outcome) << r.label;
    } else {
      ASSERT_TRUE(context.pending_outcome) << r.label;
      EXPECT_EQ(context.pending_outcome->kind, r.reason) << r.label;
      EXPECT_EQ(journalled_count(32), 1u) << r.label;
    }
    const bool paused = r.feedback == LoopFeedback::PageStillDrawing;
    EXPECT_EQ(events.sleeps, paused ? std::vector<milliseconds>{milliseconds(1'500)} : std::vector<milliseconds>{})
        << r.label;
  }
  page.fallback = loop_look(1);

  // A hand-over the work does not allow.
  work = StepLoopWork{};
  work.turn_limit = 100;
  EXPECT_EQ(run({locate, loop_person_ask(1)}), std::unexpected(loop_unsupported(BrowserOperationKind::ShowForHuman)));

  // An Extract on a page still loading is paused on twice, then carried out.
  work.host_answers = true;
  work.objective_third = true;
  port.loading = true;
  events.sleeps.clear();
  const auto extract_proposal = loop_proposal(BrowserOperationKind::Extract);
  EXPECT_EQ(run({extract_proposal, extract_proposal, extract_proposal}), kLoopDone);
  EXPECT_EQ(events.sleeps, (std::vector<milliseconds>{milliseconds(2'500), milliseconds(2'500)}));
  EXPECT_EQ(extract.extractions, 1);
}

TEST_F(StepLoopTest, AHandOverItsHolderGivesBackGoesOnFromTheHandBack) {
  work.handover_allowed = true;
  port.gives_back = true;
  // The holder that gives the page back clears its outcome: the opening turn's hand-over and a later one each
  // journal their pause and the loop goes on with the model's next proposal.
  port.on_hand_back = [&] { context.pending_outcome.reset(); };
  EXPECT_EQ(run({loop_person_ask(3), loop_person_ask(0)}), kLoopDone);
  EXPECT_EQ(port.hand_backs, 2);
  EXPECT_EQ(journalled_count(32), 2u);
  EXPECT_FALSE(context.pending_outcome);

  // A page given back with its outcome still recorded cannot be handed over again.
  port.on_hand_back = nullptr;
  port.hand_backs = 0;
  EXPECT_EQ(run({loop_person_ask(3), loop_person_ask(0)}),
            std::unexpected(loop_unsupported(BrowserOperationKind::ShowForHuman)));
  EXPECT_EQ(port.hand_backs, 1);
  context.pending_outcome.reset();

  // A holder that does not give it back ends the loop on the hand-over, the outcome left for the task's end.
  port.gives_back = false;
  EXPECT_EQ(run({loop_person_ask(3), loop_person_ask(0)}), kLoopDone);
  ASSERT_TRUE(context.pending_outcome);
  EXPECT_EQ(context.pending_outcome->kind, 3);
  EXPECT_EQ(port.proposals.size(), 1u) << "nothing after the hand-over was carried out";
}

TEST_F(StepLoopTest, PreambleModesAndTheEnd) {
  // The opening ShowForHuman is handed over at once.
  work.handover_allowed = true;
  EXPECT_EQ(run({loop_person_ask(3)}), kLoopDone);
  ASSERT_TRUE(context.pending_outcome);
  EXPECT_EQ(context.pending_outcome->kind, 3);
  context.pending_outcome.reset();
  work = StepLoopWork{};
  work.turn_limit = 100;

  const struct {
    const char* label;
    bool decision_only;
    bool whole_work;
    ControllerResult<void> expected;
    std::optional<PageObservation> final_observation;
    std::string step;
  } rows[] = {
      {"decision only", true, false, kLoopDone, loop_look(1), "decision only"},
      {"whole work", false, true, kLoopDone, loop_look(30), "whole work"},
  };
  for (const auto& r : rows) {
    work.final_observation.reset();
    port.steps.clear();
    port.decision_only = r.decision_only;
    port.whole_work = r.whole_work;
    EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}), r.expected) << r.label;
    EXPECT_EQ(work.final_observation, r.final_observation) << r.label;
    EXPECT_EQ(port.steps, std::vector<std::string>{r.step}) << r.label;
  }
  port.whole_work = false;
  port.decision_only = true;
  port.decision_only_answer = std::unexpected(ControllerFaultKind::of(FaultKind::Cancelled));
  work.final_observation.reset();
  EXPECT_EQ(run({}), std::unexpected(ControllerFaultKind::of(FaultKind::Cancelled)));
  EXPECT_FALSE(work.final_observation);
  port.decision_only = false;

  // A grant list without objective records extracts once and ends on that look.
  work.has_grant_list = true;
  port.steps.clear();
  EXPECT_EQ(run({loop_proposal(BrowserOperationKind::Locate)}), kLoopDone);
  EXPECT_EQ(extract.extractions, 1);
  EXPECT_EQ(std::ranges::count(port.steps, "locate"), 0);
  EXPECT_EQ(work.final_observation, loop_look(21));
  work.has_grant_list = false;

  // A page whose first look is taken by the first-look task; the opening look is the final one when the first
  // model turn completes.
  port.decides_first = true;
  port.steps.clear();
  EXPECT_EQ(run({}), kLoopDone);
  EXPECT_EQ(port.steps, (std::vector<std::string>{"first look", "decision turn"}));
  EXPECT_EQ(page.syncs, 1);
  EXPECT_EQ(work.final_observation, loop_look(1));
}

}  // namespace
}  // namespace nomvel::agent_controller
