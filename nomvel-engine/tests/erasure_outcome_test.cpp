/*
 * Exercises how one profile erasure reaches its end: through its real outcome, a watchdog's
 * timeout, a failure answered from another thread, or a group whose parent waits for its members.
 * The fixture keeps what the caller, the failure callback and the registry saw, so a test can tell
 * an answer from a timeout. Watchdog tests move a manual clock by hand once the watch thread is
 * known to be waiting. Cases that need thread creation to fail return a single bool from a process
 * without thread budget. The last tests cover the steps before the outcome, namely the clear's
 * completion and the worker that runs it.
 */
#include "nomvel/engine/erasure_outcome.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process_budget.hpp"
#include "ui_thread.hpp"

namespace erasure_outcome_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using nomvel::platform::ManualClock;

constexpr ViewKey kProfile{0x77, 1};

// One erasure with its caller: the outcomes it heard (the timed-out one arrives on a thread of its own), the
// failure texts of the port's terminal callback, and the registry the erasure closes.
struct Erasure {
  // The two reply ends are made together and then split: the receiver goes to the heard member,
  // the sender into the record's callback. Delegating gives the pair a name that both the
  // initialiser and the body can move from.
  Erasure() : Erasure(nomvel::base::make_reply<std::uint8_t>()) {}
  explicit Erasure(nomvel::base::ReplyEnds<std::uint8_t> ends) : heard(std::move(ends.receiver)) {
    // The failure callback captures this object's address, so an Erasure must stay where it was
    // built for as long as the record may report.
    record = std::make_shared<ProfileErasure>(
        sink, registry, [this](std::string_view text) { failures.emplace_back(text); },
        std::make_shared<std::atomic<bool>>(true),
        [sender = std::move(ends.sender)](std::uint8_t outcome) mutable { static_cast<void>(sender.send(outcome)); });
  }
  // The limit runs on the real clock even where the watchdog has a manual one, because a timed-out
  // outcome comes from another thread. An empty result means that no outcome came.
  std::optional<std::uint8_t> outcome() {
    auto got = heard.recv_until(nomvel::platform::real_clock().now() + 10s);
    return got ? std::optional<std::uint8_t>(*got) : std::nullopt;
  }
  bool registry_closed() {
    std::lock_guard lock(registry->mutex);
    return registry->state.closed;
  }
  // The failures list has no lock. Tests read it after joining the watch, when no watch thread can
  // still add to it.
  std::size_t timeout_reports() const {
    return static_cast<std::size_t>(std::ranges::count(failures, std::string(kErasureTimedOut)));
  }

  SharedCallerSink sink = new_caller_sink();
  SharedViewRegistry registry = new_view_registry();
  std::vector<std::string> failures;
  nomvel::base::ReplyReceiver<std::uint8_t> heard;
  // Declared last and therefore destroyed first, while the failure list that its callback writes
  // to still exists.
  SharedProfileErasure record;
};

// An erasure under a watchdog on a manual clock. The watchdog goes first, joining its threads before the rest.
struct Watched {
  Erasure erasure;
  ManualClock clock;
  ThreadErasureWatchdog watchdog{clock};
  // Starts the watch and waits until its thread waits on the clock.
  void start() {
    watchdog.start(erasure.record);
    // Advancing the clock before the thread waits on it would leave the test to chance. A failed
    // ASSERT returns from this helper alone, so the calling test runs on.
    ASSERT_TRUE(clock.await_waiters(1));
  }
  // The largest time point serves as the limit, so the wait ends with the watch itself and not
  // with a deadline of its own.
  bool joined() { return watchdog.join(erasure.record, nomvel::platform::Clock::time_point::max()); }
};

TEST(ErasureWatchdog, AnOutcomeBeforeTheDeadlineEndsTheWatchWithoutATimeout) {
  Watched w;
  w.start();
  // One millisecond short of the limit, so the watch must still be open when the outcome arrives.
  w.clock.advance(kErasureWatchdogLimit - 1ms);
  w.erasure.record->complete(0);
  EXPECT_TRUE(w.joined());
  EXPECT_EQ(w.erasure.outcome(), std::optional<std::uint8_t>(0));
  // Time now moves far past the limit. A watch that had outlived its outcome would report a
  // timeout here and close the registry.
  w.clock.advance(1h);
  EXPECT_EQ(w.erasure.timeout_reports(), 0u);
  EXPECT_FALSE(w.erasure.registry_closed());
}

