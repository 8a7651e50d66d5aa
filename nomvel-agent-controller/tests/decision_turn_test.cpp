#include "nomvel/agent_controller/decision_turn.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/work_page_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using testing::kContract;

WorkObservation look(std::uint64_t ack, std::size_t dialogs = 0, std::uint8_t status = 0) {
  auto snapshot = std::make_shared<SemanticSnapshot>();
  SnapshotFrame frame;
  frame.nodes.resize(dialogs + 1);
  for (std::size_t i = 0; i < dialogs; ++i) frame.nodes[i].role = SnapshotRole::dialog;
  snapshot->frames.push_back(frame);
  return WorkObservation{snapshot, ack, ack, status};
}

StepState state_at(std::uint64_t ack) {
  StepState state;
  state.observation = look(ack);
  return state;
}

DecisionAnswers answers_at(std::uint64_t ack) {
  DecisionAnswers answers;
  answers.ack = ack;
  answers.offered = {4, 6};
  return answers;
}

// Every service answers the turn's ordinary path: fresh answers, a click on an offered node, a settle with progress.
class ScriptedTurnServices final : public DecisionTurnServices {
 public:
  ControllerResult<bool> observe_page_afresh() override {
    log.push_back("afresh");
    return false;
  }
  std::uint8_t readiness() override { return 0; }
  ControllerResult<DecisionAnswers> decide_page_observation_under_watch(std::span<const NodeStateEntry>) override {
    log.push_back("observation-decision");
    return answers_at(ack);
  }
  ControllerResult<FetchedAnswers> fetch_decision_answers() override {
    log.push_back("fetch");
    return fetched;
  }
  ControllerResult<void> follow_up_wait() override {
    log.push_back("follow-up");
    return {};
  }
  std::expected<RowChoice, DecisionFault> project_rows(const DecisionAnswers&) override { return rows; }
  std::expected<ReadProjection, DecisionFault> project_read(const DecisionAnswers&) override { return read; }
  std::expected<bool, DecisionFault> more_below(const DecisionAnswers&, std::uint64_t) override { return below; }
  DecisionProposal project_operation(const DecisionAnswers&, std::uint64_t a) override {
    log.push_back("operation");
    return DecisionProposal{a, operation.kind, operation.node};
  }
  bool look_fits(const ReadProjection&, const RetainedLook&, bool) override { return false; }
  ControllerResult<StepState> run_record_rows_call(const RowChoice&) override {
    log.push_back("rows-call");
    return state_at(99);
  }
  ControllerResult<BoxedReadCall> read_step(std::optional<RetainedLook> retained) override {
    log.push_back(retained ? "continuation-read" : "read-step");
    return BoxedReadCall{1};
  }
  ReadCallEnd map_read_decision_watched(const BoxedReadCall&) override {
    log.push_back("map");
    return read_end;
  }
  void signal_run_cancellation() override { ++cancellations; }
  bool push_page_event(const PageEventMessage&) override { return buffer_room; }
  std::vector<std::uint32_t> collect_extraction_rows(const ConsumedReadAnswer&) override { return collected; }
  std::expected<std::uint32_t, PolicyFault> remaining_call_budget() override { return budget; }
  bool admit_against_grant(const PreparedAction&) override { return admitted; }
  ControllerResult<void> check_ownership(const PreparedAction&) override { return {}; }
  ControllerResult<std::optional<PreparedAction>> propose(const DecisionProposal& proposal, const StepState&) override {
    proposals.push_back(proposal);
    return proposed;
  }
  ControllerResult<DispatchRecord> prepare_dispatch(const PreparedAction&) override { return dispatch; }
  ControllerResult<void> adopt(const StepState&) override { return {}; }
  ControllerResult<ConsumedReadAnswer> consume_read_answer(const ReadCallAnswer&) override { return consumed; }
  std::uint16_t locate_consent_control() override { return consent; }
  CandidateOffer offer_candidate() override {
    ++candidate_offers;
    return candidate;
  }
  ControllerResult<std::uint32_t> read_observation_bounded(std::uint32_t bytes, std::uint32_t entries) override {
    bounded_reads.push_back({bytes, entries});
    return 1U;
  }
  CaptureVerdict read_retained_captures(std::uint32_t) override { return verdict; }
  ControllerResult<SettleResult> settle_after_decision(const PreparedAction&, const DispatchRecord&) override {
    log.push_back("settle");
    events_at_settle = journalled();
    return settle;
  }

