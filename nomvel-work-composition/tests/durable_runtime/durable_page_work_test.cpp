/*
 * Drives the durable page runtime against fakes and a hand-moved clock, and checks when it stops,
 * what it reports and what it releases. Most cases build a task, spawn the runtime coroutine on an
 * io_context, then alternate between moving the clock and polling, so a timeout of minutes takes
 * no real time. The fake page run record is the meeting point: tests write its phase, events and
 * pending request, the runtime reads them on each tick, and the marks and answers it leaves there
 * are then checked. The table tests renew the fakes between cases while the clock keeps running,
 * so times are measured from the case's own start. A few tests call the pure rules for windows,
 * deadlines and spending directly, without a runtime.
 */
#include "nomvel/work_composition/durable_runtime/durable_page_work.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/collection_fields.hpp"
#include "support/fake_connections.hpp"
#include "support/fake_durable_page.hpp"
#include "support/fake_durable_runtime.hpp"
#include "support/fake_record_media.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

using ipc::work::WorkActivityV1;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using seams::PageRunEvent;
using seams::PageRunPhase;
using work_composition_support::FakeConnections;
using work_composition_support::FakeDecisionKeyReader;
using work_composition_support::FakeDurableRun;
using work_composition_support::FakeEngine;
using work_composition_support::FakeHandBack;
using work_composition_support::FakeHandoverHold;
using work_composition_support::FakeMediaHold;
using work_composition_support::FakeMediaOutcome;
using work_composition_support::FakePageHandOver;
using work_composition_support::FakePageRunLauncher;
using work_composition_support::FakePageRunRecord;
using work_composition_support::FakePageSessions;
using work_composition_support::FakePageTaskController;
using work_composition_support::FakePersonChannel;
using work_composition_support::FakePicturesPermission;
using work_composition_support::FakeRedirectWatch;
using work_composition_support::FakeResumeServices;
using work_composition_support::RecordingMediaObserver;
using work_composition_support::RecordingWorkLog;
using namespace std::chrono_literals;
namespace terminal = seams::page_terminal;

constexpr std::string_view kAddress = "https://shop.example/list";
// An arbitrary value handed to the runtime through the services. The review test expects it back
// unchanged in every acknowledgement, so it only has to be distinguishable from zero.
constexpr std::uint8_t kReviewAnswer = 3;

// The event's reason keeps its default here. Tests about holds set it afterwards, because the
// reason decides which kind of hold a person-needed event becomes.
PageRunEvent event_of(std::uint8_t kind, std::uint8_t tool = seams::kNoTool) {
  PageRunEvent event;
  event.kind = kind;
  event.tool = tool;
  return event;
}

// The lamp's picture as the agent side crops it: the identity its candidate was planned with.
seams::SettledMedia lamp_picture() {
  // The fill value 7 has to match the candidate identity in arrange_collected_picture, since a
  // fetched picture is paired with its plan by identity. The bytes need not be a real image: the
  // media test only compares their SHA-256 digest.
  seams::SettledMedia picture;
  picture.identity.fill(7);
  picture.width = 120;
  picture.height = 90;
  picture.fetch_kind = seams::kNativeCrop;
  picture.bytes = std::make_shared<const std::string>("png bytes");
  return picture;
}

// Owns each neighbour the runtime talks to. The runtime receives raw pointers to several of these
// members, so a run should be ended, by cancel_run or by reaching its result, before its
// neighbours are replaced.
class DurablePageTest : public ::testing::Test {
 public:
  // ManualAsioClock reads time through a static pointer, so it has to be set before a ManualTimer
  // is used. The launcher gets the default record here, and a test that assigns another record
  // must also replace this answer, as reset does.
  void SetUp() override {
    ManualAsioClock::source = &clock_;
    decision_key_stalled().store(false);
    launcher_.answer = std::shared_ptr<seams::PageRunRecord>(record_);
  }
  // The order matters. A held key reader blocks the pool's only thread, so it is released before
  // join, which waits for the pool's work and would otherwise hang. The static clock pointer is
  // cleared last, so it doesn't outlast the fixture's clock.
  void TearDown() override {
    if (reader_) reader_->release();
    pool_.join();
    ManualAsioClock::source = nullptr;
    decision_key_stalled().store(false);
  }

  // A public read of one page, far from its deadline.
  DurablePageTask task() {
    // The task shares run_ and controller_ with the fixture, so a test can go on changing them
    // after the task was moved into the runtime. The deadline is relative to the current manual
    // time, which makes the helper usable in a later table case, when the clock no longer stands
    // at its start.
    DurablePageTask t;
    t.run = run_;
    t.controller = controller_;
    t.task_deadline = clock_.now() + 600s;
    t.page_address = std::string(kAddress);
    t.progress_note = [this](std::string_view label) { notes_.emplace_back(label); };
    return t;
  }
  DurablePageServices services() {
    // Reads reader_ at the moment of the call, so a test that wants a key reader has to create it
    // before start. With none set, the key sources carry a null reader. The other entries point at
    // fixture members, so later changes to the fakes are seen by a running task.
    return DurablePageServices{.launcher = &launcher_,
                               .sessions = &sessions_,
                               .log = &log_,
                               .media_observer = &media_observer_,
                               .engine = &engine_,
                               .connections = &connections_,
                               .keys = DecisionKeySources{reader_, &pool_, &clock_, &log_},
                               .failure_text = [](std::uint8_t code) { return "failure " + std::to_string(code); },
                               .resume = &resume_,
                               .hand_over = &hand_over_,
                               .review_answer = kReviewAnswer};
  }

  // Notes the start time, spawns the runtime and polls once. After this returns, the setup and the
  // first tick have run as far as they can without the clock moving, which is why many tests check
  // their expectation directly after start.
  void start(DurablePageTask t) {
    started_at_ = clock_.now();
    // Binding the slot lets cancel_.emit reach the coroutine at its current suspension point. The
    // handler counts its calls rather than setting a flag, so a second completion would show up.
    asio::co_spawn(ctx_, run_durable_page_task<ManualTimer>(std::move(t), services()),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error, DurablePageResult r) {
                     ++completions_;
                     failed_with_exception_ = error != nullptr;
                     result_ = std::move(r);
                   }));
    poll();
  }
  // An io_context that has run out of work is left stopped, and poll on a stopped context returns
  // at once. Restarting first makes each call run whatever became ready since the last one.
  void poll() {
    ctx_.restart();
    ctx_.poll();
  }
  // Moves the clock in ticks of the short sleep, polling after each, until `total` passed or the runtime ended.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 50ms) {
    // The step is not shortened at the end, so a total that is no multiple of it overshoots: 120
    // ms in steps of 50 ms moves the clock by 150 ms. The loop leaves early once a result is
    // there, so the clock then stands close to the moment the runtime ended.
    for (std::chrono::milliseconds moved{0}; moved < total && !result_; moved += step) {
      clock_.advance(step);
      poll();
    }
  }
  // The time since start at which the runtime first closed the page run, advancing at most `limit`.
  std::optional<std::chrono::milliseconds> first_stop(std::chrono::milliseconds limit) {
    // Looks before it moves the clock, so a stop made during start is reported as 0 ms. The answer
    // is counted from started_at_ and not from this call, and it is exact to one 50 ms step. With
    // no stop within the limit it returns nothing, which compares unequal to any expected time.
    for (std::chrono::milliseconds moved{0}; moved <= limit; moved += 50ms) {
      if (record_->close_marks > 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started_at_);
      }
      clock_.advance(50ms);
      poll();
    }
    return std::nullopt;
  }
  // The limit is only an upper bound, since advance returns as soon as a result arrives. Running
  // out of it is no failure here, so callers check result_ themselves.
  void run_to_end(std::chrono::milliseconds limit = 120s) { advance(limit); }
  // The emit only requests the cancellation. The poll after it lets the coroutine unwind and the
  // completion handler run, so the result and the released resources can be checked on return.
  void cancel_run() {
    cancel_.emit(asio::cancellation_type::terminal);
    poll();
  }
  // One tick of a launched run over `record`, with a run of its own, whose activities it answers.
  std::vector<WorkActivityV1> one_tick(const std::shared_ptr<FakePageRunRecord>& record) {
    // Calls DurablePageWork directly, without the coroutine, in the order prepare, launch, begin,
    // finish and end of one tick. The activities are copied into the return value before the work
    // object is destroyed, so whatever its destruction does to the record can be counted by the
    // caller but adds no activity to the answer.
    auto run = std::make_shared<FakeDurableRun>(record.get());
    launcher_.answer = std::shared_ptr<seams::PageRunRecord>(record);
    DurablePageTask t = task();
    t.run = run;
    DurablePageWork work(std::move(t), services());
    EXPECT_FALSE(work.prepare().has_value());
    EXPECT_FALSE(work.launch(core::work::WorkCheck::accepted()).has_value());
    work.begin_tick();
    EXPECT_FALSE(work.finish_tick().has_value());
    work.end_tick();
    return run->activities;
  }
  // A succeeded collection of one lamp whose picture the agent side planned and, unless `settled` is false, fetched.
  void arrange_collected_picture(DurablePageTask& t, bool settled = true) {
    // The collection, the outcome and the media plan are set up together so that they describe the
    // same lamp: one extracted record with the title "Lamp", one source at the page's address and
    // one candidate picture.
    t.collection = PageCollectionRequest{
        open_objective::new_site_collection("Lamps", work_composition_support::titled_fields(2), 4).value()};
    t.step_sources = {"source-1"};
    t.page_lease = seams::PageLease{"page-1", 1};
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kSucceeded;
    seams::PageOutcomeData data;
    data.extraction.profile = core::ids::ProfileId(run_->profile);
    data.extraction.sources = {{std::string(kAddress), "Lamp"}};
    data.extraction.outputs = {seams::extracted_output(
        seams::ExtractedOutputKind::Records,
        {seams::ExtractedRecord{{seams::extracted_value("title", seams::ExtractedValueKind::Text, "Lamp", {0})}}})};
    data.media = outcome_;
    record_->outcome = std::move(data);
    seams::MediaCandidate candidate;
    candidate.identity.fill(7);
    record_->media_plan = seams::MediaPlan{.counts = {}, .candidates = {candidate}};
    // Leaving the settled pictures absent differs from an empty list: the plan exists but its
    // fetch is still open. Tests use this to watch the runtime wait, and may supply the picture
    // later.
    if (!settled) return;
    record_->settled_media = std::vector<seams::SettledMedia>{lamp_picture()};
  }

  // Fresh neighbours for the next case of a table.
  void reset() {
    // A held reader is released before it is dropped, so the pool thread is free for the next
    // case. The record, run and controller are replaced rather than cleared, so anything a
    // previous run still shares can't reach the new case. The run is built after the record
    // because it takes a pointer to it.
    if (reader_) reader_->release();
    reader_.reset();
    record_ = std::make_shared<FakePageRunRecord>();
    run_ = std::make_shared<FakeDurableRun>(record_.get());
    controller_ = std::make_shared<FakePageTaskController>();
    launcher_ = FakePageRunLauncher();
    launcher_.answer = std::shared_ptr<seams::PageRunRecord>(record_);
    // The sessions fake contains a mutex and an atomic counter, so it can't be assigned afresh
    // like the launcher and is put back field by field. A table test that changes another of its
    // fields needs a line for it here, or the value carries over into the next case.
    sessions_.refusal.reset();
    sessions_.ports_released = 0;
    sessions_.media_unavailable = false;
    sessions_.person_can_complete = true;
    sessions_.port_refreshes = 0;
    sessions_.hold_windows.extension = std::chrono::milliseconds{0};
    {
      std::scoped_lock lock(sessions_.hold_windows.mutex);
      sessions_.hold_windows.asked_.clear();
    }
    sessions_.media.held = false;
    sessions_.media.requests.clear();
    sessions_.media.cancelled = 0;
    media_observer_.events.clear();
    resume_ = FakeResumeServices();
    hand_over_ = FakePageHandOver();
    notes_.clear();
    // Clearing the result is more than tidiness: advance returns without moving the clock while a
    // result is present, so an old one would freeze the next case.
    result_.reset();
    completions_ = 0;
  }

  platform::ManualClock clock_;
  asio::io_context ctx_;
  // One thread is enough, as the only blocking work given to it is the key read. It also means
  // that a reader left held would block any later read.
  asio::thread_pool pool_{1};
  std::shared_ptr<FakeDecisionKeyReader> reader_;
  std::shared_ptr<FakePageRunRecord> record_ = std::make_shared<FakePageRunRecord>();
  // Must stay below record_, because members are initialised in declaration order and this
  // initialiser takes the record's address.
  std::shared_ptr<FakeDurableRun> run_ = std::make_shared<FakeDurableRun>(record_.get());
  std::shared_ptr<FakePageTaskController> controller_ = std::make_shared<FakePageTaskController>();
  std::shared_ptr<FakeMediaOutcome> outcome_ = std::make_shared<FakeMediaOutcome>();
  FakePageRunLauncher launcher_;
  FakePageSessions sessions_;
  FakeResumeServices resume_;
  FakePageHandOver hand_over_;
  RecordingWorkLog log_;
  RecordingMediaObserver media_observer_;
  FakeEngine engine_;
  FakeConnections connections_;
  asio::cancellation_signal cancel_;
  std::vector<std::string> notes_;
  // Two layers to read: an empty optional means the runtime is still going, while a present value
  // may hold either an outcome or a refusal. Tests therefore check result_ first and its has_value
  // second.
  std::optional<DurablePageResult> result_;
  int completions_ = 0;
  bool failed_with_exception_ = false;
  platform::Clock::time_point started_at_{};
};

