#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::platform {
namespace clock_test {

using namespace std::chrono_literals;

// Three sleepers with different deadlines: moving the clock wakes exactly those whose deadline it reaches.
TEST(ManualClock, AdvanceWakesEveryWaitItPassesAndNoOther) {
  ManualClock clock(ManualClock::Sleeps::wait_for_time);
  std::thread thirty([&] { clock.sleep_for(30s); });
  std::thread two([&] { clock.sleep_for(2s); });
  std::thread sixty([&] { clock.sleep_for(60s); });
  ASSERT_TRUE(clock.await_waiters(3));
  clock.advance(2s);
  two.join();
  EXPECT_EQ(clock.waiters(), 2u);
  clock.advance(28s);
  thirty.join();
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(1h);
  sixty.join();
  EXPECT_EQ(clock.waiters(), 0u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST(ManualClock, AConditionWaitEndsWhenReadyOrAtItsDeadline) {
  ManualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  bool answer = true;
  std::thread waiter([&, deadline = clock.now() + 400ms] {
    std::unique_lock lock(mutex);
    answer = clock.wait_until(lock, cv, deadline, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(399ms);
  EXPECT_EQ(clock.waiters(), 1u);
  clock.advance(1ms);
  waiter.join();
  EXPECT_FALSE(answer);

  std::thread readied([&, deadline = clock.now() + 400ms] {
    std::unique_lock lock(mutex);
    answer = clock.wait_until(lock, cv, deadline, [&] { return ready; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  cv.notify_all();
  readied.join();
  EXPECT_TRUE(answer);
}

// By default a sleep moves time itself, for code that retries on one thread, and wakes what waits elsewhere.
TEST(ManualClock, SleepsThatAdvanceTimeWakeOtherWaiters) {
  ManualClock clock;
  const auto start = clock.now();
  const auto wall = clock.wall_now_ms();
  EXPECT_EQ(wall, 1'767'225'600'000);
  std::thread waiter([&] {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock lock(mutex);
    clock.wait_until(lock, cv, start + 250ms, [] { return false; });
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.sleep_for(100ms);
  clock.sleep_for(150ms);
  waiter.join();
  EXPECT_EQ(clock.now() - start, 250ms);
  EXPECT_EQ(clock.wall_now_ms() - wall, 250);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 150ms}));
  // The wall clock may jump on its own; the monotonic one does not follow.
  clock.set_wall_now(std::chrono::system_clock::time_point{});
  EXPECT_EQ(clock.wall_now_ms(), 0);
  EXPECT_EQ(clock.now() - start, 250ms);
}

// Stored times are whole seconds rounded down, and never before 1970.
TEST(ManualClock, UnixSecondsRoundDownAndStopAtTheEpoch) {
  ManualClock clock;
  const std::chrono::system_clock::time_point epoch{};
  struct Case {
    std::chrono::milliseconds since_epoch;
    std::int64_t seconds;
  };
  const Case cases[] = {{1'700'000'000'999ms, 1'700'000'000}, {999ms, 0}, {0ms, 0}, {-1ms, 0}, {-86'400'000ms, 0}};
  for (const Case& c : cases) {
    clock.set_wall_now(epoch + c.since_epoch);
    EXPECT_EQ(now_unix_seconds(clock), c.seconds) << c.since_epoch.count();
  }
}

}  // namespace
}  // namespace nomvel::platform
