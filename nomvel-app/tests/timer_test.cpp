/*
 * Two groups of tests cover the timer deadlines. The first calls TimerDeadlines directly, passing
 * the current instant by hand and reading back what fires and what stays armed. The second runs
 * the worker on its own thread over a manual clock, with the test reading the mailbox the worker
 * posts to. Those tests follow a handshake: wait until the worker sleeps towards the expected
 * instant, mark the waits seen so far, move the clock, then wait for the next sleep. Skipping a
 * step would race the test against the thread.
 */
#include "nomvel/app/actor/timer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "actor_support.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"

namespace nomvel::app {
namespace timer_test {

using namespace test_support;
using time_point = platform::Clock::time_point;

const time_point T0 = time_point(std::chrono::seconds(100));

// The number shows at both ends of the 16 bytes: key(1) starts with 1 and ends with 0xA1. A test
// can then tell that a whole key was copied, and keys sort by their number through the first byte.
TimerKey key(std::uint8_t n) {
  TimerKey k{};
  k[0] = n;
  k[15] = static_cast<std::uint8_t>(0xA0 | n);
  return k;
}

// Every deadline armed at `at`, each with a value of its own.
void arm_all(TimerDeadlines& d, time_point at) {
  d.arm_deadline(at);
  d.arm_kind_163(at);
  d.arm_kind_36(at);
  d.arm_kind_37(at);
  d.arm_kind_38(at);
  // Each table gets one entry under a key of its own, so a message built from the wrong table
  // shows a wrong key as well as a wrong value.
  d.arm_kind_149(key(1), at, 0x11);
  d.arm_kind_150(key(2), at, 22, at + 5s);
  d.arm_kind_152(key(3), at, 33);
  d.arm_kind_153(key(4), at);
  d.arm_kind_161(key(5), at, 55);
  d.arm_kind_157(key(6), at, 66);
  d.arm_kind_158(key(7), at, 77);
  d.arm_kind_159(at, 88, 0x99);
  d.arm_kind_105(at, {1, 2, 3, 4, 5});
}

// The order is by storage place, not by number: 46, 163, 36, 37 and 38 sit in slots 0 to 4, then
// come the keyed tables, then 159 in slot 6 and 105 in slot 7.
constexpr std::uint8_t kPassOrder[] = {46, 163, 36, 37, 38, 149, 150, 152, 153, 161, 157, 158, 159, 105};

TEST(TimerDeadlines, APassTakesOneDeadlineInTheFixedOrder) {
  TimerDeadlines d;
  arm_all(d, T0);
  d.arm_kind_164(T0);  // slot 5 is the heartbeat's, never part of a pass
  // A deadline is due from its exact instant on: nothing fires one nanosecond early, while the
  // loop below empties everything at T0 itself.
  EXPECT_FALSE(d.take_expired(T0 - 1ns).has_value());
  // The loop ends only because taking a deadline also removes it.
  std::vector<std::uint8_t> kinds;
  while (auto firing = d.take_expired(T0)) kinds.push_back(timer_message_kind(firing->source));
  EXPECT_EQ(kinds, std::vector<std::uint8_t>(std::begin(kPassOrder), std::end(kPassOrder)));
  EXPECT_EQ(d.slot5, Deadline(T0));
  // The heartbeat is left out of a pass but still counts for how long to sleep, so it alone
  // remains as the next deadline.
  EXPECT_EQ(d.next_deadline(), Deadline(T0));
}

// Where each posted message carries its values.
struct Carried {
  std::uint8_t kind;
  // The position counts in bytes for both widths, so neighbouring 8-byte values stand at 8, 16, 24
  // and so on.
  std::size_t at;
  std::uint8_t width;  // 1 or 8 bytes
  std::uint64_t value;
};
// For the keyed kinds, the key's first byte lands at 16 and its last at 31, as 1 and 0xA1 do for
// kind 149. Kind 150 also carries its second instant from byte 32: armed at T0 + 5s with T0 at 100
// seconds, it reads 105 there and 0 at byte 40.
const Carried kCarried[] = {
    {149, 1, 1, 0x11}, {149, 16, 1, 1},    {149, 31, 1, 0xA1}, {150, 8, 8, 22}, {150, 16, 1, 2}, {150, 32, 8, 105},
    {150, 40, 8, 0},   {152, 8, 8, 33},    {152, 16, 1, 3},    {153, 16, 1, 4}, {161, 8, 8, 55}, {157, 8, 8, 66},
    {158, 8, 8, 77},   {158, 31, 1, 0xA7}, {159, 1, 1, 0x99},  {159, 8, 8, 88}, {105, 8, 8, 1},  {105, 16, 8, 2},
    {105, 24, 8, 3},   {105, 32, 8, 4},    {105, 40, 8, 5},
};

TEST(TimerDeadlines, EachPostedMessageCarriesItsValuesInPlace) {
  TimerDeadlines d;
  arm_all(d, T0);
  std::vector<ShellMessage> posted;
  while (auto firing = d.take_expired(T0)) posted.push_back(timer_message(*firing));
  for (const Carried& c : kCarried) {
    SCOPED_TRACE(::testing::Message() << "kind " << int{c.kind} << " byte " << c.at);
    // The first match is enough because arm_all arms one deadline per kind.
    auto m = std::find_if(posted.begin(), posted.end(), [&](const ShellMessage& p) { return p.kind() == c.kind; });
    ASSERT_NE(m, posted.end());
    EXPECT_EQ(c.width == 1 ? m->byte(c.at) : m->word(c.at), c.value);
  }
}

TEST(TimerDeadlines, TheEarliestEntryOfATableFiresFirst) {
  TimerDeadlines d;
  // The later deadline is armed first, so arrival order cannot be what puts key(1) in front.
  d.arm_kind_152(key(9), T0 + 2s, 1);
  d.arm_kind_152(key(1), T0 + 1s, 2);
  auto first = d.take_expired(T0 + 5s);
  auto second = d.take_expired(T0 + 5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->key, key(1));
  EXPECT_EQ(first->value, 2u);
  EXPECT_EQ(second->key, key(9));
  EXPECT_FALSE(d.take_expired(T0 + 5s).has_value());
}

TEST(TimerDeadlines, Table2FiresOnlyOnceItsSecondInstantIsSet) {
  TimerDeadlines d;
  d.arm_kind_150(key(1), T0, 7, std::nullopt);
  d.arm_kind_150(key(2), T0 + 1s, 7, T0 + 9s);
  d.arm_kind_152(key(3), T0 + 3s, 0);
  // The earliest table-2 entry has no second instant: table 2 is passed over, and waiting for it would only spin.
  auto firing = d.take_expired(T0 + 5s);
  ASSERT_TRUE(firing.has_value());
  EXPECT_EQ(firing->source, TimerSource::table3);
  // Only the earliest entry of table 2 is considered. key(2) has been due since T0 + 1s and has
  // its second instant, yet it stays behind key(1), which has none.
  EXPECT_FALSE(d.take_expired(T0 + 5s).has_value());
  // Table 2 gives no wake-up time while its earliest entry is blocked, even though two entries are
  // stored.
  EXPECT_EQ(d.next_deadline(), std::nullopt);

  d.arm_kind_150(key(1), T0 + 2s, 7, T0 + 8s);  // same sequence: the earlier deadline stays, the instant is set
  firing = d.take_expired(T0 + 5s);
  ASSERT_TRUE(firing.has_value());
  EXPECT_EQ(firing->key, key(1));
  EXPECT_EQ(firing->deadline, T0);
  EXPECT_EQ(firing->second, Deadline(T0 + 8s));
}

TEST(TimerDeadlines, ArmRulesKeepReplaceOrIgnore) {
  TimerDeadlines d;
  // The returned flag says whether the timer has to be woken, which is not the same as whether the
  // stored deadline changed.
  EXPECT_TRUE(d.arm_kind_37(T0 + 5s));
  d.arm_kind_37(T0 + 9s);
  EXPECT_EQ(d.slot3, Deadline(T0 + 5s));  // 37 keeps the earlier
  d.arm_kind_36(T0 + 5s);
  d.arm_kind_36(T0 + 9s);
  EXPECT_EQ(d.slot2, Deadline(T0 + 9s));  // 36 replaces
  d.arm_kind_38(T0 + 9s);
  d.arm_kind_38(T0 + 5s);
  EXPECT_EQ(d.slot4, Deadline(T0 + 5s));

  // Kind 159 compares the sequence first and the deadline only on a tie. Against sequence 10 at T0
  // + 5s, sequence 9 loses although its T0 + 1s is earlier.
  d.arm_kind_159(T0 + 5s, 10, 1);
  EXPECT_TRUE(d.arm_kind_159(T0 + 1s, 9, 2));  // smaller sequence: unchanged, but the timer is still woken
  EXPECT_EQ(d.slot6.sequence, 10u);
  EXPECT_EQ(d.slot6.byte, 1);
  d.arm_kind_159(T0 + 7s, 10, 3);  // equal sequence, later deadline: unchanged
  EXPECT_EQ(d.slot6.deadline, Deadline(T0 + 5s));
  d.arm_kind_159(T0 + 2s, 10, 4);  // equal sequence, earlier deadline: replaced
  EXPECT_EQ(d.slot6.deadline, Deadline(T0 + 2s));
  EXPECT_EQ(d.slot6.byte, 4);
  // A cancel with sequence 9 leaves the entry of sequence 10 armed; the matching one clears it.
  d.cancel_kind_159(9);
  EXPECT_TRUE(d.slot6.deadline.has_value());
  d.cancel_kind_159(10);
  EXPECT_FALSE(d.slot6.deadline.has_value());

  // The two instants are merged separately: 5s against 9s keeps 5s, and 20s against 10s takes 10s,
  // so the final pair comes from two different calls.
  d.arm_kind_150(key(1), T0 + 5s, 3, T0 + 20s);
  EXPECT_FALSE(d.arm_kind_150(key(1), T0 + 1s, 4, T0 + 2s));  // another sequence: nothing, no wake
  EXPECT_EQ(d.table2.at(key(1)).deadline, T0 + 5s);
  EXPECT_TRUE(d.arm_kind_150(key(1), T0 + 9s, 3, T0 + 10s));  // same: each keeps its earlier value
  EXPECT_EQ(d.table2.at(key(1)).deadline, T0 + 5s);
  EXPECT_EQ(d.table2.at(key(1)).second, Deadline(T0 + 10s));

  // The limit counts distinct identifiers, not calls, which is why key(8) can still be moved once
  // the table is full.
  for (std::uint8_t n = 1; n <= 8; ++n) EXPECT_TRUE(d.arm_kind_153(key(n), T0 + 5s));
  EXPECT_FALSE(d.arm_kind_153(key(9), T0 + 5s));  // a ninth identifier is ignored, no wake
  EXPECT_EQ(d.table4.size(), kTimerKind153Keys);
  EXPECT_TRUE(d.arm_kind_153(key(8), T0 + 1s));  // a present one is still moved
  EXPECT_EQ(d.table4.at(key(8)).deadline, T0 + 1s);

  // The five values act as one identity: a difference in the last alone, 6 instead of 5, leaves
  // the deadline armed.
  d.arm_kind_105(T0, {1, 2, 3, 4, 5});
  d.cancel_kind_105({1, 2, 3, 4, 6});
  EXPECT_TRUE(d.slot7.deadline.has_value());
  d.cancel_kind_105({1, 2, 3, 4, 5});
  EXPECT_FALSE(d.slot7.deadline.has_value());

  EXPECT_TRUE(d.arm_deadline(T0));
  EXPECT_FALSE(d.arm_deadline(T0));  // unchanged: no wake
  // Clearing an armed slot 0 counts as a change, so the timer is woken to work out its sleep
  // again.
  EXPECT_TRUE(d.arm_deadline(std::nullopt));
  EXPECT_FALSE(d.slot0.has_value());
}

TEST(TimerDeadlines, AfterAResetOnlySlot0IsStillStored) {
  TimerDeadlines d;
  arm_all(d, T0);
  // The reset empties the other places and makes later arms for them report no wake, while slot 0
  // keeps its value and still accepts new ones.
  d.reset();
  EXPECT_EQ(d.slot0, Deadline(T0));
  EXPECT_FALSE(d.arm_kind_163(T0));
  EXPECT_FALSE(d.arm_kind_152(key(1), T0, 0));
  EXPECT_TRUE(d.arm_deadline(T0 + 1s));
  EXPECT_EQ(d.slot0, Deadline(T0 + 1s));
  EXPECT_FALSE(d.slot1.has_value());
  EXPECT_TRUE(d.table3.empty());
  EXPECT_FALSE(d.slot7.deadline.has_value());
}

// The timer on its own thread, driven by the manual clock; the test is the consumer of the mailbox.
class TimerWorker : public ::testing::Test {
 protected:
  // The thread starts in the constructor body, after every member exists. It holds its own shared
  // pointer to the state. The check is an EXPECT because a fatal assertion returns from its
  // function, which a constructor does not allow.
  TimerWorker() {
    auto started = base::Thread::start("nomvel-timer", [s = state] { run_timer_worker(s); });
    EXPECT_TRUE(started.has_value());
    if (started) timer = std::move(*started);
    // The manual clock has not moved since t0, so the worker's first beat is due exactly one
    // heartbeat after it.
    heartbeat = t0 + kTimerHeartbeat;
  }
  // The reset tells a worker that is still running to end, and the join then waits for it before
  // the clock it sleeps on is destroyed. The limit is in real time, since the manual clock stands
  // still here.
  ~TimerWorker() override {
    reset_timer_deadlines(*state);
    (void)timer.join_until(std::chrono::steady_clock::now() + 10s);
  }