// ---- Readiness -------------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, ReadinessWindowFollowsAttemptDeadlineAndAttaching) {
  // The first attempt gets 45 s to become ready and the second 75 s, while attaching stretches the
  // limit to 120 s after the start. The task deadline caps each of them: a second attempt with 20
  // s left stops at 20 s, not 75 s, and an attaching page with 100 s left stops at 100 s, not 120
  // s.
  struct Case {
    const char* name;
    bool second_attempt;
    std::chrono::seconds deadline;
    PageRunPhase phase;
    std::chrono::milliseconds stops_at;
  };
  const Case cases[] = {
      {"first attempt", false, 600s, PageRunPhase::Loading, 45s},
      {"second attempt", true, 600s, PageRunPhase::Loading, 75s},
      {"never past the task deadline", true, 20s, PageRunPhase::Loading, 20s},
      {"attaching extends to 120 s after the start", false, 600s, PageRunPhase::Attaching, 120s},
      {"attaching never past the task deadline", false, 100s, PageRunPhase::Attaching, 100s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    record_->snapshot.phase = c.phase;
    DurablePageTask t = task();
    t.second_attempt = c.second_attempt;
    t.task_deadline = clock_.now() + c.deadline;
    start(std::move(t));
    // The limit of 200 s lies beyond the longest window in the table. The expected times are
    // multiples of the 50 ms step, so they can be compared for equality.
    EXPECT_EQ(first_stop(200s), c.stops_at);
    run_to_end();
    ASSERT_TRUE(result_.has_value());
  }
}

TEST_F(DurablePageTest, TimeSpentOnTheDecisionChoiceIsGivenBack) {
  // The reader is created held, so the choice of decision backend stays open until the test
  // releases it. The page is left in loading, where only the readiness window can stop it.
  reader_ = std::make_shared<FakeDecisionKeyReader>(std::string("key"), /*held=*/true);
  record_->snapshot.phase = PageRunPhase::Loading;
  DurablePageTask t = task();
  t.requested_decisions = PageDecisionMode::Recommended;
  start(std::move(t));
  // The key read happens on the pool thread, which the manual clock does not govern, so this wait
  // uses real time. The 10 s bound turns a lost read into a failed check instead of an endless
  // loop.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!reader_->started() && std::chrono::steady_clock::now() < end) {
    poll();
    std::this_thread::sleep_for(1ms);
  }
  // Moved only after the read has started, so the whole 4 s falls inside the choice.
  clock_.advance(4s);
  reader_->release();
  while (launcher_.launches == 0 && std::chrono::steady_clock::now() < end) {
    poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(launcher_.launches, 1);
  EXPECT_EQ(launcher_.backend, PageDecisionBackend::Tag::Recommended);
  // The usual window of 45 s plus the 4 s spent on the choice gives 49 s from the start. Without
  // the time given back, the stop would come at 45 s.
  EXPECT_EQ(first_stop(100s), 49s);
}

TEST_F(DurablePageTest, PageThatReachedRunningIsNeverTimedOut) {
  // Having reached running once switches the readiness limit off for good, even if the page falls
  // back to loading. The 200 s spent in loading afterwards exceed the longest window, 120 s, so a
  // limit that was merely paused or restarted would show as a close.
  record_->snapshot.phase = PageRunPhase::Running;
  start(task());
  advance(60s);
  record_->snapshot.phase = PageRunPhase::Loading;
  advance(200s);
  EXPECT_EQ(record_->close_marks, 0);
  EXPECT_FALSE(result_.has_value());
  cancel_run();
}

// ---- Events ----------------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, EventsSetTheRunActivity) {
  namespace ev = seams::page_event;
  // The events of a case are consumed in a single tick, so the expected list also shows which of
  // them stay silent. After an extraction step, a model turn does not replace the producing
  // activity with planning. An observation during verification reports nothing, and reads again
  // only once the verification has ended.
  struct Case {
    const char* name;
    std::vector<PageRunEvent> events;
    std::vector<WorkActivityV1> activities;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"recovering stops", {event_of(ev::kRecovering)}, {WorkActivityV1::Recovering}, true},
      {"extraction keeps producing",
       {event_of(ev::kToolStep, seams::kToolExtraction), event_of(ev::kModelTurnStarted)},
       {WorkActivityV1::ProducingArtifact},
       false},
      {"another tool step reads", {event_of(ev::kToolStep, seams::kToolSnapshot)}, {WorkActivityV1::Reading}, false},
      {"model turn plans", {event_of(ev::kModelTurnStarted)}, {WorkActivityV1::Planning}, false},
      {"verifying then an observation",
       {event_of(ev::kVerificationStarted), event_of(ev::kPageObserved)},
       {WorkActivityV1::Verifying},
       false},
      {"verification ended",
       {event_of(ev::kVerificationStarted), event_of(ev::kVerificationEnded), event_of(ev::kPageObserved)},
       {WorkActivityV1::Verifying, WorkActivityV1::Reading},
       false},
      {"action interacts", {event_of(ev::kAction)}, {WorkActivityV1::Interacting}, false},
      {"handed to a person", {event_of(ev::kHandedToPerson)}, {WorkActivityV1::WaitingForHuman}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record per case replaces reset here, since one_tick makes its own run for the record it is
    // given. The record outlives that call, so the close marks can still be read.
    auto record = std::make_shared<FakePageRunRecord>();
    record->snapshot.phase = PageRunPhase::Running;
    for (const PageRunEvent& e : c.events) record->events.push_back(e);
    EXPECT_EQ(one_tick(record), c.activities);
    // The close at the end marks it once more.
    EXPECT_EQ(record->close_marks, c.stops ? 2 : 1);
  }
}

TEST_F(DurablePageTest, AcquiringPausesTheRunAndLeavingItReads) {
  // An activity is reported on a change and not on each tick: a full second in acquiring leaves a
  // single Paused entry, and leaving the phase adds a single Reading.
  record_->snapshot.phase = PageRunPhase::Acquiring;
  start(task());
  advance(1s);
  record_->snapshot.phase = PageRunPhase::Running;
  advance(1s);
  EXPECT_EQ(run_->activities, (std::vector{WorkActivityV1::Paused, WorkActivityV1::Reading}));
  cancel_run();
}

TEST_F(DurablePageTest, FirstPersonHoldIsKeptWithItsKind) {
  namespace ev = seams::page_event;
  // Reason 6 makes the first event a challenge. The hand-over that follows in the same batch would
  // give a human takeover on its own, so the kind of the reported hold shows which of the two was
  // kept.
  PageRunEvent needed = event_of(ev::kPersonNeeded);
  needed.reason = 6;
  PageRunEvent handed = event_of(ev::kHandedToPerson);
  record_->events = {needed, handed};
  record_->snapshot.phase = PageRunPhase::Terminal;
  record_->snapshot.terminal = terminal::kWaitingForHuman;
  DurablePageTask t = task();
  t.page_address.reset();
  start(std::move(t));
  run_to_end();
  ASSERT_TRUE(result_ && result_->has_value());
  ASSERT_TRUE((*result_)->hold.has_value());
  EXPECT_EQ((*result_)->hold->kind, PageHoldKind::Challenge);
  // The check's 30-second window on a page read ran out: a short hold, answered with guidance for the person.
  EXPECT_EQ((*result_)->text, "The page needs you to continue");
}

TEST_F(DurablePageTest, HoldEventsGiveTheirKindAndTheFirstHoldStays) {
  namespace ev = seams::page_event;
  // For a hand-over, reason 1 means a review, while 0 gives a takeover. For a needed person the
  // reason selects the kind, and both 0 and the otherwise unmapped 7 come out as a sign-in.
  struct Case {
    std::uint8_t kind;
    std::uint8_t reason;
    PageHoldKind hold;
  };
  const Case cases[] = {
      {ev::kHandedToPerson, 0, PageHoldKind::HumanTakeover},
      {ev::kHandedToPerson, 1, PageHoldKind::Review},
      {ev::kPersonNeeded, 0, PageHoldKind::SignIn},
      {ev::kPersonNeeded, 7, PageHoldKind::SignIn},
      {ev::kPersonNeeded, 1, PageHoldKind::Permission},
      {ev::kPersonNeeded, 2, PageHoldKind::UnsupportedInteraction},
      {ev::kPersonNeeded, 3, PageHoldKind::Review},
      {ev::kPersonNeeded, 5, PageHoldKind::Review},
      {ev::kPersonNeeded, 6, PageHoldKind::Challenge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << "/" << int(c.reason));
    reset();
    PageRunEvent first = event_of(c.kind);
    first.reason = c.reason;
    PageRunEvent second = event_of(ev::kPersonNeeded);
    // The second event is chosen so that its kind differs from the first: reason 6, a challenge,
    // after a sign-in, and reason 0, a sign-in, after anything else. If it had the same kind, a
    // replaced hold could not be told from a kept one.
    second.reason = c.hold == PageHoldKind::SignIn ? 6 : 0;
    record_->events = {first, second};
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kFailed;
    start(task());
    run_to_end();
    ASSERT_TRUE(result_ && result_->has_value());
    ASSERT_TRUE((*result_)->hold.has_value());
    EXPECT_EQ((*result_)->hold->kind, c.hold) << "a second hold never replaces the first";
    EXPECT_EQ((*result_)->hold->address, std::string(kAddress));
  }
}

TEST_F(DurablePageTest, RunClockIsPausedWhileThePersonHoldsThePage) {
  // The table is one continuous run, so each state follows from the one before. The first four
  // share a single pause, ready-to-resume lifts it, and the last row takes a second one. That
  // makes two pauses in total, although five rows are paused.
  record_->snapshot.phase = PageRunPhase::Running;
  start(task());
  const std::pair<std::uint8_t, int> states[] = {
      {seams::hand_over_state::kWaitingForHuman, 1},
      {seams::hand_over_state::kPresenting, 1},
      {seams::hand_over_state::kPresented, 1},
      {seams::hand_over_state::kContinuing, 1},
      {seams::hand_over_state::kReadyToResume, 0},
      {seams::hand_over_state::kReleased, 0},
      {seams::hand_over_state::kNone, 0},
      {seams::hand_over_state::kWaitingForHuman, 1},
  };
  for (const auto& [hand_over, paused] : states) {
    SCOPED_TRACE(int(hand_over));
    record_->pending = seams::PendingRequest{.deadline = std::nullopt, .state = hand_over, .kind = 6};
    advance(100ms);
    EXPECT_EQ(run_->paused(), paused);
  }
  // A request that disappears has to lift the pause just as a released page does, otherwise the
  // run's clock would stay stopped with nobody holding the page.
  record_->pending.reset();
  advance(100ms);
  EXPECT_EQ(run_->paused(), 0);
  EXPECT_EQ(run_->pauses_taken, 2) << "one pause per stretch the person holds the page";
  cancel_run();
  EXPECT_EQ(run_->paused(), 0);
}

