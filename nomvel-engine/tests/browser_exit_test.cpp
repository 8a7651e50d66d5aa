#include "nomvel/engine/browser_exit.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "exit_rig.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "ui_thread.hpp"

namespace browser_exit_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using exit_rig::LoopRig;
using exit_rig::SleepingChild;
using Kind = wv::BrowserProcessExitKind;
using State = BrowserExitState;

std::size_t count_of(const std::string& text, std::string_view line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// ---- the record --------------------------------------------------------------------------------------------------

struct Event {
  bool invalid = false;
  bool failed = false;
  std::uint32_t observer_pid = 10;
  std::uint32_t reported_pid = 10;
  std::uint64_t sequence = 7;
};
struct RecordCase {
  const char* name;
  std::vector<Event> events;
  State state;
  bool clean;
  int actions;       // runs of the exit action
  std::size_t lines;  // FAILED lines written
};

TEST(BrowserExitRecord, SettlesOnceFromTheFirstEventAndOnlyForTheObservedProcess) {
  const RecordCase cases[] = {
      {"normal exit", {{}}, State::exited, true, 1, 0},
      {"failed exit, reported once", {{.failed = true}, {.failed = true}}, State::exited, false, 1, 1},
      {"another process, then the right one", {{.reported_pid = 11}, {}}, State::invalid, false, 0, 0},
      {"the handler's copy names another process", {{.observer_pid = 11}}, State::invalid, false, 0, 0},
      {"another observer's sequence", {{.sequence = 8}}, State::invalid, false, 0, 0},
      {"unreadable event", {{.invalid = true}}, State::invalid, false, 0, 0},
      {"a later contradiction does not overturn an exit", {{}, {.reported_pid = 11}}, State::exited, true, 1, 0},
      {"a later failure does not overturn a clean exit", {{}, {.failed = true}}, State::exited, true, 1, 0},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserExitObserver observer{std::make_shared<BrowserExitRecord>(), 7, 10};
    int actions = 0;
    State seen_inside = State::pending;
    // The action reads the record: it must run after the record's lock was let go.
    observer.record->attach_on_exit([&] {
      ++actions;
      seen_inside = observer.record->state();
    });
    testing::internal::CaptureStderr();
    for (const Event& e : c.events) {
      record_browser_exit(observer, {e.invalid, e.failed, e.observer_pid, e.reported_pid, e.sequence});
    }
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(observer.record->state(), c.state);
    EXPECT_EQ(observer.record->clean(), c.clean);
    EXPECT_EQ(actions, c.actions);
    if (c.actions > 0) EXPECT_EQ(seen_inside, State::exited);
    EXPECT_EQ(count_of(written, kFailedBrowserExitLine), c.lines);
    EXPECT_EQ(count_of(written, "\n"), c.lines);
  }
}

// One deletion order per observed browser: armed while the exit is pending and run once when it is recorded, left
// to its giver once the exit was observed, refused beside an armed one or after another process's end. An order
// taken back by its owner, or one whose record turns invalid, never runs from the record.
TEST(BrowserExitRecord, ADeletionOrderIsArmedOnceAndRunsOnlyOnTheObservedExit) {
  enum class Before : std::uint8_t { Nothing, Exited, Invalid, Armed, TakenBack };
  struct Case {
    const char* name;
    Before before;
    DeletionArming arming;
    std::optional<bool> valid_exit;  // the event that follows, if any
    int runs;                        // of the order handed in here
    int first_runs;                  // of an order armed before
  };
  const Case cases[] = {
      {"armed, then the exit", Before::Nothing, DeletionArming::armed, true, 1, 0},
      {"armed, then another process's end", Before::Nothing, DeletionArming::armed, false, 0, 0},
      {"the exit observed already", Before::Exited, DeletionArming::run_now, std::nullopt, 0, 0},
      {"another process's end observed already", Before::Invalid, DeletionArming::dropped, std::nullopt, 0, 0},
      {"a second order while one is armed", Before::Armed, DeletionArming::dropped, true, 0, 1},
      {"an order after the first was taken back", Before::TakenBack, DeletionArming::armed, true, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrowserExitObserver observer{std::make_shared<BrowserExitRecord>(), 7, 10};
    int first_runs = 0;
    if (c.before == Before::Exited || c.before == Before::Invalid) {
      settle_browser_exit(*observer.record, c.before == Before::Exited, false);
    }
    if (c.before == Before::Armed || c.before == Before::TakenBack) {
      BrowserExitRecord::ExitAction first = [&first_runs] { ++first_runs; };
      ASSERT_EQ(observer.record->arm_deletion(first), DeletionArming::armed);
      EXPECT_FALSE(first) << "an armed order is the record's";
    }
    if (c.before == Before::TakenBack) {
      auto taken = observer.record->take_armed_deletion();
      ASSERT_TRUE(taken && *taken);
      EXPECT_FALSE(observer.record->take_armed_deletion()) << "taken once";
    }
    int runs = 0;
    // The order reads the record: it must run after the record's lock was let go.
    BrowserExitRecord::ExitAction order = [&runs, &observer] {
      ++runs;
      EXPECT_EQ(observer.record->state(), State::exited);
    };
    EXPECT_EQ(observer.record->arm_deletion(order), c.arming);
    EXPECT_EQ(static_cast<bool>(order), c.arming != DeletionArming::armed) << "what is not armed stays with its giver";
    if (c.valid_exit) settle_browser_exit(*observer.record, *c.valid_exit, false);
    // A settled record runs nothing again.
    settle_browser_exit(*observer.record, true, false);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(first_runs, c.first_runs);
  }
}

TEST(BrowserExitRecord, AWaiterOnAnotherThreadWakesWhenTheEventSettlesIt) {
  nomvel::platform::ManualClock clock;
  BrowserExitObserver observer{std::make_shared<BrowserExitRecord>(), 3, 44};
  State seen = State::pending;
  auto waiter = nomvel::base::Thread::start(
      "exit-waiter", [&] { seen = observer.record->wait_settled(clock, clock.now() + 20s); }, clock);
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(clock.await_waiters(1));
  record_browser_exit(observer, {false, false, 44, 44, 3});
  ASSERT_TRUE(waiter->join_until(nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(seen, State::exited);
}

TEST(BrowserObserverSequence, EachObserverTakesTheNextValueUntilTheCounterIsSpent) {
  auto& counter = browser_observer_sequence();
  const auto saved = counter.load();
  counter.store(41);
  EXPECT_EQ(take_browser_observer_sequence(), 41u);
  EXPECT_EQ(take_browser_observer_sequence(), 42u);
  counter.store(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(take_browser_observer_sequence(), std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(take_browser_observer_sequence(), std::nullopt);
  EXPECT_EQ(take_browser_observer_sequence(), std::nullopt);
  counter.store(saved);
}

// ---- finding the browser -----------------------------------------------------------------------------------------

TEST(FindSingleBrowserProcess, OnlyAPlausibleListWithExactlyOneBrowserIsBelieved) {
  LoopRig rig;
  const auto environment = rig.environment();
  const auto browser = static_cast<std::int32_t>(environment->browser_pid());
  SleepingChild other;
  const auto other_pid = static_cast<std::int32_t>(other.identity().pid);
  const wv::ProcessInfo gpu{wv::ProcessKind::GPU, other_pid};
  const wv::ProcessInfo the_browser{wv::ProcessKind::BROWSER, browser};
  std::vector<wv::ProcessInfo> full(kMaxListedProcesses, gpu);
  full.back() = the_browser;
  std::vector<wv::ProcessInfo> too_long(kMaxListedProcesses + 1, gpu);
  too_long.back() = the_browser;
  struct Case {
    const char* name;
    std::vector<wv::ProcessInfo> listed;
    wv::Hr hr;  // S_OK: the browser is found
  };
  const Case cases[] = {
      {"browser among others", {gpu, the_browser}, wv::S_OK},
      {"4,096 entries", full, wv::S_OK},
      {"empty list", {}, wv::E_UNEXPECTED},
      {"4,097 entries", too_long, wv::E_UNEXPECTED},
      {"two browsers", {the_browser, {wv::ProcessKind::BROWSER, other_pid}}, wv::E_UNEXPECTED},
      {"browser id 0", {{wv::ProcessKind::BROWSER, 0}}, wv::E_UNEXPECTED},
      {"negative browser id", {{wv::ProcessKind::BROWSER, -5}}, wv::E_UNEXPECTED},
      {"no browser", {gpu}, wv::E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    environment->listed = c.listed;
    const auto found = find_single_browser_process(*environment);
    if (c.hr == wv::S_OK) {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->process_id, environment->browser_pid());
      EXPECT_EQ(found->handle->identity(), environment->browser.identity());
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error(), c.hr);
    }
  }
  environment->listed.reset();
  environment->process_infos_failure = wv::E_FAIL;
  EXPECT_EQ(find_single_browser_process(*environment).error(), wv::E_FAIL);
  environment->offer_environment8 = false;
  EXPECT_EQ(find_single_browser_process(*environment).error(), wv::E_NOINTERFACE);
}

TEST(OpenBrowserProcess, RefusesIdZeroAndAProcessThatIsGone) {
  EXPECT_EQ(open_browser_process(0).error(), wv::E_INVALIDARG);
  std::uint32_t gone_pid = 0;
  {
    SleepingChild child;
    gone_pid = child.identity().pid;
    child.exit_now();
  }
  EXPECT_EQ(open_browser_process(gone_pid).error(), wv::HRESULT_FROM_WIN32(87));
  SleepingChild running;
  const auto handle = open_browser_process(running.identity().pid);
  ASSERT_TRUE(handle);
  EXPECT_FALSE((*handle)->signalled());
  running.exit_now();
  EXPECT_TRUE((*handle)->signalled());
}

// ---- the privileged watch ----------------------------------------------------------------------------------------

TEST(ObservePrivilegedBrowserExit, RegistersOneHandlerOnARunningBrowserAndRemovesItWhenDropped) {
  LoopRig rig;
  const auto environment = rig.environment();
  {
    auto watch = observe_privileged_browser_exit(environment);
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->process_id(), environment->browser_pid());
    EXPECT_EQ(environment->exit_handlers(), 1u);
    EXPECT_EQ(watch->record()->state(), State::pending);
    EXPECT_FALSE(watch->proven());
    // The event alone proves nothing while the process runs; with the process gone it does.
    environment->raise_exit(Kind::NORMAL);
    EXPECT_EQ(watch->record()->state(), State::exited);
    EXPECT_FALSE(watch->proven());
    environment->browser.exit_now();
    EXPECT_TRUE(watch->proven());
    PrivilegedExitWatch moved = std::move(*watch);
    EXPECT_EQ(environment->exit_handlers(), 1u);
  }
  EXPECT_EQ(environment->exit_handlers(), 0u);
}

TEST(ObservePrivilegedBrowserExit, RefusesABrowserThatEndedBeforeOrDuringRegistration) {
  LoopRig rig;
  {
    const auto environment = rig.environment();
    environment->during_exit_registration = [&] { environment->browser.exit_now(); };
    const auto watch = observe_privileged_browser_exit(environment);
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error(), wv::E_UNEXPECTED);
    EXPECT_EQ(environment->exit_handlers(), 0u);
  }
  {
    // Ended but not yet collected: still listed and still openable, but its handle is signalled.
    const auto environment = rig.environment();
    ASSERT_EQ(::kill(static_cast<pid_t>(environment->browser_pid()), SIGKILL), 0);
    auto found = find_single_browser_process(*environment);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->handle->signalled(5000ms));
    EXPECT_EQ(observe_privileged_browser_exit(environment).error(), wv::E_UNEXPECTED);
    EXPECT_EQ(environment->exit_handlers(), 0u);
  }
  {
    // Ended and collected: its id names no process any more.
    const auto environment = rig.environment();
    environment->browser.exit_now();
    EXPECT_EQ(observe_privileged_browser_exit(environment).error(), wv::HRESULT_FROM_WIN32(87));
    EXPECT_EQ(environment->exit_handlers(), 0u);
  }
}

TEST(ObservePrivilegedBrowserExit, PassesOnMissingInterfacesFailedCallsAndASpentSequence) {
  LoopRig rig;
  const auto environment = rig.environment();
  environment->offer_environment5 = false;
  EXPECT_EQ(observe_privileged_browser_exit(environment).error(), wv::E_NOINTERFACE);
  environment->offer_environment5 = true;
  environment->add_exit_failure = wv::E_FAIL;
  EXPECT_EQ(observe_privileged_browser_exit(environment).error(), wv::E_FAIL);
  environment->add_exit_failure = wv::S_OK;
  auto& counter = browser_observer_sequence();
  const auto saved = counter.load();
  counter.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(observe_privileged_browser_exit(environment).error(), wv::E_OUTOFMEMORY);
  counter.store(saved);
  EXPECT_EQ(environment->exit_handlers(), 0u);
  EXPECT_EQ(observe_privileged_browser_exit(nullptr).error(), wv::E_POINTER);
}

TEST(PrivilegedBrowserExitedHandler, AnUnreadableOrForeignEventMakesTheRecordInvalid) {
  enum class Pid : std::uint8_t { browser, other, zero, unreadable };
  struct Case {
    const char* name;
    wv::Result<Kind> kind;
    Pid pid;
    State state;
  };
  const Case cases[] = {
      {"normal", Kind::NORMAL, Pid::browser, State::exited},
      {"failed", Kind::FAILED, Pid::browser, State::exited},
      {"another process", Kind::NORMAL, Pid::other, State::invalid},
      {"id 0", Kind::NORMAL, Pid::zero, State::invalid},
      {"id unreadable", Kind::NORMAL, Pid::unreadable, State::invalid},
      {"kind unreadable", std::unexpected(wv::E_FAIL), Pid::browser, State::invalid},
      {"unknown kind", static_cast<Kind>(2), Pid::browser, State::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    const auto environment = rig.environment();
    auto watch = observe_privileged_browser_exit(environment);
    ASSERT_TRUE(watch);
    const std::uint32_t browser = environment->browser_pid();
    wv::Result<std::uint32_t> pid = browser;
    if (c.pid == Pid::other) pid = browser + 1;
    if (c.pid == Pid::zero) pid = 0u;
    if (c.pid == Pid::unreadable) pid = std::unexpected(wv::E_FAIL);
    testing::internal::CaptureStderr();
    environment->raise_exit_as(c.kind, pid);
    static_cast<void>(testing::internal::GetCapturedStderr());
    EXPECT_EQ(watch->record()->state(), c.state);
  }
}

TEST(BrowserExitedHandler, RecordsTheEventAndHandsItsReportToTheEngineHost) {
  ui_thread::on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    BrowserExitObserver observer{std::make_shared<BrowserExitRecord>(), 12, 4321};
    std::vector<BrowserExitReport> reports;
    const BrowserExitReportHandler handle = [&reports](EngineHost&, BrowserExitReport report) {
      reports.push_back(std::move(report));
    };
    exit_rig::ExitArgs normal(Kind::NORMAL, 4321u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(on_browser_exited(observer, normal, handle), wv::S_OK);
    exit_rig::ExitArgs failed_elsewhere(Kind::FAILED, 99u);
    EXPECT_EQ(on_browser_exited(observer, failed_elsewhere, handle), wv::S_OK);
    static_cast<void>(testing::internal::GetCapturedStderr());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].record, observer.record);
    EXPECT_FALSE(reports[0].invalid);
    EXPECT_FALSE(reports[0].failed);
    EXPECT_EQ(reports[0].process_id, 4321u);
    EXPECT_EQ(reports[0].sequence, 12u);
    EXPECT_TRUE(reports[1].failed);
    // The second event did not overturn the first.
    EXPECT_EQ(observer.record->state(), State::exited);
    EXPECT_TRUE(observer.record->clean());

    // A closed host takes no report; the record is settled all the same.
    set_host_closed();
    BrowserExitObserver late{std::make_shared<BrowserExitRecord>(), 13, 4321};
    EXPECT_EQ(on_browser_exited(late, normal, handle), wv::S_OK);
    EXPECT_EQ(reports.size(), 2u);
    EXPECT_EQ(late.record->state(), State::exited);
  });
}