  // False means the worker was still running after ten real seconds, so a hang fails the test
  // instead of blocking it.
  bool ended() { return timer.join_until(std::chrono::steady_clock::now() + 10s).has_value(); }
  // Marks the waits so far; the next await looks only at later ones.
  std::size_t mark() { return clock.timer_waits(); }
  void advance_to(time_point at) { manual.advance(at - manual.now()); }

  // The order of declaration matters: the watched clock refers to the manual one, the state is
  // built on the watched clock, and the thread comes last so that it is destroyed first.
  platform::ManualClock manual;
  WatchedClock clock{manual};
  std::shared_ptr<ShellSharedState> state = std::make_shared<ShellSharedState>(clock);
  const time_point t0 = manual.now();
  time_point heartbeat;
  base::Thread timer;
};

TEST_F(TimerWorker, PostsEveryExpiredDeadlineOnePerPassInOrder) {
  ASSERT_TRUE(clock.await_timer_wait(0, heartbeat));
  // These two edits go straight into the deadlines; the arm call after them wakes the worker,
  // which then finds all of them at once and sleeps towards the earliest, 500ms.
  state->timer.recover([&](TimerDeadlines& d, bool) { arm_all(d, t0 + 1s); });
  state->timer.recover([&](TimerDeadlines& d, bool) { d.arm_kind_152(key(8), t0 + 500ms, 1); });
  arm_timer_kind_152(*state, key(9), t0 + 1s, 2);  // wakes the timer
  ASSERT_TRUE(clock.await_timer_wait(0, t0 + 500ms));
  advance_to(t0 + 1s);

  std::vector<std::uint8_t> kinds;
  std::vector<std::uint8_t> table3_keys;
  // arm_all gives one message per kind and table 3 holds two entries more, so 14 + 2 = 16 messages
  // are expected.
  for (std::size_t i = 0; i < std::size(kPassOrder) + 2; ++i) {
    ShellMessage m = recv_shell_message(*state);
    kinds.push_back(m.kind());
    if (m.kind() == 152) table3_keys.push_back(m.byte(16));
  }
  EXPECT_EQ(kinds,
            (std::vector<std::uint8_t>{46, 163, 36, 37, 38, 149, 150, 152, 152, 152, 153, 161, 157, 158, 159, 105}));
  // key(8) is due at 500ms; key(3) and key(9) tie at one second and fall back to key order.
  EXPECT_EQ(table3_keys, (std::vector<std::uint8_t>{8, 3, 9}));  // earliest deadline first, then identifier
}

TEST_F(TimerWorker, AFullMailboxDelaysAWakeUpBy25msUntilThereIsRoom) {
  prefill(*state, kUrgent, kShellMailboxPriorityLimit);
  arm_timer_deadline(*state, t0 + 1s);
  ASSERT_TRUE(clock.await_timer_wait(0, t0 + 1s));

  // The mark is taken before the clock moves, so the next await cannot be satisfied by a sleep
  // that began earlier.
  auto m = mark();
  advance_to(t0 + 1s);
  ASSERT_TRUE(clock.await_timer_wait(m, t0 + 1s + 25ms));
  m = mark();
  advance_to(t0 + 1s + 25ms);
  ASSERT_TRUE(clock.await_timer_wait(m, t0 + 1s + 50ms));
  EXPECT_EQ(count_kind(*state, 46), 0u);

  // Taking a message does not cut the worker's sleep short: the freed place is used at the next
  // 25ms retry, at t0 + 1s + 50ms.
  EXPECT_EQ(recv_shell_message(*state).kind(), kUrgent);  // room for one
  m = mark();
  advance_to(t0 + 1s + 50ms);
  ASSERT_TRUE(clock.await_timer_wait(m, heartbeat));
  EXPECT_EQ(queue_of(*state).back().kind, 46);
  // Slot 0 is empty once its message is in the queue, so it does not fire again.
  EXPECT_FALSE(state->timer.recover([](TimerDeadlines& d, bool) { return d.slot0.has_value(); }));
}

TEST_F(TimerWorker, BeatsEveryMinuteAndDropsABeatThatFindsNoRoom) {
  ASSERT_TRUE(clock.await_timer_wait(0, heartbeat));
  advance_to(heartbeat);
  EXPECT_EQ(recv_shell_message(*state).kind(), 164);

  prefill(*state, kPlain, kShellMailboxLimit);
  auto m = mark();
  advance_to(heartbeat + kTimerHeartbeat);
  ASSERT_TRUE(clock.await_timer_wait(m, heartbeat + 2 * kTimerHeartbeat));  // not retried before the next beat
  EXPECT_EQ(count_kind(*state, 164), 0u);

  // The shutdown message is accepted even though the mailbox is full of plain ones; the next beat
  // is then tried against a mailbox that is both full and shutting down.
  ASSERT_EQ(push(*state, ShellMessage(kShellShutdown)), PushOutcome::Accepted);
  m = mark();
  advance_to(heartbeat + 2 * kTimerHeartbeat);
  ASSERT_TRUE(clock.await_timer_wait(m, heartbeat + 3 * kTimerHeartbeat));
  EXPECT_EQ(count_kind(*state, 164), 0u);
  EXPECT_EQ(side_queued(*state), 0u);  // a heartbeat is not priority: nothing kept aside
}

TEST_F(TimerWorker, TheShellCanAskForAnEarlierHeartbeat) {
  ASSERT_TRUE(clock.await_timer_wait(0, heartbeat));
  arm_timer_kind_164(*state, t0 + 10s);
  ASSERT_TRUE(clock.await_timer_wait(0, t0 + 10s));
  auto m = mark();
  advance_to(t0 + 10s);
  EXPECT_EQ(recv_shell_message(*state).kind(), 164);
  // The following beat counts from the one that fired early, not from the original schedule.
  ASSERT_TRUE(clock.await_timer_wait(m, t0 + 10s + kTimerHeartbeat));
}

TEST_F(TimerWorker, AClosedMailboxEndsTheWorker) {
  ASSERT_TRUE(clock.await_timer_wait(0, heartbeat));
  state->mailbox.recover([](ShellMailbox& box, bool) { box.closed = true; });  // closed, timer not yet stopped
  arm_timer_kind_36(*state, t0 + 1s);
  advance_to(t0 + 1s);
  EXPECT_TRUE(ended());
  // The worker ended because of the mailbox: the deadlines were never reset, so their stopped flag
  // is still false.
  EXPECT_FALSE(state->timer.recover([](TimerDeadlines& d, bool) { return d.stopped; }));
}

TEST_F(TimerWorker, AResetEndsTheWorkerAndLaterArmsAreIgnoredButSlot0) {
  ASSERT_TRUE(clock.await_timer_wait(0, heartbeat));
  reset_timer_deadlines(*state);
  EXPECT_TRUE(ended());
  arm_timer_kind_163(*state, t0 + 1s);
  arm_timer_deadline(*state, t0 + 2s);
  // Slot 0 takes the new value although no worker is left to fire it.
  state->timer.recover([&](TimerDeadlines& d, bool) {
    EXPECT_FALSE(d.slot1.has_value());
    EXPECT_EQ(d.slot0, Deadline(t0 + 2s));
  });
}

TEST_F(TimerWorker, ADrainingMailboxDropsTimerMessages) {
  ASSERT_TRUE(push(*state, ShellMessage(kShellShutdown)) == PushOutcome::Accepted);
  arm_timer_kind_37(*state, t0 + 1s);
  ASSERT_TRUE(clock.await_timer_wait(0, t0 + 1s));
  auto m = mark();
  advance_to(t0 + 1s);
  ASSERT_TRUE(clock.await_timer_wait(m, heartbeat));  // dropped, not re-armed
  // The one message left is the shutdown itself.
  EXPECT_EQ(queued(*state), 1u);
}

}  // namespace
}  // namespace nomvel::app