TEST_F(DurablePageTest, PortIsRefreshedOnceATick) {
  // The first refresh belongs to the tick inside start. The 500 ms after it hold ten ticks of 50
  // ms, which gives eleven.
  record_->snapshot.phase = PageRunPhase::Running;
  start(task());
  EXPECT_EQ(sessions_.port_refreshes, 1);
  advance(500ms);
  EXPECT_EQ(sessions_.port_refreshes, 11) << "one tick every 50 ms";
  cancel_run();
}

TEST_F(DurablePageTest, PresentationIsAcknowledgedAgainOnceAfterASecondAndAHalf) {
  // The second acknowledgement needs a presented request with both flags set. Nothing may be sent
  // by 1400 ms, and by 1600 ms exactly one answer has to be there, which brackets the limit of
  // 1500 ms. The further 5 s show that it is not repeated every second and a half.
  record_->snapshot.phase = PageRunPhase::Running;
  record_->pending = seams::PendingRequest{.deadline = std::nullopt,
                                           .identity = 41,
                                           .number = 3,
                                           .flags = {1, 1},
                                           .state = seams::hand_over_state::kPresented,
                                           .kind = 0};
  start(task());
  advance(1400ms);
  EXPECT_TRUE(record_->answers.empty());
  advance(200ms);
  ASSERT_EQ(record_->answers.size(), 1u);
  EXPECT_EQ(record_->answers[0].answer_kind, seams::kAnswerAgain);
  EXPECT_EQ(record_->answers[0].number, 3u);
  advance(5s);
  EXPECT_EQ(record_->answers.size(), 1u) << "once";
  cancel_run();
  // Either flag clear, or a hand-over request kind: never.
  reset();
  // The same request with its second flag clear. The 3 s cover the limit twice, so a missing
  // answer is not just a late one.
  record_->snapshot.phase = PageRunPhase::Running;
  record_->pending = seams::PendingRequest{.deadline = std::nullopt,
                                           .identity = 41,
                                           .number = 3,
                                           .flags = {1, 0},
                                           .state = seams::hand_over_state::kPresented,
                                           .kind = 0};
  start(task());
  advance(3s);
  EXPECT_TRUE(record_->answers.empty());
  cancel_run();
}

TEST_F(DurablePageTest, PicturesDecisionReachesThePageAgentAsANotice) {
  // A decided permission is passed to the page agent as a fixed notice, whether it allows the
  // pictures or not, while an undecided one sends nothing and keeps waiting. The fake records an
  // answer even when it reports it undeliverable, so the last case sees one notice and also a
  // stop.
  struct Case {
    const char* name;
    std::uint8_t permission;
    bool delivers;
    std::optional<std::string_view> notice;
    bool stops;
  };
  const Case cases[] = {
      {"allowed", seams::kPicturesAllowed, true, kPicturesAllowedNotice, false},
      {"unavailable", seams::kPicturesUnavailable, true, kPicturesUnavailableNotice, false},
      {"undecided", seams::kPicturesUndecided, true, std::nullopt, false},
      {"undeliverable", seams::kPicturesAllowed, false, kPicturesAllowedNotice, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto pictures = std::make_shared<FakePicturesPermission>();
    pictures->state = c.permission;
    record_->snapshot.phase = PageRunPhase::Running;
    record_->delivers_answers = c.delivers;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt,
                                             .number = 9,
                                             .state = seams::hand_over_state::kWaitingForHuman,
                                             .kind = seams::kRequestQuestion};
    DurablePageTask t = task();
    t.pictures = pictures;
    start(std::move(t));
    // Ten ticks pass with the same request pending, so a single answer shows that the notice is
    // tied to the request and not to the tick.
    advance(500ms);
    if (c.notice) {
      ASSERT_EQ(record_->answers.size(), 1u) << "one notice per request";
      EXPECT_EQ(record_->answers[0].notice, std::string(*c.notice));
      EXPECT_EQ(record_->answers[0].answer_kind, seams::kAnswerNotice);
    } else {
      EXPECT_TRUE(record_->answers.empty());
    }
    EXPECT_EQ(record_->close_marks > 0, c.stops);
    // Only a delivered notice leads on to the second half. The stopped and the undecided cases
    // have no answered request that could be acknowledged again.
    if (c.stops || !c.notice) {
      cancel_run();
      continue;
    }
    // Shown to the person, the answered request is acknowledged again; undeliverable, that changes nothing.
    record_->delivers_answers = false;
    // The same request now counts as shown to the person. A failed acknowledgement is tolerated
    // and may be tried again on the next tick, hence at least two answers, whereas the failed
    // notice above ended the run.
    record_->pending->state = seams::hand_over_state::kPresented;
    advance(100ms);
    EXPECT_GE(record_->answers.size(), 2u);
    EXPECT_EQ(record_->answers.back().answer_kind, seams::kAnswerAgain);
    EXPECT_EQ(record_->close_marks, 0);
    cancel_run();
  }
}

TEST(HoldWindow, WindowModeAndGuidanceFollowTheSituation) {
  using std::chrono::seconds;
  // Checks the choice as a pure function from situation to window, mode and guidance. No mode
  // means that the runtime waits without sending one, and guidance with a window of zero means
  // that it does not wait at all.
  struct Case {
    const char* name;
    HoldWindowSituation situation;
    HoldWindowChoice choice;
  };
  // Builds a situation that does not come from the pictures question. Site work or a page address
  // is what gives a hold time to wait, so the two are spelled out in each row.
  const auto hold = [](PageHoldKind kind, bool site_work, bool address, bool guidance = false) {
    return HoldWindowSituation{.pictures_origin = false,
                               .hold = kind,
                               .site_work = site_work,
                               .page_address = address,
                               .needs_guidance = guidance};
  };
  const HoldWindowChoice guided{.window = seconds{0}, .hold_mode = std::nullopt, .guidance = true};
  // Rows to keep in mind when changing the order of the checks: the pictures origin wins over the
  // kind of hold, so a sign-in there gets 90 s instead of 540 s. Site work wins over the need for
  // guidance, so a challenge with both still waits 90 s. A sign-in waits 540 s even with neither
  // site work nor an address.
  const Case cases[] = {
      {"pictures origin",
       {.pictures_origin = true, .hold = PageHoldKind::SignIn, .site_work = false},
       {.window = seconds{90}, .hold_mode = 0}},
      {"sign-in", hold(PageHoldKind::SignIn, false, false), {.window = seconds{540}, .hold_mode = 1}},
      {"challenge in site work",
       hold(PageHoldKind::Challenge, true, true, true),
       {.window = seconds{90}, .hold_mode = 0}},
      {"challenge on a page read", hold(PageHoldKind::Challenge, false, true), {.window = seconds{30}, .hold_mode = 0}},
      {"challenge the person cannot complete", hold(PageHoldKind::Challenge, false, true, true), guided},
      {"permission with an address",
       hold(PageHoldKind::Permission, false, true),
       {.window = seconds{90}, .hold_mode = 0}},
      {"unsupported interaction in site work",
       hold(PageHoldKind::UnsupportedInteraction, true, false),
       {.window = seconds{90}, .hold_mode = 0}},
      {"review with an address",
       hold(PageHoldKind::Review, false, true),
       {.window = seconds{540}, .hold_mode = std::nullopt}},
      {"takeover in site work",
       hold(PageHoldKind::HumanTakeover, true, false),
       {.window = seconds{540}, .hold_mode = std::nullopt}},
      {"permission, neither", hold(PageHoldKind::Permission, false, false), guided},
      {"review, neither", hold(PageHoldKind::Review, false, false), guided},
      {"no hold with an address",
       {.pictures_origin = false, .hold = std::nullopt, .page_address = true},
       {.window = seconds{540}, .hold_mode = std::nullopt}},
      {"no hold, neither", {}, guided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_hold_window(c.situation), c.choice);
  }
}

TEST_F(DurablePageTest, HoldWindowWaitsForThePersonAndThenStops) {
  namespace ev = seams::page_event;
  // A stop time of 0 s has two meanings, told apart by the hand-over state: with the person still
  // awaited it means a stop in the first tick, and with the page already presented it means no
  // stop at all.
  struct Case {
    const char* name;
    std::uint8_t reason;
    bool can_complete;
    std::uint8_t hand_over;
    std::chrono::seconds stops_at;  // 0: never within the test
    std::vector<std::uint8_t> modes;
    bool short_hold;
    std::chrono::seconds chosen;          // the window the port is asked to adjust
    std::chrono::seconds extension = 0s;  // the time the person asked the desktop for
  };
  const Case cases[] = {
      {"sign-in waits 540 s", 0, true, seams::hand_over_state::kWaitingForHuman, 540s, {1}, false, 540s},
      {"a check the person cannot do closes at once",
       6,
       false,
       seams::hand_over_state::kWaitingForHuman,
       0s,
       {},
       true,
       0s},
      {"a check on a page read waits 30 s", 6, true, seams::hand_over_state::kWaitingForHuman, 30s, {0}, true, 30s},
      {"a person shown the page is never timed out", 6, true, seams::hand_over_state::kPresented, 0s, {0}, false, 30s},
      {"the port's extension lengthens the window",
       6,
       true,
       seams::hand_over_state::kWaitingForHuman,
       90s,
       {0},
       true,
       30s,
       60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The port answers with a longer window than the one it was asked about: 30 s chosen plus 60 s
    // of extension stops at 90 s. The chosen value recorded by the port must still be the bare 30
    // s.
    sessions_.hold_windows.extension = c.extension;
    const auto opened = clock_.now();
    auto person = std::make_shared<FakePersonChannel>();
    sessions_.person_can_complete = c.can_complete;
    PageRunEvent needed = event_of(ev::kPersonNeeded);
    needed.reason = c.reason;
    record_->events = {needed};
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kWaitingForHuman;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt, .state = c.hand_over, .kind = 6};
    DurablePageTask t = task();
    t.person = person;
    // Beyond the longest window of 540 s, so the task deadline can't be what ends the wait.
    t.task_deadline = clock_.now() + 900s;
    start(std::move(t));
    const bool immediate = c.stops_at == 0s && c.hand_over == seams::hand_over_state::kWaitingForHuman;
    if (immediate) {
      EXPECT_GE(record_->close_marks, 1) << "the first tick stops";
      EXPECT_EQ(sessions_.checks_asked, 1);
    } else {
      // The clock jumps to one second before the expected stop, where nothing may have closed yet,
      // and then over it. A sign-in is thus looked at after 539 s and again after 540 s. For the
      // presented page, 600 s stand in for a long time without a stop.
      const std::chrono::seconds until = c.stops_at == 0s ? 600s : c.stops_at;
      clock_.advance(until - 1s);
      poll();
      EXPECT_EQ(record_->close_marks, 0);
      clock_.advance(1s);
      poll();
      EXPECT_EQ(record_->close_marks > 0, c.stops_at != 0s);
    }
    EXPECT_EQ(person->modes, c.modes) << "sent once";
    const auto asked = sessions_.hold_windows.asked();
    ASSERT_FALSE(asked.empty());
    // The start passed to the port has to stay the first moment of the hold. If it were taken anew
    // on each tick, the window would keep moving ahead of the clock and never run out.
    EXPECT_EQ(asked.front().start, opened) << "the hold's start, kept across ticks";
    EXPECT_EQ(asked.back().start, opened);
    EXPECT_EQ(asked.front().window, std::chrono::milliseconds{c.chosen});
    if (record_->close_marks == 0) {
      EXPECT_EQ(run_->activities.back(), WorkActivityV1::WaitingForHuman);
      cancel_run();
      continue;
    }
    run_to_end();
    ASSERT_TRUE(result_ && result_->has_value());
    EXPECT_EQ((*result_)->hold->kind, c.reason == 0 ? PageHoldKind::SignIn : PageHoldKind::Challenge);
  }
}

