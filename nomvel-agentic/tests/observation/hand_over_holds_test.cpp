/*
 * Follows a hand-over hold from its creation through claims and pauses to expiry or closing. The
 * hold tests use a clock that is moved by hand, and the deadline tests pass explicit times to the
 * same pause arithmetic. A claim pauses the deadline, and pauses together can add at most 540 s to
 * it. Expiry and closing differ: an expired hold refuses claims and watchers but stays open until
 * close_hand_over_hold, which is also what runs its callbacks.
 */
#include "nomvel/agentic/observation/hand_over_holds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace hand_over_holds_test {

using namespace nomvel::agentic::observation;
using namespace std::chrono_literals;
using nomvel::core::Ulid;

// Time moves only through clock.advance, so the limits can be hit exactly. The given span counts
// from the clock's time at the call.
struct Holds : ::testing::Test {
  nomvel::platform::ManualClock clock;
  std::shared_ptr<HandOverHold> hold_for(std::chrono::seconds left) {
    return new_hand_over_hold(clock, Ulid{1, 2}, Ulid{3, 4}, clock.now() + left);
  }
};

TEST_F(Holds, AnExpiredHoldIsInactiveUnclaimableAndUnwatchedThoughOpen) {
  auto hold = hold_for(10s);
  EXPECT_TRUE(page_hold_active(*hold));
  clock.advance(10s);
  // Exactly 10 s have passed: the moment of the deadline itself is already outside the hold.
  EXPECT_FALSE(page_hold_active(*hold));
  EXPECT_EQ(claim_hand_over_hold(*hold), nullptr);
  bool called = false;
  EXPECT_FALSE(watch_hand_over_hold(*hold, [&] { called = true; }));
  EXPECT_FALSE(hold->closed);
  close_hand_over_hold(*hold);
  // The refused watcher was never stored, so closing the expired hold does not run it.
  EXPECT_FALSE(called);
}

TEST_F(Holds, ClaimsPauseTheDeadlineWithinTheBudget) {
  auto hold = hold_for(60s);
  auto claimed = claim_hand_over_hold(*hold);
  // A claim hands back the same shared hold, not a copy.
  ASSERT_EQ(claimed, hold);
  EXPECT_TRUE(hold->claimed);
  // Paused: the deadline moves with the clock, so the hold outlives its first 60 s.
  clock.advance(300s);
  EXPECT_TRUE(page_hold_active(*hold));
  // A second claim during a pause is accepted and counted, but the pause goes on from its first
  // start: 300 s and 240 s then make up the whole 540 s.
  EXPECT_NE(claim_hand_over_hold(*hold), nullptr);
  clock.advance(240s);  // 540 s paused in all
  EXPECT_EQ(claim_hand_over_hold(*hold), nullptr);
  EXPECT_EQ(hold->claim_count, 2u);
  // The spent budget no longer moves the deadline: 60 s of it remain.
  EXPECT_TRUE(page_hold_active(*hold));
  // The deadline now stands at 60 + 540 = 600 s after the start. The clock is at 540 s, so another
  // 60 s reaches it.
  clock.advance(60s);
  EXPECT_FALSE(page_hold_active(*hold));
}

TEST_F(Holds, AClaimAtTheMaximumCountChangesNothing) {
  auto hold = hold_for(60s);
  hold->claim_count = std::numeric_limits<std::uint32_t>::max();
  // One more claim would wrap the counter to 0. The refusal must come before the pause begins, or
  // a failed claim would still prolong the hold; the expiry after 60 s below confirms that it did
  // not.
  EXPECT_EQ(claim_hand_over_hold(*hold), nullptr);
  EXPECT_FALSE(hold->deadline.pause_started.has_value());
  EXPECT_FALSE(hold->claimed);
  clock.advance(60s);
  EXPECT_FALSE(page_hold_active(*hold));
}

