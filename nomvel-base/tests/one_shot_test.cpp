/*
 * Tests a reply slot that carries one answer from a sender to a receiver, first through the
 * blocking recv_until, then through poll with a waker, and last through co_await. The ends are
 * often held in optionals so that a test can drop one at a chosen moment. On ManualClock a
 * deadline passes only when the test advances it; the race test alone runs on the real clock.
 * Where a thread blocks on the slot under ManualClock, the test waits for await_waiters before it
 * acts.
 */
#include "nomvel/base/one_shot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <coroutine>
#include <exception>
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
  // A deadline equal to now does not wait. Timeout leaves the slot open, so the send after it
  // still succeeds.
  EXPECT_EQ(rx.recv_until(clock.now()).error(), ReplyError::Timeout);
  EXPECT_TRUE(tx.send("answer"));
  // The refused send must not replace the unread first answer, which the next receive still gets.
  EXPECT_FALSE(tx.send("second answer"));
  EXPECT_EQ(rx.recv_until(clock.now()).value(), "answer");
  // Nobody advances the clock here, so Closed has to come at once: a wait for the deadline would
  // never end.
  EXPECT_EQ(rx.recv_until(clock.now() + 2s).error(), ReplyError::Closed);
}

TEST(Reply, AnAnswerAfterTheWaiterGaveUpIsDiscarded) {
  ManualClock clock;
  auto ends = make_reply<std::shared_ptr<int>>(clock);
  // The use count shows who holds the answer: 1 is the test's own pointer, and a copy kept in the
  // slot would make it 2.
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
  // One count is the test's and one the slot's. The slot's must go with the receiver although the
  // sender is still alive.
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(ends.receiver); }
  EXPECT_EQ(value.use_count(), 1);
}