TEST(ErasureWatchdog, ThePassedDeadlineAnswersTwoOnceAndTheLateOutcomeFindsNothing) {
  Watched w;
  w.start();
  // Exactly the limit counts as passed. Together with the test above, which stops one millisecond
  // earlier, this fixes the edge.
  w.clock.advance(kErasureWatchdogLimit);
  EXPECT_TRUE(w.joined());
  EXPECT_EQ(w.erasure.outcome(), std::optional<std::uint8_t>(kErasureOutcomeTimedOut));
  EXPECT_TRUE(w.erasure.registry_closed());
  // The host's outcome arriving late, and a second timeout of the same erasure, change nothing.
  w.erasure.record->complete(0);
  w.erasure.record->complete(kErasureOutcomeTimedOut);
  EXPECT_EQ(w.erasure.timeout_reports(), 1u);
  // Counts every text and not just the timeout's, so a late outcome reported in other words would
  // show as well.
  EXPECT_EQ(w.erasure.failures.size(), 1u);
}

TEST(ErasureWatchdog, TwoWatchesOfOneErasureReportTheTimeoutOnce) {
  Watched w;
  // Built on the same clock as the first watchdog, and destroyed before it and the clock.
  ThreadErasureWatchdog second(w.clock);
  w.start();
  second.start(w.erasure.record);
  // Both threads must be waiting before the single advance, so that the two watches reach the
  // deadline together and compete to report it.
  ASSERT_TRUE(w.clock.await_waiters(2));
  w.clock.advance(kErasureWatchdogLimit);
  EXPECT_TRUE(w.joined());
  EXPECT_TRUE(second.join(w.erasure.record, nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(w.erasure.outcome(), std::optional<std::uint8_t>(kErasureOutcomeTimedOut));
  EXPECT_EQ(w.erasure.timeout_reports(), 1u);
}

TEST(ErasureWatchdog, AStoppedWatchGivesNoOutcome) {
  Watched w;
  w.start();
  w.watchdog.stop(w.erasure.record);
  EXPECT_TRUE(w.joined());
  // Stopping ends the watch and leaves the erasure open. The refusal that follows can still use
  // the caller's reply, which shows that stop did not spend it.
  EXPECT_FALSE(w.erasure.record->finished());
  w.erasure.record->finish_erasure_refused();
  EXPECT_EQ(w.erasure.outcome(), std::optional<std::uint8_t>(kErasureOutcomeNotErased));
}

TEST(ErasureWatchdog, AWatchThatCannotStartTimesTheErasureOutAtOnce) {
  EXPECT_TRUE(nomvel::platform::holds_without_process_budget([] {
    std::vector<std::string> lines;
    // Installed before the watch starts, so the line written by the failing start is caught.
    nomvel::base::install_engine_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    ManualClock clock;
    ThreadErasureWatchdog watchdog(clock);
    Erasure erasure;
    watchdog.start(erasure.record);
    // Without threads the caller's outcome cannot be handed over; the erasure is settled and reported all the same.
    return erasure.record->finished() && erasure.registry_closed() && erasure.timeout_reports() == 1 &&
           lines == std::vector<std::string>{std::string(kErasureWatchdogNotStarted) +
                                             "Resource temporarily unavailable"};
  }));
}

// ---- Waiters, the asynchronous failure and groups -------------------------------------------------------------------

TEST(ErasureWaiters, ALateFinishSettlesOnlyTheWaitersAndALateWaiterHearsAtOnce) {
  Watched w;
  std::vector<std::uint8_t> early;
  w.erasure.record->add_waiter([&](std::uint8_t outcome) { early.push_back(outcome); });
  w.start();
  w.clock.advance(kErasureWatchdogLimit);
  EXPECT_TRUE(w.joined());
  EXPECT_EQ(w.erasure.outcome(), std::optional<std::uint8_t>(kErasureOutcomeTimedOut));
  EXPECT_TRUE(early.empty());  // the timeout answers the caller, not the waiters
  // The caller and the waiters are settled separately. The timeout has used up the caller's reply,
  // yet the first real outcome still reaches the waiters; the second, NotErased, finds them
  // settled and is not heard.
  w.erasure.record->complete(kErasureOutcomeErased);
  w.erasure.record->complete(kErasureOutcomeNotErased);
  EXPECT_EQ(early, std::vector<std::uint8_t>{kErasureOutcomeErased});
  std::vector<std::uint8_t> late;
  // The erasure is settled, so the stored outcome is delivered inside add_waiter. That is why the
  // list can be checked on the next line without waiting.
  w.erasure.record->add_waiter([&](std::uint8_t outcome) { late.push_back(outcome); });
  EXPECT_EQ(late, std::vector<std::uint8_t>{kErasureOutcomeErased});
  EXPECT_EQ(w.erasure.timeout_reports(), 1u);
}

// A failure reported where the caller may not be re-entered: outcome 1 on a thread of its own, or, when no thread
// can start, a reply dropped uncalled while the waiters still hear 1.
TEST(ErasureWaiters, TheAsynchronousFailureAnswersOneOnTheCompletionThread) {
  // Carries the thread's name along with the outcome, which proves where the reply ran. A promise
  // accepts one value, so a second reply would throw.
  std::promise<std::pair<std::uint8_t, std::string>> heard;
  auto record = std::make_shared<ProfileErasure>(
      new_caller_sink(), new_view_registry(), nullptr, std::make_shared<std::atomic<bool>>(true),
      [&heard](std::uint8_t outcome) { heard.set_value({outcome, nomvel::base::current_thread_name()}); });
  std::vector<std::uint8_t> waited;
  record->add_waiter([&](std::uint8_t outcome) { waited.push_back(outcome); });
  record->fail_async();
  auto future = heard.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get(), std::make_pair(kErasureOutcomeNotErased, std::string(kErasureCompletionThreadName)));
  EXPECT_EQ(waited, std::vector<std::uint8_t>{kErasureOutcomeNotErased});
  record->complete(kErasureOutcomeErased);  // settled already: a second reply would break the promise

  EXPECT_TRUE(nomvel::platform::holds_without_process_budget([] {
    // The reply holds a copy of this handle. The use count therefore tells whether the reply still
    // exists, apart from whether it was ever called.
    auto calls = std::make_shared<int>(0);
    auto record = std::make_shared<ProfileErasure>(new_caller_sink(), new_view_registry(), nullptr,
                                                   std::make_shared<std::atomic<bool>>(true),
                                                   [calls](std::uint8_t) { ++*calls; });
    std::vector<std::uint8_t> waited;
    record->add_waiter([&](std::uint8_t outcome) { waited.push_back(outcome); });
    record->fail_async();
    // The reply was released with the thread body that never ran: only this test's handle remains.
    return *calls == 0 && calls.use_count() == 1 && record->finished() &&
           waited == std::vector<std::uint8_t>{kErasureOutcomeNotErased};
  }));
}

TEST(ErasureGroup, TheParentHearsZeroOnlyWhenEveryMemberWasErased) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> members;
    std::uint8_t parent;
  } const cases[] = {{"all erased", {0, 0, 0}, kErasureOutcomeErased},
                     {"one failed", {0, 1, 0}, kErasureOutcomeNotErased},
                     {"all failed", {1, 1, 1}, kErasureOutcomeNotErased},
                     {"empty group", {}, kErasureOutcomeErased}};
  // The empty group never enters the inner loop, so its parent must already have been answered
  // with 0 by erasure_group itself.
  for (const Case& c : cases) {
    Erasure parent;
    auto members = erasure_group(parent.record, c.members.size());
    ASSERT_EQ(members.size(), c.members.size()) << c.name;
    for (std::size_t i = 0; i < members.size(); ++i) {
      // A failing member does not answer the parent early. With {0, 1, 0} the parent is still open
      // before member 2, although member 1 has already given 1.
      EXPECT_FALSE(parent.record->finished()) << c.name << " before member " << i;
      // A member heard twice, or timed out first, counts once.
      members[i]->complete(kErasureOutcomeTimedOut);
      // The timeout sent just before must not count as the member's result. If it did, {0, 0, 0}
      // would give the parent 1 instead of 0.
      members[i]->complete(c.members[i]);
      members[i]->complete(c.members[i]);
    }
    EXPECT_EQ(parent.outcome(), std::optional<std::uint8_t>(c.parent)) << c.name;
    EXPECT_FALSE(parent.registry_closed()) << c.name;
  }
}

