#include "nomvel/agent_controller/work_page_tails.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "support/work_page_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using testing::kContract;

WorkObservation observation_of(std::uint64_t generation, std::size_t nodes = 1) {
  auto snapshot = std::make_shared<SemanticSnapshot>();
  snapshot->frames.push_back(SnapshotFrame{std::vector<SnapshotNode>(nodes)});
  return WorkObservation{snapshot, 0, generation};
}

TaskDefinition with_first(FirstDescriptor first) {
  TaskDefinition definition;
  definition.first = std::move(first);
  return definition;
}

StepState step_with(WorkObservation observation) {
  StepState state;
  state.observation = std::move(observation);
  return state;
}

ControllerFaultKind observation_fault(ObservationFault fault) {
  return ControllerFaultKind::with(FaultKind::Observation, ObservationFailure{fault});
}

// Scripted waits on the manual clock: a pause advances it; every call is logged in order.
class ScriptedWaits final : public WorkPageWaits {
 public:
  explicit ScriptedWaits(platform::ManualClock& clock, std::function<std::size_t()> journalled)
      : clock_(clock), journalled_(std::move(journalled)) {}

  bool has_document_handle() override { return document; }
  std::optional<std::uint64_t> top_frame_observation_ack(const StepState&) override { return ack; }
  ControllerResult<WorkObservation> request_from_executor(const ObservationReadLimits& limits, std::uint64_t) override {
    log.push_back("read");
    events_at_read = journalled_();
    read_limits = limits;
    return executor_read;
  }
  ControllerResult<WorkObservation> full_observation() override {
    log.push_back("full");
    return full;
  }
  ControllerResult<WorkObservation> timed_observation() override {
    log.push_back("timed");
    return observation_of(++generation);
  }
  bool check_action_against_node(const ClickAdmission& admission) override {
    admissions.push_back(admission);
    return admit;
  }
  ControllerResult<SettledAction> settle_executor_action(const ClickAdmission&) override {
    log.push_back("settle");
    return settled;
  }
  PauseEnd pause_under_watch(std::chrono::milliseconds pause) override {
    pauses.push_back(pause);
    if (pause_end_at && pauses.size() == *pause_end_at) return pause_end;
    clock_.advance(pause);
    return PauseElapsed{};
  }
  bool push_page_event(const PageEventMessage& message) override {
    kept.push_back(message.id);
    return buffer_room;
  }
  ControllerResult<std::optional<WorkObservation>> read_known_app(const WorkObservation&) override {
    log.push_back("known-app");
    return known_app;
  }
  std::optional<ReadDecision> run_read_decision(const WorkObservation&, const FirstDescriptor&) override {
    return read_decision;
  }
  ControllerResult<void> run_read_decision_call(const ReadDecision&) override {
    log.push_back("read-call");
    return {};
  }
  ChallengeEnd decide_page_challenge_under_watch() override { return challenge; }
  void signal_run_cancellation() override { ++cancellations; }
  RowsDecision choose_record_rows(std::optional<ChallengeAnswer> answer) override {
    rows_answers.push_back(answer.has_value());
    return rows;
  }
  bool route_supports(BrowserOperationKind tool) override { return supports && tool == BrowserOperationKind::Wait; }
  std::expected<std::size_t, EncodingFailure> render_observation_for_model() override { return rendered; }
  ControllerResult<void> admit_controller_model_call() override {
    log.push_back("admit");
    return {};
  }
  std::expected<void, AssemblyFailure> assemble_tool_result(const ToolCall&) override { return assembly; }
  ControllerResult<BrowsingTurnEnd> run_browsing_turn() override {
    log.push_back("turn");
    return BrowsingTurnEnd{5ms};
  }

  bool document = true;
  std::optional<std::uint64_t> ack = 9;
  ControllerResult<WorkObservation> executor_read = observation_of(100);
  ControllerResult<WorkObservation> full = observation_of(200);
  std::uint64_t generation = 0;
  bool admit = true;
  ControllerResult<SettledAction> settled = SettledAction{};
  std::optional<std::size_t> pause_end_at;
  PauseEnd pause_end = PauseElapsed{};
  bool buffer_room = true;
  ControllerResult<std::optional<WorkObservation>> known_app = std::optional<WorkObservation>{};
  std::optional<ReadDecision> read_decision = ReadDecision{3};
  ChallengeEnd challenge = ChallengeAnswer{true};
  RowsDecision rows;
  bool supports = true;
  std::expected<std::size_t, EncodingFailure> rendered = std::size_t{10};
  std::expected<void, AssemblyFailure> assembly;