// ---- pumped waits ------------------------------------------------------------------------------------------------

TEST(PumpMessagesUntil, RunsAtMost256PiecesOfWorkARoundAndLeavesAQuitForTheOuterLoop) {
  LoopRig rig;
  int ran = 0;
  for (int i = 0; i < 300; ++i) rig.loop.post([&ran] { ++ran; });
  const auto deadline = rig.clock.now() + 1s;
  EXPECT_TRUE(pump_messages_until(rig.loop, deadline));
  EXPECT_EQ(ran, 256);
  EXPECT_TRUE(pump_messages_until(rig.loop, deadline));
  EXPECT_EQ(ran, 300);
  // With nothing to do a round blocks at most 25 ms.
  const auto before = rig.clock.now();
  EXPECT_TRUE(pump_messages_until(rig.loop, deadline));
  EXPECT_EQ(rig.clock.now() - before, 25ms);

  rig.loop.post([&rig] { rig.loop.post_quit(3); });
  EXPECT_FALSE(pump_messages_until(rig.loop, deadline));
  EXPECT_EQ(rig.loop.pending_quit(), 3);
  EXPECT_FALSE(pump_messages_until(rig.loop, deadline));
  EXPECT_EQ(rig.loop.run(), 3);

  EXPECT_FALSE(pump_messages_until(rig.loop, rig.clock.now()));
}