// ---- The clear's completions ---------------------------------------------------------------------------------------

TEST(ProfileClear, AFailedClearIsWrittenAndTheDeletionGoesOn) {
  for (const bool failed : {false, true}) {
    // In a child process: the diagnostic sink is installed once per process.
    EXPECT_TRUE(nomvel::platform::holds_without_process_budget([failed] {
      std::vector<std::string> lines;
      nomvel::base::install_engine_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
      // A counter and not a flag, so running the deletion twice would be noticed.
      int deletions = 0;
      finish_profile_clear(failed, [&] { ++deletions; });
      return deletions == 1 &&
             lines == (failed ? std::vector<std::string>{std::string(kProfileClearFailed)} : std::vector<std::string>{});
    })) << failed;
  }
}

TEST(ProfileClear, TheNextStepIsPostedOnlyAfterASuccessfulClear) {
  ui_thread::on_ui_thread([] {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    struct Case {
      const char* name;
      bool succeeded;
      bool host_closed;
      bool steps;
    } const cases[] = {{"cleared", true, false, true},
                       {"clear failed", false, false, false},
                       {"step refused", true, true, false}};
    for (const Case& c : cases) {
      // Closing is not undone between rows, so the row with a closed host has to come last.
      if (c.host_closed) set_host_closed();
      Erasure erasure;
      std::vector<ViewKey> stepped;
      const bool posted = profile_clear_completed(c.succeeded, kProfile, erasure.record,
                                                  [&](EngineHost&, ViewKey profile, SharedProfileErasure record) {
                                                    EXPECT_EQ(record, erasure.record);
                                                    stepped.push_back(profile);
                                                  });
      EXPECT_EQ(posted, c.steps) << c.name;
      // Read straight after the call: with the host idle, the posted step has run by the time
      // profile_clear_completed returns.
      EXPECT_EQ(stepped.size(), c.steps ? 1u : 0u) << c.name;
      EXPECT_EQ(erasure.record->finished(), !c.steps) << c.name;
      // Asked just where no step took over. After a posted step nothing completes the record here,
      // so outcome() would wait out its ten seconds.
      if (!c.steps) EXPECT_EQ(erasure.outcome(), std::optional<std::uint8_t>(kErasureOutcomeNotErased)) << c.name;
    }
  });
}

