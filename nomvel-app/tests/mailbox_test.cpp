/*
 * Takes the shell mailbox through its life: filling, merging, evicting, draining, closing and
 * delivering to a consumer. Tests push messages into a ShellSharedState and read the queue back as
 * pairs of kind and marker, the marker being the word at byte 112. Tests that need the refused
 * message call shell_mailbox_push directly; the others use a helper that returns just the outcome.
 * Cases run in a loop get a fresh state each, so that one case cannot fill or close the mailbox of
 * the next. The timer is checked along with closing, because closing the mailbox also stops it.
 */
#include "nomvel/app/actor/mailbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "actor_support.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"

namespace nomvel::app {
namespace mailbox_test {

using namespace test_support;

// The test framework builds a new fixture for each test, so each begins with its own mailbox and
// timer.
class Mailbox : public ::testing::Test {
 protected:
  platform::ManualClock clock;
  // Declared after the clock because it is built from it; members are also destroyed in reverse
  // order, so the clock outlives the state.
  ShellSharedState state{clock};

  // The helper's name is qualified because a plain push would find this member instead. A refused
  // message is not returned to the caller here.
  PushOutcome push(ShellMessage m) { return test_support::push(state, std::move(m)); }
  // Reads the flag under the timer's own lock.
  bool timer_stopped() {
    return state.timer.recover([](TimerDeadlines& d, bool) { return d.stopped; });
  }
};

// One push into a mailbox that already holds the given number of plain messages.
struct LimitCase {
  const char* name;
  std::uint8_t kind;
  std::size_t queued;
  PushOutcome outcome;
};

// The limits step up: 960 for ordinary messages, 12,735 for priority ones and 12,736 for shutdown,
// so a shutdown still fits when priority messages no longer do. They apply to the whole queue and
// not to messages of the same sort, since the filling is plain in each row. With 959 queued a
// plain message is accepted as number 960, and with 960 queued it is refused.
const LimitCase kLimits[] = {
    {"ordinary below its limit", kPlain, 959, PushOutcome::Accepted},
    {"ordinary at its limit", kPlain, 960, PushOutcome::Full},
    {"priority without a class below its limit", kUrgent, 12'734, PushOutcome::Accepted},
    {"priority without a class at its limit", kUrgent, 12'735, PushOutcome::Full},
    {"shutdown at the priority limit", kShellShutdown, 12'735, PushOutcome::Accepted},
    {"shutdown at its own limit", kShellShutdown, 12'736, PushOutcome::Full},
};

TEST_F(Mailbox, EachKindOfMessageHasItsLimitAndARefusalHandsTheMessageBack) {
  for (const LimitCase& c : kLimits) {
    SCOPED_TRACE(c.name);
    ShellSharedState fresh(clock);
    prefill(fresh, kPlain, c.queued);
    auto [m, reply] = request(c.kind, clock);
    m.set_word(8, 0xfeed);
    // Copied now because the push below moves the message away.
    const auto before = std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end());

    auto pushed = shell_mailbox_push(fresh, std::move(m));
    if (c.outcome == PushOutcome::Accepted) {
      ASSERT_TRUE(pushed.has_value());
      EXPECT_EQ(queued(fresh), c.queued + 1);
      continue;
    }
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().outcome, c.outcome);
    const auto& back = pushed.error().message;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), back.bytes().begin()));
    EXPECT_TRUE(back.owns(kReplyAt));
    // The sender came back inside the message, so the producer can still answer or retry the
    // request.
    EXPECT_FALSE(reply_closed(reply));
    EXPECT_EQ(queued(fresh), c.queued);
  }
}

// Accepted does not mean the queue grew: the third push leaves no entry, and the first wake-up
// keeps both its place and its marker.
TEST_F(Mailbox, AWakeUpAlreadyQueuedAbsorbsTheNextOne) {
  EXPECT_EQ(push(message(46, 1)), PushOutcome::Accepted);
  EXPECT_EQ(push(message(kPlain, 2)), PushOutcome::Accepted);
  EXPECT_EQ(push(message(46, 3)), PushOutcome::Accepted);
  EXPECT_EQ(queue_of(state), (std::vector<Queued>{{46, 1}, {kPlain, 2}}));
}

// The opposite of the wake-up rule: the old copy goes and the new one joins at the back, behind
// the plain message that was queued in between.
TEST_F(Mailbox, TheNewestOnlyKindMovesToTheBack) {
  push(message(34, 1));
  push(message(kPlain, 2));
  EXPECT_EQ(push(message(34, 3)), PushOutcome::Accepted);
  EXPECT_EQ(queue_of(state), (std::vector<Queued>{{kPlain, 2}, {34, 3}}));
}

TEST_F(Mailbox, AKeyedMessageReplacesOnlyItsCopyAfterTheLastUnkeyedMessage) {
  // Each event has the same key; byte 112 takes no part in it, so the marker tells copies apart
  // without stopping a merge.
  auto event = [](std::uint64_t marker) {
    ShellMessage m = engine_event(2, 24, 5);
    m.set_word(112, marker);
    return m;
  };
  push(event(1));
  push(message(kPlain, 2));  // the barrier
  push(event(3));
  EXPECT_EQ(queued(state), 3u);
  // Event 4 replaces event 3 but not event 1, which lies before the plain message. Merging across
  // that message would change what the consumer sees ahead of it.
  EXPECT_EQ(push(event(4)), PushOutcome::Accepted);
  EXPECT_EQ(queue_of(state), (std::vector<Queued>{{165, 1}, {kPlain, 2}, {165, 4}}));
}

TEST_F(Mailbox, AWindowScopedMessageMergesOnlyWithinItsWindow) {
  auto keyed = [](std::uint64_t marker) {
    ShellMessage m(149);
    m.set_word(16, 77).set_word(112, marker);
    return m;
  };
  push(ShellMessage::envelope(5, keyed(1)));
  push(keyed(2));
  EXPECT_EQ(queued(state), 2u);
  // Replaces the first envelope, past the bare message of the same kind and word. That one is
  // keyed, so it is no barrier, but it has no window and so is left alone.
  push(ShellMessage::envelope(5, keyed(3)));
  const auto q = queue_of(state);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (Queued{149, 2}));
  EXPECT_EQ(q[1].kind, kShellEnvelope);
}