  std::vector<std::string> log;
  std::size_t events_at_read = 0;
  std::optional<ObservationReadLimits> read_limits;
  std::vector<ClickAdmission> admissions;
  std::vector<std::chrono::milliseconds> pauses;
  std::vector<std::uint64_t> kept;
  int cancellations = 0;
  std::vector<bool> rows_answers;

 private:
  platform::ManualClock& clock_;
  std::function<std::size_t()> journalled_;
};

class ScriptedTailPort final : public WorkTailPort {
 public:
  void set_busy(bool busy) override { busy_told.push_back(busy); }
  ControllerResult<std::optional<std::uint16_t>> next_click_node(const WorkObservation&) override {
    ++node_questions;
    return next_node;
  }
  ControllerResult<bool> page_has_what_task_needs(const WorkObservation&) override {
    ++ready_questions;
    return ready_questions >= ready_after;
  }
  ControllerResult<void> close_ready_rounds(const WorkObservation& latest) override {
    closed_with = latest.generation;
    return {};
  }

  std::vector<bool> busy_told;
  std::optional<std::uint16_t> next_node = 7;
  int node_questions = 0;
  int ready_questions = 0;
  int ready_after = 1'000;
  std::optional<std::uint64_t> closed_with;
};

class WorkPageTailsTest : public testing::WorkPageTest {
 protected:
  void SetUp() override {
    WorkPageTest::SetUp();
    bind(with_first(FirstDescriptor{}));
    give_page_state();
    work.journals->page->journal->page_clock = run_clock;
    work.page_record = std::make_shared<WorkPageRecord>();
  }
  WorkTail tail() { return WorkTail{work, waits, tail_port}; }
  std::vector<WorkEventBody> events() {
    std::vector<WorkEventBody> out;
    while (auto event = take_work_event(*work.journals->page->journal->report.journal)) out.push_back(event->body);
    return out;
  }
  std::size_t journalled() {
    auto journal = work.journals->page->journal->report.journal;
    std::size_t count = 0;
    std::vector<WorkEventBody> held;
    while (auto event = take_work_event(*journal)) held.push_back(event->body), ++count;
    for (const auto& body : held) (void)push_work_event(*journal, body);
    return count;
  }

  ScriptedWaits waits{clock, [this] { return journalled(); }};
  ScriptedTailPort tail_port;
};

TEST_F(WorkPageTailsTest, TheObservationWaitReadsOnlyWithAHandleAndAnAcknowledgement) {
  const auto previous = step_with(observation_of(1));
  waits.document = false;
  auto result = wait_for_observation(tail(), WorkStep{}, previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->observation->generation, 1U);
  waits.document = true;
  waits.ack.reset();
  result = wait_for_observation(tail(), WorkStep{}, previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->observation->generation, 1U);
  EXPECT_TRUE(waits.log.empty());
  EXPECT_TRUE(port.commits.empty());

  waits.ack = 9;
  result = wait_for_observation(tail(), WorkStep{}, previous);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->observation->generation, 100U);
  EXPECT_EQ(result->kept_ack, 9U);
  EXPECT_EQ(port.commits.size(), 1U);
  // The inspection event is in the journal before the read.
  EXPECT_EQ(waits.events_at_read, 1U);
  EXPECT_EQ(events().at(0).kind, work_event_kind::kInspection);
  EXPECT_EQ(waits.read_limits->triples, kSmallReadLimits);
}

TEST_F(WorkPageTailsTest, AFailedObservationReadKeepsTheResultOrGoesOnceToTheFullObservation) {
  struct Case {
    const char* name;
    ControllerFaultKind read_fault;
    std::optional<std::uint64_t> generation;  // none: the fault passes up
    bool full;
  };
  const std::vector<Case> cases = {
      {"anchor lost keeps the result", ControllerFaultKind::of(FaultKind::InspectionAnchorLost), 1, false},
      {"not ready", observation_fault(ObservationFault::NotReady), 200, true},
      {"stale", observation_fault(ObservationFault::Stale), 200, true},
      {"document replaced", observation_fault(ObservationFault::DocumentReplaced), 200, true},
      {"timed out passes up", observation_fault(ObservationFault::TimedOut), std::nullopt, false},
  };
  for (const auto& c : cases) {
    waits.log.clear();
    waits.executor_read = std::unexpected(c.read_fault);
    const auto result = wait_for_observation(tail(), WorkStep{}, step_with(observation_of(1)));
    if (c.generation) {
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(result->observation->generation, *c.generation) << c.name;
    } else {
      EXPECT_EQ(result_fault(result), c.read_fault) << c.name;
    }
    EXPECT_EQ(std::ranges::count(waits.log, std::string("full")), c.full ? 1 : 0) << c.name;
  }
  // The full observation's own failure is not retried.
  waits.log.clear();
  waits.executor_read = std::unexpected(observation_fault(ObservationFault::Stale));
  waits.full = std::unexpected(observation_fault(ObservationFault::Stale));
  EXPECT_EQ(result_fault(wait_for_observation(tail(), WorkStep{}, StepState{})),
            observation_fault(ObservationFault::Stale));
  EXPECT_EQ(waits.log, (std::vector<std::string>{"read", "full"}));
}