TEST_F(DurablePageTest, HandBackIsAwaitedWhileThePersonHoldsThePage) {
  // The wait for the page can end in three ways: the page is given back, the run changes state, or
  // the page disappears. The last leaves no completion value, as nothing was handed back and no
  // change was seen.
  enum class End { Returned, RunChange, PageGone };
  struct Case {
    const char* name;
    End end;
    std::optional<seams::HandBackWait> completed;
  };
  const Case cases[] = {
      {"given back", End::Returned, seams::HandBackWait::Returned},
      {"ended early by a run change", End::RunChange, seams::HandBackWait::RunChanged},
      {"dropped when the page is gone", End::PageGone, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The test reads the fake's state through this object while the record owns the fake itself.
    // The pointers in it stay usable after the runtime has taken the hand-back and dropped it.
    FakeHandBack::Seen seen;
    record_->hand_back = std::make_unique<FakeHandBack>(seen, clock_);
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kSucceeded;
    record_->outcome = seams::PageOutcomeData{};
    start(task());
    // The hand-back is looked at on a timer of its own, twice as often as the 50 ms tick. One look
    // at once and four at 25 ms each make five, spread over 100 ms.
    for (int i = 0; i < 4; ++i) {
      clock_.advance(25ms);
      poll();
    }
    ASSERT_EQ(seen.looks->size(), 5u) << "one look at once and one every 25 ms";
    EXPECT_EQ(seen.looks->back() - seen.looks->front(), 100ms);
    EXPECT_EQ(record_->close_marks, 0) << "the run waits for the page";
    switch (c.end) {
      case End::Returned:
        *seen.held = false;
        clock_.advance(25ms);
        break;
      case End::RunChange:
        // The clock is deliberately not moved here: the change of state has to wake the wait by
        // itself. The other two endings are only noticed at the next look, so they need 25 ms.
        run_->change_state(seams::kRunRunning);
        break;
      case End::PageGone:
        *seen.page = false;
        clock_.advance(25ms);
        break;
    }
    poll();
    EXPECT_EQ(*seen.completed, c.completed);
    run_to_end();
    ASSERT_TRUE(result_ && result_->has_value());
  }
}

TEST_F(DurablePageTest, ConsentQuestionsGoToThePersonAndTheirAnswerToThePageAgent) {
  // A case has up to two halves, the question posted for the person and the answer carried back to
  // the page agent. A confirmed step moves the slot to the applied phase, where its outcome is
  // still awaited. A declined one is marked on the channel and frees the slot. A question without
  // a proposed step has nothing to ask the person and stops the run.
  struct Case {
    const char* name;
    bool proposed;
    std::optional<std::uint8_t> answer;  // none: the question is only posted
    std::optional<std::string> notice;
    std::uint8_t phase;
    bool declined_marked;
    bool stops;
  };
  // Both notices are put together from the step's description and its question, and effect class 0
  // appears as "communication". The comparison covers the full wording, so a changed sentence in
  // the runtime has to be changed here too.
  const std::string given =
      "The person confirmed: Send the reply (Send to Ada as you?). Take exactly that step now, alone, with "
      "effect=communication, then report what the page shows.";
  const std::string refused =
      "The person declined: Send the reply (Send to Ada as you?). Do not take that step or try it another way. Clear "
      "any text you typed for it, then report what is ready.";
  const Case cases[] = {
      {"a free slot posts the step", true, std::nullopt, std::nullopt, 0, false, false},
      {"declined", true, seams::person_answer::kDeclined, refused, open_objective::kConsentAnswerOutstanding, true,
       false},
      {"confirmed", true, seams::person_answer::kConfirmed, given, open_objective::kConsentAnswerApplied, false, false},
      {"confirmed for the run", true, seams::person_answer::kConfirmedForTheRun, given,
       open_objective::kConsentAnswerApplied, false, false},
      {"not answered waits", true, seams::person_answer::kNotAnswered, std::nullopt, 0, false, false},
      {"no proposed step stops", false, std::nullopt, std::nullopt, open_objective::kConsentAnswerOutstanding, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    open_objective::PageTaskState initial = open_objective::new_page_task_state("Shop", false, false);
    if (c.proposed) {
      open_objective::ConsentRequest request;
      request.effect_class = 0;
      request.question = "Send to Ada as you?";
      request.act_description = "Send the reply";
      initial.consent_request = std::move(request);
    }
    // A shared handle: the copy placed in the task refers to the same state, so the phase can
    // still be read here after the task was moved away.
    const open_objective::SharedPageTaskState steward(std::move(initial));
    auto person = std::make_shared<FakePersonChannel>();
    record_->snapshot.phase = PageRunPhase::Running;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt,
                                             .number = 5,
                                             .state = seams::hand_over_state::kWaitingForHuman,
                                             .kind = seams::kRequestQuestion};
    DurablePageTask t = task();
    t.steward_state = steward;
    t.person = person;
    start(std::move(t));
    if (c.proposed) {
      // Posting happens within start. The first question takes ticket 1 and leaves the phase at 0,
      // meaning that it is waiting for its answer.
      ASSERT_EQ(person->questions.size(), 1u);
      EXPECT_EQ(person->questions[0].question, "Send to Ada as you?");
      EXPECT_EQ(steward.consent_ticket_and_phase(), (std::pair<std::uint32_t, std::uint8_t>{1, 0}));
    }
    // Answers are keyed by the ticket, so this one belongs to the question just posted. An
    // explicit "not answered" must behave like no answer: the phase stays 0 and the question is
    // not posted a second time.
    if (c.answer) person->answers[1] = *c.answer;
    advance(200ms);
    EXPECT_EQ(steward.consent_ticket_and_phase().second, c.phase);
    if (c.notice) {
      ASSERT_EQ(record_->answers.size(), 1u);
      EXPECT_EQ(record_->answers[0].notice, c.notice);
      EXPECT_EQ(record_->answers[0].number, 5u);
    } else {
      EXPECT_TRUE(record_->answers.empty());
    }
    EXPECT_EQ(person->question_states.contains(1), c.declined_marked);
    EXPECT_EQ(person->questions.size(), c.proposed ? 1u : 0u) << "one question per step";
    EXPECT_EQ(record_->close_marks > 0, c.stops);
    cancel_run();
  }
}

TEST_F(DurablePageTest, ConfirmedStepsOutcomeIsReportedAndFreesTheSlot) {
  open_objective::PageTaskState initial = open_objective::new_page_task_state("Shop", false, false);
  // Starts in the middle of the exchange: ticket 4 is confirmed, the page agent was told, and the
  // step's result has been seen. The runtime has to report that result under the same ticket
  // exactly once, although several ticks pass, and then return the slot to the phase in which a
  // new step may be asked about.
  initial.consent_ticket = 4;
  initial.consent_phase = open_objective::kConsentAnswerApplied;
  initial.settle_result = open_objective::kSettleSeen;
  const open_objective::SharedPageTaskState steward(std::move(initial));
  auto person = std::make_shared<FakePersonChannel>();
  record_->snapshot.phase = PageRunPhase::Running;
  DurablePageTask t = task();
  t.steward_state = steward;
  t.person = person;
  start(std::move(t));
  advance(200ms);
  EXPECT_EQ(person->outcomes, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{4, open_objective::kSettleSeen}}));
  EXPECT_EQ(steward.consent_ticket_and_phase().second, open_objective::kConsentAnswerOutstanding);
  cancel_run();
}

// A site-work task whose steward has handed the page to the person (or not), with its person channel.
struct StewardHandOver {
  open_objective::SharedPageTaskState steward;
  std::shared_ptr<FakePersonChannel> person = std::make_shared<FakePersonChannel>();
};
// Setting the goal is what makes the task count as site work. The returned handles share their
// state with the task, so they remain valid for checks after the task has been moved into start.
StewardHandOver steward_hand_over(DurablePageTask& t, std::uint8_t status, bool reason = false) {
  open_objective::PageTaskState initial = open_objective::new_page_task_state("Shop", false, false);
  initial.hand_over_status = status;
  if (reason) initial.hand_over_reason = "The page asks for the person's card";
  initial.presentation_address = std::string(kAddress);
  StewardHandOver handed{.steward = open_objective::SharedPageTaskState(std::move(initial))};
  t.compiled.spec.goal = "Reply to Ada";
  t.steward_state = handed.steward;
  t.person = handed.person;
  return handed;
}

TEST_F(DurablePageTest, PersonWhoTookTheStewardsPageIsAwaitedByPresence) {
  // While the steward awaits the person, the channel's presence decides what happens. Either form
  // of coming back clears the status and answers the pending request, a refusal stops the run, and
  // other values keep waiting. An unstarted channel is only started in that tick: its presence
  // already says back, yet nothing is answered.
  struct Case {
    const char* name;
    bool started;
    std::uint8_t presence;
    bool answers;
    bool status_cleared;
    bool stops;
    bool delivers = true;
  };
  const Case cases[] = {
      {"an unstarted channel is started", false, seams::person_presence::kBack, false, false, false},
      {"back with the page", true, seams::person_presence::kBack, true, true, false},
      {"back the other way", true, seams::person_presence::kBackOther, true, true, false},
      {"back, and the answer undeliverable", true, seams::person_presence::kBack, true, true, true, false},
      {"refusing the page stops", true, seams::person_presence::kRefused, false, false, true},
      {"nothing yet", true, 0, false, false, false},
      {"away", true, 4, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DurablePageTask t = task();
    const StewardHandOver handed = steward_hand_over(t, open_objective::kHandOverAwaitingPerson);
    handed.person->started = c.started;
    handed.person->presence = c.presence;
    // If the answer can't be delivered, the steward's status is cleared all the same, and the run
    // then stops because the page agent would not learn that the person is back.
    record_->delivers_answers = c.delivers;
    record_->snapshot.phase = PageRunPhase::Running;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt,
                                             .number = 7,
                                             .state = seams::hand_over_state::kWaitingForHuman,
                                             .kind = seams::kRequestQuestion};
    start(std::move(t));
    EXPECT_EQ(handed.person->starts, c.started ? 0 : 1);
    if (c.answers) {
      ASSERT_EQ(record_->answers.size(), 1u);
      EXPECT_EQ(record_->answers[0].answer_kind, seams::kAnswerNotice);
      EXPECT_EQ(record_->answers[0].number, 7u);
      // The answer is of the notice kind but has no text, which sets it apart from the consent and
      // pictures answers of the same kind.
      EXPECT_FALSE(record_->answers[0].notice.has_value());
    } else {
      EXPECT_TRUE(record_->answers.empty());
    }
    EXPECT_EQ(handed.steward.hand_over_status(),
              c.status_cleared ? open_objective::kHandOverNone : open_objective::kHandOverAwaitingPerson);
    EXPECT_EQ(record_->close_marks > 0, c.stops);
    EXPECT_TRUE(handed.person->questions.empty()) << "no consent question while the person has the page";
    if (!c.answers || c.stops) {
      cancel_run();
      continue;
    }
    // Answered, the request is not answered again while it waits; shown to the person, it is acknowledged again.
    advance(200ms);
    EXPECT_EQ(record_->answers.size(), 1u);
    // The request keeps its number and only its state changes. The next tick acknowledges it,
    // which shows that being answered once blocks a second notice but not this acknowledgement.
    record_->pending->state = seams::hand_over_state::kPresented;
    advance(50ms);
    ASSERT_EQ(record_->answers.size(), 2u);
    EXPECT_EQ(record_->answers[1].answer_kind, seams::kAnswerAgain);
    cancel_run();
  }
}

