// The memory watch on its real thread, its levels scripted and its re-checks driven by the manual clock.
#include "nomvel/desktop/memory_pressure_monitor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace memory_pressure_monitor_test {

using namespace nomvel;
using desktop::kMemoryRecheckInterval;
using desktop::MemoryPressureMonitor;

// Levels read one after another; a read past the script fails, which ends the watch.
struct Script {
  std::mutex mutex;
  std::deque<std::optional<std::uint8_t>> levels;
  std::vector<std::uint8_t> sent;
  std::vector<bool> accepted;  // per send, in order; true past its end
  std::vector<std::string> threads;

  std::condition_variable read_done;

  std::optional<std::uint8_t> read() {
    const std::lock_guard lock(mutex);
    threads.push_back(base::current_thread_name());
    read_done.notify_all();
    if (levels.empty()) return std::nullopt;
    const auto level = levels.front();
    levels.pop_front();
    return level;
  }
  bool await_reads(std::size_t count) {
    std::unique_lock lock(mutex);
    return read_done.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() >= count; });
  }
  std::size_t read_count() {
    const std::lock_guard lock(mutex);
    return threads.size();
  }
  bool send(std::uint8_t level) {
    const std::lock_guard lock(mutex);
    const bool accept = sent.size() >= accepted.size() || accepted[sent.size()];
    sent.push_back(level);
    return accept;
  }
};

TEST(MemoryPressureMonitor, SendsTheFirstLevelButPlentyThenOnlyChanges) {
  const struct {
    const char* what;
    std::vector<std::optional<std::uint8_t>> levels;
    std::vector<bool> accepted;
    std::vector<std::uint8_t> sent;
  } cases[] = {
      {"starting low", {2}, {}, {2}},
      {"starting normal", {1}, {}, {1}},
      {"starting with plenty", {0}, {}, {}},
      {"low to plenty", {2, 0}, {}, {2, 0}},
      {"a re-check that finds the same level", {1, 1, 1}, {}, {1}},
      {"back and forth", {0, 1, 2, 2, 1, 0}, {}, {1, 2, 1, 0}},
      {"a refused level is dropped, not sent again", {2, 2, 0}, {false}, {2, 0}},
      {"a failed read ends the watch before later levels", {1, std::nullopt, 2}, {}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::ManualClock clock;
    Script script;
    script.levels.assign(c.levels.begin(), c.levels.end());
    script.accepted = c.accepted;
    auto monitor = MemoryPressureMonitor::start([&] { return script.read(); },
                                                [&](std::uint8_t level) { return script.send(level); }, clock);
    ASSERT_TRUE(monitor);
    // Each re-check comes from the clock alone: one interval, one more read, until a read fails.
    std::size_t good = 0;
    while (good < c.levels.size() && c.levels[good]) ++good;
    for (std::size_t reads = 1; reads <= good; ++reads) {
      ASSERT_TRUE(script.await_reads(reads));
      ASSERT_TRUE(clock.await_waiters(1));
      EXPECT_EQ(script.read_count(), reads);
      clock.advance(kMemoryRecheckInterval);
    }
    ASSERT_TRUE(script.await_reads(good + 1));
    monitor.reset();
    EXPECT_EQ(script.read_count(), good + 1);
    EXPECT_EQ(script.sent, c.sent);
    for (const auto& name : script.threads) EXPECT_EQ(name, "memory-pressure");
  }
  // Low memory is looked at again well within ten seconds.
  static_assert(kMemoryRecheckInterval <= std::chrono::milliseconds(10'000));
}

TEST(MemoryPressureMonitor, TheStopWakesTheWaitAndIsNotLostBeforeIt) {
  {
    platform::ManualClock clock;
    Script script;
    script.levels.assign(8, std::uint8_t{1});
    auto monitor = MemoryPressureMonitor::start([&] { return script.read(); },
                                                [&](std::uint8_t level) { return script.send(level); }, clock);
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(clock.await_waiters(1));
    // Without moving the clock: the stop alone ends the wait. A second stop and the drop do nothing more.
    monitor->stop();
    EXPECT_TRUE(monitor->ended());
    monitor->stop();
    monitor.reset();
    EXPECT_EQ(script.threads.size(), 1u);
  }
  // The stop comes between the read and the wait (while the level is being sent): the wait finds it signalled.
  platform::ManualClock clock;
  std::promise<void> sending;
  std::promise<void> go_on;
  auto resumed = go_on.get_future().share();
  auto monitor = MemoryPressureMonitor::start([] { return std::optional<std::uint8_t>(2); },
                                              [&, resumed](std::uint8_t) {
                                                sending.set_value();
                                                resumed.wait();
                                                return true;
                                              },
                                              clock);
  ASSERT_TRUE(monitor);
  sending.get_future().wait();
  monitor->signal_stop();
  go_on.set_value();
  auto stopped = std::async(std::launch::async, [&] { monitor->stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(monitor->ended());
  EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace memory_pressure_monitor_test