TEST(WaitForBrowserExit, ProvenOnlyByTheObservedProcessesEventAndItsEndedHandle) {
  enum class Then : std::uint8_t { delivered_late, still_running, contradicted, withheld, other_watch };
  struct Case {
    const char* name;
    Then then;
    bool proven;
    std::chrono::milliseconds waited;  // virtual time spent
  };
  const Case cases[] = {
      {"event 500 ms after the end", Then::delivered_late, true, 500ms},
      {"event while the process still runs", Then::still_running, false, 2000ms},
      {"event naming another process", Then::contradicted, false, 300ms},
      {"no event", Then::withheld, false, 2000ms},
      {"a watch of another process", Then::other_watch, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig;
    const auto environment = rig.environment();
    auto watch = observe_privileged_browser_exit(environment);
    ASSERT_TRUE(watch);
    const BrowserExitObserver observation{watch->record(), watch->sequence(), watch->process_id()};
    switch (c.then) {
      case Then::delivered_late: environment->end_browser_and_raise_after(500ms, Kind::NORMAL); break;
      case Then::still_running:
        rig.loop.start_timer(100ms, [&] { environment->raise_exit(Kind::NORMAL); });
        break;
      case Then::contradicted:
        environment->browser.exit_now();
        rig.loop.start_timer(300ms,
                             [&] { environment->raise_exit_as(Kind::NORMAL, environment->browser_pid() + 1); });
        break;
      case Then::withheld: environment->browser.exit_now(); break;
      case Then::other_watch: environment->browser.exit_now(); break;
    }
    const auto start = rig.clock.now();
    const auto watched = c.then == Then::other_watch ? watch->process_id() + 1 : watch->process_id();
    EXPECT_EQ(wait_for_browser_exit(rig.loop, *watch->handle(), watched, observation, start + 2s), c.proven);
    const auto waited = rig.clock.now() - start;
    EXPECT_GE(waited, c.waited);
    EXPECT_LE(waited, c.waited + kPumpRoundLimit);
  }
}

TEST(RuntimeVersionObserver, CallsTheCallbackAtEachAnnouncementAndKeepsTheEnvironment) {
  LoopRig rig;
  const auto environment = rig.environment();
  int announced = 0;
  const auto observer = add_runtime_version_observer(environment, [&announced] { ++announced; });
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->environment, environment);
  environment->announce_version();
  environment->announce_version();
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(environment->remove_NewBrowserVersionAvailable(observer->token), wv::S_OK);
  environment->add_version_failure = wv::E_FAIL;
  EXPECT_EQ(add_runtime_version_observer(environment, [] {}).error(), wv::E_FAIL);
}

}  // namespace browser_exit_test