TEST_F(DurablePageTest, RequestRunningPastTheStewardsReasonStops) {
  // The two runs differ only in whether the steward has recorded a reason for handing over. With a
  // reason, a request that is still waiting for a person ends the run. Without one, it is left to
  // wait.
  for (const bool reason : {false, true}) {
    SCOPED_TRACE(reason);
    reset();
    DurablePageTask t = task();
    steward_hand_over(t, open_objective::kHandOverNone, reason);
    record_->snapshot.phase = PageRunPhase::Running;
    record_->pending = seams::PendingRequest{
        .deadline = std::nullopt, .number = 2, .state = seams::hand_over_state::kWaitingForHuman, .kind = 3};
    start(std::move(t));
    EXPECT_EQ(record_->close_marks > 0, reason);
    cancel_run();
  }
}

TEST_F(DurablePageTest, FirstQuietTickClearsALeftOverPresence) {
  // Clearing needs three things at once: the task's first flag set, no person awaited, and a
  // channel not yet started. Each row after the first breaks one of them. The guard matters
  // because a presence that belongs to the current hand-over must not be wiped.
  struct Case {
    const char* name;
    std::uint8_t status;
    bool started;
    std::uint8_t first_flag;
    int clears;
  };
  const Case cases[] = {
      {"flag set", open_objective::kHandOverNone, false, 1, 1},
      {"flag clear", open_objective::kHandOverNone, false, 0, 0},
      {"the channel already started", open_objective::kHandOverNone, true, 1, 0},
      {"the person is awaited", open_objective::kHandOverAwaitingPerson, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DurablePageTask t = task();
    t.compiled.spec.flags[0] = c.first_flag;
    const StewardHandOver handed = steward_hand_over(t, c.status);
    handed.person->started = c.started;
    handed.person->presence = seams::person_presence::kBack;
    record_->snapshot.phase = PageRunPhase::Running;
    start(std::move(t));
    // The ten ticks after start would each clear again if the runtime did not remember that it had
    // already done so.
    advance(500ms);
    EXPECT_EQ(handed.person->presence_clears, c.clears) << "once";
    cancel_run();
  }
}

TEST_F(DurablePageTest, StewardsPageIsHandedOverEveryTwoSecondsUntilTheDesktopMovesOn) {
  DurablePageTask t = task();
  const StewardHandOver handed = steward_hand_over(t, open_objective::kHandOverNone);
  // One reply is used per request, at 0, 2, 4, 6, 8 and 10 s. The first success sets generation 4
  // as the reference. After that, the same generation, a failed reply with 8 and a smaller 3
  // change nothing. Only the successful 5, being greater than 4, means that the desktop has moved
  // on. The failed 9 at the beginning must not become the reference, or 5 would be ignored.
  hand_over_.replies = {{.status = 1, .generation = 9}, {.status = 0, .generation = 4}, {.status = 0, .generation = 4},
                        {.status = 1, .generation = 8}, {.status = 0, .generation = 3}, {.status = 0, .generation = 5}};
  record_->snapshot.phase = PageRunPhase::Running;
  record_->pending = seams::PendingRequest{
      .deadline = std::nullopt, .number = 1, .state = seams::hand_over_state::kWaitingForHuman, .kind = 0};
  start(std::move(t));
  ASSERT_EQ(hand_over_.asked.size(), 1u);
  EXPECT_EQ(hand_over_.asked[0].first, run_->ids);
  EXPECT_EQ(hand_over_.asked[0].second, std::string(kAddress));
  // One 50 ms step short of the interval, so the following step is the one that makes the second
  // request due.
  advance(1950ms);
  EXPECT_EQ(hand_over_.asked.size(), 1u) << "at most once every 2 s";
  advance(50ms);
  EXPECT_EQ(hand_over_.asked.size(), 2u);
  // A failure first, then after the first presentation its generation again, a failed reply of a greater one and a
  // smaller one: no stop.
  advance(6s);
  EXPECT_EQ(hand_over_.asked.size(), 5u);
  EXPECT_EQ(record_->close_marks, 0);
  EXPECT_FALSE(
      handed.steward.with_locked([](open_objective::PageTaskState& s) { return s.hand_over_moved_on; }).value());
  advance(2s);
  EXPECT_EQ(hand_over_.asked.size(), 6u);
  EXPECT_GT(record_->close_marks, 0) << "a later presentation stops";
  EXPECT_TRUE(
      handed.steward.with_locked([](open_objective::PageTaskState& s) { return s.hand_over_moved_on; }).value());
  cancel_run();
}

TEST_F(DurablePageTest, StewardsPageIsHandedOverOnlyForItsOwnRequestInSiteWork) {
  // The first row meets all the conditions and each later one breaks a single condition, so a
  // wrong answer points to the check concerned.
  struct Case {
    const char* name;
    bool site_work;
    std::uint8_t kind;
    std::uint8_t state;
    bool address;
    bool asked;
  };
  const Case cases[] = {
      {"asked", true, 0, seams::hand_over_state::kWaitingForHuman, true, true},
      {"not site work", false, 0, seams::hand_over_state::kWaitingForHuman, true, false},
      {"a question", true, seams::kRequestQuestion, seams::hand_over_state::kWaitingForHuman, true, false},
      {"already presented", true, 0, seams::hand_over_state::kPresented, true, false},
      {"no presentation address", true, 0, seams::hand_over_state::kWaitingForHuman, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DurablePageTask t = task();
    steward_hand_over(t, open_objective::kHandOverNone);
    if (!c.site_work) t.compiled.spec.goal.reset();
    // The address is removed from the shared state after the task was built, which works because
    // the task refers to that state and not to a copy.
    if (!c.address) {
      (void)t.steward_state->with_locked([](open_objective::PageTaskState& s) { s.presentation_address.reset(); });
    }
    record_->snapshot.phase = PageRunPhase::Running;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt, .number = 1, .state = c.state, .kind = c.kind};
    start(std::move(t));
    EXPECT_EQ(!hand_over_.asked.empty(), c.asked);
    cancel_run();
  }
}

// ---- Liveness --------------------------------------------------------------------------------------------------

// ---- Resume -----------------------------------------------------------------------------------------------------

TEST(ResumeRules, DeadlineKeepsWhatIsLeftOfTheSitePageTime) {
  // The run is 300 s old in each row. Time the person held the page does not count as page time:
  // with 100 s held, 200 s were used, and 280 s remain of the 480 s. With nothing held, 180 s
  // remain. The answer is the earliest of the applicable limits but not before now: a held time of
  // -300 s makes 600 s used, which would lie 120 s in the past.
  const Instant started{};
  const Instant now = started + 300s;
  struct Case {
    const char* name;
    Instant request;
    Instant run;
    bool site_work;
    std::chrono::seconds held;
    Instant expected;
  };
  const Case cases[] = {
      {"site work: 200 s of page time used leaves 280 s", now + 600s, now + 900s, true, 100s, now + 280s},
      {"the request's deadline when earlier", now + 60s, now + 900s, true, 100s, now + 60s},
      {"the run's deadline when earlier", now + 600s, now + 30s, true, 100s, now + 30s},
      {"page time used up: never before now", now + 600s, now + 900s, true, 0s, now + 180s},
      {"page time overrun is floored at now", now + 600s, now + 900s, true, -300s, now},
      {"not site work: no page-time bound", now + 600s, now + 900s, false, 0s, now + 600s},
      {"a passed request deadline is floored at now", now - 5s, now + 900s, false, 0s, now},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resume_deadline(c.request, c.run, c.site_work, now, started, c.held), c.expected) << c.name;
  }
}

