/*
 * Takes a page record guard through its life: issued, claimed live, then ended once by a reason, a
 * deadline, a changed identity or a failure. A waiter is first added and then polled with a waker,
 * and the end that wins fixes the state and wakes the registered waiters. Time is a manual clock
 * plus a millisecond value passed to the calls, so the two deadlines can be moved past separately;
 * passing 0 keeps the millisecond one out of play. The last tests race ends, polls and new waiters
 * on several threads.
 */
#include "nomvel/agentic/policy/work_browser_human.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "observation/page_registry_fixture.hpp"
#include "policy/poisoned_lock.hpp"

namespace work_browser_human_test {

using poisoned_lock_testing::poison;

using namespace page_registry_testing;
using nomvel::platform::ManualClock;
using policy::GuardTimeLeft;
using policy::PageRecordGuard;
using policy::TaskWaker;

// The one right identity: the tests for mismatches change a single part of it at a time. The claim
// uses its first and third ids, and the sequence is 7.
const policy::GuardIdentity kIdentity{id(1, 0xCA), kLeaseToken, kRegistrySecond, 7};

// A guard issued on `clock` with both deadlines 60 s ahead, live unless asked otherwise.
std::shared_ptr<PageRecordGuard> guard_on(ManualClock& clock, bool live = true) {
  auto guard = policy::new_page_record_guard(kIdentity, kStartUrl, clock, 60s);
  // Claiming takes the guard from issued, state 0, to live, state 1; it needs the same ids and URL
  // the guard was issued with.
  if (live) EXPECT_TRUE(policy::claim_page_record_guard(*guard, kIdentity.first, kIdentity.third, kStartUrl, 0));
  return guard;
}

// Converts the clock with the policy's own function, so the result can be compared with a guard's
// deadline_ms.
std::uint64_t ms_of(ManualClock& clock) { return policy::monotonic_ms(clock.now()); }

// A waker of `task` that counts its wakes.
TaskWaker counting(const void* task, std::atomic<int>& wakes) {
  // The counter is held by reference and has to outlive the waker; the task pointer only tells one
  // task from another.
  return TaskWaker(task, [&wakes] { wakes.fetch_add(1); });
}

TEST(PageRecordGuard, EachReasonEndsItOnceAndWakesOnce) {
  struct Case {
    std::uint8_t reason;
    std::uint8_t state;
  };
  // Reasons 2 to 6 become the state of the same number. Anything else, here 0, 1, 7 and 255, ends
  // the guard in state 5 rather than being ignored.
  const std::vector<Case> cases = {{0, 5}, {1, 5}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 5}, {255, 5}};
  for (const Case& c : cases) {
    ManualClock clock;
    auto guard = guard_on(clock);
    std::atomic<int> wakes{0};
    const auto wait = policy::add_guard_waiter(guard, 0);
    ASSERT_TRUE(wait);
    // True tells the task to wait, and its waker is now registered; false would mean the guard is
    // no longer live.
    EXPECT_TRUE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&c, wakes)));
    EXPECT_TRUE(policy::advance_page_record_state(*guard, c.reason));
    // The first end is final: a later one with another reason is refused and changes neither the
    // state nor the number of wakes.
    EXPECT_FALSE(policy::advance_page_record_state(*guard, policy::kGuardEndReleased));
    EXPECT_EQ(policy::guard_state(*guard, 0), c.state) << int(c.reason);
    EXPECT_EQ(wakes.load(), 1) << int(c.reason);
    EXPECT_FALSE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&c, wakes)));
    EXPECT_FALSE(policy::add_guard_waiter(guard, 0));
    EXPECT_EQ(wakes.load(), 1);
  }
}

TEST(PageRecordGuard, AStateAboveSixReadsAsIssued) {
  ManualClock clock;
  auto guard = guard_on(clock);
  // Stored directly, since no end produces this value. Reading maps it to issued, but a claim
  // looks for the real issued value and so fails.
  guard->state.store(7);
  EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardIssued);
  // Not a live value either: nothing ends or claims it.
  EXPECT_FALSE(policy::advance_page_record_state(*guard, policy::kGuardEndReleased));
  EXPECT_FALSE(policy::claim_page_record_guard(*guard, kIdentity.first, kIdentity.third, kStartUrl, 0));
}