  std::function<std::size_t()> journalled = [] { return std::size_t{0}; };
  std::uint64_t ack = 1;
  ControllerResult<FetchedAnswers> fetched = FetchedAnswers{false, answers_at(1)};
  std::expected<RowChoice, DecisionFault> rows = RowChoice{1, 3};
  std::expected<ReadProjection, DecisionFault> read = ReadProjection{};
  std::expected<bool, DecisionFault> below = false;
  DecisionProposal operation{0, proposal_kind::kClick, 4};
  ReadCallEnd read_end = ReadCallAnswer{1};
  int cancellations = 0;
  bool buffer_room = true;
  std::vector<std::uint32_t> collected = {1, 2};
  std::expected<std::uint32_t, PolicyFault> budget = 5U;
  bool admitted = true;
  ControllerResult<std::optional<PreparedAction>> proposed = std::optional<PreparedAction>{PreparedAction{1}};
  ControllerResult<DispatchRecord> dispatch = DispatchRecord{"a", "b"};
  ControllerResult<ConsumedReadAnswer> consumed = ConsumedReadAnswer{3, 0};
  std::uint16_t consent = 0;
  CandidateOffer candidate;
  int candidate_offers = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bounded_reads;
  CaptureVerdict verdict;
  ControllerResult<SettleResult> settle = SettleResult{state_at(2), true};
  std::size_t events_at_settle = 0;
  std::vector<std::string> log;
  std::vector<DecisionProposal> proposals;
};

class DecisionTurnTest : public testing::WorkPageTest {
 protected:
  void SetUp() override {
    WorkPageTest::SetUp();
    bind(TaskDefinition{});
    give_page_state();
    work.page_record = std::make_shared<WorkPageRecord>();
    page.proposals_enabled = true;
    page.proposal_gate_open = true;
    page.action_allowance = true;
    page.action_record = true;
    turn_services.journalled = [this] { return events_in_journal(); };
  }
  DecisionTurn turn() { return DecisionTurn{work, turn_services, &page, &counter}; }
  ControllerResult<StepState> run(StepState state = state_at(1)) {
    return run_decision_turn(turn(), WorkStep{}, std::move(state));
  }
  std::vector<WorkEventBody> events() {
    std::vector<WorkEventBody> out;
    while (auto event = take_work_event(*work.journals->page->journal->report.journal)) out.push_back(event->body);
    return out;
  }
  std::size_t events_in_journal() {
    auto held = events();
    for (const auto& body : held) (void)push_work_event(*work.journals->page->journal->report.journal, body);
    return held.size();
  }
  std::size_t count(const std::string& entry) { return std::ranges::count(turn_services.log, entry); }

  ScriptedTurnServices turn_services;
  DecisionTurnPage page;
  std::uint32_t counter = 0;
};

TEST_F(DecisionTurnTest, TheOpeningEventDescribesTheLookAndTerminalStatesEndAtOnce) {
  page.position = 4;
  StepState with_dialogs;
  with_dialogs.observation = look(1, 300, 9);
  ASSERT_TRUE(run(with_dialogs));
  auto opened = events().at(0);
  EXPECT_EQ(opened.kind, work_event_kind::kDecisionTurnOpened);
  EXPECT_EQ(opened.payload[0], 4);
  EXPECT_EQ(opened.payload[1], 255);
  EXPECT_EQ(opened.payload[2], 1);
  turn_services.fetched = FetchedAnswers{false, answers_at(0)};
  ASSERT_TRUE(run(StepState{}));
  opened = events().at(0);
  EXPECT_EQ(opened.payload[1], 0);
  EXPECT_EQ(opened.payload[2], 0);

  turn_services.log.clear();
  auto terminal = state_at(1);
  terminal.terminal = true;
  auto ended = run(terminal);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->terminal);
  auto outcome_three = state_at(1);
  outcome_three.last_outcome_code = 3;
  ASSERT_TRUE(run(outcome_three));
  EXPECT_TRUE(turn_services.log.empty());

  for (std::size_t i = 0; i <= kWorkEventJournalCapacity; ++i) {
    (void)push_work_event(*work.journals->page->journal->report.journal, WorkEventBody{});
  }
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::browser(BrowserFault::Journal));
}

