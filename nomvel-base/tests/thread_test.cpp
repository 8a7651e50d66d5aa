#include "nomvel/base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "nomvel/base/channel.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process_budget.hpp"

namespace nomvel::base {
namespace thread_test {

using namespace std::chrono_literals;
using platform::ManualClock;

struct NameCase {
  const char* full;
  const char* system;
};

constexpr NameCase kNameCases[] = {
    {"nomvel-shell", "nomvel-shell"},
    {"nomvel-store-reader", "nomvel-store-re"},  // 19 bytes: the system keeps 15
    {"nomvel-timers-\xc3\xa9\xc3\xa9", "nomvel-timers-"},  // never cut inside a character
};

TEST(Thread, RunsUnderItsFullNameAndTheSystemKeepsFifteenBytes) {
  for (const auto& c : kNameCases) {
    SCOPED_TRACE(c.full);
    std::string seen_full;
    char seen_system[16] = {};
    auto thread = Thread::start(c.full, [&] {
      seen_full = current_thread_name();
      pthread_getname_np(pthread_self(), seen_system, sizeof seen_system);
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(thread->name(), c.full);
    ASSERT_TRUE(thread->join_until(Clock::time_point::max()));
    EXPECT_EQ(seen_full, c.full);
    EXPECT_STREQ(seen_system, c.system);
  }
  EXPECT_EQ(current_thread_name(), "");
}

// Run in a child process that has dropped root and may own no more processes: the start fails with the system's
// error, as a value, and the body never runs.
TEST(Thread, AFailedStartAnswersTheSystemsError) {
  EXPECT_TRUE(platform::holds_without_process_budget([] {
    bool ran = false;
    auto thread = Thread::start("nomvel-store-reader", [&] { ran = true; });
    return !thread && thread.error().code == EAGAIN && thread.error().text == "Resource temporarily unavailable" &&
           !ran;
  }));
}

// A thread an earlier test let go may still be finishing when the next asks for a child: the child is forked only once
// it is gone, so its thread starts meet the limit rather than a copy of a multi-threaded parent (which the thread
// sanitizer kills as soon as it starts a thread).
TEST(Thread, AChildWithoutBudgetIsForkedOnlyOnceADetachedThreadEnded) {
  {
    auto finishing = Thread::start("nomvel-finishing", [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
    ASSERT_TRUE(finishing);
  }  // let go while it runs: detached
  EXPECT_TRUE(platform::holds_without_process_budget([] {
    auto thread = Thread::start("nomvel-store-reader", [] {});
    return !thread && thread.error().code == EAGAIN;
  }));
}

// The builder and worker threads that need deep stacks ask for them; a size below the system's minimum is refused.
TEST(Thread, StartsWithTheAskedStackSize) {
  struct StackCase {
    std::size_t asked;
    bool starts;
  };
  constexpr StackCase kStackCases[] = {{8u << 20, true}, {16u << 20, true}, {1, false}};
  for (const auto& c : kStackCases) {
    SCOPED_TRACE(c.asked);
    std::size_t seen = 0;
    auto thread = Thread::start("nomvel-stack", [&] {
      pthread_attr_t attributes;
      if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
      pthread_attr_getstacksize(&attributes, &seen);
      pthread_attr_destroy(&attributes);
    }, ThreadOptions{c.asked});
    ASSERT_EQ(thread.has_value(), c.starts);
    if (!c.starts) {
      EXPECT_EQ(thread.error().code, EINVAL);
      continue;
    }
    ASSERT_TRUE(thread->join_until(Clock::time_point::max()));
    EXPECT_GE(seen, c.asked);
  }
}

TEST(Thread, JoiningAThreadThatEndedAnswersAtOnce) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1, clock);
  auto thread = Thread::start("nomvel-test", [tx = std::move(tx)] mutable { (void)tx.try_send(1); }, clock);
  ASSERT_TRUE(thread);
  // The body's state is destroyed before the done signal: its sender is gone first.
  EXPECT_EQ(rx.recv().value(), 1);
  EXPECT_EQ(rx.recv().error(), ChannelError::Closed);
  while (!thread->ended()) std::this_thread::yield();
  // A deadline already passed is no obstacle for a thread that signalled its end.
  EXPECT_TRUE(thread->join_until(clock.now()));
  EXPECT_TRUE(thread->ended());
  EXPECT_TRUE(thread->join_until(clock.now()));  // an empty handle is proven at once
}

TEST(Thread, PastTheDeadlineTheJoinIsNotProvenAndTheThreadRunsOn) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1, clock);
  auto thread = Thread::start("nomvel-test", [rx = std::move(rx)] mutable { (void)rx.recv(); }, clock);
  ASSERT_TRUE(thread);
  std::expected<void, JoinError> joined;
  std::thread joiner([&, deadline = clock.now() + 1s] { joined = thread->join_until(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(1s);
  joiner.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), JoinError::NotProven);
  EXPECT_FALSE(thread->ended());
  // Still running and still joinable once it ends.
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_TRUE(thread->join_until(Clock::time_point::max()));
}

TEST(Thread, ABodyEndingByAnExceptionIsJoinedButReported) {
  auto thread = Thread::start("nomvel-test", [] { throw std::runtime_error("worker failed"); });
  ASSERT_TRUE(thread);
  auto joined = thread->join_until(Clock::time_point::max());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), JoinError::Panicked);
  EXPECT_TRUE(thread->join_until(platform::real_clock().now()));
}

}  // namespace
}  // namespace nomvel::base
