/*
 * Checks the engine's millisecond clock, which counts from one origin shared by all threads. A
 * table of nanosecond offsets drives the conversions to a deadline and to a reading, and another
 * check compares a reading with a later instant. The last test has eight threads ask for the
 * origin at once in a process of its own, which reports through its exit code.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_clock.hpp"

namespace engine_clock_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;

// An instant before the origin has no deadline, yet its reading is a valid 0.
struct Reading {
  std::int64_t after_origin_ns;
  std::optional<std::uint64_t> deadline;
  std::uint64_t now;  // what a reading taken at that instant gives
};
// 1,500,000 ns is 1.5 ms: the deadline rounds up to 2 and the reading down to 1.
constexpr Reading kReadings[] = {
    {1'500'000, 2, 1},
    {5'000'000, 5, 5},
    {0, 0, 0},
    {1, 1, 0},
    {999'999, 1, 0},
    {3'600'000'000'001, 3'600'001, 3'600'000},
    {-1, std::nullopt, 0},
};

TEST(EngineClock, DeadlinesRoundUpAndReadingsTruncate) {
  const EngineInstant origin = engine_clock_origin();
  for (const auto& c : kReadings) {
    SCOPED_TRACE(c.after_origin_ns);
    const EngineInstant instant = origin + std::chrono::nanoseconds(c.after_origin_ns);
    EXPECT_EQ(engine_clock_deadline(instant), c.deadline);
    EXPECT_EQ(engine_clock_reading_at(origin, instant), (EngineClockReading{true, c.now}));
  }
}

TEST(EngineClock, NowNeverRunsAheadOfAnInstantTakenAfterIt) {
  const EngineClockReading now = engine_clock_now_ms();
  const auto later = engine_clock_deadline(std::chrono::steady_clock::now());
  ASSERT_TRUE(now.valid);
  ASSERT_TRUE(later.has_value());
  // Equality is allowed, as both calls can fall on the same millisecond.
  EXPECT_LE(now.millis, *later);
}

// Eight threads read the origin at once; the process exits with 0 when they all got the same one.
void read_origin_on_eight_threads() {
  constexpr std::size_t kReaders = 8;
  std::array<EngineInstant, kReaders> seen{};
  std::latch start(kReaders);
  std::vector<nomvel::base::Thread> threads;
  for (std::size_t i = 0; i < kReaders; ++i) {
    auto thread = nomvel::base::Thread::start("clock-reader", [&seen, &start, i] {
      // The latch holds each thread until all eight have arrived, so that their calls overlap.
      start.arrive_and_wait();
      seen[i] = engine_clock_origin();
    });
    // A code of its own, to tell a thread that did not start from differing origins, which exit
    // with 1.
    if (!thread) std::exit(2);
    threads.push_back(std::move(*thread));
  }
  for (auto& thread : threads) static_cast<void>(thread.join_until(nomvel::platform::Clock::time_point::max()));
  for (const auto& origin : seen) {
    if (origin != seen.front() || origin != engine_clock_origin()) std::exit(1);
  }
  std::exit(0);
}

TEST(EngineClockDeathTest, ConcurrentFirstReadersShareOneOrigin) {
  // A fresh process, so that these threads are the clock's first readers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(read_origin_on_eight_threads(), testing::ExitedWithCode(0), "");
}

}  // namespace engine_clock_test