TEST_F(DecisionTurnTest, StaleAnswersAreDroppedAndChallengesEndTheTurn) {
  page.pending_answers = answers_at(0);  // taken against an older observation
  ASSERT_TRUE(run());
  EXPECT_EQ(count("fetch"), 1U);
  EXPECT_FALSE(page.pending_answers);
  // Current pending answers are used without a fetch.
  turn_services.log.clear();
  page.pending_answers = answers_at(1);
  ASSERT_TRUE(run());
  EXPECT_EQ(count("fetch"), 0U);
  EXPECT_EQ(turn_services.proposals.size(), 2U);

  turn_services.fetched = FetchedAnswers{true, answers_at(1)};
  turn_services.proposals.clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(turn_services.proposals.empty());
  turn_services.fetched = FetchedAnswers{std::unexpected(DecisionFault::Capacity), std::nullopt};
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::with(FaultKind::DecisionChallenge, DecisionFault::Capacity));
}

TEST_F(DecisionTurnTest, ALocalOnlyTurnJournalsItsEndAndProposesNothing) {
  page.local_only = true;
  page.record_rows_request = true;
  page.read_request = true;
  (void)events();
  ASSERT_TRUE(run());
  EXPECT_EQ(count("observation-decision"), 1U);
  EXPECT_EQ(count("rows-call") + count("read-step") + count("map"), 0U);
  EXPECT_TRUE(turn_services.proposals.empty());
  const auto journalled = events();
  ASSERT_EQ(journalled.size(), 2U);
  EXPECT_EQ(journalled[1].kind, work_event_kind::kDecisionTurnLocalOnly);
  EXPECT_EQ(journalled[1].payload[0], 0);
}

TEST_F(DecisionTurnTest, RecordRowsEitherScrollForMoreOrRunTheRowsCall) {
  page.record_rows_request = true;
  page.more_rows = true;
  turn_services.rows = std::unexpected(DecisionFault::Authority);
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::with(FaultKind::DecisionRead, DecisionFault::Authority));
  turn_services.rows = RowChoice{1, 3};
  turn_services.below = std::unexpected(DecisionFault::Capacity);
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::with(FaultKind::DecisionMoreBelow, DecisionFault::Capacity));

  turn_services.below = false;
  page.read_request = true;
  turn_services.read = std::unexpected(DecisionFault::Capacity);
  page.record_rows_request = false;
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::with(FaultKind::DecisionRead, DecisionFault::Capacity));
  page.record_rows_request = true;
  page.read_request = false;
  turn_services.read = ReadProjection{};

  struct Case {
    const char* name;
    bool below;
    RowChoice rows;
    bool more_rows;
    bool gate;
    bool scrolls;
  };
  const std::vector<Case> cases = {
      {"more below and rows wanted", true, {1, 3}, true, true, true},
      {"nothing below", false, {1, 3}, true, true, false},
      {"rows complete", true, {3, 3}, true, true, false},
      {"no more-rows flag", true, {1, 3}, false, true, false},
      {"gate closed", true, {1, 3}, true, false, false},
  };
  for (const auto& c : cases) {
    turn_services.log.clear();
    turn_services.proposals.clear();
    turn_services.below = c.below;
    turn_services.rows = c.rows;
    page.more_rows = c.more_rows;
    page.proposal_gate_open = c.gate;
    const auto ended = run();
    ASSERT_TRUE(ended) << c.name;
    if (c.scrolls) {
      ASSERT_EQ(turn_services.proposals.size(), 1U) << c.name;
      EXPECT_EQ(turn_services.proposals[0], (DecisionProposal{1, proposal_kind::kScroll, 4})) << c.name;
      EXPECT_EQ(count("rows-call"), 0U) << c.name;
    } else {
      EXPECT_TRUE(turn_services.proposals.empty()) << c.name;
      EXPECT_EQ(count("rows-call"), 1U) << c.name;
      EXPECT_EQ(ended->observation->ack, 99U) << c.name;
    }
  }
}

