#include "nomvel/agentic/policy/work_browser_human.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "observation/page_registry_fixture.hpp"

namespace work_browser_human_test {

using namespace page_registry_testing;

TEST(PageHoldCell, EachReasonSettlesItsOwnOutcomeOnce) {
  struct Case {
    std::uint8_t reason;
    std::uint8_t outcome;
  };
  const std::vector<Case> cases = {{0, policy::kHoldEnded},        {1, policy::kHoldEnded},
                                   {2, policy::kHoldReleased},     {3, policy::kHoldOwnerChanged},
                                   {4, policy::kHoldExpired},      {5, policy::kHoldEnded},
                                   {6, policy::kHoldCancelled}};
  nomvel::platform::ManualClock clock;
  for (const Case& c : cases) {
    auto hold = policy::new_page_hold(id(1), id(2), kStartUrl, kLeaseToken, clock.now(), 60s);
    int woken = 0;
    EXPECT_TRUE(policy::add_page_hold_waiter(*hold, [&] { ++woken; }));
    EXPECT_TRUE(policy::advance_page_record_state(*hold, c.reason));
    EXPECT_FALSE(policy::advance_page_record_state(*hold, policy::kSettleReleased));
    EXPECT_EQ(policy::page_hold_outcome(*hold), c.outcome) << int(c.reason);
    EXPECT_EQ(woken, 1) << int(c.reason);
    EXPECT_FALSE(policy::add_page_hold_waiter(*hold, [&] { ++woken; }));
    EXPECT_EQ(woken, 1);
  }
}

TEST(PageHoldCell, AHoldRunsAtMostItsSpanAndTakesBoundedWaiters) {
  nomvel::platform::ManualClock clock;
  auto hold = policy::new_page_hold(id(1), id(2), kStartUrl, kLeaseToken, clock.now(), 3600s);
  EXPECT_EQ(hold->deadline - clock.now(), policy::kPageHoldSpan);
  for (std::size_t n = 0; n < policy::kPageHoldWaiterLimit; ++n) EXPECT_TRUE(policy::add_page_hold_waiter(*hold, [] {}));
  EXPECT_FALSE(policy::add_page_hold_waiter(*hold, [] {}));
  clock.advance(policy::kPageHoldSpan);
  EXPECT_FALSE(policy::check_page_hold_owner(*hold, kLeaseToken, clock.now()));
  EXPECT_EQ(policy::page_hold_outcome(*hold), policy::kHoldExpired);
}

// The registry runs under the Work side's mutex on one thread while the hand-over side settles the same hold from
// another without that mutex, and a third thread keeps adding waiters: one settle wins, every waiter added before
// it is woken once, and one added after it is refused.
TEST(PageHoldCell, RegistryAndHandOverRaceToSettleOneHold) {
  for (int round = 0; round < 50; ++round) {
    PageRegistryFixture f;
    std::mutex registry_mutex;
    auto hold = f.hold_for(1);
    const PageRecordIdentity identity = f.ready(1, 3, hold);

    std::atomic<int> woken{0};
    std::atomic<int> added{0};
    std::atomic<bool> start{false};
    std::atomic<bool> hand_over_won{false};

    std::thread waiters([&] {
      while (!start.load()) std::this_thread::yield();
      for (int n = 0; n < 64; ++n) {
        if (policy::add_page_hold_waiter(*hold, [&] { woken.fetch_add(1); })) added.fetch_add(1);
      }
    });
    std::thread registry_side([&] {
      while (!start.load()) std::this_thread::yield();
      const std::scoped_lock lock(registry_mutex);
      EXPECT_TRUE(cancel_page_record(f.registry, identity));
    });
    std::thread hand_over_side([&] {
      while (!start.load()) std::this_thread::yield();
      hand_over_won = policy::advance_page_record_state(*hold, policy::kSettleReleased);
    });
    start = true;
    waiters.join();
    registry_side.join();
    hand_over_side.join();

    const std::uint8_t outcome = policy::page_hold_outcome(*hold);
    EXPECT_TRUE(outcome == policy::kHoldEnded || outcome == policy::kHoldReleased);
    EXPECT_EQ(hand_over_won.load(), outcome == policy::kHoldReleased);
    EXPECT_EQ(woken.load(), added.load());
    EXPECT_LE(added.load(), static_cast<int>(policy::kPageHoldWaiterLimit));
    const std::scoped_lock lock(registry_mutex);
    EXPECT_EQ(f.record(identity).state, PageRecordState::Ended);
  }
}

}  // namespace work_browser_human_test
