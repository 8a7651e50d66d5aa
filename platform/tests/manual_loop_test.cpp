#include "nomvel/platform/manual_loop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace manual_loop_test {

using namespace std::chrono_literals;
using nomvel::platform::Clock;
using nomvel::platform::ManualClock;
using nomvel::platform::ManualLoop;

struct LoopFixture : ::testing::Test {
  ManualClock clock;
  ManualLoop loop{clock};
  std::vector<std::string> trace;
  Clock::time_point start = clock.now();
  long long elapsed_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  }
};

TEST_F(LoopFixture, NothingRunsUntilStepped) {
  loop.post([&] { trace.push_back("a"); });
  loop.start_timer(0ms, [&] { trace.push_back("timer"); });
  loop.post([&] { trace.push_back("b"); });
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(loop.run_until_idle(), 3u);
  // Posts go before timers that are due, each in its own order.
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "timer"}));
}

TEST_F(LoopFixture, TimersRunAtTheirTimeInStartOrder) {
  loop.start_timer(30'000ms, [&] { trace.push_back("30s@" + std::to_string(elapsed_ms())); });
  loop.start_timer(10ms, [&] {
    trace.push_back("10ms@" + std::to_string(elapsed_ms()));
    loop.post([&] { trace.push_back("posted@" + std::to_string(elapsed_ms())); });
  });
  loop.start_timer(10ms, [&] { trace.push_back("10ms-second"); });
  const auto cancelled = loop.start_timer(20ms, [&] { trace.push_back("cancelled"); });
  EXPECT_TRUE(loop.cancel_timer(cancelled));
  EXPECT_FALSE(loop.cancel_timer(cancelled));
  loop.advance(29'999ms);
  // A closure posted by a timer runs before the next timer due at the same time: posts go first.
  EXPECT_EQ(trace, (std::vector<std::string>{"10ms@10", "posted@10", "10ms-second"}));
  loop.advance(1ms);
  EXPECT_EQ(trace.back(), "30s@30000");
  EXPECT_EQ(loop.pending_timers(), 0u);
}

TEST_F(LoopFixture, NestedWaitRunsTheQueueAndKeepsOuterOrder) {
  bool answered = false;
  loop.post([&] {
    trace.push_back("outer-start");
    // A handler pumping the loop while it waits for an answer that a timer delivers.
    EXPECT_TRUE(loop.run_until([&] { return answered; }, clock.now() + 5s));
    trace.push_back("outer-end@" + std::to_string(elapsed_ms()));
  });
  loop.post([&] { trace.push_back("queued"); });
  loop.start_timer(1'500ms, [&] { answered = true; });
  loop.run_until_idle();
  EXPECT_EQ(trace, (std::vector<std::string>{"outer-start", "queued", "outer-end@1500"}));
}

TEST_F(LoopFixture, WaitEndsFalseAtItsDeadline) {
  loop.start_timer(10s, [&] { trace.push_back("late"); });
  EXPECT_FALSE(loop.run_until([] { return false; }, clock.now() + 2s));
  EXPECT_EQ(elapsed_ms(), 2'000);
  EXPECT_TRUE(trace.empty());
  // A wait nothing can end answers at once.
  EXPECT_FALSE(loop.run_until([] { return false; }, Clock::time_point::max()));
}

TEST_F(LoopFixture, QuitInsideANestedWaitEndsTheOuterLoopWithItsCode) {
  loop.post([&] {
    EXPECT_FALSE(loop.run_until([] { return false; }, Clock::time_point::max()));
    trace.push_back("nested wait ended");
  });
  loop.post([&] { loop.post_quit(3); });
  loop.post([&] { trace.push_back("never"); });
  // The first closure's nested wait runs the second, which quits; the nested wait ends, then the outer loop.
  EXPECT_EQ(loop.run(), 3);
  EXPECT_EQ(trace, (std::vector<std::string>{"nested wait ended"}));
  EXPECT_FALSE(loop.pending_quit());
  loop.post_quit(0);
  EXPECT_EQ(loop.run(), 0);
}

TEST_F(LoopFixture, PostsFromOtherThreadsRunInAcceptanceOrder) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) loop.post([&trace = trace, t, i] { trace.push_back(std::to_string(t * 1000 + i)); });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(loop.run_until_idle(), 400u);
  // Each thread's posts keep their order.
  std::vector<int> last(4, -1);
  for (const auto& entry : trace) {
    const int value = std::stoi(entry);
    EXPECT_GT(value % 1000, last[value / 1000]);
    last[value / 1000] = value % 1000;
  }
}

TEST_F(LoopFixture, PostsPastTheBoundAreRefusedUntilOneRuns) {
  std::size_t ran = 0;
  auto witness = std::make_shared<int>(0);
  std::thread poster([&] {
    for (std::size_t i = 0; i < nomvel::platform::kLoopPostBound; ++i) ASSERT_TRUE(loop.post([&ran] { ++ran; }));
    EXPECT_FALSE(loop.post([witness] {}));
  });
  poster.join();
  EXPECT_EQ(witness.use_count(), 1);  // the refused closure was dropped
  EXPECT_EQ(loop.pending_posts(), nomvel::platform::kLoopPostBound);
  ASSERT_TRUE(loop.run_until([&] { return ran == 1; }, Clock::time_point::max()));
  EXPECT_TRUE(loop.post([&ran] { ++ran; }));
  EXPECT_EQ(loop.run_until_idle(), nomvel::platform::kLoopPostBound);
}

// A closure that moves the clock on by a millisecond and posts the next, a hundred times: the timer due at 10 ms runs
// once the posts made until then have run, not after the stream.
TEST_F(LoopFixture, ADueTimerTakesItsTurnInAStreamOfPosts) {
  int posts = 0;
  int posts_before_timer = -1;
  std::function<void()> step = [&] {
    ++posts;
    clock.advance(1ms);
    if (posts < 100) loop.post([&] { step(); });
  };
  loop.start_timer(10ms, [&] { posts_before_timer = posts; });
  loop.post([&] { step(); });
  loop.run_until_idle();
  EXPECT_EQ(posts, 100);
  // The post made at 10 ms still goes first; the one made at 11 ms waits for the timer.
  EXPECT_EQ(posts_before_timer, 11);
}

TEST_F(LoopFixture, AClosedLoopRefusesAndDropsWhatWasQueued) {
  auto witness = std::make_shared<int>(0);
  loop.post([witness] {});
  loop.start_timer(1s, [witness] {});
  EXPECT_EQ(witness.use_count(), 3);
  loop.close();
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_FALSE(loop.post([witness] {}));
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_EQ(loop.run_until_idle(), 0u);
}

}  // namespace manual_loop_test
