#include "nomvel/agent_controller/settle_waits.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "nomvel/agent_controller/conditional_wait.hpp"
#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agent_controller/page_inspection.hpp"
#include "nomvel/agent_controller/page_steps.hpp"
#include "nomvel/agent_controller/run_event_race.hpp"
#include "nomvel/agent_controller/seams/page_state.hpp"
#include "support/controller_fakes.hpp"
#include "support/page_step_fakes.hpp"
#include "support/wait_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using std::chrono::milliseconds;
using testing::FakeConditionalWait;
using testing::FakeExtractionPort;
using testing::FakeInspectionPort;
using testing::FakeRunEvents;
using testing::FakeScreenshotPort;
using testing::FakeWorkPage;
using testing::waits_look;

ControllerFaultKind waits_observation_fault(ObservationFault fault) {
  return ControllerFaultKind::with(FaultKind::Observation, ObservationFailure{fault});
}
ControllerFaultKind waits_document_loading_fault() {
  return ControllerFaultKind::with(
      FaultKind::Observation,
      ObservationFailure{ObservationFault::Result,
                         ObservationResultFailure{ObservationResultFault::Runtime, PageRuntimeFault::DocumentLoading}});
}
ControllerResult<AgentRuntimeEvent> waits_data_event() { return AgentRuntimeEvent{RuntimeData<2>{}}; }

class RetryRefusingHost final : public ExternalRunHost {
 public:
  ControllerResult<void> close_run() override { return {}; }
  bool allows_retries() override { return false; }
  std::optional<ControllerResult<void>> confirm_registration() override { return confirmation; }
  std::optional<ControllerResult<void>> confirmation = ControllerResult<void>{};
};

// Its parts are public: table rows change them through the fixture.
class SettleWaitTest : public ::testing::Test {
 public:
  SettleWaitTest() {
    work.clock = &manual.clock;
    work.page_states = std::make_shared<testing::FakePageStateSource>();
    journal = *create_work_event_journal({}, manual.clock);
  }
  StepWaitContext context() { return {work, run, events, page, *journal}; }
  std::optional<ObservationResult> settle() {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, settle_and_observe(wait));
  }
  std::optional<ObservationResult> settle_page() {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, observe_until_page_settles(wait));
  }

  testing::ManualWaitClock manual;
  asio::io_context io;
  BrowserContextState work;
  AgentRunRegistration run;
  FakeRunEvents events{manual.clock};
  FakeWorkPage page{manual.clock};
  std::shared_ptr<WorkEventJournal> journal;
};

// The raced operation: a model call that answers after `after`, unless the race abandons it first.
asio::awaitable<ControllerResult<int>> waits_model_call(milliseconds after, int answer,
                                                        testing::ReleaseCount releases) {
  testing::Released held{releases.count};
  co_await testing::wait_until(testing::ManualWaitClock::now_of_source() + after);
  co_return answer;
}

class RecordingCancellation final : public RunCancellationSignal {
 public:
  void signal_run_cancellation() override { ++signals; }
  int signals = 0;
};

TEST_F(SettleWaitTest, RaceAnswersWhicheverFinishesFirst) {
  RecordingCancellation cancellation;
  testing::ReleaseCount releases;
  events.arrive(milliseconds(500), waits_data_event());
  auto first = testing::drive_wait(
      io, manual.clock,
      race_with_run_events(waits_model_call(milliseconds(100), 7, releases), &cancellation, run, events));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 7);
  EXPECT_EQ(cancellation.signals, 0);
  EXPECT_EQ(events.arrivals.size(), 1u);  // the event is still to come
  EXPECT_TRUE(run.deferred.empty());

  auto second = testing::drive_wait(
      io, manual.clock,
      race_with_run_events(waits_model_call(milliseconds(900), 8, releases), &cancellation, run, events));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)));
  EXPECT_EQ(cancellation.signals, 1);
  EXPECT_EQ(*releases.count, 2);  // both calls destroyed, the abandoned one too
  ASSERT_EQ(run.deferred.size(), 1u);
  EXPECT_EQ(run.deferred.pop(), *waits_data_event());
}

TEST_F(SettleWaitTest, RaceLostToAFullInboxOrAnEndingFault) {
  for (std::size_t i = 0; i < kDeferredRuntimeEvents; ++i) ASSERT_TRUE(run.deferred.push(*waits_data_event()));
  const ControllerFaultKind endings[] = {
      ControllerFaultKind::of(FaultKind::Backpressure),  // an event that finds the inbox full
      ControllerFaultKind::of(FaultKind::Deadline),     ControllerFaultKind::of(FaultKind::Cancelled),
      ControllerFaultKind::of(FaultKind::Shutdown),     ControllerFaultKind::of(FaultKind::ContextLost),
  };
  for (const auto& ending : endings) {
    RecordingCancellation cancellation;
    testing::ReleaseCount releases;
    if (ending.is(FaultKind::Backpressure)) {
      events.arrive(milliseconds(20), waits_data_event());
    } else {
      events.arrive(milliseconds(20), std::unexpected(ending));
    }
    auto answer = testing::drive_wait(
        io, manual.clock,
        race_with_run_events(waits_model_call(milliseconds(900), 1, releases), &cancellation, run, events));
    ASSERT_TRUE(answer) << fault_text(ending);
    EXPECT_EQ(*answer, std::unexpected(ending));
    EXPECT_EQ(cancellation.signals, 1);
    EXPECT_EQ(*releases.count, 1);
  }
  EXPECT_EQ(run.deferred.size(), kDeferredRuntimeEvents);
}

TEST_F(SettleWaitTest, SettleJournalsAnInspectionFirstAndBacksOffWhileNotReady) {
  for (int i = 0; i < 5; ++i)
    page.script.push_back(std::unexpected(waits_observation_fault(ObservationFault::NotReady)));
  page.script.push_back(waits_look(1));
  const auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, waits_look(1));
  EXPECT_EQ(events.sleeps, (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200),
                                                      milliseconds(400), milliseconds(400)}));
  const auto first_event = take_work_event(*journal);
  ASSERT_TRUE(first_event);
  EXPECT_EQ(first_event->body.kind, work_event_kind::kInspection);
  EXPECT_FALSE(take_work_event(*journal));
}

TEST_F(SettleWaitTest, SettleRetriesOneTimeOutAndThreeLoadingDocuments) {
  page.script = {std::unexpected(waits_observation_fault(ObservationFault::TimedOut)),
                 std::unexpected(waits_observation_fault(ObservationFault::TimedOut))};
  auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::TimedOut)));
  EXPECT_EQ(page.looks, (std::vector<milliseconds>{milliseconds(0), milliseconds(0)}));  // again at once
  EXPECT_TRUE(events.sleeps.empty());

  page.script.assign(4, std::unexpected(waits_document_loading_fault()));
  page.looks.clear();
  answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_document_loading_fault()));
  EXPECT_EQ(events.sleeps, (std::vector<milliseconds>{milliseconds(800), milliseconds(1'600), milliseconds(2'400)}));
  EXPECT_EQ(page.looks.size(), 4u);

  // Any other fault is the answer at once.
  page.script = {std::unexpected(waits_observation_fault(ObservationFault::Stale))};
  events.sleeps.clear();
  answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::Stale)));
  EXPECT_TRUE(events.sleeps.empty());
}

