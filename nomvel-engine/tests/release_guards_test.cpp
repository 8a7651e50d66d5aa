/*
 * Tests guards whose release has an effect elsewhere: a lease that returns its share of a
 * process-wide byte budget, a page release put off by a timer, and a worker thread that is stopped
 * and joined. ImmediateLoop and Reruns stand in for the main loop and the rerun request, so a
 * lease's effects can be read as soon as it is reset. The page tests run through on_ui_thread and
 * move time by hand with the rig's loop.
 */
#include "nomvel/engine/release_guards.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace release_guards_test {

using namespace nomvel::engine;
using Words = std::array<std::uint64_t, 2>;

// Runs every closure at once, as the loop does on its own thread.
struct ImmediateLoop final : MainLoopDispatcher {
  // Running the closure before returning means a rerun has already been recorded when the lease's
  // reset() comes back.
  bool run_on_main_loop(MainLoopClosure closure) override {
    ++handed;
    closure();
    return true;
  }
  int handed = 0;
};

struct Reruns {
  std::vector<Words> asked;
  // The callback captures this object's address, so a Reruns must outlive the leases given its
  // callback and must not be moved meanwhile.
  std::move_only_function<void(Words)> callback() {
    return [this](Words words) { asked.push_back(words); };
  }
};

TEST(ContentStylePullLease, ThePullBudgetIsBoundedPerPullAndForTheProcess) {
  const auto pull = std::make_shared<ContentStylePullState>();
  const auto loop = std::make_shared<ImmediateLoop>();
  Reruns reruns;
  // One byte over the limit for a single pull is refused, and the refused start must leave nothing
  // charged.
  EXPECT_FALSE(ContentStylePullLease::start(pull, 1, kMaxPullScriptBytes + 1, loop, reruns.callback()));
  EXPECT_EQ(charged_pull_bytes(), 0u);
  std::vector<ContentStylePullLease> leases;
  for (std::uint64_t n = 0; n < 5; ++n) {
    auto lease = ContentStylePullLease::start(pull, n, kMaxPullScriptBytes, loop, reruns.callback());
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  // A lease is charged three times its script bytes, so five of the largest cost 15 times
  // kMaxPullScriptBytes. A sixth of that size no longer fits.
  EXPECT_EQ(charged_pull_bytes(), 5 * 3 * kMaxPullScriptBytes);
  EXPECT_FALSE(ContentStylePullLease::start(pull, 9, kMaxPullScriptBytes, loop, reruns.callback()));
  // What is left still fits exactly.
  const std::uint64_t left = (kPullBudgetBytes - charged_pull_bytes()) / 3;
  auto last = ContentStylePullLease::start(pull, 10, left, loop, reruns.callback());
  ASSERT_TRUE(last);
  EXPECT_LE(charged_pull_bytes(), kPullBudgetBytes);
  last.reset();
  leases.clear();
  EXPECT_EQ(charged_pull_bytes(), 0u);
}

// Starting a second lease on the same pull makes it the current one. Ending the older lease must
// return its own charge and leave the pending result and the rerun alone; ending the current one
// clears both and passes the rerun on.
TEST(ContentStylePullLease, OnlyTheCurrentLeaseClearsThePullAndHandsItsRerunOver) {
  const auto pull = std::make_shared<ContentStylePullState>();
  const auto loop = std::make_shared<ImmediateLoop>();
  Reruns reruns;
  auto older = ContentStylePullLease::start(pull, 1, 100, loop, reruns.callback());
  auto current = ContentStylePullLease::start(pull, 2, 200, loop, reruns.callback());
  ASSERT_TRUE(older && current);
  {
    std::lock_guard lock(pull->mutex);
    pull->pending_result = PortPayload::of(7);
    pull->rerun = Words{3, 4};
  }
  older.reset();
  {
    // The lock covers the reads and is dropped before the next lease ends, since ending a lease
    // changes these same fields.
    std::lock_guard lock(pull->mutex);
    EXPECT_EQ(pull->active_leases, 1u);
    EXPECT_EQ(pull->current_lease, 2u);
    EXPECT_FALSE(pull->pending_result->empty());
    EXPECT_TRUE(pull->rerun);
  }
  // The older lease's 3 * 100 bytes are back, and the current one's 3 * 200 = 600 remain.
  EXPECT_EQ(charged_pull_bytes(), 600u);
  EXPECT_EQ(loop->handed, 0);

  current.reset();
  std::lock_guard lock(pull->mutex);
  EXPECT_EQ(pull->active_leases, 0u);
  EXPECT_FALSE(pull->current_lease);
  EXPECT_FALSE(pull->pending_result);
  EXPECT_FALSE(pull->rerun);
  EXPECT_EQ(charged_pull_bytes(), 0u);
  EXPECT_EQ(reruns.asked, std::vector<Words>{(Words{3, 4})});
}

using TimerRig = timer_thread::TimerThread;

TEST(TemporaryPageRelease, TheLastHolderDefersTheReleaseByTenMilliseconds) {
  ui_thread::on_ui_thread([] {
    TimerRig rig;
    int released = 0;
    auto first = std::make_shared<TemporaryPageRelease>([&released] { ++released; });
    auto second = first;
    // Letting go of one of two references must not arm the timer; the last one does.
    first.reset();
    EXPECT_EQ(rig.loop.pending_timers(), 0u);
    second.reset();
    EXPECT_EQ(rig.loop.pending_timers(), 1u);
    EXPECT_EQ(released, 0);
    rig.loop.advance(kTemporaryReleaseDelay);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(held_page_releases(), 0u);
  });
}

TEST(TemporaryPageRelease, AfterHostCloseOrWithoutATimerThePageStaysHeld) {
  ui_thread::on_ui_thread([] {
    TimerRig rig;
    int released = 0;
    set_host_closed();
    testing::internal::CaptureStderr();
    // The temporary is the sole holder, so reset() starts the release at once.
    std::make_shared<TemporaryPageRelease>([&released] { ++released; }).reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.loop.pending_timers(), 0u);
    EXPECT_EQ(held_page_releases(), 1u);
    EXPECT_EQ(released, 0);
  });
  ui_thread::on_ui_thread([] {
    // No window system bound: the timeout cannot be armed.
    int released = 0;
    testing::internal::CaptureStderr();
    std::make_shared<TemporaryPageRelease>([&released] { ++released; }).reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kTemporaryReleaseNotDeferred) + "\n");
    // Again 1 and not 2: the page held in the block above isn't counted here.
    EXPECT_EQ(held_page_releases(), 1u);
    EXPECT_EQ(released, 0);
  });
}