TEST_F(Mailbox, AFullQueueEvictsTheOldestNonPriorityKeyedMessage) {
  // 500 plain messages, the keyed request and 459 more make exactly 960, with the one evictable
  // message in the middle of the queue.
  prefill(state, kPlain, 500);
  auto [keyed, reply] = request(kKeyedRequest, clock);
  push(std::move(keyed));
  prefill(state, kPlain, 459);
  ASSERT_EQ(queued(state), 960u);

  EXPECT_EQ(push(message(kPlain, 9999)), PushOutcome::Accepted);
  EXPECT_EQ(queued(state), 960u);
  EXPECT_EQ(count_kind(state, kKeyedRequest), 0u);
  EXPECT_EQ(queue_of(state).back(), (Queued{kPlain, 9999}));
  EXPECT_TRUE(reply_closed(reply));  // the evicted request's requester is not left waiting

  EXPECT_EQ(push(message(kPlain)), PushOutcome::Full);  // nothing left to evict
}

// The third push leaves markers 200 and 300 in that order, and urgent messages fill the rest. At
// the limit, marker 400 takes the place of 200, which has the same identifier, so the size stays
// put, 300 becomes the front and 400 goes to the back.
TEST_F(Mailbox, AFullQueueLetsAPriorityMessageReplaceTheOldestOfItsClass) {
  auto status = [](std::uint64_t id, std::uint64_t marker) {
    ShellMessage m = engine_event(28, 32, id);  // priority, class 1 over bytes 32-47
    m.set_word(112, marker);
    return m;
  };
  push(status(1, 100));
  push(status(2, 200));
  push(status(1, 300));  // merges by key with the first: now queued after the second
  prefill(state, kUrgent, kShellMailboxPriorityLimit - 2);
  ASSERT_EQ(queued(state), kShellMailboxPriorityLimit);

  EXPECT_EQ(push(status(2, 400)), PushOutcome::Accepted);
  const auto q = queue_of(state);
  EXPECT_EQ(q.size(), kShellMailboxPriorityLimit);
  EXPECT_EQ(q.front(), (Queued{165, 300}));
  EXPECT_EQ(q.back(), (Queued{165, 400}));
  EXPECT_EQ(push(status(3, 500)), PushOutcome::Full);  // no queued message of its class, nothing evictable
}

TEST_F(Mailbox, RequestsThatMustBeAnsweredAreRefusedAtTheLimitEvenWhenSomethingCouldMerge) {
  // The keyed message brings the queue to 960 and must still be there after the refusal. Depths 0
  // to 2 show that the rule looks through envelopes to the kind inside.
  for (std::uint8_t kind : {134, 138, 139, 140, 141}) {
    for (int depth = 0; depth < 3; ++depth) {
      SCOPED_TRACE(::testing::Message() << "kind " << int{kind} << " in " << depth << " envelopes");
      ShellSharedState fresh(clock);
      prefill(fresh, kPlain, 959);
      test_support::push(fresh, message(kKeyedPlain));
      ShellMessage m(kind);
      for (int i = 0; i < depth; ++i) m = ShellMessage::envelope(4, std::move(m));
      EXPECT_EQ(test_support::push(fresh, std::move(m)), PushOutcome::Full);
      EXPECT_EQ(count_kind(fresh, kKeyedPlain), 1u);
    }
  }
  EXPECT_EQ(push(ShellMessage::envelope(4, ShellMessage(140))), PushOutcome::Accepted);  // below the limit
}

