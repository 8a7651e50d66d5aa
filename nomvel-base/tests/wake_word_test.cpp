#include "nomvel/base/wake_word.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::base {
namespace wake_word_test {

using namespace std::chrono_literals;
using platform::ManualClock;

TEST(WakeWord, AWakeBeforeTheWaitIsNotLost) {
  ManualClock clock;
  WakeWord word(clock);
  const auto seen = word.load();
  word.wake();
  EXPECT_TRUE(word.wait_until(seen, Clock::time_point::max()));
  EXPECT_EQ(word.load(), seen + 1);
}

TEST(WakeWord, AWaitEndsAtItsDeadlineOrWhenWoken) {
  ManualClock clock;
  WakeWord word(clock);
  bool woken = true;
  std::thread timer([&, seen = word.load(), deadline = clock.now() + 60s] { woken = word.wait_until(seen, deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(60s);
  timer.join();
  EXPECT_FALSE(woken);

  std::thread shell([&, seen = word.load(), deadline = clock.now() + 60s] { woken = word.wait_until(seen, deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  word.wake();
  shell.join();
  EXPECT_TRUE(woken);
}

// A producer and a consumer that sleeps on the word between batches: every item is seen although the consumer is
// often between its look at the queue and its wait when the producer wakes it.
TEST(WakeWord, AConsumerMissesNoWork) {
  constexpr int kItems = 20'000;
  ManualClock clock;
  WakeWord word(clock);
  std::mutex mutex;
  std::deque<int> queue;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      {
        std::lock_guard lock(mutex);
        queue.push_back(i);
      }
      word.wake();
    }
  });
  int next = 0;
  bool in_order = true;
  while (next < kItems) {
    const auto seen = word.load();
    std::deque<int> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (const int item : batch) in_order = in_order && item == next++;
    if (batch.empty()) word.wait_until(seen, Clock::time_point::max());
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(next, kItems);
}

}  // namespace
}  // namespace nomvel::base