TEST(PageRecordGuard, EitherDeadlineExpiresIt) {
  {
    // The instant deadline passes while the millisecond one lies ahead.
    ManualClock clock;
    auto guard = guard_on(clock);
    // Puts the millisecond deadline out of reach, leaving the clock's instant deadline to decide.
    guard->deadline_ms = std::numeric_limits<std::uint64_t>::max();
    clock.advance(60s - 1ns);
    EXPECT_EQ(policy::guard_state(*guard, ms_of(clock)), policy::kGuardLive);
    // Completes exactly 60 s: the deadline itself already counts as expired, and one nanosecond
    // earlier did not.
    clock.advance(1ns);
    EXPECT_EQ(policy::guard_state(*guard, ms_of(clock)), policy::kGuardExpired);
  }
  {
    // The millisecond deadline passes first.
    ManualClock clock;
    auto guard = guard_on(clock);
    // The clock stays put here, so the 60 s deadline is far off and the passed time decides: 999
    // is live, 1'000 is expired.
    guard->deadline_ms = 1'000;
    EXPECT_EQ(policy::guard_state(*guard, 999), policy::kGuardLive);
    EXPECT_EQ(policy::guard_state(*guard, 1'000), policy::kGuardExpired);
  }
  {
    // A guard is never issued for longer than the span.
    ManualClock clock;
    auto guard = policy::new_page_record_guard(kIdentity, kStartUrl, clock, 3600s);
    // The 3600 s asked for are cut to the span, which on this untouched clock gives a deadline_ms
    // of 540'000.
    EXPECT_EQ(guard->deadline - clock.now(), policy::kPageRecordGuardSpan);
    EXPECT_EQ(guard->deadline_ms, 540'000u);
  }
}

TEST(PageRecordGuard, TimeLeftIsTheSmallestBound) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::chrono::nanoseconds elapsed;  // of the 60 s instant deadline
    std::uint64_t deadline_ms;
    std::uint64_t now_ms;
    std::uint64_t limit_ms;
    bool live;
    // The number is a point in time on the now_ms scale, not a duration. When the first part is
    // false, the number is the limit that was passed in.
    GuardTimeLeft answer;
  };
  // In the first case 49.9995 s remain, cut down to 49'999 whole milliseconds, so the bound is 100
  // + 49'999 = 50'099. In the last one, adding 60'000 ms to a time just under the maximum would
  // wrap round, so the answer is no time left.
  const std::vector<Case> cases = {
      {"the instant time left, whole milliseconds", 10s + 500'000ns, kMax, 100, kMax, true, {true, 100 + 49'999}},
      {"the millisecond deadline", 0s, 5'000, 100, kMax, true, {true, 5'000}},
      {"the limit", 0s, kMax, 100, 2'000, true, {true, 2'000}},
      {"a limit already reached", 0s, kMax, 100, 100, true, {false, 100}},
      {"a guard not live", 0s, kMax, 100, 2'000, false, {false, 2'000}},
      {"an overflowing sum", 0s, kMax, kMax - 1, kMax, true, {false, kMax}},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    auto guard = guard_on(clock, c.live);
    // Replaces the value set at issue, so that each row chooses which of the bounds is the
    // smallest.
    guard->deadline_ms = c.deadline_ms;
    clock.advance(c.elapsed);
    EXPECT_EQ(policy::guard_time_left(*guard, c.now_ms, c.limit_ms), c.answer) << c.what;
  }
}

TEST(PageRecordGuard, ThirtyTwoLiveWaitersAtMost) {
  ManualClock clock;
  auto guard = guard_on(clock);
  std::vector<policy::GuardWait> kept;
  for (std::size_t n = 0; n < policy::kGuardWaiterLimit; ++n) {
    auto wait = policy::add_guard_waiter(guard, 0);
    ASSERT_TRUE(wait) << n;
    // Keeping the returned wait keeps its waiter alive; letting it go would free the place and the
    // limit would never be reached.
    kept.push_back(std::move(*wait));
  }
  // A dropped waiter is pruned and frees its place.
  kept.erase(kept.begin());
  // Fits although 32 were added before: one of them was dropped, so 31 live ones remain.
  auto again = policy::add_guard_waiter(guard, 0);
  ASSERT_TRUE(again);
  kept.push_back(std::move(*again));
  EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardLive);

  std::atomic<int> wakes{0};
  for (auto& wait : kept) EXPECT_TRUE(policy::poll_guard_waiter(*guard, *wait.waiter, 0, counting(&wait, wakes)));
  // One waiter too many does more than get refused: it fails the whole guard, and the 32 already
  // waiting are woken.
  EXPECT_FALSE(policy::add_guard_waiter(guard, 0));
  EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardFailed);
  EXPECT_EQ(wakes.load(), static_cast<int>(policy::kGuardWaiterLimit));
}