TEST_F(Holds, DeadlinePausesAndResumes) {
  const auto t0 = clock.now();
  HandOverDeadline c{.initial_deadline = t0 + 100s, .paused_total = 0s, .pause_started = std::nullopt};
  EXPECT_TRUE(set_deadline_paused(c, false, t0));  // nothing to end
  ASSERT_TRUE(set_deadline_paused(c, true, t0 + 10s));
  // The pause has run from 10 s to 30 s, so the deadline of 100 s moves to 120 s. Ending the pause
  // stores those 20 s, and the deadline then stays at 120 s.
  EXPECT_EQ(effective_deadline(c, t0 + 30s), t0 + 120s);
  EXPECT_TRUE(set_deadline_paused(c, true, t0 + 30s));  // running: goes on
  ASSERT_TRUE(set_deadline_paused(c, false, t0 + 30s));
  EXPECT_EQ(c.paused_total, 20s);
  EXPECT_EQ(effective_deadline(c, t0 + 50s), t0 + 120s);
  EXPECT_FALSE(set_deadline_paused(c, true, t0 + 120s));  // at the deadline
  c.paused_total = kHoldPauseBudget;
  EXPECT_FALSE(set_deadline_paused(c, true, t0 + 50s));
  // A pause is counted only up to what is left of the budget.
  HandOverDeadline d{.initial_deadline = t0 + 100s, .paused_total = 530s, .pause_started = t0};
  // 530 s are used and 10 s remain, so the deadline is 100 + 530 + 10 = 640 s, although the pause
  // has run for 60 s. At 10 s the budget is used up, and even the running pause is refused.
  EXPECT_EQ(effective_deadline(d, t0 + 60s), t0 + 640s);
  EXPECT_FALSE(set_deadline_paused(d, true, t0 + 10s));
}

