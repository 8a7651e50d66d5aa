#include "nomvel/base/one_shot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::base {
namespace one_shot_test {

using namespace std::chrono_literals;
using platform::ManualClock;

TEST(Reply, TheAnswerIsTakenOnceAndTheSlotThenCloses) {
  ManualClock clock;
  auto [tx, rx] = make_reply<std::string>(clock);
  EXPECT_EQ(rx.recv_until(clock.now()).error(), ReplyError::Timeout);
  EXPECT_TRUE(tx.send("answer"));
  EXPECT_FALSE(tx.send("second answer"));
  EXPECT_EQ(rx.recv_until(clock.now()).value(), "answer");
  EXPECT_EQ(rx.recv_until(clock.now() + 2s).error(), ReplyError::Closed);
}

TEST(Reply, AnAnswerAfterTheWaiterGaveUpIsDiscarded) {
  ManualClock clock;
  auto ends = make_reply<std::shared_ptr<int>>(clock);
  auto value = std::make_shared<int>(5);
  { auto gone = std::move(ends.receiver); }
  EXPECT_TRUE(ends.sender.receiver_gone());
  EXPECT_FALSE(ends.sender.send(value));
  EXPECT_EQ(value.use_count(), 1);  // nothing holds the discarded answer
}

TEST(Reply, AnAnswerLeftUnreadDiesWithTheReceiver) {
  ManualClock clock;
  auto ends = make_reply<std::shared_ptr<int>>(clock);
  auto value = std::make_shared<int>(5);
  EXPECT_TRUE(ends.sender.send(value));
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(ends.receiver); }
  EXPECT_EQ(value.use_count(), 1);
}

// How a waiting requester is answered from another thread: a value, the sender dropped unsent, or its deadline.
struct WaitCase {
  const char* name;
  enum class Then : std::uint8_t { Send, DropSender, Advance } then;
  std::optional<int> value;
  ReplyError error;
};

constexpr WaitCase kWaitCases[] = {
    {"answered", WaitCase::Then::Send, 42, ReplyError::Closed},
    {"sender dropped unsent", WaitCase::Then::DropSender, std::nullopt, ReplyError::Closed},
    {"deadline passed", WaitCase::Then::Advance, std::nullopt, ReplyError::Timeout},
};

TEST(Reply, AWaitingRequesterIsAlwaysAnswered) {
  for (const auto& c : kWaitCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto ends = make_reply<int>(clock);
    std::optional<ReplySender<int>> tx(std::move(ends.sender));
    std::optional<std::expected<int, ReplyError>> got;
    std::thread requester([&, deadline = clock.now() + 2s] { got = ends.receiver.recv_until(deadline); });
    ASSERT_TRUE(clock.await_waiters(1));
    switch (c.then) {
      case WaitCase::Then::Send: tx->send(42); break;
      case WaitCase::Then::DropSender: tx.reset(); break;
      case WaitCase::Then::Advance:
        clock.advance(1999ms);
        EXPECT_EQ(clock.waiters(), 1u);
        clock.advance(1ms);
        break;
    }
    requester.join();
    if (c.value) {
      EXPECT_EQ(got->value(), *c.value);
    } else {
      EXPECT_EQ(got->error(), c.error);
    }
  }
}

// The race that matters: the requester gives up exactly while the answer is sent.
TEST(Reply, GivingUpWhileTheAnswerIsSentIsDecidedOnce) {
  for (int round = 0; round < 200; ++round) {
    auto ends = make_reply<int>(platform::real_clock());
    bool kept = false;
    std::thread answerer([&] { kept = ends.sender.send(round); });
    std::optional<int> got;
    {
      auto rx = std::move(ends.receiver);
      if (auto r = rx.recv_until(platform::real_clock().now())) got = *r;
    }
    answerer.join();
    // A kept answer may still have been unread when the receiver went; a read one was always kept.
    if (got) {
      EXPECT_TRUE(kept);
      EXPECT_EQ(*got, round);
    }
  }
}

}  // namespace
}  // namespace nomvel::base