TEST(ProfileClear, AnErasureWorkerThatCannotStartGivesOutcomeOne) {
  EXPECT_TRUE(nomvel::platform::holds_without_process_budget([] {
    std::vector<std::string> lines;
    nomvel::base::install_engine_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    Erasure erasure;
    ProfileDataClear clear;
    clear.never_had_browser = true;
    const bool started = start_erasure_worker_task(std::move(clear), erasure.record).has_value();
    // Unlike the watchdog's timeout, this outcome reaches the caller although no thread can start,
    // and the registry stays open.
    return !started && erasure.outcome() == std::optional<std::uint8_t>(kErasureOutcomeNotErased) &&
           !erasure.registry_closed() &&
           lines == std::vector<std::string>{std::string(kErasureWorkerNotStarted) +
                                             "Resource temporarily unavailable"};
  }));
}

TEST(ProfileClear, AStartedErasureWorkerLeavesTheOutcomeToIt) {
  Erasure erasure;
  // Written through the clear's completion and read after the join, so the worker is finished with
  // it.
  std::vector<bool> told;
  ProfileDataClear clear;
  clear.never_had_browser = true;
  clear.data_paths = {"/profile"};
  // Stands in for the real removal and touches no files. One path makes it return true, which the
  // completion hears as failed = false.
  clear.remove_data_paths = [](const std::vector<std::string>& paths) { return paths.size() == 1; };
  clear.complete = make_bool_completion([&](bool failed) { told.push_back(failed); });
  auto worker = start_erasure_worker_task(std::move(clear), erasure.record);
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->join_until(nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(told, std::vector<bool>{false});
  // A worker that did start ends without settling the erasure; the record was passed for the case
  // where the start fails.
  EXPECT_FALSE(erasure.record->finished());
}

}  // namespace erasure_outcome_test