TEST_F(DecisionTurnTest, WallAndOperationProposalsNeedThreeCallsLeft) {
  struct Case {
    const char* name;
    std::expected<std::uint32_t, PolicyFault> budget;
    std::optional<ControllerFaultKind> fault;
    std::size_t proposals;
  };
  const std::vector<Case> cases = {
      {"two calls left", 2U, std::nullopt, 0},
      {"three calls left", 3U, std::nullopt, 1},
      {"budget spent is an ordinary state", std::unexpected(PolicyFault::Budget), std::nullopt, 0},
      {"lease refused", std::unexpected(PolicyFault::Lease), kContract, 0},
      {"ledger invariant", std::unexpected(PolicyFault::Invariant), kContract, 0},
  };
  for (const auto& c : cases) {
    turn_services.proposals.clear();
    turn_services.budget = c.budget;
    const auto ended = run();
    EXPECT_EQ(result_fault(ended), c.fault) << c.name;
    EXPECT_EQ(turn_services.proposals.size(), c.proposals) << c.name;
  }
  // With two calls left and a look held, no candidate is asked either.
  turn_services.budget = 2U;
  page.read_request = true;
  page.keeps_records = true;
  turn_services.read = ReadProjection{false, false, RetainedLook{}};
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.candidate_offers, 0);
}

TEST_F(DecisionTurnTest, ACookieWallMustNameAnOfferedConsentControl) {
  turn_services.fetched = FetchedAnswers{false, answers_at(1)};
  turn_services.fetched->answers->wall = "cookie";
  turn_services.consent = 9;  // not offered
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::with(FaultKind::DecisionOperation, DecisionFault::Authority));
  turn_services.consent = 6;
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.back(), (DecisionProposal{1, proposal_kind::kClick, 6}));
  EXPECT_EQ(count("operation"), 0U);

  // A scroll is used only when more was below.
  turn_services.fetched->answers->wall.reset();
  turn_services.operation = DecisionProposal{0, proposal_kind::kScroll, 4};
  turn_services.proposals.clear();
  turn_services.below = false;
  ASSERT_TRUE(run());
  EXPECT_TRUE(turn_services.proposals.empty());
  turn_services.below = true;
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.size(), 1U);
}

TEST_F(DecisionTurnTest, LookRetriesAskTheCandidateOnceAndFallBackToTheContinuationRead) {
  page.read_request = true;
  page.keeps_records = true;
  turn_services.operation = DecisionProposal{0, proposal_kind::kNone, 0};
  turn_services.read = ReadProjection{false, false, RetainedLook{2, 5U, true}};
  turn_services.candidate = CandidateOffer{proposal_kind::kClick, 6};
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.candidate_offers, 1);
  EXPECT_EQ(turn_services.proposals.back(), (DecisionProposal{1, proposal_kind::kClick, 6}));
  // A candidate of another kind falls back to the first offered node.
  turn_services.candidate = CandidateOffer{proposal_kind::kType, 6};
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.back(), (DecisionProposal{1, proposal_kind::kScroll, 4}));
  // Nothing offered: the usable pending scroll look runs the continuation read.
  turn_services.fetched->answers->offered.clear();
  turn_services.proposals.clear();
  turn_services.log.clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(turn_services.proposals.empty());
  EXPECT_EQ(count("continuation-read"), 1U);
  EXPECT_EQ(count("map"), 1U);
  // An unusable pending look ends the turn empty.
  turn_services.read = ReadProjection{false, false, RetainedLook{2, std::nullopt, true}};
  turn_services.log.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(count("map"), 0U);
}