TEST_F(SettleWaitTest, SettleGivesUpAfterThirtySeconds) {
  page.fallback = std::unexpected(waits_observation_fault(ObservationFault::NotReady));
  const auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::NotReady)));
  ASSERT_FALSE(page.looks.empty());
  EXPECT_LT(page.looks.back(), milliseconds(30'000));
  EXPECT_GE(page.looks.back(), milliseconds(29'600));
}

TEST_F(SettleWaitTest, SettleLooksOnceForAHostThatRefusesRetries) {
  run.external_host = std::make_shared<RetryRefusingHost>();
  page.fallback = std::unexpected(waits_observation_fault(ObservationFault::NotReady));
  const auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::NotReady)));
  EXPECT_EQ(page.looks.size(), 1u);
}

TEST_F(SettleWaitTest, SettleEndsWhenAnEventArrivesDuringAPause) {
  page.fallback = std::unexpected(waits_observation_fault(ObservationFault::NotReady));
  events.arrive(milliseconds(120), waits_data_event());
  auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)));
  EXPECT_EQ(run.deferred.size(), 1u);
  EXPECT_EQ(page.looks, (std::vector<milliseconds>{milliseconds(0), milliseconds(50)}));  // not at 150 ms

  events.arrive(milliseconds(10), std::unexpected(ControllerFaultKind::of(FaultKind::Deadline)));
  answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Deadline)));
}

TEST_F(SettleWaitTest, SettleAnswersThePageStateAndJournalFaultsBeforeLooking) {
  auto page_states = std::move(work.page_states);
  auto answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  work.page_states = page_states;
  for (std::size_t i = 0; i < kWorkEventJournalCapacity; ++i) ASSERT_TRUE(push_work_event(*journal, {}));
  answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)));
  EXPECT_TRUE(page.looks.empty());
}

SnapshotNode waits_spinner() {
  SnapshotNode node;
  node.role = SnapshotRole::progress;
  node.progress_indeterminate = true;
  return node;
}

TEST_F(SettleWaitTest, PageSettlesUnderItsSchedule) {
  // A page that keeps looking loading is looked at on the whole schedule, each look of the same page replacing the
  // last.
  const std::vector<SnapshotNode> loading(3, waits_spinner());
  for (std::uint64_t g = 1; g <= 7; ++g) page.script.push_back(waits_look(g, loading));
  auto answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, waits_look(7, loading));
  EXPECT_EQ(events.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(1'000),
                                                      milliseconds(2'000), milliseconds(2'000), milliseconds(2'000)}));
  EXPECT_EQ(page.syncs, 6);

  // A settled page is answered at once; so is one that changed into another page.
  events.sleeps.clear();
  page.script = {waits_look(1)};
  answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, waits_look(1));
  EXPECT_TRUE(events.sleeps.empty());

  auto other = waits_look(2);
  other.page_identity = {9, 9};
  page.script = {waits_look(1), other};
  page.changes = {true};
  answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, other);
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(250)});
}

TEST_F(SettleWaitTest, PageSettleStopsBeforeTheDeadlineAndForAChallengePage) {
  run.deadline = manual.clock.now() + milliseconds(1'000);
  page.changes.assign(10, true);
  for (std::uint64_t g = 1; g <= 7; ++g) page.script.push_back(waits_look(g));
  auto answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, waits_look(3));  // 250 + 500 ms went by; 1,000 more would reach the deadline
  EXPECT_EQ(events.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(500)}));

  // A page that is not an ordinary one (a lone frame: a suspected wall) is not waited on here.
  run.deadline.reset();
  events.sleeps.clear();
  SnapshotNode frame;
  frame.role = SnapshotRole::frame_boundary;
  page.script = {waits_look(1, {frame})};
  page.changes = {true};
  answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(events.sleeps.empty());

  // A navigation pending on a barely drawn page is looked at again.
  page.pending_navigation = true;
  page.script = {waits_look(1), waits_look(2, {SnapshotNode{}, SnapshotNode{}})};
  answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(250)});
  EXPECT_EQ(*answer, waits_look(2, {SnapshotNode{}, SnapshotNode{}}));  // another node count: another page

  // Without a clock the settle wait has no deadline to keep (the host here lets the first look need none).
  work.clock = nullptr;
  run.external_host = std::make_shared<RetryRefusingHost>();
  page.script = {waits_look(1)};
  answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Deadline)));
  run.external_host.reset();
  answer = settle();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

TEST_F(SettleWaitTest, PageIdentityHoldsFieldByField) {
  PageIdentityRecord registered{{1, 2}, "tab-1", {3, 4}, "doc", {5, 6}, "nav", "https://a.example/", {1}, 2};
  run.page = registered;
  page.identity = registered;
  EXPECT_TRUE(check_page_identity(page, run));
  const struct {
    const char* field;
    void (*change)(PageIdentityRecord&);
  } fields[] = {
      {"page identity", [](PageIdentityRecord& r) { r.page_identity[1] = 0; }},
      {"tab id", [](PageIdentityRecord& r) { r.tab_id = "tab-2"; }},
      {"document identity", [](PageIdentityRecord& r) { r.document_identity[0] = 0; }},
      {"document text", [](PageIdentityRecord& r) { r.document_text = "doc2"; }},
      {"navigation identity", [](PageIdentityRecord& r) { r.navigation_identity[1] = 0; }},
      {"navigation text", [](PageIdentityRecord& r) { r.navigation_text.clear(); }},
      {"address", [](PageIdentityRecord& r) { r.address = "https://a.example/x"; }},
      {"presentation", [](PageIdentityRecord& r) { r.presentation[8] = 1; }},
      {"page kind", [](PageIdentityRecord& r) { r.page_kind = 3; }},
  };
  std::set<std::string> sites;
  for (const auto& f : fields) {
    page.identity = registered;
    f.change(page.identity);
    EXPECT_EQ(check_page_identity(page, run), std::unexpected(ControllerFaultKind::of(FaultKind::Contract))) << f.field;
    sites.insert(read_fault_site());
  }
  EXPECT_EQ(sites.size(), std::size(fields));  // each field names its own site

  // The page-settle wait checks it on every look.
  page.script = {waits_look(1)};
  auto answer = settle_page();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

TEST_F(SettleWaitTest, RunRegistrationIsVerifiedAfterItsPendingEventsAreKept) {
  EXPECT_EQ(verify_run_registration(run, nullptr), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  events.pending = {*waits_data_event(), AgentRuntimeEvent{RuntimeData<3>{}}};
  EXPECT_TRUE(verify_run_registration(run, &events));
  EXPECT_EQ(run.deferred.size(), 2u);
  EXPECT_TRUE(events.pending.empty());

  const auto host = std::make_shared<RetryRefusingHost>();
  run.external_host = host;
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const auto context = std::unexpected(ControllerFaultKind::of(FaultKind::Context));
  const struct {
    const char* label;
    std::optional<ControllerResult<void>> run_answer;
    std::optional<ControllerResult<void>> confirmation;
    ControllerResult<void> expected;
  } rows[] = {
      {"confirmed", ControllerResult<void>{}, ControllerResult<void>{}, {}},
      {"no run answer", std::nullopt, ControllerResult<void>{}, contract},
      {"run refuses", context, ControllerResult<void>{}, context},
      {"no confirmation source", ControllerResult<void>{}, std::nullopt, contract},
      {"host refuses", ControllerResult<void>{}, context, context},
  };
  for (const auto& r : rows) {
    events.registration_answer = r.run_answer;
    host->confirmation = r.confirmation;
    EXPECT_EQ(verify_run_registration(run, &events), r.expected) << r.label;
  }
  for (std::size_t i = run.deferred.size(); i < kDeferredRuntimeEvents; ++i) ASSERT_TRUE(run.deferred.push({}));
  events.pending = {*waits_data_event()};
  EXPECT_EQ(verify_run_registration(run, &events), std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)));
}

