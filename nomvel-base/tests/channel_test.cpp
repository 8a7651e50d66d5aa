#include "nomvel/base/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::base {
namespace channel_test {

using namespace std::chrono_literals;
using platform::ManualClock;

TEST(Channel, TrySendAnswersAtOnceAndKeepsArrivalOrder) {
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{256}}) {
    SCOPED_TRACE(capacity);
    ManualClock clock;
    auto [tx, rx] = make_channel<std::string>(capacity, clock);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(tx.try_send(std::to_string(i)));
    auto refused = tx.try_send("one too many");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error, ChannelError::Full);
    EXPECT_EQ(refused.error().message, "one too many");
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(rx.recv_until(clock.now()).value(), std::to_string(i));
    // A taken message makes room again.
    EXPECT_TRUE(tx.try_send("again"));
    EXPECT_EQ(rx.recv_until(clock.now()).value(), "again");
  }
}

TEST(Channel, ZeroCapacityRefusesEverySendAtOnce) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(0, clock);
  EXPECT_EQ(tx.try_send(1).error().error, ChannelError::Full);
  EXPECT_EQ(tx.send_until(2, clock.now()).error().error, ChannelError::Full);
  // A far deadline does not make the sender wait for room that can never come. The clock is moved past the deadline
  // only so that a sender wrongly parked on it is let go (and is then seen to have timed out) instead of hanging.
  std::optional<std::expected<void, SendRefused<int>>> sent;
  const auto far = clock.now() + std::chrono::hours(24 * 365);
  std::thread sender([&] { sent = tx.send_until(3, far); });
  clock.advance(std::chrono::hours(24 * 365));
  sender.join();
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().error, ChannelError::Full);
  EXPECT_EQ(sent->error().message, 3);
  EXPECT_EQ(rx.recv_until(clock.now()).error(), ChannelError::Timeout);
}

TEST(Channel, ReceiverSeesClosedOnlyAfterTheLastSenderAndTheQueue) {
  ManualClock clock;
  auto ends = make_channel<int>(4, clock);
  auto rx = std::move(ends.receiver);
  std::optional<Sender<int>> first(std::move(ends.sender));
  std::optional<Sender<int>> second(*first);
  ASSERT_TRUE(first->try_send(1));
  ASSERT_TRUE(second->try_send(2));
  first.reset();
  EXPECT_EQ(rx.recv_until(clock.now()).value(), 1);
  EXPECT_EQ(rx.recv_until(clock.now()).value(), 2);
  EXPECT_EQ(rx.recv_until(clock.now()).error(), ChannelError::Timeout);  // a sender remains
  EXPECT_EQ(rx.try_recv().error(), ChannelError::Full);
  ASSERT_TRUE(second->try_send(3));
  ASSERT_TRUE(second->try_send(4));
  second.reset();
  EXPECT_EQ(rx.try_recv().value(), 3);
  EXPECT_EQ(rx.recv().value(), 4);
  EXPECT_EQ(rx.recv().error(), ChannelError::Closed);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::Closed);
  EXPECT_EQ(rx.recv_until(clock.now() + 1h).error(), ChannelError::Closed);
}

// A request that carries its requester's reply sender, as the actors' messages do.
struct Request {
  int id = 0;
  ReplySender<int> reply;
};

TEST(Channel, DroppedReceiverClosesSendersAndTheRepliesOfQueuedRequests) {
  ManualClock clock;
  auto [tx, rx] = make_channel<Request>(2, clock);
  auto first = make_reply<int>(clock);
  auto second = make_reply<int>(clock);
  ASSERT_TRUE(tx.try_send(Request{1, std::move(first.sender)}));
  ASSERT_TRUE(tx.try_send(Request{2, std::move(second.sender)}));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.try_send(Request{3, make_reply<int>(clock).sender});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, ChannelError::Closed);
  EXPECT_EQ(refused.error().message.id, 3);
  // The queued requests were destroyed with the channel: nobody waits for their answers.
  EXPECT_EQ(first.receiver.recv_until(clock.now() + 2s).error(), ReplyError::Closed);
  EXPECT_EQ(second.receiver.recv_until(clock.now() + 2s).error(), ReplyError::Closed);
}

TEST(Channel, RecvUntilWaitsForAMessageOrItsDeadlineOnTheClock) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(1, clock);
  std::atomic<bool> answered = false;
  std::optional<std::expected<int, ChannelError>> got;
  std::thread waiter([&, deadline = clock.now() + 2s] {
    got = rx.recv_until(deadline);
    answered = true;
  });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(1999ms);
  EXPECT_FALSE(answered);
  clock.advance(1ms);
  waiter.join();
  EXPECT_EQ(got->error(), ChannelError::Timeout);

  // A message that comes while the receiver waits wakes it before its deadline.
  std::thread again([&, deadline = clock.now() + 2s] { got = rx.recv_until(deadline); });
  ASSERT_TRUE(clock.await_waiters(1));
  ASSERT_TRUE(tx.try_send(7));
  again.join();
  EXPECT_EQ(got->value(), 7);
}