TEST_F(DecisionTurnTest, RetriedLooksStopAfterThreeAcrossTurns) {
  page.read_request = true;
  page.keeps_records = true;
  turn_services.operation = DecisionProposal{0, proposal_kind::kNone, 0};
  turn_services.read = ReadProjection{false, false, RetainedLook{2, 5U, true}};
  turn_services.candidate = CandidateOffer{proposal_kind::kClick, 6};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.size(), 3U);
  EXPECT_EQ(turn_services.candidate_offers, 3);  // once in each turn
  EXPECT_EQ(work.page_record->look_retries, 3);
  // From the fourth turn on neither a candidate nor a first offered node is proposed: the continuation read runs.
  turn_services.log.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.size(), 3U);
  EXPECT_EQ(turn_services.candidate_offers, 3);
  EXPECT_EQ(count("continuation-read"), 3U);
  EXPECT_EQ(work.page_record->look_retries, 3);
  // A new page record starts again.
  work.page_record = std::make_shared<WorkPageRecord>();
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.proposals.size(), 4U);
}

TEST_F(DecisionTurnTest, ProposalsEndAtDeclinesDenialsAndMissingRecords) {
  turn_services.proposed = std::optional<PreparedAction>{};
  ASSERT_TRUE(run());
  EXPECT_EQ(count("settle"), 0U);
  turn_services.proposed = std::optional<PreparedAction>{PreparedAction{1}};
  turn_services.dispatch = std::unexpected(ControllerFaultKind::of(FaultKind::ActionDenied));
  ASSERT_TRUE(run());
  const auto effect = ControllerFaultKind::with(FaultKind::EffectRequired, EffectClass::Purchase);
  turn_services.dispatch = std::unexpected(effect);
  EXPECT_EQ(result_fault(run()), effect);
  EXPECT_EQ(count("settle"), 0U);
  turn_services.dispatch = DispatchRecord{};

  std::set<std::string> sites;
  const std::vector<std::function<void(bool)>> removals = {
      [this](bool on) { page.action_allowance = on; },
      [this](bool on) { page.action_record = on; },
      [this](bool on) { turn_services.admitted = on; },
  };
  for (const auto& remove : removals) {
    remove(false);
    EXPECT_EQ(result_fault(run()), kContract);
    sites.insert(read_fault_site());
    remove(true);
  }
  EXPECT_EQ(sites.size(), 3U);
}

TEST_F(DecisionTurnTest, SettlingJournalsReadsCapturesAndCountsProgressAcrossTurns) {
  (void)events();
  ASSERT_TRUE(run());
  const auto journalled = events();
  ASSERT_EQ(journalled.size(), 2U);
  EXPECT_EQ(journalled[1].kind, work_event_kind::kInspectionEnded);
  EXPECT_EQ(journalled[1].payload[0], static_cast<std::uint8_t>(BrowserOperationKind::Act));
  EXPECT_EQ(turn_services.events_at_settle, 2U);
  EXPECT_TRUE(turn_services.bounded_reads.empty());  // no read request

  page.read_request = true;
  turn_services.read = ReadProjection{false, false, RetainedLook{}};
  page.keeps_records = true;
  ASSERT_TRUE(run());
  page.record_rows_request = true;
  page.more_rows = true;
  turn_services.below = true;
  ASSERT_TRUE(run());
  EXPECT_EQ(turn_services.bounded_reads,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{49'152, 256}, {131'072, 768}}));
  turn_services.verdict = ReadFault::ExpansionMismatch;
  EXPECT_EQ(result_fault(run()),
            ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, ReadFault::ExpansionMismatch)));
  turn_services.verdict.reset();
  page = DecisionTurnPage{};
  page.proposals_enabled = page.proposal_gate_open = page.action_allowance = page.action_record = true;

  turn_services.settle = SettleResult{std::nullopt, false};
  EXPECT_EQ(result_fault(run()), kContract);

  // Three settles without progress, one per turn, end the work; progress starts the count again.
  turn_services.settle = SettleResult{state_at(1), false};
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  turn_services.settle = SettleResult{state_at(1), true};
  EXPECT_TRUE(run());
  turn_services.settle = SettleResult{state_at(1), false};
  EXPECT_TRUE(run());
  EXPECT_TRUE(run());
  EXPECT_EQ(result_fault(run()), ControllerFaultKind::browser(BrowserFault::NoProgress));

  work.page_record->no_progress = 0;
  turn_services.log.clear();
  counter = 32;
  EXPECT_TRUE(run());
  EXPECT_EQ(count("follow-up"), 1U);
}