SnapshotNode waits_text_node(std::string text) {
  SnapshotNode node;
  node.role = SnapshotRole::paragraph;
  node.name = std::move(text);
  return node;
}
// One page of each substance class, and an ordinary page that still opens with a bot-wall phrase.
PageObservation waits_interstitial(std::uint64_t g) { return waits_look(g, {waits_text_node("Just a moment...")}); }
PageObservation waits_challenge_frame(std::uint64_t g) {
  SnapshotNode frame;
  frame.role = SnapshotRole::frame_boundary;
  frame.name = "hCaptcha";
  return waits_look(g, {frame, waits_text_node("Please finish the check below to continue to the shop")});
}
PageObservation waits_denied(std::uint64_t g) { return waits_look(g, {waits_text_node("Access denied")}); }
PageObservation waits_ordinary(std::uint64_t g) { return waits_look(g, {waits_text_node("Welcome back")}); }

std::vector<std::uint8_t> waits_journal_kinds(WorkEventJournal& journal) {
  std::vector<std::uint8_t> kinds;
  while (auto event = take_work_event(journal)) kinds.push_back(event->body.kind);
  return kinds;
}

class FakeChallengeDecisions final : public ChallengeDecisions {
 public:
  bool enabled() override { return on; }
  bool supports_capability(std::uint8_t capability) override { return capability == kRichChallengeCapability && rich; }
  std::optional<ChallengeRequest> build_rich_challenge_request(const PageObservation&) override {
    requests.push_back("rich");
    return request;
  }
  std::optional<ChallengeRequest> build_challenge_request(const PageObservation&) override {
    requests.push_back("plain");
    return request;
  }
  ChallengeCall start_call(ChallengeRequest) override {
    ++calls;
    return {answer_call(answer), nullptr};
  }
  std::expected<ChallengeDecision, DecisionFault> read_challenge_decision(const ChallengeDecisionReply& a) override {
    if (a.bytes.empty()) return std::unexpected(DecisionFault::Capacity);
    return ChallengeDecision{a.bytes[0], {a.bytes[0]}};
  }
  static asio::awaitable<ControllerResult<std::optional<ChallengeDecisionReply>>> answer_call(
      ControllerResult<std::optional<ChallengeDecisionReply>> answer) {
    co_return answer;
  }

  bool on = true;
  bool rich = false;
  std::optional<ChallengeRequest> request = ChallengeRequest{};
  ControllerResult<std::optional<ChallengeDecisionReply>> answer;
  std::vector<std::string> requests;
  int calls = 0;
};

class ChallengeWaitTest : public SettleWaitTest {
 protected:
  std::optional<ControllerResult<ChallengeWaitResult>> wait_out(PageObservation step) {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, wait_out_page_challenge(wait, std::move(step)));
  }
  std::optional<ControllerResult<bool>> decide(const PageObservation& observation) {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, decide_page_wait(wait, observation));
  }
};