// How a waiting requester is answered from another thread: a value, the sender dropped unsent, or its deadline.
struct WaitCase {
  const char* name;
  enum class Then : std::uint8_t { Send, DropSender, Advance } then;
  // The answer expected, or empty when the wait must end with `error`; `error` is not looked at
  // when a value is set.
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
    // The deadline is worked out on the test's thread before the requester starts, so it lies
    // exactly 2 s after the clock's start. `got` is written by the requester and read only after
    // the join.
    std::thread requester([&, deadline = clock.now() + 2s] { got = ends.receiver.recv_until(deadline); });
    // Without this the answer could come before the requester sleeps, and the case would not test
    // waking it.
    ASSERT_TRUE(clock.await_waiters(1));
    switch (c.then) {
      case WaitCase::Then::Send: tx->send(42); break;
      case WaitCase::Then::DropSender: tx.reset(); break;
      case WaitCase::Then::Advance:
        // 1999 ms is 1 ms short of the deadline, so the requester must still wait. The next 1 ms
        // reaches it exactly, and that already counts as passed.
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
  // The scheduler decides who comes first, so the race is run many times.
  for (int round = 0; round < 200; ++round) {
    auto ends = make_reply<int>(platform::real_clock());
    bool kept = false;
    std::thread answerer([&] { kept = ends.sender.send(round); });
    std::optional<int> got;
    {
      auto rx = std::move(ends.receiver);
      // With a deadline of now this is a single look at the slot. The receiver is then destroyed
      // at the end of the block, while the answerer may still be sending.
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

// A task that polls a reply slot with its waker: what each task is woken for, in which order tasks polled.
struct PollCase {
  const char* name;
  bool answer_first;    // the answer is in the slot before any poll
  const char* pollers;  // the tasks that poll while no answer is there, in order
  enum class Then : std::uint8_t { Send, DropSender, DropReceiver } then;
  // How often each task has been woken once `then` has happened.
  int wakes_a;
  int wakes_b;
};

// In "aba" the waker of b replaces that of a, and the second one of a replaces that of b, so the
// send wakes a once and b not at all.
constexpr PollCase kPollCases[] = {
    {"answer before the first poll", true, "", PollCase::Then::Send, 0, 0},
    {"one task polls twice", false, "aa", PollCase::Then::Send, 1, 0},
    {"another task polls after it", false, "ab", PollCase::Then::Send, 0, 1},
    {"back to the first task", false, "aba", PollCase::Then::Send, 1, 0},
    {"sender dropped unsent", false, "a", PollCase::Then::DropSender, 1, 0},
    {"receiver dropped while polled", false, "a", PollCase::Then::DropReceiver, 0, 0},
};

TEST(ReplyPolling, OnlyTheLastPollingTaskIsWokenAndOnce) {
  for (const auto& c : kPollCases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto ends = make_reply<int>(clock);
    std::optional<ReplySender<int>> tx(std::move(ends.sender));
    std::optional<ReplyReceiver<int>> rx(std::move(ends.receiver));
    int wakes[2] = {0, 0};
    const int tasks[2] = {0, 1};
    const auto waker_of = [&](char task) {
      const int at = task == 'a' ? 0 : 1;
      // Wakers built for the same task carry the same address, although each poll gets a new waker
      // object.
      return ReplyWaker(&tasks[at], [&wakes, at] { ++wakes[at]; });
    };
    if (c.answer_first) {
      ASSERT_TRUE(tx->send(7));
      EXPECT_EQ(rx->poll(waker_of('a')).value(), 7);
    }
    for (const char* task = c.pollers; *task != '\0'; ++task) {
      EXPECT_EQ(rx->poll(waker_of(*task)).error(), ReplyPoll::Pending);
    }
    switch (c.then) {
      case PollCase::Then::Send: static_cast<void>(tx->send(9)); break;
      case PollCase::Then::DropSender: tx.reset(); break;
      // The pending poll left a waker behind, but dropping the receiver must neither call it nor
      // leave it for the refused send to call.
      case PollCase::Then::DropReceiver:
        rx.reset();
        EXPECT_FALSE(tx->send(9));
        break;
    }
    // Counted before the polls below, which pass in wakers of their own.
    EXPECT_EQ(wakes[0], c.wakes_a);
    EXPECT_EQ(wakes[1], c.wakes_b);
    if (!rx) continue;
    // With the answer first, 7 was already taken, so the 9 sent later must not arrive and the next
    // poll answers Closed.
    if (c.then == PollCase::Then::Send && !c.answer_first) EXPECT_EQ(rx->poll(waker_of('a')).value(), 9);
    // Taken or never coming: the slot is empty and stays closed, and a poll then stores no waker to wake.
    EXPECT_EQ(rx->poll(waker_of('b')).error(), ReplyPoll::Closed);
    EXPECT_EQ(wakes[1], c.wakes_b);
  }
}

// A coroutine that runs at once and keeps what its one await answered.
struct AwaitingTask {
  // Neither end of the coroutine suspends, so it starts inside the call and its frame frees itself
  // when the body finishes. No handle is kept, which is why the result leaves through references.
  struct promise_type {
    AwaitingTask get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { std::terminate(); }
  };
};

// The receiver is taken by value so that it lives in the coroutine's frame across the suspension.
// `got` and `resumed_on` are references and must outlive the coroutine.
AwaitingTask await_reply(ReplyReceiver<int> rx, std::optional<std::expected<int, ReplyPoll>>& got,
                         std::thread::id& resumed_on) {
  auto answer = co_await rx;
  resumed_on = std::this_thread::get_id();
  got = std::move(answer);
}

TEST(ReplyPolling, ACoroutineIsResumedWithTheAnswerOrClosed) {
  const struct {
    const char* name;
    bool answer_first;
    bool drop_sender;
  } cases[] = {
      {"answered before the await: no suspension", true, false},
      {"answered from another thread", false, false},
      {"sender dropped on another thread", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto ends = make_reply<int>(clock);
    std::optional<ReplySender<int>> tx(std::move(ends.sender));
    if (c.answer_first) ASSERT_TRUE(tx->send(5));
    std::optional<std::expected<int, ReplyPoll>> got;
    std::thread::id resumed_on;
    await_reply(std::move(ends.receiver), got, resumed_on);
    if (c.answer_first) {
      EXPECT_EQ(resumed_on, std::this_thread::get_id());
      EXPECT_EQ(got->value(), 5);
      continue;
    }
    // Still empty, so the call returned at the suspension and not at the end of the body.
    EXPECT_FALSE(got);
    std::thread::id answerer_id;
    std::thread answerer([&] {
      answerer_id = std::this_thread::get_id();
      // Either branch resumes the coroutine on this thread, inside the call that closes or fills
      // the slot. After the join both `got` and `resumed_on` are therefore set.
      if (c.drop_sender) {
        tx.reset();
      } else {
        static_cast<void>(tx->send(6));
      }
    });
    answerer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(resumed_on, answerer_id);
    if (c.drop_sender) {
      EXPECT_EQ(got->error(), ReplyPoll::Closed);
    } else {
      EXPECT_EQ(got->value(), 6);
    }
  }
}

}  // namespace
}  // namespace nomvel::base