TEST_F(Mailbox, AMessageInsideTooManyWindowEnvelopesIsRefusedAndHandedBackWhole) {
  struct DepthCase {
    int envelopes;
    PushOutcome outcome;
  };
  // The first two rows sit on either side of the limit. The last is so deep that code using a
  // stack frame for each envelope could run out of stack.
  static constexpr DepthCase kDepths[] = {
      {static_cast<int>(kShellMaxEnvelopeDepth), PushOutcome::Accepted},
      {static_cast<int>(kShellMaxEnvelopeDepth) + 1, PushOutcome::Full},
      {100'000, PushOutcome::Full},
  };
  for (const DepthCase& c : kDepths) {
    SCOPED_TRACE(::testing::Message() << c.envelopes << " envelopes");
    ShellSharedState fresh(clock);
    // A priority message, so that a recursive rule would look all the way down.
    auto [m, reply] = request(kUrgent, clock);
    // Each pass moves the message so far into a new envelope, so the request ends up innermost and
    // its reply sender is owned through the whole chain.
    for (int i = 0; i < c.envelopes; ++i) m = ShellMessage::envelope(4, std::move(m));
    auto pushed = shell_mailbox_push(fresh, std::move(m));
    if (c.outcome == PushOutcome::Accepted) {
      EXPECT_TRUE(pushed.has_value());
      EXPECT_EQ(queued(fresh), 1u);
      continue;
    }
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error().outcome, c.outcome);
    EXPECT_EQ(queued(fresh), 0u);
    ShellMessage back = std::move(pushed.error().message);
    EXPECT_EQ(back.innermost().kind(), kUrgent);
    EXPECT_FALSE(reply_closed(reply));
    // Dropping it frees every envelope and closes the request's reply.
    { const ShellMessage dropped = std::move(back); }
    EXPECT_TRUE(reply_closed(reply));
  }
}

TEST_F(Mailbox, DrainingRefusesWorkAndKeepsOnePriorityCopyPerClassAside) {
  auto [ack_sender, ack] = base::make_reply<std::uint8_t>(clock);
  ShellMessage shutdown(kShellShutdown);
  // The instant takes two fields, seconds at byte 8 and nanoseconds at byte 16, so the sender is
  // attached beyond them at byte 24.
  shutdown.set_instant(8, 16, clock.now() + 24s).attach(24, std::move(ack_sender));
  // Accepting the shutdown starts the draining; the pushes after it are answered with Draining.
  ASSERT_EQ(push(std::move(shutdown)), PushOutcome::Accepted);

  EXPECT_EQ(push(message(kPlain)), PushOutcome::Draining);
  auto status = [](std::uint64_t id, std::uint64_t marker) {
    ShellMessage m = engine_event(28, 32, id);
    m.set_word(112, marker);
    return m;
  };
  auto [urgent, reply] = request(kUrgent, clock);
  auto pushed = shell_mailbox_push(state, std::move(urgent));
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().outcome, PushOutcome::Draining);
  EXPECT_TRUE(pushed.error().message.owns(kReplyAt));  // the producer's message comes back whole
  EXPECT_EQ(push(status(1, 1)), PushOutcome::Draining);
  EXPECT_EQ(push(status(2, 2)), PushOutcome::Draining);
  EXPECT_EQ(push(status(1, 3)), PushOutcome::Draining);

  // The plain message is not kept. Status 1 with marker 1 gives way to marker 3 of the same class,
  // which goes to the back, while status 2 and the classless urgent message stay. The main queue
  // still holds just the shutdown.
  EXPECT_EQ(queue_of(state, true), (std::vector<Queued>{{kUrgent, 0}, {165, 2}, {165, 3}}));
  EXPECT_EQ(queue_of(state), (std::vector<Queued>{{kShellShutdown, 0}}));
}