TEST_F(ChallengeWaitTest, ScheduleFollowsTheSubstanceClass) {
  using ms = milliseconds;
  const struct {
    const char* label;
    PageObservation step;
    std::uint8_t mode;
    std::vector<PageObservation> looks;
    std::vector<ms> sleeps;
    bool done;
    std::uint64_t answered_generation;
  } rows[] = {
      {"challenge frame: no re-checks", waits_challenge_frame(1), 0, {}, {}, true, 1},
      {"interstitial: two one-second re-checks",
       waits_interstitial(1),
       0,
       {waits_interstitial(2), waits_interstitial(3)},
       {ms(1'000), ms(1'000)},
       true,
       3},
      {"interstitial in mode 1: six", waits_interstitial(1), 1, std::vector<PageObservation>(6, waits_interstitial(2)),
       std::vector<ms>(6, ms(1'000)), true, 2},
      {"interstitial that clears", waits_interstitial(1), 0, {waits_ordinary(2)}, {ms(1'000)}, false, 2},
      {"interstitial that turns into a challenge frame",
       waits_interstitial(1),
       0,
       {waits_challenge_frame(2)},
       {ms(1'000)},
       true,
       2},
      {"ordinary page behind a wall text",
       waits_denied(1),
       0,
       {waits_denied(2), waits_denied(3), waits_denied(4)},
       {ms(2'000), ms(3'000), ms(4'000)},
       true,
       4},
      {"ordinary page whose wall text goes", waits_denied(1), 0, {waits_ordinary(2)}, {ms(2'000)}, false, 2},
      {"ordinary page: nothing to wait for", waits_ordinary(1), 0, {}, {}, false, 1},
  };
  for (const auto& r : rows) {
    events.sleeps.clear();
    work.pending_outcome.reset();
    waits_journal_kinds(*journal);
    page.mode = r.mode;
    page.script.assign(r.looks.begin(), r.looks.end());
    const auto answer = wait_out(r.step);
    ASSERT_TRUE(answer) << r.label;
    ASSERT_TRUE(*answer) << r.label << ": " << fault_text((*answer).error());
    EXPECT_EQ((*answer)->done, r.done) << r.label;
    EXPECT_EQ((*answer)->observation.snapshot_generation, r.answered_generation) << r.label;
    EXPECT_EQ(events.sleeps, r.sleeps) << r.label;
    const auto kinds = waits_journal_kinds(*journal);
    if (r.done) {
      ASSERT_TRUE(work.pending_outcome) << r.label;
      EXPECT_EQ(work.pending_outcome->kind, kChallengeOutcome) << r.label;
      EXPECT_EQ(work.pending_outcome->observation_words[1], r.answered_generation) << r.label;
      ASSERT_FALSE(kinds.empty());
      EXPECT_EQ(kinds.back(), kStepPausedEvent) << r.label;
    } else {
      EXPECT_FALSE(work.pending_outcome) << r.label;
      EXPECT_EQ(std::ranges::count(kinds, kStepPausedEvent), 0) << r.label;
    }
  }
}

TEST_F(ChallengeWaitTest, RecheckFaultsAndTheDeadline) {
  // A stale or replaced look is settled again; another fault, or a refused encoding, is the answer.
  std::optional<ControllerResult<ChallengeWaitResult>> answer;
  for (const auto fault : {ObservationFault::Stale, ObservationFault::DocumentReplaced}) {
    page.encoded.clear();
    page.script = {std::unexpected(waits_observation_fault(fault)), waits_ordinary(5)};
    answer = wait_out(waits_interstitial(1));
    ASSERT_TRUE(answer && *answer) << static_cast<int>(fault);
    EXPECT_EQ((*answer)->observation, waits_ordinary(5));
    EXPECT_EQ(page.encoded, std::vector<std::uint64_t>{5});
  }

  page.script = {std::unexpected(waits_observation_fault(ObservationFault::RendererLost))};
  answer = wait_out(waits_interstitial(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::RendererLost)));

  page.script = {waits_interstitial(2)};
  page.encode_answer = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected));
  answer = wait_out(waits_interstitial(1));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Redirected)));
  page.encode_answer = {};

  // Re-checks stop short of the run's deadline, which then pauses the work on the last look.
  events.sleeps.clear();
  run.deadline = manual.clock.now() + milliseconds(1'500);
  page.script = {waits_interstitial(2), waits_interstitial(3)};
  answer = wait_out(waits_interstitial(1));
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((*answer)->done);
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(1'000)});

  // With the settle option off the step's result is answered as it is.
  page.settle_on = false;
  page.looks.clear();
  answer = wait_out(waits_challenge_frame(1));
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE((*answer)->done);
  EXPECT_TRUE(page.looks.empty());
}

TEST_F(ChallengeWaitTest, StepPauseVerdicts) {
  const auto host = std::make_shared<RetryRefusingHost>();
  SnapshotNode password;
  password.role = SnapshotRole::password;
  password.box = SnapshotNodeBox{0, 0, 200, 20};
  const struct {
    const char* label;
    std::uint8_t verdict;
    std::optional<std::string> host_address;
    PageObservation observation;
    std::optional<std::uint8_t> kind;  // none: no pause
  } rows[] = {
      {"the port's own verdict", 3, std::nullopt, waits_ordinary(1), 3},
      {"sign-in page of the host", kPauseVerdictNone, "https://a.example/account/login", waits_look(1, {password}), 0},
      {"host page not on a sign-in path", kPauseVerdictNone, "https://a.example/account", waits_look(1, {password}),
       std::nullopt},
      {"sign-in path without a sign-in field", kPauseVerdictNone, "https://a.example/login", waits_ordinary(1),
       std::nullopt},
      {"challenge frame", kPauseVerdictNone, std::nullopt, waits_challenge_frame(1), kChallengeOutcome},
      {"ordinary page", kPauseVerdictNone, std::nullopt, waits_ordinary(1), std::nullopt},
  };
  struct PageHost final : public ExternalRunHost {
    ControllerResult<void> close_run() override { return {}; }
    std::optional<ExternalPageRecord> page_record() override { return record; }
    std::optional<ExternalPageRecord> record;
  };
  for (const auto& r : rows) {
    work.pending_outcome.reset();
    waits_journal_kinds(*journal);
    page.verdict = r.verdict;
    std::shared_ptr<PageHost> page_host;
    if (r.host_address) {
      page_host = std::make_shared<PageHost>();
      page_host->record = ExternalPageRecord{*r.host_address, {4, 4}};
    }
    run.external_host = page_host;
    auto wait = context();
    const auto paused = check_step_pause(wait, r.observation);
    ASSERT_TRUE(paused) << r.label;
    EXPECT_EQ(*paused, r.kind.has_value()) << r.label;
    if (!r.kind) {
      EXPECT_FALSE(work.pending_outcome) << r.label;
      EXPECT_TRUE(waits_journal_kinds(*journal).empty()) << r.label;
      continue;
    }
    ASSERT_TRUE(work.pending_outcome) << r.label;
    EXPECT_EQ(work.pending_outcome->kind, *r.kind) << r.label;
    EXPECT_EQ(work.pending_outcome->tag, page_host ? 1 : 0) << r.label;
    EXPECT_EQ(work.pending_outcome->host_page.has_value(), page_host != nullptr) << r.label;
    const auto event = take_work_event(*journal);
    ASSERT_TRUE(event) << r.label;
    EXPECT_EQ(event->body.kind, kStepPausedEvent);
    EXPECT_EQ(event->body.payload[0], *r.kind) << r.label;
  }
  run.external_host.reset();
  page.verdict = 3;
  work.page_states.reset();
  auto wait = context();
  EXPECT_EQ(check_step_pause(wait, waits_ordinary(1)), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

TEST_F(ChallengeWaitTest, DecisionOnWaiting) {
  const auto decisions = std::make_shared<FakeChallengeDecisions>();
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const auto answer_of = [](std::uint8_t wait) {
    return ControllerResult<std::optional<ChallengeDecisionReply>>(ChallengeDecisionReply{{wait}});
  };
  const struct {
    const char* label;
    PageObservation observation;
    bool with_client;
    bool enabled;
    bool stopped;
    bool has_request;
    ControllerResult<std::optional<ChallengeDecisionReply>> answer;
    ControllerResult<bool> expected;
    bool stored;
  } rows[] = {
      {"an interstitial always waits", waits_interstitial(1), true, true, true, true, answer_of(0), true, false},
      {"a stopped work", waits_denied(1), true, true, true, true, answer_of(1), contract, false},
      {"no client, a wall", waits_denied(1), false, true, false, true, answer_of(0), true, false},
      {"no client, no wall", waits_ordinary(1), false, true, false, true, answer_of(1), false, false},
      {"decisions off", waits_denied(1), true, false, false, true, answer_of(0), true, false},
      {"no request", waits_denied(1), true, true, false, false, answer_of(1), contract, false},
      {"nothing usable", waits_ordinary(1), true, true, false, true, std::optional<ChallengeDecisionReply>{}, false,
       false},
      {"a failed call", waits_denied(1), true, true, false, true,
       std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown)),
       std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown)), false},
      {"a rejected answer", waits_denied(1), true, true, false, true, ChallengeDecisionReply{},
       std::unexpected(ControllerFaultKind::with(FaultKind::DecisionChallenge, DecisionFault::Capacity)), false},
      {"wait", waits_ordinary(1), true, true, false, true, answer_of(1), true, true},
      {"do not wait", waits_denied(1), true, true, false, true, answer_of(0), false, true},
      {"left to the page", waits_denied(1), true, true, false, true, answer_of(2), true, true},
  };
  for (const auto& r : rows) {
    work.decisions = r.with_client ? decisions : nullptr;
    work.last_decision = ChallengeDecision{9};
    work.stopped = r.stopped;
    decisions->on = r.enabled;
    decisions->request = r.has_request ? std::optional<ChallengeRequest>(ChallengeRequest{}) : std::nullopt;
    decisions->answer = r.answer;
    const auto answer = decide(r.observation);
    ASSERT_TRUE(answer) << r.label;
    EXPECT_EQ(*answer, r.expected) << r.label;
    EXPECT_EQ(work.last_decision.has_value(), r.stored) << r.label;
  }
  work.stopped = false;
  work.decisions = decisions;
  decisions->requests.clear();
  decisions->answer = answer_of(0);
  decide(waits_denied(1));
  decisions->rich = true;
  decide(waits_denied(1));
  EXPECT_EQ(decisions->requests, (std::vector<std::string>{"plain", "rich"}));
}

class ConditionalWaitTest : public SettleWaitTest {
 protected:
  ConditionalWaitTest() {
    work.clock_source = std::make_shared<testing::FakeRunClock>(100, releases);
    work.window = {0, 1'000'000};
    for (std::uint64_t g = 1; g <= 20; ++g) page.script.push_back(waits_look(g));
  }
  std::optional<ControllerResult<StepOutcome>> wait_for(std::uint32_t duration_ms, bool enabled = true) {
    auto wait = context();
    return testing::drive_wait(
        io, manual.clock, wait_for_page_condition(wait, port, enabled, WaitProposal{duration_ms, {}}, waits_look(0)));
  }
  testing::ReleaseCount releases;
  FakeConditionalWait port;
};

TEST_F(ConditionalWaitTest, BacksOffUntilTheConditionHoldsOrTheWaitEnds) {
  using ms = milliseconds;
  const struct {
    const char* label;
    std::uint32_t requested;
    std::optional<ms> step_deadline;
    std::uint64_t met_from;
    std::vector<ms> pauses;
    std::pair<std::uint64_t, bool> turn;
  } rows[] = {
      {"met at once", 10'000, std::nullopt, 1, {}, {1, true}},
      {"nothing to wait for", 0, std::nullopt, 99, {}, {1, false}},
      {"met on the eighth look",
       10'000,
       std::nullopt,
       8,
       {ms(50), ms(100), ms(200), ms(400), ms(800), ms(1'000), ms(1'000)},
       {8, true}},
      {"cut at the requested end", 300, std::nullopt, 99, {ms(50), ms(100), ms(150)}, {4, false}},
      {"cut at the step deadline", 10'000, ms(120), 99, {ms(50), ms(70)}, {3, false}},
  };
  for (const auto& r : rows) {
    page.script.clear();
    for (std::uint64_t g = 1; g <= 20; ++g) page.script.push_back(waits_look(g));
    events.sleeps.clear();
    port.turns.clear();
    waits_journal_kinds(*journal);
    port.met_from = r.met_from;
    run.deadline.reset();
    if (r.step_deadline) run.deadline = manual.clock.now() + *r.step_deadline;
    const auto answer = wait_for(r.requested);
    ASSERT_TRUE(answer && *answer) << r.label;
    EXPECT_EQ(events.sleeps, r.pauses) << r.label;
    EXPECT_EQ(port.turns, (std::vector<std::pair<std::uint64_t, bool>>{r.turn})) << r.label;
    EXPECT_EQ((*answer)->observation.snapshot_generation, r.turn.first) << r.label;
    // Each pause is followed by an inspection event.
    EXPECT_EQ(waits_journal_kinds(*journal), std::vector<std::uint8_t>(r.pauses.size(), work_event_kind::kInspection))
        << r.label;
  }
}

TEST_F(ConditionalWaitTest, NotReadyIsUnmetAndOtherEndingsPassThrough) {
  page.script = {std::unexpected(waits_observation_fault(ObservationFault::NotReady)), waits_look(4)};
  port.met_from = 4;
  auto answer = wait_for(10'000);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(port.turns, (std::vector<std::pair<std::uint64_t, bool>>{{4, true}}));
  EXPECT_EQ(events.sleeps, std::vector<milliseconds>{milliseconds(50)});

  page.script = {std::unexpected(waits_observation_fault(ObservationFault::Stale))};
  answer = wait_for(10'000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(waits_observation_fault(ObservationFault::Stale)));

  port.met_from = 99;
  page.script.assign(10, waits_look(1));
  events.arrive(milliseconds(120), waits_data_event());
  answer = wait_for(10'000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)));
  EXPECT_EQ(run.deferred.size(), 1u);

  port.turns.clear();
  page.pending_navigation = true;
  page.script = {waits_look(1)};
  port.met_from = 1;
  answer = wait_for(10'000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  EXPECT_TRUE(port.turns.empty());
  page.pending_navigation = false;

  answer = wait_for(10'000, false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));

  port.buildable = false;
  answer = wait_for(10'000);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->marker, 9);
}

class PageStepTest : public SettleWaitTest {
 public:
  PageStepTest() {
    work.clock_source = std::make_shared<testing::FakeRunClock>(1'000, releases);
    work.window = {0, std::numeric_limits<std::uint64_t>::max()};
    work.visual_evidence = true;
  }
  std::optional<ControllerResult<PageStepAnswer>> screenshot_step() {
    auto wait = context();
    if (reply_arrives) events.arrive(milliseconds(20), AgentRuntimeEvent{RuntimeData<3>{}});
    return testing::drive_wait(io, manual.clock, take_screenshot_step(wait, port, waits_look(1)));
  }
  bool request_left_open() const { return run.screenshot_request && run.screenshot_request->open; }

  testing::ReleaseCount releases;
  FakeScreenshotPort port;
  bool reply_arrives = true;
};

TEST_F(PageStepTest, ScreenshotCaptureDeadline) {
  const auto now = manual.clock.now();
  const struct {
    std::uint64_t clock_ms;
    std::optional<milliseconds> left;
    ControllerResult<std::uint64_t> deadline;
  } rows[] = {
      {100, milliseconds(3'000), 3'100},
      {100, milliseconds(20'000), 5'100},
      {100, std::nullopt, 5'100},
      {100, milliseconds(0), std::unexpected(ControllerFaultKind::of(FaultKind::Deadline))},
      {std::numeric_limits<std::uint64_t>::max() - 4'999, std::nullopt,
       std::unexpected(ControllerFaultKind::of(FaultKind::Contract))},
  };
  for (const auto& r : rows) {
    const auto run_deadline = r.left ? std::optional(now + *r.left) : std::nullopt;
    EXPECT_EQ(screenshot_capture_deadline(r.clock_ms, now, run_deadline), r.deadline) << r.clock_ms;
  }
}

TEST_F(PageStepTest, ScreenshotStepSendsOnlyWhenScreenshotsMayBeTaken) {
  const auto unsupported = std::unexpected(ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::Screenshot)));
  struct NoScreenshotHost final : public ExternalRunHost {
    ControllerResult<void> close_run() override { return {}; }
    bool allows_screenshots() override { return false; }
  };
  const struct {
    const char* label;
    void (*change)(BrowserContextState&, AgentRunRegistration&);
  } rows[] = {
      {"a request open", [](BrowserContextState&, AgentRunRegistration& r) { r.screenshot_request.emplace(); }},
      {"screenshots off", [](BrowserContextState& w, AgentRunRegistration&) { w.visual_evidence = false; }},
      {"a host that refuses",
       [](BrowserContextState&, AgentRunRegistration& r) { r.external_host = std::make_shared<NoScreenshotHost>(); }},
  };
  reply_arrives = false;
  for (const auto& r : rows) {
    work.visual_evidence = true;
    run.screenshot_request.reset();
    run.external_host.reset();
    r.change(work, run);
    const auto answer = screenshot_step();
    ASSERT_TRUE(answer) << r.label;
    EXPECT_EQ(*answer, unsupported) << r.label;
  }
  EXPECT_EQ(port.sends, 0);
  EXPECT_TRUE(port.limits.empty());
}

TEST_F(PageStepTest, ScreenshotStepCarriesTheImageToTheModel) {
  run.deadline = manual.clock.now() + milliseconds(3'000);
  const auto answer = screenshot_step();
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(std::holds_alternative<StepOutcome>(**answer));
  EXPECT_EQ(std::get<StepOutcome>(**answer).marker, 5);
  EXPECT_EQ(port.limits, (std::vector<ScreenshotLimits>{ScreenshotLimits{1'280, 800, 1'024'000, 5'242'880}}));
  EXPECT_EQ(port.asked, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4'000}}));
  EXPECT_EQ(port.sends, 1);
  EXPECT_FALSE(request_left_open());
  EXPECT_EQ(close_screenshot_request(run), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

TEST_F(PageStepTest, ScreenshotFaultsBecomeFeedbackOrEndTheStep) {
  const auto feedback = [](ControllerFaultKind fault) -> ControllerResult<PageStepAnswer> {
    return ProposalFeedback{BrowserOperationKind::Screenshot, fault};
  };
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const struct {
    const char* label;
    void (*change)(FakeScreenshotPort&, AgentRunRegistration&);
    ControllerResult<PageStepAnswer> expected;
  } rows[] = {
      {"policy refuses",
       [](FakeScreenshotPort& p, AgentRunRegistration&) { p.policy = ScreenshotPolicyAnswer::Refused; },
       feedback(ControllerFaultKind::browser(BrowserFault::Authority))},
      {"request refused",
       [](FakeScreenshotPort& p, AgentRunRegistration&) { p.build_refusal = ScreenshotRequestFault::SecretContent; },
       feedback(ControllerFaultKind::with(FaultKind::ScreenshotRequest, ScreenshotRequestFault::SecretContent))},
      {"not sent, already answered",
       [](FakeScreenshotPort& p, AgentRunRegistration&) {
         p.send_answer = 3;
         p.answered = true;
       },
       feedback(ControllerFaultKind::of(FaultKind::Context))},
      {"not sent", [](FakeScreenshotPort& p, AgentRunRegistration&) { p.send_answer = 3; }, contract},
      {"reply with a failure",
       [](FakeScreenshotPort& p, AgentRunRegistration&) {
         p.reply = {false, ScreenshotFault::RendererLost};
       },
       feedback(ControllerFaultKind::with(FaultKind::Screenshot, ScreenshotFault::RendererLost))},
      {"reply refused by the registration",
       [](FakeScreenshotPort& p, AgentRunRegistration&) {
         p.reply = {false, ScreenshotFault::RendererLost};
         p.registers = false;
       },
       contract},
      {"unconvertible image", [](FakeScreenshotPort& p, AgentRunRegistration&) { p.converts = false; },
       feedback(ControllerFaultKind::of(FaultKind::ContextLost))},
      {"image refused by the image policy", [](FakeScreenshotPort& p, AgentRunRegistration&) { p.fetches = false; },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority))},
      {"sequence 0", [](FakeScreenshotPort&, AgentRunRegistration& r) { r.supervisor_sequence = 0; }, contract},
      {"no encoding", [](FakeScreenshotPort& p, AgentRunRegistration&) { p.encodable = false; }, contract},
  };
  for (const auto& r : rows) {
    port = FakeScreenshotPort{};
    run.supervisor_sequence = 1;
    events.arrivals.clear();
    r.change(port, run);
    const auto answer = screenshot_step();
    ASSERT_TRUE(answer) << r.label;
    EXPECT_EQ(*answer, r.expected) << r.label;
    EXPECT_FALSE(request_left_open()) << r.label;
  }

  // Another event instead of the reply is kept, and the request closed.
  port = FakeScreenshotPort{};
  reply_arrives = false;
  events.arrivals.clear();
  events.arrive(milliseconds(20), waits_data_event());
  const auto answer = screenshot_step();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)));
  EXPECT_FALSE(request_left_open());
}

TEST_F(PageStepTest, ScreenshotNotNeededPausesForVisualEvidence) {
  port.policy = ScreenshotPolicyAnswer::NotNeeded;
  const auto answer = screenshot_step();
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE(std::holds_alternative<WorkPaused>(**answer));
  ASSERT_TRUE(work.pending_outcome);
  EXPECT_EQ(work.pending_outcome->kind, kVisualEvidenceOutcome);
  const auto event = take_work_event(*journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body.kind, kStepPausedEvent);
  EXPECT_EQ(event->body.payload[0], kVisualEvidenceOutcome);
  EXPECT_EQ(port.sends, 0);
}

TEST_F(PageStepTest, ScreenshotAvailability) {
  auto wait = context();
  EXPECT_EQ(screenshot_available(wait, port), true);
  port.build_refusal = ScreenshotRequestFault::UnsupportedContext;
  EXPECT_EQ(screenshot_available(wait, port), false);
  port.build_refusal.reset();
  run.screenshot_request.emplace();
  EXPECT_EQ(screenshot_available(wait, port), false);
  run.screenshot_request.reset();
  work.clock_source =
      std::make_shared<testing::FakeRunClock>(std::numeric_limits<std::uint64_t>::max() - 4'000, releases);
  work.last_clock_ms.reset();
  EXPECT_EQ(screenshot_available(wait, port), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
}

TEST_F(PageStepTest, HandOverRecordsTheReason) {
  const auto unsupported = std::unexpected(ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::UnsupportedTool, BrowserOperationKind::ShowForHuman)));
  auto wait = context();
  page.settle_on = false;
  EXPECT_EQ(hand_page_to_person(wait, {BrowserOperationKind::ShowForHuman, 2}, waits_look(1), true), unsupported);
  page.settle_on = true;
  EXPECT_EQ(hand_page_to_person(wait, {BrowserOperationKind::Snapshot, 2}, waits_look(1), true),
            std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  EXPECT_EQ(hand_page_to_person(wait, {BrowserOperationKind::ShowForHuman, 2}, waits_look(1), false),
            std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority)));
  EXPECT_TRUE(waits_journal_kinds(*journal).empty());

  struct PageHost final : public ExternalRunHost {
    ControllerResult<void> close_run() override { return {}; }
    std::optional<ExternalPageRecord> page_record() override {
      return ExternalPageRecord{"https://a.example/", {3, 3}};
    }
  };
  run.external_host = std::make_shared<PageHost>();
  EXPECT_EQ(hand_page_to_person(wait, {BrowserOperationKind::ShowForHuman, 2}, waits_look(1), true), 2);
  ASSERT_TRUE(work.pending_outcome);
  EXPECT_EQ(work.pending_outcome->kind, 2);
  EXPECT_EQ(work.pending_outcome->tag, 1);
  EXPECT_EQ(work.pending_outcome->host_page, (ExternalPageRecord{"https://a.example/", {3, 3}}));
  const auto event = take_work_event(*journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body.kind, kStepPausedEvent);
  EXPECT_EQ(event->body.payload[0], 2);
  // One pending outcome only.
  EXPECT_EQ(hand_page_to_person(wait, {BrowserOperationKind::ShowForHuman, 0}, waits_look(1), true), unsupported);
}

TEST_F(PageStepTest, ExtractionBudgetsAndDeadlines) {
  EXPECT_EQ(extraction_read_budget(false, 5), (ReadBudget{49'152, 256}));
  EXPECT_EQ(extraction_read_budget(true, 1), (ReadBudget{49'152, 256}));
  EXPECT_EQ(extraction_read_budget(true, -3), (ReadBudget{49'152, 256}));
  EXPECT_EQ(extraction_read_budget(true, 2), (ReadBudget{131'072, 768}));
  EXPECT_EQ(snapshot_read_budget(false, 9), (ReadBudget{49'152, 256}));
  EXPECT_EQ(snapshot_read_budget(true, 2), (ReadBudget{131'072, 768}));

  const auto now = manual.clock.now();
  using std::chrono::seconds;
  EXPECT_EQ(extraction_attempt_deadline(now, now - milliseconds(25'000), std::nullopt, std::nullopt),
            now + milliseconds(5'000));
  EXPECT_EQ(extraction_attempt_deadline(now, now, std::nullopt, std::nullopt), now + seconds(8));
  EXPECT_EQ(extraction_attempt_deadline(now, now, now + seconds(3), now + seconds(6)), now + seconds(3));
  EXPECT_EQ(extraction_attempt_deadline(now, now, now + seconds(9), now + seconds(2)), now + seconds(2));
  EXPECT_EQ(extraction_attempt_deadline(now, now - seconds(40), std::nullopt, std::nullopt), now);

  EXPECT_EQ(check_extraction_request_answer(7),
            std::unexpected(ControllerFaultKind::browser(BrowserFault::Continuation)));
  EXPECT_FALSE(read_fault_site().empty());
  EXPECT_EQ(check_extraction_request_answer(0), std::unexpected(ControllerFaultKind::of(FaultKind::Contract)));
  EXPECT_TRUE(check_extraction_request_answer(1));
  EXPECT_EQ(check_extract_turns(6, 6), std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit)));
  EXPECT_TRUE(check_extract_turns(5, 6));

  EXPECT_EQ(address_without_fragment("https://a.example/x?q=1#top"), "https://a.example/x?q=1");
  EXPECT_EQ(address_without_fragment("https://a.example/x"), "https://a.example/x");
}

class InspectionTest : public SettleWaitTest {
 public:
  InspectionTest() {
    work.clock_source = std::make_shared<testing::FakeRunClock>(1'000, releases);
    run.supervisor_sequence = 5;  // the supervisor steps took theirs
  }
  std::optional<ControllerResult<InspectionOutcome>> inspect() {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, inspect_page_state(wait, port));
  }
  testing::ReleaseCount releases;
  FakeInspectionPort port;
};

TEST_F(InspectionTest, ChecksInTheirOrder) {
  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const auto turn_limit = std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit));
  const struct {
    const char* label;
    void (*change)(FakeInspectionPort&, InspectionTest&);
    ControllerResult<InspectionOutcome> expected;
    std::size_t journalled;
    bool observed;
  } rows[] = {
      {"proceeds", [](FakeInspectionPort&, InspectionTest&) {}, InspectionOutcome{waits_look(4), false}, 2, true},
      {"page no longer the registered one",
       [](FakeInspectionPort&, InspectionTest& t) { t.page.identity.tab_id = "other"; }, contract, 0, false},
      {"inspection disabled", [](FakeInspectionPort& p, InspectionTest&) { p.enabled = false; }, contract, 0, false},
      {"no frame generation", [](FakeInspectionPort& p, InspectionTest&) { p.generation.reset(); }, contract, 0, false},
      {"cancelled work", [](FakeInspectionPort&, InspectionTest& t) { t.work.stopped = true; },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Cancelled)), 0, false},
      {"turns 5 of 6",
       [](FakeInspectionPort& p, InspectionTest&) {
         p.turn_counter = {5, 6};
       },
       turn_limit, 0, false},
      {"one call left", [](FakeInspectionPort& p, InspectionTest&) { p.calls = 1; }, turn_limit, 0, false},
      {"budget refuses", [](FakeInspectionPort& p, InspectionTest&) { p.calls.reset(); },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Authority)), 0, false},
      {"full journal",
       [](FakeInspectionPort&, InspectionTest& t) {
         for (std::size_t i = 0; i < kWorkEventJournalCapacity; ++i) (void)push_work_event(*t.journal, {});
       },
       std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)), 64, false},
      {"sequence 0", [](FakeInspectionPort&, InspectionTest& t) { t.run.supervisor_sequence = 0; }, contract, 2, false},
      {"frame list later",
       [](FakeInspectionPort& p, InspectionTest&) {
         p.frames = {kFrameListContinuation, 1};
       },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Continuation)), 2, false},
      {"two frames",
       [](FakeInspectionPort& p, InspectionTest&) {
         p.frames = {0, 2};
       },
       contract, 2, false},
      {"encoder refuses",
       [](FakeInspectionPort& p, InspectionTest&) { p.encode_failure = EncodingFailure{EncodingFault::OutputLimit}; },
       std::unexpected(ControllerFaultKind::browser(
           BrowserFaultKind::with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::OutputLimit}))),
       2, true},
      {"delivery for the context",
       [](FakeInspectionPort& p, InspectionTest&) { p.delivery = AgentRuntimeEvent{RuntimeData<4>{}}; },
       std::unexpected(ControllerFaultKind::of(FaultKind::Mailbox)), 2, true},
      {"the work port pauses",
       [](FakeInspectionPort& p, InspectionTest& t) {
         p.work_port = true;
         t.page.verdict = 3;
       },
       InspectionOutcome{waits_look(4), true}, 3, true},
  };
  for (const auto& r : rows) {
    port = FakeInspectionPort{};
    page.identity = {};
    page.verdict = kPauseVerdictNone;
    work.stopped = false;
    run.supervisor_sequence = 5;
    journal = *create_work_event_journal({}, manual.clock);
    r.change(port, *this);
    const auto answer = inspect();
    ASSERT_TRUE(answer) << r.label;
    EXPECT_EQ(*answer, r.expected) << r.label;
    EXPECT_EQ(port.requested.empty(), !r.observed) << r.label;
    std::vector<WorkEvent> events_written;
    while (auto event = take_work_event(*journal)) events_written.push_back(*event);
    EXPECT_EQ(events_written.size(), r.journalled) << r.label;
    if (r.journalled >= 2 && r.journalled < kWorkEventJournalCapacity) {
      EXPECT_EQ(events_written[0].body.kind, work_event_kind::kInspectionEnded) << r.label;
      EXPECT_EQ(events_written[0].body.payload[0], kInspectionStartedField) << r.label;
      EXPECT_EQ(events_written[1].body.kind, work_event_kind::kInspection) << r.label;
    }
  }
}

TEST_F(InspectionTest, RetainedObservationIsRefreshedInsteadOfObserving) {
  port.retained = waits_look(9);
  const auto answer = inspect();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (InspectionOutcome{waits_look(9), false}));
  EXPECT_TRUE(port.requested.empty());
  EXPECT_EQ(run.supervisor_sequence, 5u);

  // A mailbox that does not take the context's delivery leaves the inspection with Backpressure.
  port = FakeInspectionPort{};
  port.delivery = AgentRuntimeEvent{RuntimeData<4>{}};
  port.mailbox_takes = false;
  const auto refused = inspect();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, std::unexpected(ControllerFaultKind::of(FaultKind::Backpressure)));
  EXPECT_EQ(port.requested, std::vector<std::uint64_t>{5});
  EXPECT_EQ(run.supervisor_sequence, 6u);
}

class AnswerStepTest : public PageStepTest {
 public:
  std::optional<ControllerResult<std::size_t>> answer() {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, answer_from_page(wait, extraction, waits_look(1)));
  }
  FakeExtractionPort extraction;
};

TEST_F(AnswerStepTest, AnswersThePortsQuestionFromThePage) {
  extraction.began = manual.clock.now() - milliseconds(25'000);
  auto answered = answer();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, 2u);
  EXPECT_EQ(extraction.routes, std::vector<bool>{true});
  EXPECT_FALSE(extraction.question);
  ASSERT_EQ(extraction.attempts.size(), 1u);
  EXPECT_EQ(extraction.attempts[0].rows, 2u);
  EXPECT_EQ(extraction.attempts[0].deadline - extraction.attempts[0].now, milliseconds(5'000));
  const auto event = take_work_event(*journal);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->body.kind, 30);

  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const struct {
    const char* label;
    void (*change)(FakeExtractionPort&);
    ControllerResult<std::size_t> expected;
  } rows[] = {
      {"no value in any row",
       [](FakeExtractionPort& p) {
         p.answer = std::vector<AnswerRow>{{}, {}};
       },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::NoExtractionEvidence))},
      {"no question", [](FakeExtractionPort& p) { p.question = false; }, contract},
      {"no top-frame acknowledgement", [](FakeExtractionPort& p) { p.acknowledged = false; }, contract},
      {"submission not accepted", [](FakeExtractionPort& p) { p.submission = 2; }, contract},
      {"no rows collected", [](FakeExtractionPort& p) { p.collected.reset(); }, contract},
      {"the port refuses the answer",
       [](FakeExtractionPort& p) { p.acceptance = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected)); },
       std::unexpected(ControllerFaultKind::of(FaultKind::Redirected))},
      {"a failed call",
       [](FakeExtractionPort& p) { p.answer = std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown)); },
       std::unexpected(ControllerFaultKind::of(FaultKind::Shutdown))},
  };
  for (const auto& r : rows) {
    extraction = FakeExtractionPort{};
    r.change(extraction);
    const auto result = answer();
    ASSERT_TRUE(result) << r.label;
    EXPECT_EQ(*result, r.expected) << r.label;
    EXPECT_TRUE(extraction.attempts.empty()) << r.label;
  }

  // Without visual evidence the plain route answers and no attempt is recorded.
  extraction = FakeExtractionPort{};
  work.visual_evidence = false;
  answered = answer();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(extraction.routes, std::vector<bool>{false});
  EXPECT_TRUE(extraction.attempts.empty());
}

TEST_F(AnswerStepTest, ExtractionAttemptsAreRecordedOnlyForALiveWork) {
  auto wait = context();
  extraction.asks_for_record = false;
  EXPECT_TRUE(record_extraction_attempt(wait, extraction, 1));
  EXPECT_TRUE(extraction.attempts.empty());
  extraction.asks_for_record = true;
  work.stopped = true;
  EXPECT_TRUE(record_extraction_attempt(wait, extraction, 1));
  EXPECT_TRUE(extraction.attempts.empty());
  work.stopped = false;
  events.registration_answer = std::unexpected(ControllerFaultKind::of(FaultKind::Context));
  EXPECT_EQ(record_extraction_attempt(wait, extraction, 1),
            std::unexpected(ControllerFaultKind::of(FaultKind::Context)));
  events.registration_answer = ControllerResult<void>{};
  extraction.began = manual.clock.now();
  extraction.grant = manual.clock.now() + milliseconds(2'000);
  EXPECT_TRUE(record_extraction_attempt(wait, extraction, 3));
  ASSERT_EQ(extraction.attempts.size(), 1u);
  EXPECT_EQ(extraction.attempts[0].deadline, manual.clock.now() + milliseconds(2'000));
  EXPECT_EQ(extraction.attempts[0].clock_ms, 1'000u);
}

class ExtractStepTest : public AnswerStepTest {
 public:
  std::optional<ControllerResult<PageStepAnswer>> extract_step() {
    auto wait = context();
    return testing::drive_wait(io, manual.clock, run_extract_step(wait, extraction, extract, port, waits_look(1)));
  }
  testing::FakeExtractStep extract;
};

TEST_F(ExtractStepTest, ReadsListsRequestsAndExtracts) {
  auto extracted = extract_step();
  ASSERT_TRUE(extracted && *extracted);
  EXPECT_EQ(**extracted, PageStepAnswer{StepOutcome{waits_look(21, std::vector<SnapshotNode>(50))}});
  EXPECT_TRUE(extract.reads.empty());  // a proposal not bound to the schema reads nothing first
  EXPECT_EQ(extract.extractions, 1);
  EXPECT_EQ(extract.cleared, 1);
  EXPECT_EQ(extraction.attempts.size(), 1u);
  std::vector<std::uint8_t> kinds;
  while (auto event = take_work_event(*journal)) kinds.push_back(event->body.kind);
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{work_event_kind::kInspection, 31}));

  const auto contract = std::unexpected(ControllerFaultKind::of(FaultKind::Contract));
  const auto redirected = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected));
  const struct {
    const char* label;
    void (*change)(ExtractStepTest&);
    ControllerResult<PageStepAnswer> expected;
  } rows[] = {
      {"no turn left",
       [](ExtractStepTest& t) {
         t.extract.turn_counter = {10, 10};
       },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::TurnLimit))},
      {"a stopped work", [](ExtractStepTest& t) { t.work.stopped = true; },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Cancelled))},
      {"a failed read of the acknowledged look",
       [](ExtractStepTest& t) {
         t.extract.bound = true;
         t.extract.read_fault = ReadFault::AuthorityMismatch;
       },
       std::unexpected(
           ControllerFaultKind::browser(BrowserFaultKind::with(BrowserFault::Read, ReadFault::AuthorityMismatch)))},
      {"a listing fault",
       [](ExtractStepTest& t) { t.extract.listing = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected)); },
       redirected},
      {"the anchor not found", [](ExtractStepTest& t) { t.extract.request_answer = kExtractionAnchorNotFound; },
       std::unexpected(ControllerFaultKind::browser(BrowserFault::Continuation))},
      {"no request built", [](ExtractStepTest& t) { t.extract.request_answer = kExtractionRequestUnbuilt; }, contract},
      {"the port refuses the extraction",
       [](ExtractStepTest& t) {
         t.extract.acceptance = std::unexpected(ControllerFaultKind::of(FaultKind::Redirected));
       },
       redirected},
      {"a submission not accepted", [](ExtractStepTest& t) { t.extraction.submission = 2; }, contract},
      {"no rows collected", [](ExtractStepTest& t) { t.extraction.collected.reset(); }, contract},
      {"an acknowledged look without a top-frame acknowledgement",
       [](ExtractStepTest& t) {
         t.extract.bound = true;
         t.extraction.acknowledged = false;
       },
       contract},
      {"visual evidence past the run's deadline",
       [](ExtractStepTest& t) {
         t.extract.visual = true;
         t.run.deadline = t.manual.clock.now();
       },
       std::unexpected(ControllerFaultKind::of(FaultKind::Deadline))},
      {"the work paused at the listing", [](ExtractStepTest& t) { t.page.verdict = 3; }, PageStepAnswer{WorkPaused{}}},
  };
  for (const auto& r : rows) {
    extract = testing::FakeExtractStep{};
    extraction = FakeExtractionPort{};
    work.stopped = false;
    run.deadline.reset();
    page.verdict = kPauseVerdictNone;
    r.change(*this);
    const auto result = extract_step();
    ASSERT_TRUE(result) << r.label;
    EXPECT_EQ(*result, r.expected) << r.label;
    while (take_work_event(*journal)) {
    }
  }
  // The anchor's refusal records its site as a broken invariant does.
  extract = testing::FakeExtractStep{};
  extract.request_answer = kExtractionAnchorNotFound;
  page.verdict = kPauseVerdictNone;
  record_fault_site(FaultSite("elsewhere", 1));
  extract_step();
  EXPECT_NE(read_fault_site(), "elsewhere:1");
}

TEST_F(ExtractStepTest, ReadBudgetsAndVisualEvidence) {
  const struct {
    ExtractSchemaShape shape;
    std::pair<std::size_t, std::size_t> read;
  } budgets[] = {
      {{false, 5}, {49'152, 256}},
      {{true, 1}, {49'152, 256}},
      {{true, 2}, {131'072, 768}},
      {{true, -3}, {49'152, 256}},
  };
  for (const auto& b : budgets) {
    extract = testing::FakeExtractStep{};
    extract.bound = true;
    extract.shape = b.shape;
    const auto result = extract_step();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(extract.reads, (std::vector<std::pair<std::size_t, std::size_t>>{b.read}));
  }
  // A look whose anchor is the document, or whose acknowledgement no longer matches, is not read first.
  for (const bool document_anchor : {true, false}) {
    extract = testing::FakeExtractStep{};
    extract.bound = true;
    extract.anchor_document = document_anchor;
    extract.acknowledged = document_anchor;
    ASSERT_TRUE(extract_step());
    EXPECT_TRUE(extract.reads.empty());
  }

  // The screenshot's image goes with the call; the five faults the model works around drop it and go on.
  extract = testing::FakeExtractStep{};
  extract.visual = true;
  events.arrive(milliseconds(20), AgentRuntimeEvent{RuntimeData<3>{}});
  auto result = extract_step();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(extract.with_screenshot, std::vector<bool>{true});
  extract.with_screenshot.clear();
  port.policy = ScreenshotPolicyAnswer::Refused;
  result = extract_step();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(extract.with_screenshot, std::vector<bool>{false});
  EXPECT_FALSE(request_left_open());
}

}  // namespace
}  // namespace nomvel::agent_controller