TEST(ResumeRules, SpendingAddsUpOrRefusesCapacity) {
  using Accounting = core::work::runtime::WorkUsageAccounting;
  // The second count is carried through unchanged. It is set to a value of its own so that a sum
  // taken over the wrong field would be noticed.
  const ResumeSpending exact{
      .usage = {.model_tokens = 10, .cost_micro_usd = 20, .operations = 3}, .steps_used = 4, .second_count = 5};
  ResumeSpending conservative = exact;
  conservative.usage.accounting = Accounting::ConservativeReservation;
  // Accounting 0 is exact, 1 is conservative and 2 is a reservation that is not settled yet. Cost
  // and operations are fixed at 1, so they add the same amount in each row: 20 becomes 21, and 3
  // becomes 4.
  const auto request = [](std::uint32_t tokens, std::uint8_t accounting, std::uint32_t steps) {
    seams::ResumeRequest r;
    r.model_tokens = tokens;
    r.cost_micro_usd = 1;
    r.operations = 1;
    r.accounting = accounting;
    r.steps_used = steps;
    return r;
  };
  struct Case {
    const char* name;
    ResumeSpending spent;
    seams::ResumeRequest request;
    std::optional<ResumeSpending> expected;  // none: Capacity
  };
  // An unsettled reservation can only be added where the spending is conservative already, since
  // an exact sum can't include it. Both overflow rows land one past the largest 32-bit value: 10
  // tokens plus UINT32_MAX - 9, and 4 steps plus UINT32_MAX - 3. They have to be refused, because
  // a wrapped sum of 0 would hand the run a fresh budget.
  const Case cases[] = {
      {"sums", exact, request(5, 0, 2),
       ResumeSpending{
           .usage = {.model_tokens = 15, .cost_micro_usd = 21, .operations = 4}, .steps_used = 6, .second_count = 5}},
      {"a conservative request makes the sum conservative", exact, request(5, 1, 0),
       ResumeSpending{.usage = {15, 21, 4, Accounting::ConservativeReservation}, .steps_used = 4, .second_count = 5}},
      {"an unsettled reservation over exact spending", exact, request(5, 2, 0), std::nullopt},
      {"an unsettled reservation over conservative spending", conservative, request(5, 2, 0),
       ResumeSpending{.usage = {15, 21, 4, Accounting::ConservativeReservation}, .steps_used = 4, .second_count = 5}},
      {"a budget past 32 bits", exact, request(UINT32_MAX - 9, 0, 0), std::nullopt},
      {"a step count past 32 bits", exact, request(1, 0, UINT32_MAX - 3), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto sum = add_resume_spending(c.spent, c.request);
    if (c.expected) {
      EXPECT_EQ(sum, *c.expected) << c.name;
    } else {
      EXPECT_EQ(sum, std::unexpected(WorkRefusal::Capacity)) << c.name;
    }
  }
}

TEST(ResumeRules, RecordedModeFoldsIntoTheRunsMode) {
  EXPECT_EQ(fold_resume_mode(kResumeModeUnset, 1), 1) << "unset takes it";
  EXPECT_EQ(fold_resume_mode(1, 1), 1) << "equal stays";
  EXPECT_EQ(fold_resume_mode(0, 1), 2) << "different becomes 2";
  // The result is neither the larger nor the later of the two modes. Any disagreement gives 2,
  // even for 0 and 3.
  EXPECT_EQ(fold_resume_mode(0, 3), 2);
  EXPECT_EQ(resume_production_mode(0), 0);
  EXPECT_EQ(resume_production_mode(6), 1);
  EXPECT_EQ(resume_production_mode(4), 3);
}

TEST_F(DurablePageTest, ResumeRunsItsStagesAndAnyFailureStops) {
  // Each row spoils one stage of taking up a resume. The number of compiles tells how far it got:
  // 0 means it was refused before the compile, and 1 means the compile was reached and either it
  // or a later stage failed.
  struct Case {
    const char* name;
    std::function<void(DurablePageTest&, seams::ResumeRequest&, DurablePageTask&)> arrange;
    bool queued;
    int compiles;
  };
  const Case cases[] = {
      {"queued", [](DurablePageTest&, seams::ResumeRequest&, DurablePageTask&) {}, true, 1},
      {"an unsettled reservation over exact spending",
       [](DurablePageTest&, seams::ResumeRequest& r, DurablePageTask&) { r.accounting = 2; }, false, 0},
      {"a refused remaining limit",
       [](DurablePageTest&, seams::ResumeRequest& r, DurablePageTask&) { r.model_tokens = 200'000; }, false, 0},
      {"an invalid account session",
       [](DurablePageTest&, seams::ResumeRequest&, DurablePageTask& t) { t.compiled.spec.account_session = "bad"; },
       false, 0},
      {"no account fields",
       [](DurablePageTest& f, seams::ResumeRequest&, DurablePageTask& t) {
         t.compiled.spec.account_session = "01HZX3J6Q6W3ZP1V6K7G8M9N0P";
         f.resume_.fields.reset();
       },
       false, 0},
      {"no request deadline", [](DurablePageTest&, seams::ResumeRequest& r, DurablePageTask&) { r.deadline.reset(); },
       false, 0},
      {"a compile refusal",
       [](DurablePageTest& f, seams::ResumeRequest&, DurablePageTask&) {
         f.resume_.compile_refusal = WorkRefusal::Conflict;
       },
       false, 1},
      {"a refused observer registration",
       [](DurablePageTest& f, seams::ResumeRequest&, DurablePageTask&) { f.resume_.observes = false; }, false, 1},
      {"no launch record",
       [](DurablePageTest& f, seams::ResumeRequest&, DurablePageTask&) { f.resume_.prepares = false; }, false, 1},
      {"a refused queue",
       [](DurablePageTest& f, seams::ResumeRequest&, DurablePageTask&) { f.record_->accept_resume = false; }, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto person = std::make_shared<FakePersonChannel>();
    PageRunEvent needed = event_of(seams::page_event::kPersonNeeded);
    needed.reason = 0;
    record_->events = {needed};
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kWaitingForHuman;
    record_->pending = seams::PendingRequest{.deadline = std::nullopt, .state = 0, .kind = 6};
    DurablePageTask t = task();
    t.person = person;
    // Later than the request's own 400 s, so the request's deadline is the one expected at the
    // compile.
    t.task_deadline = clock_.now() + 900s;
    seams::ResumeRequest request;
    request.number = 1;
    request.deadline = clock_.now() + 400s;
    request.person_message = "go on";
    c.arrange(*this, request, t);
    start(std::move(t));
    ASSERT_EQ(person->modes, std::vector<std::uint8_t>{1}) << "the sign-in hold";
    clock_.advance(10s);
    poll();
    // The request is made visible only once the sign-in hold is established and 10 s have passed,
    // so it resumes a run that is really waiting for the person.
    record_->resume = request;
    advance(300ms);
    EXPECT_EQ(static_cast<int>(resume_.compiles.size()), c.compiles);
    EXPECT_EQ(record_->queued_resumes.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(record_->close_marks > 0, !c.queued) << "any failure stops";
    // Mode 1 opened the sign-in hold and mode 2 ends it. It is sent for the failing rows too, so
    // the person isn't left with an open hold after the run has stopped.
    EXPECT_EQ(person->modes, (std::vector<std::uint8_t>{1, 2})) << "the hold mode is ended";
    if (!c.queued) {
      cancel_run();
      continue;
    }
    EXPECT_EQ(record_->queued_resumes[0].first, 1u);
    EXPECT_EQ(resume_.compiles[0].person_message, "go on");
    EXPECT_EQ(resume_.compiles[0].deadline, started_at_ + 400s) << "the request's deadline, before the page-time bound";
    // The same request again is not taken up twice; a newer one is.
    advance(500ms);
    // The record still offers request 1 on each tick. The runtime remembers the number it took up
    // last, and without that it would compile and queue the same resume again and again.
    EXPECT_EQ(resume_.compiles.size(), 1u);
    request.number = 2;
    record_->resume = request;
    advance(300ms);
    EXPECT_EQ(record_->queued_resumes.size(), 2u);
    cancel_run();
  }
}

TEST_F(DurablePageTest, RunIsConfirmedAtMostOncePerSecond) {
  // With ticks every 50 ms, a confirmation on each would give about 1200 in a minute. One at the
  // start and one per second give 60 or 61, depending on whether the last second still counts.
  record_->snapshot.phase = PageRunPhase::Running;
  start(task());
  advance(60s);
  EXPECT_GE(run_->confirmations, 60);
  EXPECT_LE(run_->confirmations, 61);
  // The confirmation is a suspension point, and waiting there with a lock held could block whoever
  // has to change the run's state in the meantime.
  EXPECT_FALSE(run_->waited_under_lock);
  // A change of the run's state brings the next confirmation forward to the coming tick.
  const int before = run_->confirmations;
  // The clock stands still here, so the extra confirmation can only come from the state change
  // waking the tick and making the confirmation due at once.
  run_->change_state(seams::kRunRunning);
  poll();
  EXPECT_EQ(run_->confirmations, before + 1);
  cancel_run();
}

TEST_F(DurablePageTest, LivenessStops) {
  // Two of the stops come from the confirmation itself and therefore fall into the first tick, at
  // 0 ms. The third comes from the run's own clock, 10 s here, well before the task deadline of
  // 600 s. A run that is no longer running is reported as cancelling, the other two as recovering.
  struct Case {
    const char* name;
    bool current;
    std::uint8_t state;
    std::chrono::seconds active;
    WorkActivityV1 activity;
    std::chrono::milliseconds stops_at;
  };
  const Case cases[] = {
      {"failed confirmation", false, seams::kRunRunning, 3600s, WorkActivityV1::Recovering, 0ms},
      {"run no longer running", true, 3, 3600s, WorkActivityV1::Cancelling, 0ms},
      {"run clock passed", true, seams::kRunRunning, 10s, WorkActivityV1::Recovering, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    record_->snapshot.phase = PageRunPhase::Running;
    run_->current = c.current;
    run_->state = c.state;
    run_->active_until = clock_.now() + c.active;
    start(task());
    EXPECT_EQ(first_stop(20s), c.stops_at);
    ASSERT_FALSE(run_->activities.empty());
    EXPECT_EQ(run_->activities.back(), c.activity);
    run_to_end();
  }
}

TEST_F(DurablePageTest, StopActivityFollowsTheTerminalState) {
  // The value 40 is none of the three terminal states listed above it and shows the fallback:
  // whatever is neither cancelled nor succeeded is reported as recovering.
  struct Case {
    std::uint8_t terminal;
    WorkActivityV1 activity;
  };
  const Case cases[] = {{terminal::kCancelled, WorkActivityV1::Cancelling},
                        {terminal::kSucceeded, WorkActivityV1::Finishing},
                        {terminal::kFailed, WorkActivityV1::Recovering},
                        {40, WorkActivityV1::Recovering}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.terminal});
    auto record = std::make_shared<FakePageRunRecord>();
    record->snapshot.phase = PageRunPhase::Terminal;
    record->snapshot.terminal = c.terminal;
    EXPECT_EQ(one_tick(record), std::vector{c.activity});
  }
}

TEST_F(DurablePageTest, TickSleepsLongerOnlyWhileAcquiring) {
  // The snapshot is read once per tick, so its count measures the sleep. In 10 s, 40 ticks mean
  // 250 ms while acquiring and 200 ticks mean 50 ms while running.
  struct Case {
    PageRunPhase phase;
    int ticks_in_ten_seconds;
  };
  for (const Case& c : {Case{PageRunPhase::Acquiring, 40}, Case{PageRunPhase::Running, 200}}) {
    SCOPED_TRACE(seams::page_run_phase_name(c.phase));
    reset();
    record_->snapshot.phase = c.phase;
    start(task());
    // Taken after start, so the tick made there is left out of the count. The clock then moves in
    // steps of 10 ms, finer than either sleep, so the count reflects the runtime's timer and not
    // the test's stepping. One tick of tolerance covers the edge of the interval.
    const int before = record_->snapshots;
    advance(10s, 10ms);
    EXPECT_NEAR(record_->snapshots - before, c.ticks_in_ten_seconds, 1);
    cancel_run();
  }
}

// ---- Phases ----------------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, NinthReviewRequestIsNotAcknowledgedAndStops) {
  // Nine requests wait at once and the limit is eight. The ninth stays pending and closes the run,
  // which keeps a page that asks for review without end from holding the runtime.
  record_->snapshot.phase = PageRunPhase::NeedsReview;
  record_->pending_reviews = 9;
  start(task());
  advance(1s);
  EXPECT_EQ(record_->review_answers, std::vector<std::uint8_t>(8, kReviewAnswer));
  EXPECT_EQ(record_->pending_reviews, 1u);
  EXPECT_GE(record_->close_marks, 1);
}

TEST_F(DurablePageTest, SucceededRunIsAcknowledgedAndItsOutcomeTakenOnce) {
  record_->snapshot.phase = PageRunPhase::Terminal;
  record_->snapshot.terminal = terminal::kSucceeded;
  record_->outcome = seams::PageOutcomeData{};
  // The record doesn't settle after the close, so the runtime goes on ticking through its close
  // window. The counts of one therefore cover many ticks and not a single pass.
  record_->settles_on_close = false;
  DurablePageTask t = task();
  t.page_address.reset();
  start(std::move(t));
  run_to_end();
  EXPECT_EQ(record_->terminal_acknowledgements, 1);
  EXPECT_EQ(record_->outcome_takes, 1);
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_EQ((*result_)->text, std::string(kNotClosedSentence));
}

TEST_F(DurablePageTest, OutcomeDataIsAwaitedWhileThePageAgentProducesIt) {
  record_->snapshot.phase = PageRunPhase::Terminal;
  record_->snapshot.terminal = terminal::kSucceeded;
  // A first production value of 2 says that the page agent is still producing. The run has
  // succeeded already, but closing now would lose its data, so the runtime keeps asking until the
  // outcome appears.
  record_->snapshot.production = {2, 0};
  start(task());
  advance(2s);
  EXPECT_EQ(record_->close_marks, 0);
  record_->outcome = seams::PageOutcomeData{};
  advance(100ms);
  EXPECT_GE(record_->close_marks, 1);
  // Taken again on each tick until the page agent handed it over.
  EXPECT_GT(record_->outcome_takes, 1);
}

TEST_F(DurablePageTest, CloseWindowWithoutSettling) {
  // After a stop the runtime allows 30 s for the record to settle. The result must be missing
  // after 29 s and present after 31 s. Without a page address it ends with a sentence, worded by
  // what caused the stop. With an address it ends as a refusal, because it is unknown what became
  // of the page.
  struct Case {
    const char* name;
    bool address;
    PageRunPhase phase;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"not closed", false, PageRunPhase::Running, std::string(kNotClosedSentence)},
      {"after a readiness timeout", false, PageRunPhase::Loading, std::string(kBrowserNotReadySentence)},
      {"with a page address", true, PageRunPhase::Running, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    record_->snapshot.phase = c.phase;
    record_->settles_on_close = false;
    // A running page has no readiness limit, so it needs an event that stops it. The loading row
    // stops by itself after 45 s, inside the 60 s that first_stop is given.
    if (c.phase == PageRunPhase::Running) record_->events.push_back(event_of(seams::page_event::kRecovering));
    DurablePageTask t = task();
    if (!c.address) t.page_address.reset();
    start(std::move(t));
    const auto stopped = first_stop(60s);
    ASSERT_TRUE(stopped.has_value());
    advance(29s);
    EXPECT_FALSE(result_.has_value());
    advance(2s);
    ASSERT_TRUE(result_.has_value());
    if (c.text) {
      ASSERT_TRUE(result_->has_value());
      EXPECT_EQ((*result_)->text, c.text);
      EXPECT_NE((*result_)->summary.kind, outcome_kind::kNone);
    } else {
      EXPECT_EQ(*result_, std::unexpected(WorkRefusal::OutcomeUnknown));
    }
  }
}

TEST_F(DurablePageTest, UncertainAndRefusedPhasesEndWithTheirSentence) {
  // These phases end within start, without the clock moving. A refusal is worded by the storage
  // verdict if there is one, and as a browser that was not ready otherwise. The uncertain phase
  // gets its kind from the general derivation and not from a fixed value.
  struct Case {
    const char* name;
    PageRunPhase phase;
    std::optional<std::uint8_t> storage_verdict;
    std::string text;
    std::uint8_t kind;
  };
  const Case cases[] = {
      {"refused, storage overloaded", PageRunPhase::Refused, seams::kStorageOverloaded,
       std::string(kStorageOverloadedSentence), outcome_kind::kRefusedStorage},
      {"refused", PageRunPhase::Refused, std::nullopt, std::string(kBrowserNotReadySentence),
       outcome_kind::kRefusedAdmission},
      {"uncertain", PageRunPhase::Uncertain, std::nullopt, std::string(kUncertainReadSentence),
       derive_outcome_kind(outcome_kind::kNone, page_run_state::kIncomplete, std::nullopt, kNoFault)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    record_->snapshot.phase = c.phase;
    record_->snapshot.storage_verdict = c.storage_verdict;
    DurablePageTask t = task();
    t.page_address.reset();
    start(std::move(t));
    ASSERT_TRUE(result_ && result_->has_value());
    EXPECT_EQ((*result_)->text, c.text);
    EXPECT_EQ((*result_)->summary.kind, c.kind);
    EXPECT_EQ(record_->close_marks, 1);
  }
}

TEST_F(DurablePageTest, UncertainPageWithAnAddressStopsInstead) {
  // Differs from the uncertain row above only in that the task keeps its page address.
  record_->snapshot.phase = PageRunPhase::Uncertain;
  start(task());
  // The page run settled on the close: the final check words it, not the uncertain-page one.
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_EQ((*result_)->text, std::string(kUnreadSentence));
}

// ---- Setup and entry -------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, SetupRefusals) {
  // The launch count places each refusal in the order of the setup: 0 for those that must be found
  // before a page run is launched, 1 for those that come after it. The notes show which failures
  // leave a progress label. Some refusals are passed on unchanged, such as the unavailable
  // profile.
  struct Case {
    const char* name;
    std::function<void(DurablePageTest&, DurablePageTask&)> arrange;
    WorkRefusal kind;
    std::vector<std::string> notes;
    int launches;
  };
  const std::vector<Case> cases = {
      {"no controller snapshot",
       [](DurablePageTest& f, DurablePageTask&) { f.controller_->snapshot.reset(); },
       WorkRefusal::Invalid,
       {},
       0},
      {"deadline passed at the choice",
       [](DurablePageTest& f, DurablePageTask& t) {
         t.requested_decisions = PageDecisionMode::Emulation;
         // A deadline equal to the current time already counts as passed, and the explicit
         // decision mode brings the setup to the choice where this is checked.
         t.task_deadline = f.clock_.now();
       },
       WorkRefusal::Capacity,
       {"decisions:Capacity"},
       0},
      {"launch error",
       [](DurablePageTest& f, DurablePageTask&) { f.launcher_.answer = std::unexpected("x"); },
       WorkRefusal::Unavailable,
       {"launch:x"},
       1},
      {"launch without a record",
       [](DurablePageTest& f, DurablePageTask&) { f.launcher_.answer = std::shared_ptr<seams::PageRunRecord>(); },
       WorkRefusal::Unavailable,
       {"launch:not_attached"},
       1},
      {"page session refused",
       [](DurablePageTest& f, DurablePageTask&) { f.sessions_.refusal = WorkRefusal::ProfileUnavailable; },
       WorkRefusal::ProfileUnavailable,
       {},
       1},
      {"no record-media services",
       [](DurablePageTest& f, DurablePageTask&) { f.sessions_.media_unavailable = true; },
       WorkRefusal::Invalid,
       {},
       1},
      {"hand-over hold refused",
       [](DurablePageTest& f, DurablePageTask& t) {
         t.person_hold_deadline = f.clock_.now() + 300s;
         // The launcher answers with a conflict, but the task ends as invalid: the reason for a
         // refused hold is not passed on.
         f.launcher_.hold_answer = std::unexpected(WorkRefusal::Conflict);
       },
       WorkRefusal::Invalid,
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DurablePageTask t = task();
    c.arrange(*this, t);
    start(std::move(t));
    ASSERT_TRUE(result_.has_value());
    EXPECT_EQ(*result_, std::unexpected(c.kind));
    EXPECT_EQ(notes_, c.notes);
    EXPECT_EQ(launcher_.launches, c.launches);
  }
}

TEST_F(DurablePageTest, RefusedSessionClosesTheLaunchedRecord) {
  // The launch has succeeded by the time the session is refused, so the runtime already owns a
  // share of the record and has to close it and let go of it. Otherwise the page run would go on
  // with nobody attending it.
  sessions_.refusal = WorkRefusal::NotFound;
  start(task());
  EXPECT_EQ(*result_, std::unexpected(WorkRefusal::NotFound));
  EXPECT_EQ(record_->close_marks, 1);
  EXPECT_EQ(record_.use_count(), 2);  // the test's own and the launcher's answer
}

TEST_F(DurablePageTest, HoldResolutionIsCopiedIntoTheOutcome) {
  // Resolutions 1 and 2 are shifted down by one in the outcome, while 0 and 3 leave it empty. The
  // outcome's 0 is thus a real answer and not the same as having none.
  struct Case {
    std::uint8_t resolution;
    std::optional<std::uint8_t> copied;
  };
  for (const Case& c : {Case{0, std::nullopt}, Case{1, 0}, Case{2, 1}, Case{3, std::nullopt}}) {
    SCOPED_TRACE(int{c.resolution});
    PageRunOutcome outcome;
    FakeHandoverHold hold;
    hold.resolved = c.resolution;
    EXPECT_EQ(settle_entry_outcome(outcome, &hold, nullptr, kNoFault).hold_resolution, c.copied);
  }
}

TEST_F(DurablePageTest, EntryDerivesTheKindAndNotesARedirect) {
  // An outcome without a kind gets a derived one. A redirect seen by the watch then supplies the
  // text, the kind and the redirect, so a page that only forwarded is not reported as a failed
  // read.
  PageRunOutcome left;
  left.summary.kind = outcome_kind::kNone;
  EXPECT_EQ(settle_entry_outcome(left, nullptr, nullptr, kNoFault).summary.kind,
            derive_outcome_kind(outcome_kind::kNone, left.state, std::nullopt, kNoFault));

  FakeRedirectWatch watch;
  watch.target = "https://other.example/";
  const PageRunOutcome redirected = settle_entry_outcome(left, nullptr, &watch, kNoFault);
  EXPECT_EQ(redirected.text, "The page redirects to https://other.example/");
  EXPECT_EQ(redirected.summary.kind, outcome_kind::kRedirected);
  ASSERT_TRUE(redirected.redirect.has_value());

  // An outcome that already has its own text and redirect keeps them, although the watch points to
  // another target.
  PageRunOutcome own = left;
  own.text = "own";
  own.redirect = PageRedirect{"https://first.example/"};
  EXPECT_EQ(settle_entry_outcome(own, nullptr, &watch, kNoFault).text, "own");
}

TEST_F(DurablePageTest, HandOverHoldIsRegisteredBeforeTheRun) {
  // A deadline for the person's hold is what makes the runtime ask the launcher for a hand-over
  // hold. Its resolution 2 arrives in the outcome as 1, following the shift checked above.
  DurablePageTask t = task();
  t.person_hold_deadline = clock_.now() + 300s;
  record_->snapshot.phase = PageRunPhase::Terminal;
  record_->snapshot.terminal = terminal::kCancelled;
  auto hold = std::make_shared<FakeHandoverHold>();
  hold->resolved = 2;
  launcher_.hold_answer = std::shared_ptr<seams::HandoverHold>(hold);
  start(std::move(t));
  run_to_end();
  EXPECT_EQ(controller_->observers.size(), 1u);
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_EQ((*result_)->hold_resolution, 1);
  // Without records a cancel is still reported as refused at extraction, as the outcome builder does.
  EXPECT_EQ((*result_)->summary.kind, kRefusedExtraction);
  EXPECT_FALSE((*result_)->text.has_value());
}

TEST_F(DurablePageTest, ControllerHoldIsPreparedOnlyForAPlainSiteTaskWithoutAddress) {
  // The missing controller snapshot makes both runs end at the setup. The hold is prepared
  // nevertheless, so this step comes before the snapshot is needed. The second run has an address
  // and leaves the count at 1.
  DurablePageTask t = task();
  t.page_address.reset();
  controller_->snapshot.reset();
  start(std::move(t));
  EXPECT_EQ(controller_->holds_prepared, 1);
  // Both runs use the same fixture without a reset, so the first result has to be cleared by hand.
  result_.reset();
  DurablePageTask with_address = task();
  start(std::move(with_address));
  EXPECT_EQ(controller_->holds_prepared, 1);
}

TEST_F(DurablePageTest, PageReadIsStoredOnlyForAStewardlessSucceededSiteTask) {
  // Storing the page read needs four things together: no site steward, no engine steward, a site
  // target and a source text. Each of the last four rows breaks one of them and expects no call to
  // the store.
  const seams::PageLease lease{"page-1", 4};
  enum class Steward { None, Site, Engine };
  struct Case {
    const char* name;
    Steward steward;
    open_objective::PageTaskTargetKind target;
    std::optional<std::string> source_text;
    std::expected<bool, WorkRefusal> answer;
    std::size_t stores;
    std::optional<WorkRefusal> refused;
  };
  constexpr auto kSite = open_objective::PageTaskTargetKind::Site;
  // The store has three possible answers. True and false both count as success, so a store that
  // had nothing to add doesn't spoil the task. A refusal replaces the whole result, even though
  // the page was read.
  const Case cases[] = {
      {"stored", Steward::None, kSite, "page text", true, 1, std::nullopt},
      {"empty success", Steward::None, kSite, "page text", false, 1, std::nullopt},
      {"refused store", Steward::None, kSite, "page text", std::unexpected(WorkRefusal::Conflict), 1,
       WorkRefusal::Conflict},
      {"site steward", Steward::Site, kSite, "page text", true, 0, std::nullopt},
      {"engine steward", Steward::Engine, kSite, "page text", true, 0, std::nullopt},
      {"web search", Steward::None, open_objective::PageTaskTargetKind::WebSearch, "page text", true, 0, std::nullopt},
      {"no source text", Steward::None, kSite, std::nullopt, true, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    record_->snapshot.phase = PageRunPhase::Terminal;
    record_->snapshot.terminal = terminal::kSucceeded;
    record_->outcome = seams::PageOutcomeData{.extraction = {}, .source_text = c.source_text, .media = nullptr};
    run_->store_answer = c.answer;
    DurablePageTask t = task();
    t.page_lease = lease;
    if (c.steward == Steward::Site) t.steward_state.emplace(open_objective::PageTaskState{});
    t.engine_steward = c.steward == Steward::Engine;
    t.compiled.spec.target.kind = c.target;
    start(std::move(t));
    run_to_end();
    ASSERT_TRUE(result_.has_value());
    EXPECT_EQ(run_->stored.size(), c.stores);
    if (c.refused) {
      EXPECT_EQ(*result_, std::unexpected(*c.refused));
    } else {
      EXPECT_TRUE(result_->has_value());
    }
    // The lease given with the task is used to attach the session and is also the first one
    // published, so others learn which page the run holds before any result exists.
    EXPECT_EQ(sessions_.attached_lease, lease);
    ASSERT_FALSE(run_->published.empty());
    EXPECT_EQ(run_->published.front(), lease);
    EXPECT_FALSE(run_->waited_under_lock);
  }
}

TEST_F(DurablePageTest, NewLeaseGenerationIsPublished) {
  // Around twenty ticks see generation 1 and publish it once. Only the changed generation leads to
  // a second publication, although the page's name stays the same.
  record_->snapshot.phase = PageRunPhase::Running;
  DurablePageTask t = task();
  t.page_lease = seams::PageLease{"page-1", 1};
  record_->lease = t.page_lease;
  start(std::move(t));
  advance(1s);
  record_->lease = seams::PageLease{"page-1", 2};
  advance(1s);
  EXPECT_EQ(run_->published, (std::vector{seams::PageLease{"page-1", 1}, seams::PageLease{"page-1", 2}}));
  cancel_run();
}

TEST_F(DurablePageTest, FailedCollectionIsLoggedAndGivesNoRecords) {
  // A collection that can't be turned into records does not fail the task. The outcome is returned
  // without records, and the log line names the error but leaves the page's content out.
  record_->snapshot.phase = PageRunPhase::Terminal;
  record_->snapshot.terminal = terminal::kSucceeded;
  seams::PageOutcomeData data;
  data.extraction.profile = core::ids::ProfileId(core::Ulid{9, 9});
  record_->outcome = data;
  DurablePageTask t = task();
  t.collection = PageCollectionRequest{};
  t.step_sources = {"source-1"};
  start(std::move(t));
  run_to_end();
  ASSERT_TRUE(result_ && result_->has_value());
  EXPECT_TRUE((*result_)->records.empty());
  EXPECT_NE(std::find(log_.lines.begin(), log_.lines.end(),
                      "work: phase=page event=artifact_conversion_refused error=Invalid; content=redacted"),
            log_.lines.end());
}

// ---- Record media -------------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, CollectedPicturesAreAdmittedSettledStoredAndCited) {
  DurablePageTask t = task();
  t.compiled.spec.target.kind = open_objective::PageTaskTargetKind::Site;
  t.asset_shape = {1, 4, 1};
  t.work_memory = true;
  // The plan is there but the pictures are not, and production says that the agent is still at
  // work. This holds the run between admitting the plan and settling it, so the two can be checked
  // apart.
  arrange_collected_picture(t, /*settled=*/false);
  // The controller's hold says the page may not be read in place: nothing is fetched again publicly.
  auto hold = std::make_shared<FakeMediaHold>(0);
  controller_->snapshot->hold = hold;
  record_->snapshot.production = {2, 0};
  // Copied before the task is moved away, because the expected authority is worked out from the
  // same spec further down.
  const open_objective::PageTaskSpec spec = t.compiled.spec;
  start(std::move(t));
  advance(2s);
  // Admitted once; the page agent still fetching keeps the run open.
  ASSERT_EQ(record_->admitted_plans.size(), 1u);
  // The plan is admitted on the first attempt and not again on the following ticks, although the
  // pictures are asked for on each of them.
  EXPECT_EQ(record_->asset_retries, std::vector<bool>{false});
  EXPECT_EQ(record_->close_marks, 0);
  EXPECT_GT(record_->settled_takes, 1) << "tried again on each tick";

  // Handing over the picture is all that the run was waiting for, so it now settles, stores and
  // ends.
  record_->settled_media = std::vector<seams::SettledMedia>{lamp_picture()};
  run_to_end();
  ASSERT_TRUE(result_ && result_->has_value());

  const std::vector<std::string_view> names = media_observer_.names();
  // The order is part of the check. The source and the authority for public assets come before the
  // resolution, and the settled event comes last because it counts what was stored.
  EXPECT_EQ(names, (std::vector<std::string_view>{"Source", "PublicAssetAuthority", "PublicAssetResolution",
                                                  "OriginalRead", "Admitted", "Settled"}));
  const auto* authority = media_observer_.find<seams::record_media_event::PublicAssetAuthority>();
  ASSERT_NE(authority, nullptr);
  EXPECT_EQ(*authority, public_asset_authority(open_objective::describe_task_shape(&spec, 1, 4, 1)));
  const auto* resolution = media_observer_.find<seams::record_media_event::PublicAssetResolution>();
  ASSERT_NE(resolution, nullptr);
  EXPECT_EQ(resolution->original_public, 1) << "the controller holds the page";
  EXPECT_EQ(resolution->sign_in_resumed, 0) << "no resume";
  const auto* admitted = media_observer_.find<seams::record_media_event::Admitted>();
  ASSERT_NE(admitted, nullptr);
  EXPECT_TRUE(admitted->native_started);
  EXPECT_TRUE(admitted->work_memory);
  const auto* settled = media_observer_.find<seams::record_media_event::Settled>();
  ASSERT_NE(settled, nullptr);
  EXPECT_EQ(settled->stored, 1u);
  EXPECT_EQ(settled->native_crop, 1u);

  ASSERT_EQ(sessions_.media.requests.size(), 1u);
  // The same digest appears here in the store request and below in the sheet, which ties the cited
  // picture to the stored bytes and not just to some picture.
  EXPECT_EQ(sessions_.media.requests[0].digest, core::work::sha256_hex("png bytes"));
  // The stored picture is cited by its record in the collected sheet.
  ASSERT_EQ((*result_)->records.size(), 1u);
  const auto& sheet = std::get<core::work::WorkComparisonMatrixData>((*result_)->records[0].data);
  ASSERT_EQ(sheet.subjects.size(), 1u);
  ASSERT_TRUE(sheet.subjects[0].record_media.has_value());
  EXPECT_EQ(sheet.subjects[0].record_media->digest, core::work::sha256_hex("png bytes"));
}

TEST_F(DurablePageTest, MediaStopRule) {
  // Unsettled pictures keep the run open in two cases: the first production value is 2, or it is 0
  // while the second is 1. With {1, 1} or {0, 0} nothing more will come, so waiting would only use
  // up the deadline.
  struct Case {
    const char* name;
    bool collection;
    std::array<std::uint8_t, 2> production;
    bool stops;
  };
  const Case cases[] = {
      {"unsettled media while producing (2)", true, {2, 0}, false},
      {"unsettled media while producing (0 and the second)", true, {0, 1}, false},
      {"unsettled media, nothing produced", true, {1, 1}, true},
      {"unsettled media, neither flag", true, {0, 0}, true},
      {"no collection: nothing awaited", false, {2, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    DurablePageTask t = task();
    arrange_collected_picture(t, /*settled=*/false);
    // Only the collection is taken away and the media plan stays on the record. A missing
    // admission is thus due to the missing collection and not to a missing plan.
    if (!c.collection) t.collection.reset();
    record_->snapshot.production = c.production;
    start(std::move(t));
    advance(1s);
    EXPECT_EQ(record_->close_marks > 0, c.stops);
    EXPECT_EQ(record_->admitted_plans.size(), c.collection ? 1u : 0u) << "admitted only with a collection";
    if (!c.collection) EXPECT_TRUE(media_observer_.events.empty());
    cancel_run();
  }
}

// ---- Drop safety -----------------------------------------------------------------------------------------------

TEST_F(DurablePageTest, CancellingAtEachSuspensionPointReleasesEverythingOnce) {
  // One entry for each place where the coroutine can be suspended. A new co_await that holds
  // resources across it should get an entry here, with its own way of being held and of being
  // recognised as reached.
  enum class Point { Choice, Confirmation, TickSleep, PageReadStore, MediaStore };
  struct Case {
    const char* name;
    Point point;
    bool destroy_loop;
  };
  const Case cases[] = {
      {"choice", Point::Choice, false},
      {"confirmation", Point::Confirmation, false},
      {"tick sleep", Point::TickSleep, false},
      {"page-read store", Point::PageReadStore, false},
      {"record-media store", Point::MediaStore, false},
      {"loop dropped in the sleep", Point::TickSleep, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A context of its own, because one case destroys it while the coroutine is suspended, which
    // the fixture's member does not allow.
    auto ctx = std::make_unique<asio::io_context>();
    DurablePageTask t = task();
    // Makes the runtime take a hand-over hold in each case, so its release can be watched as well.
    t.person_hold_deadline = clock_.now() + 300s;
    record_->snapshot.phase = PageRunPhase::Running;
    switch (c.point) {
      case Point::Choice:
        reader_ = std::make_shared<FakeDecisionKeyReader>(std::string("key"), /*held=*/true);
        t.requested_decisions = PageDecisionMode::Interactions;
        break;
      case Point::Confirmation:
        run_->confirmation_hold.held = true;
        break;
      case Point::TickSleep:
        break;
      case Point::PageReadStore:
        record_->snapshot.phase = PageRunPhase::Terminal;
        record_->snapshot.terminal = terminal::kSucceeded;
        record_->outcome = seams::PageOutcomeData{.extraction = {}, .source_text = "text", .media = nullptr};
        t.page_lease = seams::PageLease{"page-1", 1};
        run_->store_hold.held = true;
        break;
      case Point::MediaStore:
        arrange_collected_picture(t);
        sessions_.media.held = true;
        break;
    }
    // A weak pointer observes the hold without keeping it alive.
    std::weak_ptr<seams::HandoverHold> hold = *launcher_.hold_answer;
    asio::co_spawn(*ctx, run_durable_page_task<ManualTimer>(std::move(t), services()),
                   asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr error, DurablePageResult r) {
                     ++completions_;
                     failed_with_exception_ = error != nullptr;
                     result_ = std::move(r);
                   }));
    const auto end = std::chrono::steady_clock::now() + 10s;
    // Tells whether the runtime is suspended at the wanted point. For the sleep, a snapshot having
    // been read is enough, since poll returns only after that tick has gone on to its timer.
    const auto reached = [&] {
      switch (c.point) {
        case Point::Choice:
          return reader_->started();
        case Point::Confirmation:
          return run_->confirmation_hold.waiting;
        case Point::TickSleep:
          return record_->snapshots > 0;
        case Point::PageReadStore:
          return run_->store_hold.waiting;
        case Point::MediaStore:
          return sessions_.media.pending > 0;
      }
      return false;
    };
    // Waits in real time, as the key read starts on the pool thread. The manual clock stays still,
    // so no timeout can end the run before the cancellation does.
    while (!reached() && std::chrono::steady_clock::now() < end) {
      ctx->restart();
      ctx->poll();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(reached());
    // Only the runtime holds them now.
    launcher_.hold_answer = std::shared_ptr<seams::HandoverHold>();
    // The launcher's and the controller's shares are dropped so that the expiry and use counts
    // below speak about the runtime alone.
    launcher_.answer = std::shared_ptr<seams::PageRunRecord>();
    controller_->observers.clear();
    if (c.destroy_loop) {
      // Destroying the context destroys the suspended coroutine frame without calling the
      // completion handler, hence no completion. The release then has to come from destructors, as
      // no further code of the coroutine runs.
      ctx.reset();
      EXPECT_EQ(completions_, 0);
    } else {
      cancel_.emit(asio::cancellation_type::terminal);
      ctx->restart();
      ctx->poll();
      EXPECT_EQ(completions_, 1);
      EXPECT_FALSE(failed_with_exception_);
      EXPECT_EQ(*result_, std::unexpected(WorkRefusal::Shutdown));
      // Polls once more after the completion, so that a leftover handler which completed a second
      // time would be counted.
      ctx->restart();
      ctx->poll();
      EXPECT_EQ(completions_, 1);
    }
    EXPECT_TRUE(hold.expired());
    if (reader_) reader_->release();
    // The choice is made before the launch, so no port was attached and the record was not
    // touched. The checks below would not apply.
    if (c.point == Point::Choice) {
      EXPECT_EQ(launcher_.launches, 0);
      continue;
    }
    // Reads the count and sets it back to zero in one step. It has to be exactly one: zero would
    // leak the port, and two would release it twice.
    EXPECT_EQ(sessions_.ports_released.exchange(0), 1);
    EXPECT_GE(record_->close_marks, 1);
    EXPECT_GE(record_->wakes, 1);
    // Only the test's own pointer is left, so neither the coroutine frame nor a registered
    // callback still holds the record.
    EXPECT_EQ(record_.use_count(), 1);
    EXPECT_FALSE(run_->watched());
    EXPECT_FALSE(run_->waited_under_lock);
    EXPECT_EQ(sessions_.media.pending, 0);
    // A picture store in progress has to be cancelled exactly once. At the other points none was
    // started, so there is nothing to cancel.
    EXPECT_EQ(sessions_.media.cancelled, c.point == Point::MediaStore ? 1 : 0);
  }
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