TEST_F(WorkPageTailsTest, AShrunkListingKeepsTheFullerObservation) {
  bind(with_first(FirstDescriptor{{{0, 2, false}}, 0, 0}));
  waits.executor_read = observation_of(100, 2);
  auto result = wait_for_observation(tail(), WorkStep{}, step_with(observation_of(1, 3)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->observation->generation, 1U);
  EXPECT_EQ(waits.read_limits->triples, kLargeReadLimits);
  // With a second count of 1 the new one stands.
  bind(with_first(FirstDescriptor{{{0, 1, false}}, 0, 0}));
  result = wait_for_observation(tail(), WorkStep{}, step_with(observation_of(1, 3)));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->observation->generation, 100U);
}

TEST_F(WorkPageTailsTest, ClicksOnNamedNodesAdmitTheirWaitAndMarkTheWork) {
  auto clicked = click_named_node(tail(), WorkStep{}, 4);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(waits.admissions.back(), (ClickAdmission{4, EffectClass::Read, ClickWait::MutationQuiet, 100ms,
                                                     ClickVerification::PageChanged, 2'000ms}));
  EXPECT_EQ(tail_port.busy_told, (std::vector<bool>{true, false}));
  EXPECT_FALSE(work.busy);
  EXPECT_EQ(waits.log, (std::vector<std::string>{"settle", "timed"}));
  // A settled observation is the result.
  waits.settled = SettledAction{observation_of(50)};
  clicked = click_named_node(tail(), WorkStep{}, 4);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(clicked->generation, 50U);
  // A refused admission is Contract; a refused settle clears the busy mark.
  waits.admit = false;
  EXPECT_EQ(result_fault(click_named_node(tail(), WorkStep{}, 4)), kContract);
  waits.admit = true;
  waits.settled = std::unexpected(ControllerFaultKind::browser(BrowserFault::Cancelled));
  EXPECT_FALSE(click_named_node(tail(), WorkStep{}, 4));
  EXPECT_EQ(tail_port.busy_told.back(), false);
  EXPECT_FALSE(work.busy);

  (void)events();
  waits.log.clear();
  waits.settled = SettledAction{observation_of(50)};
  clicked = click_round_with_journal(tail(), WorkStep{}, 5);
  ASSERT_TRUE(clicked);
  EXPECT_NE(clicked->generation, 50U);  // the settled observation is not used
  EXPECT_EQ(waits.admissions.back().quiet, 300ms);
  EXPECT_EQ(waits.pauses, (std::vector<std::chrono::milliseconds>{400ms}));
  EXPECT_EQ(events().at(0).kind, work_event_kind::kClickRound);
  EXPECT_EQ(waits.log, (std::vector<std::string>{"settle", "timed"}));
}

TEST_F(WorkPageTailsTest, TheClickLoopRunsAtMostFourRounds) {
  auto loop = run_click_loop(tail(), WorkStep{});
  ASSERT_TRUE(loop);
  EXPECT_FALSE(*loop);
  EXPECT_EQ(tail_port.node_questions, 4);
  EXPECT_EQ(std::ranges::count(waits.log, std::string("settle")), 4);
  EXPECT_EQ(std::ranges::count(waits.log, std::string("known-app")), 4);

  // No node named after a committed round ends the loop.
  waits.log.clear();
  tail_port.next_node.reset();
  tail_port.node_questions = 0;
  loop = run_click_loop(tail(), WorkStep{});
  ASSERT_TRUE(loop);
  EXPECT_FALSE(*loop);
  EXPECT_EQ(tail_port.node_questions, 2);

  // A known-app observation is the loop's answer.
  waits.known_app = std::optional<WorkObservation>{observation_of(77)};
  loop = run_click_loop(tail(), WorkStep{});
  ASSERT_TRUE(loop && *loop);
  EXPECT_EQ((*loop)->generation, 77U);

  // Without a first descriptor nothing runs.
  waits.log.clear();
  bind(TaskDefinition{});
  loop = run_click_loop(tail(), WorkStep{});
  ASSERT_TRUE(loop);
  EXPECT_FALSE(*loop);
  EXPECT_TRUE(waits.log.empty());
}

TEST_F(WorkPageTailsTest, TheReadDecisionWaitsAtMostFiveRoundsWithinTheDeadline) {
  auto latest = run_read_decision_tail(tail(), WorkStep{}, observation_of(1));
  ASSERT_TRUE(latest);
  EXPECT_EQ(waits.pauses, std::vector<std::chrono::milliseconds>(5, 500ms));
  EXPECT_EQ(tail_port.ready_questions, 5);
  EXPECT_EQ(tail_port.closed_with, latest->generation);
  EXPECT_EQ(latest->generation, 5U);
  const auto journalled_events = events();
  ASSERT_EQ(journalled_events.size(), 1U);
  EXPECT_EQ(journalled_events[0].kind, work_event_kind::kDecision);
  EXPECT_EQ(journalled_events[0].payload[0], 0);
  EXPECT_EQ(journalled_events[0].payload[1], 26);
  EXPECT_EQ(journalled_events[0].payload[2], 3);

  // A pause that would end at or after the deadline is skipped.
  waits.pauses.clear();
  tail_port.ready_questions = 0;
  work.context.deadline = clock.now() + 1'200ms;
  waits.read_decision = ReadDecision{1'000};
  ASSERT_TRUE(run_read_decision_tail(tail(), WorkStep{}, observation_of(1)));
  EXPECT_EQ(waits.pauses.size(), 2U);
  EXPECT_EQ(tail_port.ready_questions, 3);
  EXPECT_EQ(events().at(0).payload[2], 255);
  EXPECT_EQ(waits.log.back(), "read-call");

  work.context.deadline.reset();
  waits.read_decision.reset();
  EXPECT_EQ(result_fault(run_read_decision_tail(tail(), WorkStep{}, observation_of(1))), kContract);
  waits.read_decision = ReadDecision{1};
  work.page_record.reset();
  EXPECT_EQ(result_fault(run_read_decision_tail(tail(), WorkStep{}, observation_of(1))), kContract);
  work.page_record = std::make_shared<WorkPageRecord>();
  testing::ReleaseCount page_clock_releases;
  work.journals->page->journal->page_clock = std::make_shared<testing::FakeRunClock>(std::nullopt, page_clock_releases);
  EXPECT_EQ(result_fault(run_read_decision_tail(tail(), WorkStep{}, observation_of(1))), kContract);
}

TEST_F(WorkPageTailsTest, AMailboxMessageDuringAPauseIsKeptAndEndsTheWait) {
  struct Case {
    const char* name;
    PauseEnd end;
    bool room;
    ControllerFaultKind expected;
    std::size_t kept;
  };
  const auto watch_fault = ControllerFaultKind::of(FaultKind::Cancelled);
  const std::vector<Case> cases = {
      {"kept", PageEventMessage{11}, true, ControllerFaultKind::of(FaultKind::Mailbox), 1},
      {"buffer full", PageEventMessage{11}, false, ControllerFaultKind::of(FaultKind::Backpressure), 1},
      {"watch fault", watch_fault, true, watch_fault, 0},
  };
  for (const auto& c : cases) {
    waits.kept.clear();
    waits.pauses.clear();
    waits.pause_end_at = 2;
    waits.pause_end = c.end;
    waits.buffer_room = c.room;
    tail_port.ready_questions = 0;
    EXPECT_EQ(result_fault(run_read_decision_tail(tail(), WorkStep{}, observation_of(1))), c.expected) << c.name;
    EXPECT_EQ(waits.kept.size(), c.kept) << c.name;
    EXPECT_EQ(waits.pauses.size(), 2U) << c.name;
  }
}

TEST_F(WorkPageTailsTest, TheRowsDecisionRacesTheReducedDecisionAgainstTheWatch) {
  const std::vector<std::uint8_t> with_challenge = {1, 3};
  waits.rows = RowsDecision{ReadDecision{2}, 4};
  auto ran = run_rows_decision_tail(tail(), WorkStep{}, with_challenge, 300);
  ASSERT_TRUE(ran);
  EXPECT_TRUE(*ran);
  auto journalled_events = events();
  ASSERT_EQ(journalled_events.size(), 1U);
  EXPECT_EQ(journalled_events[0].payload[0], 1);
  EXPECT_EQ(journalled_events[0].payload[1], 26);
  EXPECT_EQ(journalled_events[0].payload[2], 255);

  // Without an entry of kind 3 there is no answer; a rows decision without a read reports its own code.
  const std::vector<std::uint8_t> without = {1, 2};
  waits.rows = RowsDecision{std::nullopt, 4};
  ran = run_rows_decision_tail(tail(), WorkStep{}, without, 2);
  ASSERT_TRUE(ran);
  EXPECT_FALSE(*ran);
  EXPECT_EQ(waits.rows_answers, (std::vector<bool>{true, false}));
  journalled_events = events();
  EXPECT_EQ(journalled_events.at(0).payload[0], 0);
  EXPECT_EQ(journalled_events.at(0).payload[1], 4);
  EXPECT_EQ(journalled_events.at(0).payload[2], 2);

  waits.challenge = PageEventMessage{5};
  EXPECT_EQ(result_fault(run_rows_decision_tail(tail(), WorkStep{}, with_challenge, 0)),
            ControllerFaultKind::of(FaultKind::Mailbox));
  EXPECT_EQ(waits.cancellations, 1);
  EXPECT_EQ(waits.kept, (std::vector<std::uint64_t>{5}));
  waits.challenge = ControllerFaultKind::of(FaultKind::Deadline);
  EXPECT_EQ(result_fault(run_rows_decision_tail(tail(), WorkStep{}, with_challenge, 0)),
            ControllerFaultKind::of(FaultKind::Deadline));
  EXPECT_EQ(waits.cancellations, 2);
  work.page_record.reset();
  EXPECT_EQ(result_fault(run_rows_decision_tail(tail(), WorkStep{}, without, 0)), kContract);
}

TEST_F(WorkPageTailsTest, TheWaitToolTurnChecksItsCallThenJournalsAndRuns) {
  const auto unsupported =
      ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Wait));
  EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{}, {3, 3})),
            ControllerFaultKind::browser(BrowserFault::TurnLimit));
  EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{BrowserOperationKind::Read}, {0, 3})), unsupported);
  waits.supports = false;
  EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{}, {0, 3})), unsupported);
  waits.supports = true;
  EXPECT_TRUE(events().empty());

  const auto turn = run_wait_tool_turn(tail(), ToolCall{}, {2, 3});
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->elapsed, 5ms);
  const auto journalled_events = events();
  ASSERT_EQ(journalled_events.size(), 1U);
  EXPECT_EQ(journalled_events[0].kind, work_event_kind::kInspectionEnded);
  EXPECT_EQ(journalled_events[0].payload[0], static_cast<std::uint8_t>(BrowserOperationKind::Wait));

  struct Case {
    const char* name;
    AssemblyFailure failure;
    ControllerFaultKind expected;
  };
  const std::vector<Case> cases = {
      {"contract", AssemblyContract{RequestContractField::OutputTokens},
       ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::RequestContract, RequestContractField::OutputTokens))},
      {"encoding", AssemblyEncoding{}, ControllerFaultKind::browser(BrowserFault::RequestEncoding)},
      {"policy", AssemblyPolicy{PolicyFault::Budget},
       ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::RequestPolicy, PolicyFault::Budget))},
      {"other", AssemblyOther{}, ControllerFaultKind::browser(BrowserFault::Authority)},
  };
  for (const auto& c : cases) {
    waits.assembly = std::unexpected(c.failure);
    EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{}, {0, 3})), c.expected) << c.name;
  }
  waits.rendered = std::unexpected(EncodingFailure{EncodingFault::OutputLimit});
  EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{}, {0, 3})),
            ControllerFaultKind::browser(
                BrowserFaultKind::with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::OutputLimit})));
  work.context.stopped = true;
  EXPECT_EQ(result_fault(run_wait_tool_turn(tail(), ToolCall{}, {0, 3})),
            ControllerFaultKind::browser(BrowserFault::Cancelled));
}

TEST_F(WorkPageTailsTest, ARefusedAppendBecomesTheJournalsFirstFault) {
  auto journal = work.journals->page->journal->report.journal;
  for (std::size_t i = 0; i <= kWorkEventJournalCapacity; ++i) (void)push_work_event(*journal, WorkEventBody{});
  EXPECT_EQ(result_fault(journal_work_event(work, work_event_kind::kClickRound)),
            ControllerFaultKind::browser(BrowserFault::Journal));
  record_result_fault(work, ControllerFaultKind::browser(BrowserFault::Journal));
  EXPECT_EQ(work.result_fault, ControllerFaultKind::of(FaultKind::Backpressure));
}

}  // namespace
}  // namespace nomvel::agent_controller
