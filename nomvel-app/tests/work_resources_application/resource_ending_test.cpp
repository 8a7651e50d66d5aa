/*
 * Drives an application resource through its last stages against fakes: a scoped drain that relays
 * commands, a terminal stage that journals what the drain left, a bounded recovery of retained
 * work, and the shutdown drain of a page lane entry. The tests script the fake context, sink, page
 * host or hub channel first, then call a step or drain function and read the resource's phase,
 * fault and journaled records. Time comes from the fixture's clock, so a deadline passes only when
 * a test moves that clock or picks a deadline already reached. Several tests set the resource's
 * fields directly to enter a stage in the middle, so these fields must agree with one another
 * before the step runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "nomvel/app/work_resources_application/application_resource.hpp"
#include "nomvel/app/work_resources_application/page_lane_entry.hpp"
#include "support/application_resource_fakes.hpp"
#include "support/resource_controller_fakes.hpp"

namespace nomvel::app::work_resources {
namespace {

using namespace std::chrono_literals;
using testing::resource_item;
using testing::ResourceFixture;

// Held as a byte because it is compared with a fault's payload byte and stored as the context's
// terminal failure.
constexpr auto kTransitionError = static_cast<std::uint8_t>(PageJournalError::Transition);

// The defaults describe a result with no fault and no cleanup fault, so success cases pass only a
// form and a value. An empty optional for the value means the context produced nothing, which
// differs from an empty vector.
ScopedFinalResult final_result(ScopedResultForm form, std::optional<std::vector<std::uint8_t>> value,
                               std::uint8_t fault = kFaultNone, std::optional<std::uint8_t> cleanup = std::nullopt) {
  ScopedFinalResult result;
  result.form = form;
  result.final_value = std::move(value);
  result.fault = fault;
  result.cleanup_fault = cleanup;
  return result;
}

// A record whose retained work runs in a scoped context, in phase 8 with its started item current.
struct Running : ResourceFixture {
  // The retained state has to be in place before the drain starts, because the start takes it out
  // of the resource and raises a contract fault when there is none. Its deadline lies an hour
  // ahead of the fixture's clock, so the start cannot raise a deadline fault either.
  Running() {
    install_snapshot({});
    resource.retained = RetainedState{clock.now() + 1h, 100, {1}};
    resource.current_item = resource_item(2, 1);
    resource.takeover_data = std::vector<std::uint8_t>{7};
    start_scoped_drain(resource);
  }
  testing::ScriptedScopedContext& context() { return *opener->context; }
  // The context ends and leaves a drained value of this page.
  void end_with_drain(std::uint8_t fault = kFaultNone) {
    context().end = fault;
    // The 2 and the 4 are the numbers that come back as first_count and number in the terminal
    // summary once the journaled record is accepted.
    context().drained = DrainedValue{page, 0, 2, 3, 4, 1, false};
  }
};

// GoogleTest allows one stderr capture at a time, so the capture wraps a single step and is closed
// before the text is returned. Callers must not already be capturing.
std::string step_capturing_stderr(ApplicationResource& resource, std::uint64_t progress = 0) {
  ::testing::internal::CaptureStderr();
  step_application_resource(resource, progress);
  return ::testing::internal::GetCapturedStderr();
}

TEST(ScopedDrain, StartsFromTheRetainedStateOrRaises) {
  Running r;
  EXPECT_EQ(r.resource.phase, kPhaseRunning);
  EXPECT_FALSE(r.resource.retained) << "taken into the context";
  EXPECT_EQ(r.opener->opened, 1);

  // Nothing was retained here, so there is no work to hand to a context and the start raises a
  // contract fault.
  ResourceFixture none;
  start_scoped_drain(none.resource);
  EXPECT_EQ(none.resource.fault.kind, kFaultContract);

  ResourceFixture late;
  // The deadline equals the current time instead of lying before it, which pins the boundary: a
  // deadline that has just been reached already counts as passed.
  late.resource.retained = RetainedState{late.clock.now(), 100, {}};
  start_scoped_drain(late.resource);
  EXPECT_EQ(late.resource.fault.kind, kFaultDeadline);
  EXPECT_FALSE(late.resource.retained) << "put back, then ended by the fault into the retained result";
  EXPECT_TRUE(late.resource.retained_result);

  ResourceFixture unopened;
  // With no context to run in, the start fails, but the retained bytes must survive. The 5 put
  // into the retained state is expected back in retained_result.
  unopened.opener->context = nullptr;
  unopened.resource.retained = RetainedState{unopened.clock.now() + 1h, 100, {5}};
  start_scoped_drain(unopened.resource);
  EXPECT_EQ(unopened.resource.fault.kind, kFaultContract);
  EXPECT_EQ(unopened.resource.retained_result, (std::vector<std::uint8_t>{5}));
}

// With a controller seat the scoped context is opened with the resource controller of the page, under the seat's
// grant; without one, with none.
TEST(ScopedDrain, TheContextIsGivenTheControllerOfItsSeat) {
  for (const bool seated : {false, true}) {
    ResourceFixture f;
    if (seated) {
      auto seat = std::make_shared<ControllerSeat>();
      seat->grant = PageGrant{f.page, 7, 10'000, std::make_shared<int>(1)};
      seat->hold_cell = std::make_shared<HoldCell>(nullptr);
      seat->services = std::make_shared<testing::ScriptedPageServices>();
      seat->authoring = std::make_shared<testing::ScriptedAuthoringSteps>();
      // The map has to name the same grant as the seat for the first authority check to pass.
      f.page_map->current_grant = seat->grant;
      f.resource.controller_seat = seat;
    }
    f.resource.retained = RetainedState{f.clock.now() + 1h, 100, {1}};
    start_scoped_drain(f.resource);
    ASSERT_EQ(f.opener->opened, 1);
    ASSERT_EQ(f.opener->controller != nullptr, seated);
    // The unseated round ends here, since its controller is null and the calls below would
    // dereference it.
    if (!seated) continue;
    EXPECT_TRUE(f.opener->controller->acquire_lease([] {}).ok());
    EXPECT_TRUE(f.opener->controller->check_authority(f.clock.now()).ok());
    // Only the map's copy changes, from 7 to 8, while the seat keeps the grant the controller was
    // opened under. That mismatch alone turns an authority check that just passed into a lost
    // context.
    f.page_map->current_grant->grant = 8;
    EXPECT_EQ(f.opener->controller->check_authority(f.clock.now()).kind, agent_controller::kHookContextLost);
  }
}

TEST(ScopedDrain, TheRelayStopsAtSixtyFourCommands) {
  // The second round starts with a deadline fault already stored, to show that the backpressure
  // fault raised by a full ring does not replace an earlier one.
  for (const bool faulted_before : {false, true}) {
    Running r;
    if (faulted_before) r.resource.fault.kind = kFaultDeadline;
    // One command more than the ring holds. Each carries its index in bytes[1], so indexes 0 to 63
    // fill the ring and the command left over can be recognised by index 64.
    for (int i = 0; i < 65; ++i) {
      PageTaskCommand c;
      c.bytes[1] = static_cast<std::uint8_t>(i);
      r.context().commands.push_back(c);
    }
    step_application_resource(r.resource, 0);
    EXPECT_EQ(r.resource.command_ring.size(), kCommandRingCapacity);
    ASSERT_TRUE(r.resource.scoped->relay);
    EXPECT_EQ(r.resource.scoped->relay->bytes[1], 64) << "the 65th waits in the relay slot";
    EXPECT_EQ(r.resource.fault.kind, faulted_before ? kFaultDeadline : kFaultBackpressure);
    // Emptying the ring is what lets the relay go on. The context's queue was used up by the first
    // step, so the single command found afterwards can only be the one that waited in the relay
    // slot.
    r.resource.command_ring.clear();
    step_application_resource(r.resource, 0);
    EXPECT_EQ(r.resource.command_ring.size(), 1u) << "the waiting command moves first";
  }
}

TEST(ScopedDrain, LinesOfADrainThatIsLateOrAContextThatFailed) {
  {
    Running r;
    // The context ends without leaving a drained value, so there is nothing to build a terminal
    // record from. The step must refuse with a log line and a contract fault, even though the end
    // itself reported no fault.
    r.context().end = kFaultNone;
    const std::string err = step_capturing_stderr(r.resource);
    EXPECT_NE(err.find("work: phase=page event=terminal_refused stage=scoped_drain; content=redacted"),
              std::string::npos)
        << err;
    EXPECT_EQ(r.resource.fault.kind, kFaultContract);
  }
  struct Case {
    std::optional<std::uint8_t> cleanup;
    const char* line;
  };
  for (const Case& c : {Case{std::nullopt, "failure=Deadline cleanup_failure=None; content=redacted"},
                        Case{kFaultContract, "failure=Deadline cleanup_failure=Some(Contract); content=redacted"}}) {
    Running r;
    // The two cases differ only in the cleanup fault, which must show up in the log line without
    // displacing the main one: the resource's fault stays Deadline even when cleanup failed with
    // Contract.
    r.context().final_result = final_result(ScopedResultForm::Failure, std::nullopt, kFaultDeadline, c.cleanup);
    r.context().drained = DrainedValue{r.page};
    const std::string err = step_capturing_stderr(r.resource);
    EXPECT_NE(err.find(std::string("work: phase=page event=retained_recovery ") + c.line), std::string::npos) << err;
    EXPECT_EQ(r.resource.fault.kind, kFaultDeadline) << "the ended context raises its fault";
  }
}

TEST(ScopedDrain, AnEndWithoutAFaultStopsTheRecordWithNoneStored) {
  Running r;
  r.context().end = kFaultNone;
  r.context().drained = DrainedValue{r.page};
  r.context().terminal_failure = kTransitionError;  // keeps the terminal stage out of this check
  r.resource.current_item.reset();
  step_application_resource(r.resource, 0);
  // With no fault stored, the fault field cannot tell that the context ended. The stopping flag
  // and the uncertain phase are the signs that it did.
  EXPECT_EQ(r.resource.fault.kind, kFaultNone);
  EXPECT_TRUE(r.resource.stopping);
  EXPECT_EQ(r.resource.phase, kPhaseUncertain);
}

TEST(TerminalStage, JournalsTheTerminalRecordOrRefuses) {
  enum class Setup { Clean, OtherPage, WideCounts, ProducedWithoutValue, ProducedWithValue };
  for (const Setup setup :
       {Setup::Clean, Setup::OtherPage, Setup::WideCounts, Setup::ProducedWithoutValue, Setup::ProducedWithValue}) {
    Running r;
    r.end_with_drain();
    // The end itself stops nothing here: a finished success leaves the record running to its terminal stage.
    r.context().end.reset();
    // Both flags are set by hand and the context's end is cleared, so the step treats the end as
    // already handled and goes straight to the terminal stage. Leaving either flag unset would
    // describe an end that is still to be processed.
    r.resource.scoped->ended = true;
    r.resource.scoped->end_taken = true;
    // This refers into the context's optional value, so the cases below edit what the step will
    // read. It is used only before the step, which may take the value away.
    DrainedValue& drained = *r.context().drained;
    if (setup == Setup::OtherPage) drained.page = testing::seated_page(0x99);
    // One more than the largest 32-bit value, 4294967295. Such a count does not block the journal:
    // the terminal record is still written, and the summary's clean field becomes kSummaryUnfit
    // instead of 1.
    if (setup == Setup::WideCounts) drained.first_count = std::uint64_t{1} << 32;
    if (setup == Setup::ProducedWithoutValue || setup == Setup::ProducedWithValue) drained.produced = true;
    if (setup == Setup::ProducedWithValue) {
      r.context().final_result = final_result(ScopedResultForm::Success, std::vector<std::uint8_t>{9});
    }
    const std::string err = step_capturing_stderr(r.resource);
    switch (setup) {
      case Setup::Clean:
      case Setup::WideCounts:
        EXPECT_EQ(r.resource.phase, kPhaseClosing);
        ASSERT_EQ(r.sink->count(), 1u);
        EXPECT_EQ(journal_item_kind(r.sink->latest().record->item), 6);
        EXPECT_EQ(r.resource.terminal_summary->clean, setup == Setup::Clean ? 1 : kSummaryUnfit);
        break;
      case Setup::OtherPage:
        EXPECT_NE(err.find("stage=journal_terminal error=Transition; content=redacted"), std::string::npos) << err;
        EXPECT_EQ(r.resource.fault.kind, kFaultContract);
        // No terminal record: the ended context's closing record is journaled instead.
        ASSERT_EQ(r.sink->count(), 1u);
        EXPECT_EQ(journal_item_kind(r.sink->latest().record->item), 2);
        EXPECT_EQ(r.approval->operations.back(), kOperationClose);
        break;
      case Setup::ProducedWithoutValue:
        EXPECT_NE(err.find("stage=artifact_publication error=Transition; content=redacted"), std::string::npos) << err;
        EXPECT_EQ(r.resource.fault.kind, kFaultArtifactPublication);
        // The general fault kind says which stage failed, and the first payload byte keeps the
        // precise journal error behind it.
        EXPECT_EQ(r.resource.fault.payload[0], kTransitionError);
        ASSERT_EQ(r.sink->count(), 1u);
        EXPECT_EQ(r.resource.pending_write->phase, kPhaseClosing) << "a closing record instead";
        EXPECT_EQ(r.approval->operations.back(), kOperationStop);
        break;
      case Setup::ProducedWithValue:
        ASSERT_EQ(r.sink->count(), 1u);
        // A produced value is journaled as an artifact before any terminal record. The count of 1
        // shows that this step wrote the artifact alone, with the value's bytes as its payload.
        EXPECT_EQ(r.resource.pending_write->written.kind, WrittenRecordKind::ArtifactPublication);
        EXPECT_EQ(r.sink->latest().payload, (std::vector<std::uint8_t>{9}));
        break;
    }
  }
}

TEST(TerminalStage, TheAcceptedTerminalRecordGivesTheSummaryAndTheFinalValue) {
  Running r;
  r.end_with_drain();
  r.context().end.reset();
  r.resource.scoped->ended = true;
  r.resource.scoped->end_taken = true;
  r.context().final_result = final_result(ScopedResultForm::Success, std::vector<std::uint8_t>{9});
  step_application_resource(r.resource, 0);
  // Without takeover data the terminal record is journaled plainly.
  ASSERT_EQ(r.sink->count(), 1u);
  // The fake sink holds the record until it is applied here. The first step only submits the
  // write, and the second sees it accepted and moves to the terminal phase, so the summary and the
  // final value must not be read before then.
  r.sink->apply_latest();
  step_application_resource(r.resource, 0);
  EXPECT_EQ(r.resource.phase, kPhaseTerminal);
  const auto summary = read_terminal_summary(r.resource);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->first_count, 2u);
  EXPECT_EQ(summary->number, 4u);
  EXPECT_EQ(take_scoped_final_value(r.resource), (std::vector<std::uint8_t>{9}));
  EXPECT_FALSE(take_scoped_final_value(r.resource)) << "handed out once";
}

// ---- recovery ----

// A stopped record whose pages were released: the wind-down's last part, recovery, is what remains.
struct Recovering : ResourceFixture {
  Recovering() {
    resource.stopping = true;
    resource.recovery.started = true;
    // State 2 with closing set is what a settled group looks like. Without it the hub would count
    // as unsettled and every recovery test would be held back at that check.
    group->state.with([](GroupState& s) { s = GroupState{2, true}; });
  }
};

TEST(RetainedRecovery, RefusesUntilItMayRun) {
  struct Case {
    const char* name;
    bool seated;
    bool unsettled;
    bool closed_plan;
    EndingAnswer answer;
  };
  const Case cases[] = {
      {"a live seat", true, false, false, EndingAnswer{5, false, 0}},
      {"a hub not settled", false, true, false, EndingAnswer{5, false, 0}},
      {"a closed plan", false, false, true, EndingAnswer{3, false, 6}},
  };
  // An answer starting with 5 leaves the recovery open to be stepped again, while the closed plan
  // gives 3 and passes its own number on: the 6 in the plan returns as the last field of the
  // answer.
  for (const auto& c : cases) {
    Recovering r;
    r.resource.seated = c.seated;
    if (c.unsettled) r.page_map->map_settled = false;
    if (c.closed_plan) r.page_map->plan = PageRecoveryPlan{true, 6, 0, 0};
    EXPECT_EQ(step_page_recovery(r.resource, std::nullopt), c.answer) << c.name;
  }
  Recovering passed;
  // A deadline equal to the current time holds the step back, even though nothing else stands in
  // the way of this recovery.
  EXPECT_EQ(step_page_recovery(passed.resource, passed.clock.now()), (EndingAnswer{5, false, 0})) << "deadline";
}

TEST(RetainedRecovery, AnAttemptThatAlwaysFailsStopsAfterEight) {
  Recovering r;
  r.page_host->recovery_answer = kRecoveryWaiting;
  std::vector<std::chrono::milliseconds> waits;
  EXPECT_EQ(step_page_recovery(r.resource, std::nullopt), (EndingAnswer{5, false, 0}));
  while (!r.resource.recovery.closed) {
    ASSERT_TRUE(r.resource.recovery.deadline);
    // The wait is measured before the clock moves. Advancing by exactly this amount lands on the
    // deadline, so reaching it is enough for the next attempt.
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(*r.resource.recovery.deadline - r.clock.now());
    waits.push_back(wait);
    r.clock.advance(wait);
    step_page_recovery(r.resource, std::nullopt);
    // Bounds the loop, so a recovery that did not close would fail the test instead of spinning
    // forever on a fake clock.
    ASSERT_LT(waits.size(), 20u);
  }
  EXPECT_EQ(r.resource.recovery.attempts, kRecoveryAttemptsAtMost);
  EXPECT_EQ(r.page_host->recovery_starts + r.page_host->recovery_continues, 8);
  // The wait doubles from 100 ms up to 800 ms, and the next doubling, 1600 ms, is cut to 1000 ms.
  // There are eight waits for eight attempts because the last attempt also sets a deadline, and
  // the step at that deadline closes the recovery without trying again.
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms, 1000ms, 1000ms}));
  EXPECT_EQ(step_page_recovery(r.resource, std::nullopt), (EndingAnswer{0, false, 0}));
}

TEST(RetainedRecovery, AResultEndsIt) {
  for (const bool usable : {true, false}) {
    Recovering r;
    r.page_host->recovery_answer = 2;  // running
    EXPECT_EQ(step_page_recovery(r.resource, std::nullopt), (EndingAnswer{5, false, 0}));
    // The result travels as a hub event, so the resource has to be stepped to pick it up before
    // the recovery is asked again. A payload with one byte stands for a usable result and an empty
    // one for an unusable result.
    ASSERT_TRUE(r.hub_channel.sender
                    .try_send(HubEvent{kHubEventRecoveryEnd,
                                       usable ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{}})
                    .has_value());
    step_application_resource(r.resource, 0);
    EXPECT_FALSE(r.resource.intake) << "the running recovery took the event";
    // Either payload sets the second field, as a result did arrive. Only the first field tells
    // them apart: 5 for the usable result, 0 for the empty one.
    EXPECT_EQ(step_page_recovery(r.resource, std::nullopt), (EndingAnswer{std::uint8_t(usable ? 5 : 0), true, 0}));
  }
}

TEST(RetainedRecovery, FinishingWhileTheRecordCanCloseIsUnclean) {
  for (const std::uint8_t debt : {std::uint8_t{63}, std::uint8_t{1}}) {
    Recovering r;
    r.resource.retained_result = std::vector<std::uint8_t>{};
    r.resource.current_item = resource_item(6, 1, debt);
    r.resource.recovery.planned = true;
    // The recovery already holds a usable result, yet the expected answer begins with 0 instead of
    // 5. Having finished the recovery is not enough for a clean wind-down while the record still
    // carries debt.
    r.resource.recovery.result = std::vector<std::uint8_t>{1};
    ::testing::internal::CaptureStderr();
    const EndingAnswer answer = wind_down_application_resource(r.resource, 0, r.clock.now() + 1s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, (EndingAnswer{0, true, 0}));
    EXPECT_NE(err.find(std::string("shutdown: classified retained recovery remains unclean native_zero=true "
                                   "debt_unknown=") +
                       (debt == 63 ? "true" : "false")),
              std::string::npos)
        << err;
  }
}

// ---- entries at shutdown ----

struct Entry : ResourceFixture {
  class Value final : public PageValueSource {
   public:
    // An empty value plays a source that can no longer be read, which the drain must turn into a
    // contract fault.
    std::optional<std::uint64_t> read_value() override { return value; }
    std::optional<std::uint64_t> value = 1;
  };
  Entry() {
    entry.record = std::make_shared<PageTaskRecord>(clock, [] {});
    entry.value_source = value;
    // Moves the fixture's resource into the entry. From here on, tests have to go through
    // entry.resource, because the inherited member is only a moved-from shell.
    entry.resource = std::make_unique<ApplicationResource>(std::move(resource));
  }
  std::shared_ptr<Value> value = std::make_shared<Value>();
  PageLaneEntry entry;
};

TEST(ShutdownDrain, EndsByItsDeadlineItsSourcesAndItsNotifier) {
  {
    Entry e;
    // Even with no time left the drain has effects: the record is asked to stop, its wind-down is
    // opened and the resource is marked as stopping, although the call itself returns false.
    EXPECT_FALSE(drain_page_lane_entry(e.entry, e.clock.now())) << "a deadline already passed";
    EXPECT_TRUE(e.entry.resource->stopping);
    EXPECT_TRUE(e.entry.record->stop_requested());
    EXPECT_TRUE(e.entry.record->wind_down_open());
  }
  {
    PageLaneEntry bare;
    EXPECT_TRUE(drain_page_lane_entry(bare, Instant{})) << "an entry without a record is clean";
  }
  {
    Entry e;
    e.value->value.reset();
    EXPECT_FALSE(drain_page_lane_entry(e.entry, e.clock.now() + 1s));
    EXPECT_EQ(e.entry.resource->fault.kind, kFaultContract);
  }
  {
    Entry e;
    e.notifier->poison_generation_for_testing();
    EXPECT_FALSE(drain_page_lane_entry(e.entry, e.clock.now() + 1s));
    EXPECT_EQ(e.entry.resource->fault.kind, kFaultContextLost);
  }
}

TEST(ShutdownDrain, WaitsForProgressReportedFromAnotherThread) {
  Entry e;
  e.group->state.with([](GroupState& s) { s = GroupState{2, true}; });
  // The one recovery attempt fails for good, so the drain ends without waiting on a clock nobody moves.
  e.page_host->recovery_answer = kRecoveryFailedLast;
  // The page map's release waits on the page host: the first pass finds the wind-down task running.
  const Instant deadline = e.clock.now() + 10s;
  // The thread waits until the drain has started a hold on the page host, so the answer cannot
  // come too early. It captures the entry by reference and therefore has to be joined before the
  // entry goes out of scope.
  std::thread host([&] {
    while (e.page_host->started() == 0) std::this_thread::yield();
    ASSERT_TRUE(e.page_host->answer(0, PageHoldResult{}));
    // The notification must follow the answer. Sent first, it could wake the drain while the hold
    // still had no result, and no second notification would come.
    notify_hub(*e.notifier);
  });
  // Reset right before the drain, so locks taken while the fixture was being built do not count
  // towards the depth checked below.
  reset_hub_lock_depth_high_water();
  const bool clean = drain_page_lane_entry(e.entry, deadline);
  host.join();
  EXPECT_EQ(hub_lock_depth_high_water(), 1u) << "no hub or group lock is ever taken inside another";
  EXPECT_TRUE(e.entry.resource->drain_done) << "woken by the notification, it polled the finished task";
  EXPECT_TRUE(e.entry.resource->recovery.started);
  EXPECT_FALSE(clean) << "recovery ended without a result";
  EXPECT_EQ(e.page_host->recovery_starts, 1);
}

TEST(PageLaneEntries, CloseAndEnd) {
  Entry closing;
  closing.entry.takeover_claim = TakeoverClaim{};
  // Closing gives up a takeover claim and asks both the resource and the record to stop, where
  // ending, below, also marks the record as uncertain with a lost context.
  close_page_lane_entry(closing.entry);
  EXPECT_FALSE(closing.entry.takeover_claim);
  EXPECT_TRUE(closing.entry.resource->stopping);
  EXPECT_TRUE(closing.entry.record->stop_requested());

  Entry ending;
  end_page_lane_entry(ending.entry);
  // The callback returns a copy made under the record's lock, so the checks below read one
  // consistent set of fields without holding it.
  const auto fields = ending.entry.record->with_fields([](PageTaskFields& f) { return f; }).value();
  EXPECT_EQ(fields.phase, PageTaskPhase::Uncertain);
  EXPECT_EQ(fields.fault.kind, kFaultContextLost);
  EXPECT_TRUE(ending.entry.record->stop_requested());
}

}  // namespace
}  // namespace nomvel::app::work_resources