TEST_F(Holds, DeadlinePauseAllowanceCases) {
  const auto t0 = clock.now();
  const auto running = [&](std::chrono::nanoseconds paused_total) {
    return HandOverDeadline{.initial_deadline = t0 + 100s, .paused_total = paused_total, .pause_started = std::nullopt};
  };
  const auto paused = [&](std::chrono::nanoseconds paused_total, std::chrono::nanoseconds since) {
    return HandOverDeadline{.initial_deadline = t0 + 100s, .paused_total = paused_total, .pause_started = t0 + since};
  };

  // A 600 s pause extends the deadline by the 540 s allowance only, and its resume counts no more.
  HandOverDeadline long_pause = paused(0s, 0s);
  EXPECT_EQ(effective_deadline(long_pause, t0 + 600s), t0 + 640s);
  EXPECT_EQ(counted_pause(long_pause, t0 + 600s), 540s);
  ASSERT_TRUE(set_deadline_paused(long_pause, false, t0 + 600s));
  EXPECT_EQ(long_pause.paused_total, 540s);
  EXPECT_FALSE(long_pause.pause_started);
  EXPECT_EQ(effective_deadline(long_pause, t0 + 600s), t0 + 640s);
  // The allowance is spent: no further pause, even well before the deadline.
  EXPECT_FALSE(set_deadline_paused(long_pause, true, t0 + 601s));

  struct Case {
    const char* name;
    HandOverDeadline deadline;
    bool pause;
    std::chrono::nanoseconds at;
    bool accepted;
    std::chrono::nanoseconds total_after;
  };
  // With 500 s used, 40 s are left: a pause begun at 0 may go on at 39 s but not at 40 s. An
  // accepted pause leaves paused_total alone, since time is added when it ends. Resuming after 30
  // s gives 530 s, and after 90 s gives 540 s because the surplus is dropped. Resuming before the
  // recorded start adds 0 instead of a negative span.
  const Case cases[] = {
      {"pause at the effective deadline", running(0s), true, 100s, false, 0s},
      {"pause just before it", running(0s), true, 99s, true, 0s},
      {"539.9 s spent still pauses", running(539'900ms), true, 10s, true, 539'900ms},
      {"540 s spent refuses", running(540s), true, 10s, false, 540s},
      {"second pause before the budget end", paused(500s, 0s), true, 39s, true, 500s},
      {"second pause at the budget end", paused(500s, 0s), true, 40s, false, 500s},
      {"resume adds the counted pause", paused(500s, 0s), false, 30s, true, 530s},
      {"resume adds what is left, no more", paused(500s, 0s), false, 90s, true, 540s},
      {"resume before the pause began adds nothing", paused(0s, 20s), false, 10s, true, 0s},
      {"resume while running", running(5s), false, 10s, true, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call changes the deadline in place, so each case works on its own copy.
    HandOverDeadline d = c.deadline;
    EXPECT_EQ(set_deadline_paused(d, c.pause, t0 + c.at), c.accepted);
    EXPECT_EQ(d.paused_total, c.total_after);
  }

  // The budget end runs from the pause's start, or from now while running.
  EXPECT_EQ(pause_budget_end(paused(500s, 7s), t0 + 20s), t0 + 47s);
  // 40 s are left and no pause runs, so they count from now: 20 + 40 = 60 s.
  EXPECT_EQ(pause_budget_end(running(500s), t0 + 20s), t0 + 60s);
  // A total above the budget leaves nothing, not a negative rest, so the end is now and not in the
  // past.
  EXPECT_EQ(pause_budget_end(running(600s), t0 + 20s), t0 + 20s);
}

TEST_F(Holds, CallbacksRunOnceOutsideTheLock) {
  auto hold = hold_for(60s);
  std::vector<std::string> calls;
  // Closing runs the claim callback too when no claim has run it before, and runs it ahead of the
  // watcher. By then the hold is inactive, so the claim made inside the callback is refused.
  ASSERT_TRUE(set_hand_over_claim_callback(*hold, [&] {
    calls.push_back("claim");
    // The hold's lock is free here: testing and claiming the same hold must not deadlock.
    calls.push_back(page_hold_active(*hold) ? "active" : "inactive");
    calls.push_back(claim_hand_over_hold(*hold) ? "claimed" : "refused");
  }));
  ASSERT_TRUE(watch_hand_over_hold(*hold, [&] {
    calls.push_back("watch");
    calls.push_back(page_hold_active(*hold) ? "active" : "inactive");
  }));
  bool second_called = false;
  // A hold takes one watcher; the second is turned away and never called.
  EXPECT_FALSE(watch_hand_over_hold(*hold, [&] { second_called = true; }));
  close_hand_over_hold(*hold);
  // Closing again must not run the callbacks twice, which the list of five calls below confirms.
  close_hand_over_hold(*hold);
  EXPECT_EQ(calls, (std::vector<std::string>{"claim", "inactive", "refused", "watch", "inactive"}));
  EXPECT_FALSE(second_called);
  // A closed hold takes no new callback, as nothing would run it any more.
  EXPECT_FALSE(set_hand_over_claim_callback(*hold, [] {}));

  auto claimed = hold_for(60s);
  int claims = 0;
  ASSERT_TRUE(set_hand_over_claim_callback(*claimed, [&] { ++claims; }));
  EXPECT_NE(claim_hand_over_hold(*claimed), nullptr);
  EXPECT_NE(claim_hand_over_hold(*claimed), nullptr);
  close_hand_over_hold(*claimed);
  // The first claim runs the callback and uses it up, so neither the second claim nor the close
  // runs it again.
  EXPECT_EQ(claims, 1);
}

TEST_F(Holds, WeakHandlesAndOwnerTokens) {
  auto hold = hold_for(60s);
  std::weak_ptr<HandOverHold> weak = hold;
  EXPECT_TRUE(page_hold_active_weak(weak));
  auto other = hold_for(60s);
  // Both holds are made from the same two ids and the same span, so the owner token is what tells
  // them apart.
  EXPECT_NE(hold->owner_token, other->owner_token);
  EXPECT_NE(hold->owner_token, Ulid{});
  EXPECT_EQ(hold->first, (Ulid{1, 2}));
  EXPECT_EQ(hold->second, (Ulid{3, 4}));
  hold.reset();
  // The test held the last strong reference, so after the reset the weak handle has no hold to
  // lock and counts as inactive.
  EXPECT_FALSE(page_hold_active_weak(weak));
}

}  // namespace hand_over_holds_test