// When the side queue is full, the newest messages are the ones left out: the last marker kept is
// the limit minus one. Producers get the same outcome whether or not a copy was kept.
TEST_F(Mailbox, TheSideQueueHoldsAtMostItsLimit) {
  push(ShellMessage(kShellShutdown));
  for (std::size_t i = 0; i < kShellSideQueueLimit + 5; ++i)
    ASSERT_EQ(push(message(kUrgent, i)), PushOutcome::Draining);
  const auto side = queue_of(state, true);
  ASSERT_EQ(side.size(), kShellSideQueueLimit);
  EXPECT_EQ(side.back().marker, kShellSideQueueLimit - 1);
}

// With two owners, the first release returns false and pushes still work; the second returns true
// and closes the mailbox to pushes and new owners. The four messages queued by then are still
// delivered in order.
TEST_F(Mailbox, AfterTheLastOwnerGoesTheQueueIsDeliveredThenTheEnd) {
  ASSERT_TRUE(register_shell_owner(state));
  ASSERT_TRUE(register_shell_owner(state));
  for (std::uint64_t i = 1; i <= 3; ++i) push(message(kPlain, i));
  EXPECT_FALSE(release_shell_owner(state));
  EXPECT_EQ(push(message(kPlain, 4)), PushOutcome::Accepted);
  EXPECT_TRUE(release_shell_owner(state));
  EXPECT_EQ(push(message(kPlain, 5)), PushOutcome::Closed);
  EXPECT_FALSE(register_shell_owner(state));

  for (std::uint64_t i = 1; i <= 4; ++i) {
    const ShellMessage m = recv_shell_message(state);
    EXPECT_EQ(m.kind(), kPlain);
    EXPECT_EQ(m.word(112), i);
  }
  EXPECT_EQ(recv_shell_message(state).kind(), kShellNoMoreMessages);
  // Asked twice because the end is a lasting state, not an entry that one receive uses up.
  EXPECT_EQ(recv_shell_message(state).kind(), kShellNoMoreMessages);
  EXPECT_TRUE(timer_stopped());
}

