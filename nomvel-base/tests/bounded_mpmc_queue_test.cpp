/*
 * Checks a fixed-capacity queue, first from one thread and then with producers and consumers
 * racing. A push answers an empty optional when it took the value and hands the value back when
 * the queue was full, so EXPECT_FALSE around try_push means accepted. The single-threaded tests
 * refill and drain the same slots over several laps, while the racing test counts what went in and
 * what came out.
 */
#include "nomvel/base/bounded_mpmc_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace nomvel::base {
namespace {

TEST(BoundedMpmcQueueTest, KeepsOrderHandsBackWhenFullAndGoesRoundManyLaps) {
  BoundedMpmcQueue<std::unique_ptr<int>> queue(3);
  EXPECT_FALSE(queue.try_pop());
  EXPECT_FALSE(queue.has_front());
  for (int lap = 0; lap < 5; ++lap) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue.try_push(std::make_unique<int>(lap * 10 + i)));
    auto refused = queue.try_push(std::make_unique<int>(99));
    // Both the optional and the pointer inside it must be set, since the next line dereferences
    // both.
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ(**refused, 99) << "the refused value comes back whole";
    int front = -1;
    EXPECT_TRUE(queue.peek_front([&front](const std::unique_ptr<int>& v) { front = *v; }));
    EXPECT_EQ(front, lap * 10);
    for (int i = 0; i < 3; ++i) {
      auto value = queue.try_pop();
      ASSERT_TRUE(value);
      EXPECT_EQ(**value, lap * 10 + i);
    }
    EXPECT_FALSE(queue.try_pop());
  }
  // Values left in the queue are destroyed with it (the sanitizer tree would report a leak).
  EXPECT_FALSE(queue.try_push(std::make_unique<int>(7)));
}

TEST(BoundedMpmcQueueTest, AOneSlotQueueTellsFullFromFreeOnEveryLap) {
  BoundedMpmcQueue<int> queue(1);
  for (int lap = 0; lap < 4; ++lap) {
    EXPECT_FALSE(queue.try_push(lap));
    // The refused value differs from the stored one, so on lap 2 the push hands back 102 and the
    // pop must still give 2.
    EXPECT_EQ(queue.try_push(100 + lap), 100 + lap) << "lap " << lap;
    EXPECT_EQ(queue.try_pop(), lap);
    EXPECT_FALSE(queue.try_pop());
  }
}

TEST(BoundedMpmcQueueDeathTest, AZeroCapacityIsAProgrammingFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(BoundedMpmcQueue<int> queue(0), "capacity must be non-zero");
}

TEST(BoundedMpmcQueueTest, RacingProducersAndConsumersMoveEveryAcceptedValueOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr int kPerProducer = 20'000;
  BoundedMpmcQueue<int> queue(8);
  // One counter for each possible value: producer 1 sending i = 5 pushes 20,005, and no other
  // producer pushes that number.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> accepted{0};
  std::atomic<int> taken{0};
  std::atomic<bool> producing{true};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // A refused value is dropped and not retried, so the accepted total may stay below 80,000.
        if (!queue.try_push(p * kPerProducer + i)) accepted.fetch_add(1);
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        if (auto value = queue.try_pop()) {
          seen[static_cast<std::size_t>(*value)].fetch_add(1);
          taken.fetch_add(1);
        } else if (!producing.load()) {
          return;
        }
      }
    });
  }
  // The producers are the first four threads; joining them before the flag is cleared means that
  // no push can follow it.
  for (int p = 0; p < kProducers; ++p) threads[static_cast<std::size_t>(p)].join();
  producing.store(false);
  for (std::size_t t = kProducers; t < threads.size(); ++t) threads[t].join();
  // A consumer can find the queue empty just before the last push and then read the cleared flag,
  // so values may remain here.
  while (auto value = queue.try_pop()) {
    seen[static_cast<std::size_t>(*value)].fetch_add(1);
    taken.fetch_add(1);
  }
  EXPECT_EQ(taken.load(), accepted.load());
  for (const auto& count : seen) ASSERT_LE(count.load(), 1) << "a value came out twice";
}

}  // namespace
}  // namespace nomvel::base
