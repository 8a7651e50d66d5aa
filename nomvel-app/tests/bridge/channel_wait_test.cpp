#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/platform/fakes.hpp"

namespace channel_wait_test {

using namespace nomvel::app;
using namespace std::chrono_literals;
namespace base = nomvel::base;
using nomvel::platform::ManualClock;

using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;

using Outcome = std::expected<std::string, ChannelWaitEnd>;

// Runs one wait on an io_context driven from the test thread: poll() runs what is ready and never blocks.
struct ChannelWait : ::testing::Test {
  ChannelWait() { ManualAsioClock::source = &clock; }
  ~ChannelWait() override { ManualAsioClock::source = nullptr; }

  template <class Wait>
  void start(Wait wait) {
    io.restart();  // a context that ran out of work stays stopped until restarted
    asio::co_spawn(io, wait(receiver), [this](std::exception_ptr failure, Outcome outcome) {
      EXPECT_FALSE(failure);
      result = std::move(outcome);
    });
    io.poll();
  }
  // Moves the manual clock in steps and runs what became ready after each.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step = 1ms) {
    for (auto moved = 0ms; moved < total; moved += step) {
      clock.advance(step);
      run_ready();
    }
  }
  // The reactor looks at its timers when its timer descriptor, set to the shortest wait, has fired: a poll may find
  // it not yet readable, so a few polls are run.
  void run_ready() {
    for (int i = 0; i < 3; ++i) io.poll();
  }

  ManualClock clock;
  asio::io_context io;
  base::ChannelEnds<std::string> channel = base::make_channel<std::string>(1, clock);
  base::Receiver<std::string>& receiver = channel.receiver;
  std::optional<Outcome> result;
};

auto within_4s = [](base::Receiver<std::string>& r) {
  return wait_for_channel_value_within<std::string, ManualTimer>(r, 4s);
};

TEST_F(ChannelWait, AnswerArrivingDuringASleepIsTakenAtTheNextTry) {
  start(within_4s);
  EXPECT_FALSE(result);  // tried once, now sleeping
  ASSERT_TRUE(channel.sender.try_send("answer"));
  advance(9ms);
  EXPECT_FALSE(result);
  advance(1ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Outcome("answer"));
}

TEST_F(ChannelWait, AnswerAlreadyThereIsTakenAtOnce) {
  ASSERT_TRUE(channel.sender.try_send("early"));
  start(within_4s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Outcome("early"));
}

TEST_F(ChannelWait, DisconnectionEndsTheWait) {
  start(within_4s);
  { auto gone = std::move(channel.sender); }
  advance(10ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Outcome(std::unexpect, ChannelWaitEnd::Disconnected));
}

TEST_F(ChannelWait, NoAnswerWithinTheLimitTimesOut) {
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
  } limits[] = {{"work decision", 4000ms}, {"lead run start", 8000ms}};
  for (const auto& l : limits) {
    SCOPED_TRACE(l.name);
    result.reset();
    if (l.limit == 4000ms) {
      start([](base::Receiver<std::string>& r) { return wait_for_work_decision<std::string, ManualTimer>(r); });
    } else {
      start([](base::Receiver<std::string>& r) { return wait_for_lead_run_start<std::string, ManualTimer>(r); });
    }
    advance(l.limit - 10ms, 10ms);
    EXPECT_FALSE(result);
    advance(10ms);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, Outcome(std::unexpect, ChannelWaitEnd::TimedOut));
    // The abandoned wait left nothing behind: its sleep is gone with it.
    run_ready();
    EXPECT_EQ(io.poll(), 0u);
  }
}

}  // namespace channel_wait_test