// One more owner would wrap the count to 0. The registration is refused, the mailbox closes and
// the count stays at its maximum.
TEST_F(Mailbox, AnOwnerCountAtItsMaximumClosesInsteadOfWrapping) {
  state.mailbox.recover([](ShellMailbox& box, bool) { box.owners = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_FALSE(register_shell_owner(state));
  EXPECT_EQ(push(message(kPlain)), PushOutcome::Closed);
  EXPECT_TRUE(timer_stopped());
  EXPECT_EQ(state.mailbox.recover([](ShellMailbox& box, bool) { return box.owners; }),
            std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Mailbox, ClosingHandsBackEveryQueuedMessageAndDropsTheCopiesAside) {
  auto [keyed, reply] = request(kKeyedRequest, clock);
  push(std::move(keyed));
  push(message(kPlain, 2));
  const auto taken = close_shell_mailbox(state);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].kind(), kKeyedRequest);
  EXPECT_EQ(taken[1].word(112), 2u);
  EXPECT_FALSE(reply_closed(reply));  // the caller holds it now, to answer it
  EXPECT_EQ(queued(state), 0u);
  // Unlike after the last owner's release, nothing is left to deliver: the queue went to the
  // caller of close.
  EXPECT_EQ(recv_shell_message(state).kind(), kShellNoMoreMessages);
  EXPECT_TRUE(timer_stopped());
}

TEST_F(Mailbox, RequestsStillQueuedWhenTheMailboxGoesAwayAreClosed) {
  auto [inner, in_envelope] = request(kPlain, clock);
  auto [plain, queued_plain] = request(kPlain, clock);
  {
    // Lives only in this block. Its end destroys the queued messages and with them their reply
    // senders, including the one inside an envelope.
    ShellSharedState gone(clock);
    test_support::push(gone, ShellMessage::envelope(3, std::move(inner)));
    test_support::push(gone, std::move(plain));
    EXPECT_FALSE(reply_closed(in_envelope));
  }
  EXPECT_TRUE(reply_closed(in_envelope));
  EXPECT_TRUE(reply_closed(queued_plain));
}

// The ways the mailbox closes; each resets the timer only after letting go of the mailbox lock.
struct CloseCase {
  const char* name;
  void (*close)(ShellSharedState&);
};
// Lambdas without captures convert to the plain function pointer. The second row closes the
// mailbox only because the test registers exactly one owner beforehand.
const CloseCase kCloses[] = {
    {"close", [](ShellSharedState& s) { (void)close_shell_mailbox(s); }},
    {"last owner released", [](ShellSharedState& s) { (void)release_shell_owner(s); }},
    {"owner count overflow",
     [](ShellSharedState& s) {
       s.mailbox.recover([](ShellMailbox& box, bool) { box.owners = std::numeric_limits<std::uint64_t>::max(); });
       (void)register_shell_owner(s);
     }},
};

TEST_F(Mailbox, TheTimerIsResetOnlyAfterTheMailboxLockIsReleased) {
  for (const CloseCase& c : kCloses) {
    SCOPED_TRACE(c.name);
    ShellSharedState fresh(clock);
    register_shell_owner(fresh);
    // Atomic because this thread spins on it while the holder runs. The plain flags beside it are
    // written by the holder and read only after it is joined.
    std::atomic<bool> holding{false};
    bool stopped_while_held = true;
    bool saw_closed = false;
    // Holds the timer lock until it has seen the mailbox closed. Were the mailbox lock held over the reset, the
    // closer would wait for this thread and this thread for the closer (until this one gives up after 10 s).
    std::thread holder([&] {
      fresh.timer.recover([&](TimerDeadlines& d, bool) {
        holding = true;
        const auto limit = std::chrono::steady_clock::now() + 10s;
        while (!saw_closed && std::chrono::steady_clock::now() < limit) {
          // Takes the mailbox lock inside the timer lock, the reverse of a closer that would reset
          // the timer under the mailbox lock. The lock is let go on each turn so the closer can
          // get in.
          saw_closed = fresh.mailbox.recover([](ShellMailbox& box, bool) { return box.closed; });
          std::this_thread::yield();
        }
        stopped_while_held = d.stopped;
      });
    });
    while (!holding) std::this_thread::yield();
    // Started only once the timer lock is held, so the closer is sure to find it taken.
    auto closer = base::Thread::start("closer", [&] { c.close(fresh); });
    ASSERT_TRUE(closer.has_value());
    holder.join();
    ASSERT_TRUE(closer->join_until(std::chrono::steady_clock::now() + 10s).has_value());
    EXPECT_TRUE(saw_closed);
    EXPECT_FALSE(stopped_while_held);
    EXPECT_TRUE(fresh.timer.recover([](TimerDeadlines& d, bool) { return d.stopped; }));
  }
}

// An exception thrown under the lock poisons it. The next push takes the lock over and clears the
// mark, and the message queued before the throw is still delivered first.
TEST_F(Mailbox, APoisonedLockIsTakenOverAndTheQueueStaysUsable) {
  push(message(kPlain, 1));
  EXPECT_THROW(state.mailbox.recover([](ShellMailbox&, bool) -> int { throw 1; }), int);
  ASSERT_TRUE(state.mailbox.poisoned());
  EXPECT_EQ(push(message(kPlain, 2)), PushOutcome::Accepted);
  EXPECT_FALSE(state.mailbox.poisoned());
  EXPECT_EQ(recv_shell_message(state).word(112), 1u);
  EXPECT_EQ(recv_shell_message(state).word(112), 2u);
}

TEST_F(Mailbox, ProducersOnManyThreadsReachTheWaitingConsumerInTheirOwnOrder) {
  constexpr std::uint64_t kProducers = 4;
  constexpr std::uint64_t kEach = 200;  // all fit under the ordinary limit
  std::vector<std::uint64_t> received;
  auto consumer = base::Thread::start("nomvel-shell", [&] {
    for (;;) {
      ShellMessage m = recv_shell_message(state);
      if (m.kind() == kShellNoMoreMessages) return;
      received.push_back(m.word(112));
    }
  });
  ASSERT_TRUE(consumer.has_value());
  ASSERT_TRUE(clock.await_waiters(1));  // the consumer sleeps on an empty mailbox

  // Keeps the mailbox open while the producers run. Releasing this sole owner after they are
  // joined closes it, and the resulting end message stops the consumer's loop.
  ASSERT_TRUE(register_shell_owner(state));
  std::vector<std::thread> producers;
  for (std::uint64_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // The marker carries the producer in its high half and the sequence number in its low half:
      // producer 2, message 5 gives 0x200000005.
      for (std::uint64_t i = 0; i < kEach; ++i) ASSERT_EQ(push(message(kPlain, p << 32 | i)), PushOutcome::Accepted);
    });
  }
  for (auto& t : producers) t.join();
  release_shell_owner(state);
  ASSERT_TRUE(consumer->join_until(std::chrono::steady_clock::now() + 10s).has_value());

  ASSERT_EQ(received.size(), kProducers * kEach);
  std::vector<std::uint64_t> next(kProducers, 0);
  for (std::uint64_t marker : received) {
    const std::uint64_t p = marker >> 32;
    // Each producer's numbers must arrive as 0, 1, 2 and so on. How the producers interleave is
    // left open.
    EXPECT_EQ(marker & 0xffffffffu, next[p]++);
  }
}

}  // namespace
}  // namespace nomvel::app