TEST(PageRecordGuard, PollingKeepsTheSameTasksWakerAndReplacesAnother) {
  ManualClock clock;
  auto guard = guard_on(clock);
  const auto wait = policy::add_guard_waiter(guard, 0);
  ASSERT_TRUE(wait);
  int task_a = 0;
  int task_b = 0;
  std::atomic<int> first{0};
  std::atomic<int> same_task{0};
  std::atomic<int> other_task{0};
  EXPECT_TRUE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&task_a, first)));
  // The same task pointer means the same task, so the waker from the first poll stays and this new
  // one is never called.
  EXPECT_TRUE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&task_a, same_task)));
  policy::advance_page_record_state(*guard, policy::kGuardEndReleased);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(same_task.load(), 0);

  // The first guard has ended and takes no more waiters, so the replacement is tried on a new one.
  auto second_guard = guard_on(clock);
  const auto second = policy::add_guard_waiter(second_guard, 0);
  ASSERT_TRUE(second);
  EXPECT_TRUE(policy::poll_guard_waiter(*second_guard, *second->waiter, 0, counting(&task_a, first)));
  EXPECT_TRUE(policy::poll_guard_waiter(*second_guard, *second->waiter, 0, counting(&task_b, other_task)));
  policy::advance_page_record_state(*second_guard, policy::kGuardEndReleased);
  // Still 1 from the first half: on the second guard task_b's waker had taken the place of
  // task_a's before the end came.
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(other_task.load(), 1);
}

TEST(PageRecordGuard, AnEndBeforeTheRegistrationIsSeen) {
  ManualClock clock;
  auto guard = guard_on(clock);
  const auto wait = policy::add_guard_waiter(guard, 0);
  ASSERT_TRUE(wait);
  // The probe runs inside the poll and ends the guard there. A poll that relied on a state read
  // earlier could tell the task to wait for a wake that has already gone by.
  guard->poll_probe = [](PageRecordGuard& g) { policy::advance_page_record_state(g, policy::kGuardEndReleased); };
  std::atomic<int> wakes{0};
  EXPECT_FALSE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&wakes, wakes)));
  EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardReleased);
}

TEST(PageRecordGuard, APoisonedWaiterOrListFailsTheGuard) {
  {
    ManualClock clock;
    auto guard = guard_on(clock);
    const auto wait = policy::add_guard_waiter(guard, 0);
    ASSERT_TRUE(wait);
    // A waiter whose lock is poisoned can no longer be woken reliably, so polling it ends the
    // guard as failed instead of leaving the task waiting.
    poison(wait->waiter->waker);
    std::atomic<int> wakes{0};
    EXPECT_FALSE(policy::poll_guard_waiter(*guard, *wait->waiter, 0, counting(&wakes, wakes)));
    EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardFailed);
  }
  {
    ManualClock clock;
    auto guard = guard_on(clock);
    poison(guard->waiters);
    EXPECT_FALSE(policy::add_guard_waiter(guard, 0));
    EXPECT_EQ(policy::guard_state(*guard, 0), policy::kGuardFailed);
  }
}