TEST_F(DecisionTurnTest, AFailedSettleEndsNormallyOnlyForARetryProposal) {
  const auto action = ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::Action, ActionFaultDetail{ActionFault::Tool, {}}));
  turn_services.settle = std::unexpected(action);
  EXPECT_EQ(result_fault(run()), action);  // an operation proposal
  page.read_request = true;
  page.keeps_records = true;
  turn_services.operation = DecisionProposal{0, proposal_kind::kNone, 0};
  turn_services.read = ReadProjection{false, false, RetainedLook{}};
  EXPECT_TRUE(run());  // a first-offered-node scroll
  const auto other = ControllerFaultKind::browser(BrowserFault::Cancelled);
  turn_services.settle = std::unexpected(other);
  EXPECT_EQ(result_fault(run()), other);
}

TEST_F(DecisionTurnTest, TheReadCallJournalsExtractAndStoresCollectedRows) {
  (void)events();
  ASSERT_TRUE(run_read_decision_call(turn(), BoxedReadCall{}, state_at(1)));
  EXPECT_EQ(events().at(0).payload[0], static_cast<std::uint8_t>(BrowserOperationKind::Extract));
  EXPECT_EQ(page.rows, (std::vector<std::uint32_t>{1, 2}));

  struct Case {
    const char* name;
    ReadCallEnd end;
    bool room;
    ControllerFaultKind expected;
  };
  const auto watch = ControllerFaultKind::of(FaultKind::Deadline);
  const std::vector<Case> cases = {
      {"mailbox", PageEventMessage{1}, true, ControllerFaultKind::of(FaultKind::Mailbox)},
      {"buffer full", PageEventMessage{1}, false, ControllerFaultKind::of(FaultKind::Backpressure)},
      {"watch fault", watch, true, watch},
  };
  for (const auto& c : cases) {
    turn_services.cancellations = 0;
    turn_services.read_end = c.end;
    turn_services.buffer_room = c.room;
    EXPECT_EQ(result_fault(run_read_decision_call(turn(), BoxedReadCall{}, state_at(1))), c.expected) << c.name;
    EXPECT_EQ(turn_services.cancellations, 1) << c.name;
  }
  turn_services.read_end = ReadCallAnswer{};
  turn_services.collected.clear();
  EXPECT_EQ(result_fault(run_read_decision_call(turn(), BoxedReadCall{}, state_at(1))), kContract);
  turn_services.consumed = ConsumedReadAnswer{2, 0};
  EXPECT_EQ(result_fault(run_read_decision_call(turn(), BoxedReadCall{}, state_at(1))), kContract);
  EXPECT_EQ(result_fault(run_read_decision_call(DecisionTurn{work, turn_services}, BoxedReadCall{}, state_at(1))),
            kContract);
}

class RecordingContextPort final : public AgentContextPort {
 public:
  PortAnswer command(PortCommandRecord) override { return {}; }
  std::uint8_t sequence_notice(std::uint64_t) override { return 0; }
  std::uint8_t send_dispatch(DispatchRecord record) override {
    sent.push_back(std::move(record));
    return kPortAccepted;
  }
  std::uint8_t prepared_action(PreparedActionDispatch, PortSinkBox) override { return 0; }
  std::uint8_t request(PortRequest, PortSinkBox) override { return 0; }
  std::vector<DispatchRecord> sent;
};

TEST_F(DecisionTurnTest, APortDispatchWithoutAContextPortAnswersThirteen) {
  EXPECT_EQ(send_port_dispatch(nullptr, DispatchRecord{"first", "second"}), 13);
  RecordingContextPort port_of_context;
  EXPECT_EQ(send_port_dispatch(&port_of_context, DispatchRecord{"first", "second"}), 11);
  ASSERT_EQ(port_of_context.sent.size(), 1U);
  EXPECT_EQ(port_of_context.sent[0].second_text, "second");

  ASSERT_TRUE(page_clock_checked(turn()));
  EXPECT_EQ(result_fault(page_clock_checked(DecisionTurn{work, turn_services})), kContract);
  run_clock->now = 100;  // goes back
  EXPECT_EQ(result_fault(page_clock_checked(turn())), ControllerFaultKind::browser(BrowserFault::Clock));
}

}  // namespace
}  // namespace nomvel::agent_controller