constexpr ViewKey kPage{15, 1};

TEST(TemporaryPageRelease, ATickReleasesThePageAsAHostTaskOutsideTheCallbackThatLetGo) {
  ui_thread::on_ui_thread([] {
    TimerRig rig;
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    int released = 0;
    auto page = std::make_shared<TemporaryPageRelease>(
        temporary_page_release_task(kPage, [&released](EngineHost&) { ++released; }));
    // The last holder lets go inside a native callback that runs while the host is borrowed.
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&](EngineHost&) {
      // Drops the last reference while the host is in use by this task. The release needs the host
      // as well, so it waits for the timer instead of running here.
      page.reset();
      EXPECT_EQ(released, 0);
    }));
    EXPECT_EQ(released, 0);
    rig.loop.advance(kTemporaryReleaseDelay);
    EXPECT_EQ(released, 1);
    // A tick whose post waits in the queue carries the view-state class and the page's key.
    ASSERT_TRUE(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [&released](EngineHost&) {
      // Calls the tick directly while this task has the host, so its post is queued and can be
      // popped and inspected.
      release_temporary_page_tick(kPage, [&released](EngineHost&) { ++released; });
      auto queued = pop_host_task();
      ASSERT_TRUE(queued.has_value());
      EXPECT_EQ(queued->task_class, HostTaskClass::ViewState);
      EXPECT_EQ(queued->key, HostTaskKey::plain(HostTaskKeyKind::RetireRegistration, kPage));
      // Without putting the task back the release would never run, and the count below would stay
      // at 1.
      requeue_host_task(std::move(*queued));
    }));
    EXPECT_EQ(released, 2);
  });
  for (const bool closed : {false, true}) {
    // Open, the host is not reached (none is installed on this thread) and the line is written; closed between the
    // arming and the tick, the release is dropped without a word.
    SCOPED_TRACE(closed ? "closed" : "open");
    ui_thread::on_ui_thread([closed] {
      TimerRig rig;
      int released = 0;
      std::make_shared<TemporaryPageRelease>(
          temporary_page_release_task(kPage, [&released](EngineHost&) { ++released; })).reset();
      // Comes after reset() has armed the timer and before the clock moves, so the tick itself
      // meets the closed host.
      if (closed) set_host_closed();
      testing::internal::CaptureStderr();
      rig.loop.advance(kTemporaryReleaseDelay);
      EXPECT_EQ(testing::internal::GetCapturedStderr(),
                closed ? std::string() : std::string(kTemporaryReleaseUnreachedLine) + "\n");
      EXPECT_EQ(released, 0);
    });
  }
}

TEST(WorkerThreadGuard, DroppingItStopsClosesAndJoinsTheWorker) {
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "the worker throws at its end" : "the worker ends");
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto ends = nomvel::base::make_channel<int>(4);
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto saw_stop = std::make_shared<std::atomic<bool>>(false);
    // The worker waits without a time limit, so the guard has to close the channel before it
    // joins, or the join would never return. The stop flag has to be set before the close, because
    // the worker reads it as soon as its loop ends. An exception at the worker's end must not
    // escape from the guard.
    auto worker = nomvel::base::Thread::start(
        "guard-worker", [receiver = std::move(ends.receiver), stop, seen, saw_stop, throws]() mutable {
          // Reads until the channel closes; the stop flag is already set by then.
          while (receiver.recv_until(nomvel::base::Clock::time_point::max())) ++*seen;
          saw_stop->store(stop->load());
          if (throws) throw std::runtime_error("worker failed");
        });
    ASSERT_TRUE(worker);
    // Sent before the guard exists, so the count of 1 shows that a value already queued is still
    // received when the channel closes.
    ASSERT_TRUE(ends.sender.send_until(1, nomvel::base::Clock::time_point::max()));
    {
      WorkerThreadGuard guard(stop, std::move(ends.sender), std::move(*worker));
    }
    // The guard returned only once the worker had ended.
    EXPECT_EQ(seen->load(), 1);
    EXPECT_TRUE(saw_stop->load());
    EXPECT_TRUE(stop->load());
  }
}

}  // namespace release_guards_test