TEST(PageRecordGuard, ClaimsAndIdentities) {
  // Same length, with the last character changed, so a comparison of length or of a prefix would
  // not notice the difference.
  const std::string other_url = std::string(kStartUrl).replace(kStartUrl.size() - 1, 1, "2");
  struct Claim {
    const char* what;
    bool live;
    std::chrono::seconds elapsed;
    Id128 first;
    Id128 third;
    std::string url;
    bool claimed;
    std::uint8_t state_after;
  };
  // The state afterwards is 0 for issued, 1 for live and 4 for expired. A claim with a wrong page,
  // registry or URL leaves the guard issued, so the rightful claim can still follow.
  const std::vector<Claim> claims = {
      {"an issued guard", false, 0s, kIdentity.first, kIdentity.third, std::string(kStartUrl), true, 1},
      {"a live guard", true, 0s, kIdentity.first, kIdentity.third, std::string(kStartUrl), false, 1},
      {"past its deadline", false, 60s, kIdentity.first, kIdentity.third, std::string(kStartUrl), false, 4},
      {"another URL by one byte", false, 0s, kIdentity.first, kIdentity.third, other_url, false, 0},
      {"another page", false, 0s, id(9), kIdentity.third, std::string(kStartUrl), false, 0},
      {"another registry", false, 0s, kIdentity.first, id(9), std::string(kStartUrl), false, 0},
  };
  for (const Claim& c : claims) {
    ManualClock clock;
    auto guard = guard_on(clock, c.live);
    clock.advance(c.elapsed);
    EXPECT_EQ(policy::claim_page_record_guard(*guard, c.first, c.third, c.url, ms_of(clock)), c.claimed) << c.what;
    EXPECT_EQ(guard->state.load(), c.state_after) << c.what;
  }

  ManualClock clock;
  auto guard = guard_on(clock);
  const auto [high, low] = policy::id_words(kIdentity.second);
  EXPECT_TRUE(policy::guard_matches(*guard, high, low, 0));
  struct Identity {
    Id128 first, second, third;
    std::uint64_t sequence;
  };
  // Each row has exactly one part wrong, so a part left out of the comparison would show.
  const std::vector<Identity> others = {{id(9), kIdentity.second, kIdentity.third, 7},
                                        {kIdentity.first, id(9), kIdentity.third, 7},
                                        {kIdentity.first, kIdentity.second, id(9), 7},
                                        {kIdentity.first, kIdentity.second, kIdentity.third, 8}};
  for (const Identity& o : others) {
    // Asking with a wrong identity merely answers false; the guard stays live.
    EXPECT_FALSE(policy::guard_identity_live(*guard, o.first, o.second, o.third, o.sequence, 0));
    EXPECT_EQ(guard->state.load(), policy::kGuardLive);
  }
  EXPECT_TRUE(policy::guard_identity_live(*guard, kIdentity.first, kIdentity.second, kIdentity.third, 7, 0));
  // Here a mismatch does end the guard, unlike the question above, so this check has to come last.
  EXPECT_FALSE(policy::guard_matches(*guard, high, low + 1, 0));
  EXPECT_EQ(guard->state.load(), policy::kGuardIdentityChanged);
}

// Eight threads end one guard with different reasons while 32 waiters wait: one end wins and its state stays, and
// each waiter's task is woken exactly once.
TEST(PageRecordGuardThreads, ManyEndsOneWinnerEachWaiterWokenOnce) {
  // Repeated with a new guard each round, because a single run would try just one of the many
  // possible orders of the threads.
  for (int round = 0; round < 50; ++round) {
    ManualClock clock;
    auto guard = guard_on(clock);
    std::vector<policy::GuardWait> waits;
    std::array<std::atomic<int>, policy::kGuardWaiterLimit> wakes{};
    for (std::size_t n = 0; n < policy::kGuardWaiterLimit; ++n) {
      auto wait = policy::add_guard_waiter(guard, 0);
      ASSERT_TRUE(wait);
      waits.push_back(std::move(*wait));
      // Every waiter has its waker registered before the threads are let go, so exactly one wake
      // each can be demanded afterwards.
      ASSERT_TRUE(policy::poll_guard_waiter(*guard, *waits.back().waiter, 0, counting(&wakes[n], wakes[n])));
    }
    std::atomic<bool> start{false};
    std::atomic<int> winners{0};
    std::vector<std::thread> enders;
    for (std::uint8_t reason = 0; reason < 8; ++reason) {
      // The reason is captured by value, since the loop variable moves on while the threads are
      // running.
      enders.emplace_back([&, reason] {
        while (!start.load()) std::this_thread::yield();
        if (policy::advance_page_record_state(*guard, reason)) winners.fetch_add(1);
        // Holds for the losers too: once a thread's own attempt has returned, the guard is past
        // live, whoever ended it.
        EXPECT_GT(policy::guard_state(*guard, 0), policy::kGuardLive);
      });
    }
    // Lets the spinning threads go together, so that their attempts overlap instead of following
    // the order of their creation.
    start = true;
    for (auto& t : enders) t.join();
    EXPECT_EQ(winners.load(), 1);
    const std::uint8_t state = guard->state.load();
    EXPECT_GE(state, policy::kGuardReleased);
    EXPECT_LE(state, policy::kGuardCancelled);
    for (const auto& count : wakes) EXPECT_EQ(count.load(), 1);
  }
}

