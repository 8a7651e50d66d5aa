// A bound target stays current only while every identity, the expiry and the claim state allow it, and eight
// threads racing for one target leave exactly one winner.
#include "nomvel/agentic/agent_protocol/bound_target.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bound_target_test {

using namespace nomvel::agentic::agent_protocol;
using nomvel::agentic::observation::PageContextKey;

PageContextKey bound_target_identity() {
  PageContextKey key{};
  key.ids[0][0] = 7;
  key.ids[2][15] = 9;
  key.kind = 1;
  key.counters = {1, 2, 3, 4, 5};
  return key;
}

constexpr WallTime kBoundTargetExpiry{.seconds = 1'800'000'000, .nanoseconds = 500};

void reset_bound_target(BoundTarget& target, std::uint8_t permits) {
  target.state = 0;
  target.bound_identity = bound_target_identity();
  target.admission_identity = bound_target_identity();
  target.live_identity = bound_target_identity();
  target.expiry = kBoundTargetExpiry;
  target.claimed.store(0);
  target.permits.store(permits);
}

TEST(BoundTargets, CurrentOnlyWhileEveryConditionHolds) {
  struct Case {
    std::string what;
    std::function<void(BoundTarget&)> change;
    WallTime now;
    bool current;
  };
  const WallTime before{.seconds = kBoundTargetExpiry.seconds, .nanoseconds = kBoundTargetExpiry.nanoseconds - 1};
  const std::vector<Case> cases = {
      {"as bound", [](BoundTarget&) {}, before, true},
      {"a second earlier", [](BoundTarget&) {}, {kBoundTargetExpiry.seconds - 1, 999'999'999}, true},
      {"at the expiry", [](BoundTarget&) {}, kBoundTargetExpiry, false},
      {"a second later, fewer nanoseconds", [](BoundTarget&) {}, {kBoundTargetExpiry.seconds + 1, 0}, false},
      {"dead", [](BoundTarget& t) { t.state = kBoundTargetDead; }, before, false},
      {"another live state", [](BoundTarget& t) { t.state = 1; }, before, true},
      {"bound under another page", [](BoundTarget& t) { t.bound_identity.counters[4] = 6; }, before, false},
      {"admitted under another page", [](BoundTarget& t) { t.admission_identity.kind = 2; }, before, false},
      {"the live page moved on", [](BoundTarget& t) { t.live_identity.ids[1][3] = 1; }, before, false},
      {"no permit, unclaimed", [](BoundTarget& t) { t.permits.store(0); }, before, false},
      {"no permit, claimed", [](BoundTarget& t) { t.permits.store(0); t.claimed.store(1); }, before, true},
  };
  for (const Case& c : cases) {
    BoundTarget target;
    reset_bound_target(target, 1);
    c.change(target);
    EXPECT_EQ(bound_target_still_current(target, c.now), c.current) << c.what;
  }
}

TEST(BoundTargets, ClaimTakesTheFlagAndOnePermit) {
  const WallTime now{.seconds = 1'700'000'000, .nanoseconds = 0};
  BoundTarget target;

  reset_bound_target(target, 0);
  EXPECT_FALSE(claim_bound_target(target, now));
  EXPECT_EQ(target.claimed.load(), 0);

  reset_bound_target(target, 2);
  EXPECT_TRUE(claim_bound_target(target, now));
  EXPECT_EQ(target.claimed.load(), 1);
  EXPECT_EQ(target.permits.load(), 1);
  EXPECT_FALSE(claim_bound_target(target, now)) << "the flag stays set after a claim";
  EXPECT_EQ(target.permits.load(), 1);

  reset_bound_target(target, 2);
  target.live_identity.counters[0] = 9;
  EXPECT_FALSE(claim_bound_target(target, now));
  EXPECT_EQ(target.permits.load(), 2);
  reset_bound_target(target, 2);
  EXPECT_FALSE(claim_bound_target(target, kBoundTargetExpiry));
  EXPECT_EQ(target.claimed.load(), 0);
}

TEST(BoundTargets, EightThreadsOneWinner) {
  const WallTime now{.seconds = 1'700'000'000, .nanoseconds = 0};
  for (int round = 0; round < 50; ++round) {
    BoundTarget target;
    reset_bound_target(target, 3);
    std::atomic<int> ready{0};
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < 8) std::this_thread::yield();
        if (claim_bound_target(target, now)) wins.fetch_add(1);
      });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(wins.load(), 1) << "round " << round;
    EXPECT_EQ(target.permits.load(), 2);
    EXPECT_EQ(target.claimed.load(), 1);
  }
}

}  // namespace bound_target_test