TEST(Channel, DroppingTheLastSenderWakesAWaitingReceiver) {
  ManualClock clock;
  auto ends = make_channel<int>(1, clock);
  std::optional<Sender<int>> tx(std::move(ends.sender));
  std::optional<std::expected<int, ChannelError>> got;
  std::thread waiter([&] { got = ends.receiver.recv(); });
  ASSERT_TRUE(clock.await_waiters(1));
  tx.reset();
  waiter.join();
  EXPECT_EQ(got->error(), ChannelError::Closed);
}

// How a sender waiting for room ends: room made, deadline passed, or receiver gone.
struct SendUntilCase {
  const char* name;
  enum class Then : std::uint8_t { Take, Advance, DropReceiver } then;
  bool sent;
  ChannelError error;
};

constexpr SendUntilCase kSendUntilCases[] = {
    {"room made", SendUntilCase::Then::Take, true, ChannelError::Full},
    {"deadline passed", SendUntilCase::Then::Advance, false, ChannelError::Timeout},
    {"receiver dropped", SendUntilCase::Then::DropReceiver, false, ChannelError::Closed},
};

TEST(Channel, SendUntilWaitsForRoom) {
  for (const auto& c : kSendUntilCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto ends = make_channel<int>(1, clock);
    std::optional<Receiver<int>> rx(std::move(ends.receiver));
    ASSERT_TRUE(ends.sender.try_send(1));
    std::optional<std::expected<void, SendRefused<int>>> sent;
    std::thread sender([&, deadline = clock.now() + 500ms] { sent = ends.sender.send_until(2, deadline); });
    ASSERT_TRUE(clock.await_waiters(1));
    switch (c.then) {
      case SendUntilCase::Then::Take: EXPECT_EQ(rx->recv_until(clock.now()).value(), 1); break;
      case SendUntilCase::Then::Advance: clock.advance(500ms); break;
      case SendUntilCase::Then::DropReceiver: rx.reset(); break;
    }
    sender.join();
    ASSERT_EQ(sent->has_value(), c.sent);
    if (c.sent) {
      EXPECT_EQ(rx->recv_until(clock.now()).value(), 2);
    } else {
      EXPECT_EQ(sent->error().error, c.error);
      EXPECT_EQ(sent->error().message, 2);
    }
  }
}

// Room made for several waiting senders at once reaches each of them, not only the first one woken.
TEST(Channel, RoomForManyWaitingSendersReachesThemAll) {
  ManualClock clock;
  auto [tx, rx] = make_channel<int>(3, clock);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(i));
  std::vector<std::thread> senders;
  for (int i = 3; i < 6; ++i) {
    senders.emplace_back([&, i, sender = tx, deadline = clock.now() + 1s] mutable {
      EXPECT_TRUE(sender.send_until(i, deadline));
    });
  }
  ASSERT_TRUE(clock.await_waiters(3));
  std::vector<int> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(*rx.recv_until(clock.now()));
  for (auto& t : senders) t.join();  // without moving the clock
  for (int i = 0; i < 3; ++i) taken.push_back(*rx.recv_until(clock.now()));
  std::sort(taken.begin() + 3, taken.end());
  EXPECT_EQ(taken, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Eight producers push 100,000 numbered messages each through 256 slots to one consumer: every message arrives once,
// and each producer's messages arrive in the order it sent them. No wait here has a deadline, so this runs on the
// real clock: the waits the program itself makes.
TEST(Channel, ManyProducersLoseAndDuplicateNothing) {
  constexpr std::uint32_t kProducers = 8;
  constexpr std::uint32_t kEach = 100'000;
  auto ends = make_channel<std::uint64_t>(256, platform::real_clock());
  std::vector<std::thread> producers;
  std::atomic<std::uint32_t> refused = 0;
  for (std::uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p, tx = ends.sender] mutable {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        if (!tx.send_until((std::uint64_t{p} << 32) | i, Clock::time_point::max())) ++refused;
      }
    });
  }
  { auto ours = std::move(ends.sender); }
  std::vector<std::uint32_t> next(kProducers, 0);
  std::uint64_t received = 0;
  bool in_order = true;
  while (auto message = ends.receiver.recv()) {
    const auto p = static_cast<std::uint32_t>(*message >> 32);
    const auto i = static_cast<std::uint32_t>(*message);
    in_order = in_order && p < kProducers && next[p] == i;
    if (p < kProducers) next[p] = i + 1;
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(refused, 0u);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, std::uint64_t{kProducers} * kEach);
  EXPECT_EQ(next, std::vector<std::uint32_t>(kProducers, kEach));
}

}  // namespace
}  // namespace nomvel::base