// A woken task that asks the guard again, or ends it again, from inside its wake: no lock is held while waking.
TEST(PageRecordGuardThreads, AWakerMayAskAndEndTheGuardInsideItsWake) {
  ManualClock clock;
  auto guard = guard_on(clock);
  const auto asking = policy::add_guard_waiter(guard, 0);
  const auto ending = policy::add_guard_waiter(guard, 0);
  ASSERT_TRUE(asking && ending);
  // The starting values here and below are ones a correct wake cannot leave behind, so a waker
  // that never ran is noticed.
  std::atomic<int> seen_state{-1};
  std::atomic<bool> ended_again{true};
  int task_a = 0;
  int task_b = 0;
  ASSERT_TRUE(policy::poll_guard_waiter(*guard, *asking->waiter, 0, TaskWaker(&task_a, [&] {
    seen_state = policy::guard_state(*guard, 0);
    (void)policy::add_guard_waiter(guard, 0);
  })));
  ASSERT_TRUE(policy::poll_guard_waiter(*guard, *ending->waiter, 0, TaskWaker(&task_b, [&] {
    // The state is already fixed when the wakers run, so this second end is refused even from
    // inside the first.
    ended_again = policy::advance_page_record_state(*guard, 6);
  })));
  // If the guard held a lock during its wakes, this thread would block in the wakers above and the
  // join would not return.
  std::thread ender([&] { policy::advance_page_record_state(*guard, policy::kGuardEndReleased); });
  ender.join();
  EXPECT_EQ(seen_state.load(), policy::kGuardReleased);
  EXPECT_FALSE(ended_again.load());
}

// The registry ends the guard under the Work side's mutex on one thread while the hand-over side ends the same
// guard from another without that mutex, and a third thread keeps adding and polling waiters: one end wins, every
// waiter that was told to wait is woken exactly once, and no waiter is woken twice (one that registered just before
// the end and then read it may be woken although told not to wait).
TEST(PageRecordGuardThreads, RegistryAndHandOverRaceToEndOneGuard) {
  for (int round = 0; round < 50; ++round) {
    PageRegistryFixture f;
    std::mutex registry_mutex;
    auto hold = f.hold_for(1);
    const PageRecordIdentity identity = f.ready(1, 3, hold);

    std::array<std::atomic<int>, policy::kGuardWaiterLimit> wakes{};
    // Plain flags are enough: one thread writes them and they are read after its join.
    std::array<bool, policy::kGuardWaiterLimit> waiting{};
    std::atomic<bool> start{false};
    std::atomic<bool> hand_over_won{false};

    // Kept past the joins, so that the winning end finds every waiter still there.
    std::vector<policy::GuardWait> kept;
    std::thread waiters([&] {
      while (!start.load()) std::this_thread::yield();
      for (std::size_t n = 0; n < policy::kGuardWaiterLimit; ++n) {
        auto wait = policy::add_guard_waiter(hold, 0);
        // Once the guard has ended no waiter is added, and the flag for this place stays false.
        if (!wait) continue;
        waiting[n] = policy::poll_guard_waiter(*hold, *wait->waiter, 0, counting(&wakes[n], wakes[n]));
        kept.push_back(std::move(*wait));
      }
    });
    std::thread registry_side([&] {
      while (!start.load()) std::this_thread::yield();
      const std::scoped_lock lock(registry_mutex);
      // Succeeds whichever side ends the guard first, because cancelling the record does not
      // depend on winning the guard.
      EXPECT_TRUE(cancel_page_record(f.registry, identity));
    });
    std::thread hand_over_side([&] {
      while (!start.load()) std::this_thread::yield();
      hand_over_won = policy::advance_page_record_state(*hold, policy::kGuardEndReleased);
    });
    start = true;
    // After the joins nothing runs any more, so the flags, the counters and the state can be read
    // together as a final result.
    registry_side.join();
    hand_over_side.join();
    waiters.join();

    const std::uint8_t state = hold->state.load();
    // Failed means the registry's end came first, released that the hand-over's did; the next line
    // ties the hand-over's own answer to that state.
    EXPECT_TRUE(state == policy::kGuardFailed || state == policy::kGuardReleased);
    EXPECT_EQ(hand_over_won.load(), state == policy::kGuardReleased);
    for (std::size_t n = 0; n < policy::kGuardWaiterLimit; ++n) {
      EXPECT_LE(wakes[n].load(), 1) << n;
      if (waiting[n]) EXPECT_EQ(wakes[n].load(), 1) << n;
    }
    const std::scoped_lock lock(registry_mutex);
    // The record is ended in both outcomes, even when the guard itself reads as released.
    EXPECT_EQ(f.record(identity).state, PageRecordState::Ended);
  }
}

}  // namespace work_browser_human_test
