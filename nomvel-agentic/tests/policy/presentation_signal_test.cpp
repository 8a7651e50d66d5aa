// The presentation signal of a page the person has, and the human checks Work asks the engine through it, on the
// manual clock; the last test races the engine's answers against Work's requests and polls.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/platform/fakes.hpp"
#include "policy/poisoned_lock.hpp"

namespace {

using namespace nomvel::agentic::policy;
using namespace std::chrono_literals;
using poisoned_lock_testing::poison;

struct SignalFixture : ::testing::Test {
  // Declared before the signal, which is built from it.
  nomvel::platform::ManualClock clock;
  PresentationSignal signal{clock};
  std::atomic<int> wakes{0};
  // Whether every wake found the slot's lock free.
  std::atomic<bool> woken_unlocked{true};

  void count_wakes() {
    set_presentation_waker(signal, std::make_shared<const std::function<void()>>([this] {
                             ++wakes;
                             // The attempt does not wait. If the wake came while the slot's lock
                             // was held, it would come back empty and clear the flag.
                             if (!signal.check_slot.try_recover([](HumanCheckSlot&, bool) { return 0; })) {
                               woken_unlocked = false;
                             }
                           }));
  }
};

TEST_F(SignalFixture, ASightingCountsAsRecentForTwoSecondsInclusive) {
  EXPECT_FALSE(page_seen_recently(signal));
  mark_page_visible(signal, true);
  clock.advance(2s);
  EXPECT_TRUE(page_seen_recently(signal));
  // At exactly 2 s the sighting still counts; one nanosecond more ends it.
  clock.advance(1ns);
  EXPECT_FALSE(page_seen_recently(signal));
  mark_page_visible(signal, true);
  EXPECT_TRUE(page_seen_recently(signal));
  // Hiding the page ends the sighting at once, without waiting for the two seconds.
  mark_page_visible(signal, false);
  EXPECT_FALSE(page_seen_recently(signal));
  mark_page_visible(signal, true);
  // The sighting is fresh, so the poisoned lock is the only reason left for the answer to be
  // false.
  poison(signal.last_seen);
  EXPECT_FALSE(page_seen_recently(signal));
}

// The two conditions are taken away one at a time: first the byte is missing while the sighting is
// recent, then the byte is set and the sighting is stale. A refused confirmation publishes
// nothing, not even the key 77.
TEST_F(SignalFixture, ConfirmationNeedsTheConfirmableByteAndARecentSighting) {
  set_human_check_key(signal, 77);
  mark_page_visible(signal, true);
  EXPECT_FALSE(confirm_presentation(signal));
  EXPECT_EQ(read_presentation_confirmation(signal), (PresentationConfirmation{0, 0}));
  signal.confirmable = 1;
  clock.advance(2s + 1ns);
  EXPECT_FALSE(confirm_presentation(signal));
  EXPECT_EQ(read_presentation_confirmation(signal), (PresentationConfirmation{0, 0}));
  mark_page_visible(signal, true);
  EXPECT_TRUE(confirm_presentation(signal));
  EXPECT_EQ(read_presentation_confirmation(signal), (PresentationConfirmation{1, 77}));
}

TEST_F(SignalFixture, AReplacedWakerIsReleased) {
  auto first = std::make_shared<const std::function<void()>>([] {});
  const std::weak_ptr<const std::function<void()>> watch = first;
  // The pointer is moved in, so the signal holds the last strong reference and the weak one shows
  // when it lets go.
  set_presentation_waker(signal, std::move(first));
  EXPECT_FALSE(watch.expired());
  set_presentation_waker(signal, std::make_shared<const std::function<void()>>([] {}));
  EXPECT_TRUE(watch.expired());
}

// The spacing of 500 ms runs from the creation of a check and not from its answer: the first is
// created at 0 and answered at 400 ms, a request at 499 ms gets nothing, and one at 500 ms gets a
// new check.
TEST_F(SignalFixture, ChecksAreSpacedAndWakeTheEngineOnceOutsideTheLock) {
  count_wakes();
  const auto first = request_human_check(signal);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(wakes, 1);
  clock.advance(400ms);
  EXPECT_EQ(request_human_check(signal), first);  // still running: the same check, no new wake
  EXPECT_EQ(wakes, 1);

  answer_human_check(*first, kHumanCheckClear);
  EXPECT_EQ(human_check_status(*first, 0), kHumanCheckStatusClear);
  EXPECT_EQ(request_human_check(signal), nullptr);  // finished 0.4 s after its creation
  clock.advance(99ms);
  EXPECT_EQ(request_human_check(signal), nullptr);  // 0.499 s
  clock.advance(1ms);
  const auto second = request_human_check(signal);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(woken_unlocked);
  EXPECT_EQ(take_pending_human_check(signal), second);
}

TEST_F(SignalFixture, CheckStatusByStateAgeAndKey) {
  struct Case {
    const char* name;
    std::uint8_t answer;  // 255 for none
    // Both times are offsets from the check's creation, and read_at must not be smaller, because
    // the clock is moved by the difference.
    std::chrono::nanoseconds answered_at;
    std::chrono::nanoseconds read_at;
    std::uint64_t key;
    std::uint8_t status;
  };
  // Age outweighs the answer: a clear check read at 2 s is over, although it was answered at 1 s.
  // Reading with key 6 a check made with key 5 gives over as well.
  const Case cases[] = {
      {"pending", 255, 0s, 1s, 5, kHumanCheckRunning},
      {"clear", kHumanCheckClear, 1s, 1s, 5, kHumanCheckStatusClear},
      {"open page", kHumanCheckOpenPage, 1s, 1s, 5, kHumanCheckStatusOpenPage},
      {"failed by the engine", kHumanCheckFailed, 1s, 1s, 5, kHumanCheckOver},
      {"an unknown outcome fails it", 9, 1s, 1s, 5, kHumanCheckOver},
      {"answered at 2.1 s", kHumanCheckClear, 2'100ms, 2'100ms, 5, kHumanCheckOver},
      {"any check from 2 s on", kHumanCheckClear, 1s, 2s, 5, kHumanCheckOver},
      {"just before 2 s", kHumanCheckClear, 1s, 2s - 1ns, 5, kHumanCheckStatusClear},
      {"another key", kHumanCheckClear, 1s, 1s, 6, kHumanCheckOver},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nomvel::platform::ManualClock local;
    HumanCheck check(local.now(), 5, local);
    local.advance(c.answered_at);
    if (c.answer != 255) answer_human_check(check, c.answer);
    local.advance(c.read_at - c.answered_at);
    EXPECT_EQ(human_check_status(check, c.key), c.status);
  }
}

TEST_F(SignalFixture, AnAnswerChangesOnlyAPendingCheck) {
  HumanCheck check(clock.now(), 0, clock);
  answer_human_check(check, kHumanCheckOpenPage);
  // The first answer stands; the second finds the check no longer pending.
  answer_human_check(check, kHumanCheckClear);
  EXPECT_EQ(human_check_status(check, 0), kHumanCheckStatusOpenPage);
  clock.advance(2'100ms);
  // Created 2.1 s in the past. The clock was moved first so that this instant does not lie before
  // its start.
  HumanCheck late(clock.now() - 2'100ms, 0, clock);
  answer_human_check(late, kHumanCheckClear);
  // Reads the stored state directly, because by its age alone the status would be over whatever
  // had been stored.
  EXPECT_EQ(late.state.with([](std::uint8_t& s) { return s; }).value(), kHumanCheckFailed);
}

TEST_F(SignalFixture, APoisonedCheckReadsAsRunningUntilItsTwoSecondsAreOver) {
  HumanCheck check(clock.now(), 0, clock);
  answer_human_check(check, kHumanCheckClear);
  poison(check.state);
  // The stored answer was clear, but it cannot be read behind a poisoned lock. The age does not
  // depend on that lock, so the check still ends after 2 s.
  EXPECT_EQ(human_check_status(check, 0), kHumanCheckRunning);
  clock.advance(2s);
  EXPECT_EQ(human_check_status(check, 0), kHumanCheckOver);
}

TEST_F(SignalFixture, FailingTheSlotsCheckEndsIt) {
  fail_human_check(signal);  // nothing there
  const auto check = request_human_check(signal);
  ASSERT_NE(check, nullptr);
  // Taking leaves the check in the slot, which is why fail_human_check can still reach it
  // afterwards.
  EXPECT_EQ(take_pending_human_check(signal), check);
  fail_human_check(signal);
  EXPECT_EQ(human_check_status(*check, 0), kHumanCheckOver);
  EXPECT_EQ(take_pending_human_check(signal), nullptr);
  // A failed check is finished: the next one waits out the spacing.
  EXPECT_EQ(request_human_check(signal), nullptr);
  clock.advance(500ms);
  EXPECT_NE(request_human_check(signal), nullptr);
}

TEST_F(SignalFixture, APoisonedSlotGivesNoCheck) {
  poison(signal.check_slot);
  EXPECT_EQ(request_human_check(signal), nullptr);
  EXPECT_EQ(take_pending_human_check(signal), nullptr);
  // The byte and the sighting are both in order, so the refusal comes from the poisoned slot.
  signal.confirmable = 1;
  mark_page_visible(signal, true);
  EXPECT_FALSE(confirm_presentation(signal));
}

// The engine answers and shows the page while Work requests and polls; the waker asks the signal again from inside
// its wake. Under ThreadSanitizer a check's lock taken before the slot's, or a wake under a lock, is reported.
TEST_F(SignalFixture, EngineAndWorkRaceWithoutNestingLocksTheWrongWay) {
  set_presentation_waker(signal, std::make_shared<const std::function<void()>>([this] {
                           ++wakes;
                           static_cast<void>(take_pending_human_check(signal));
                           static_cast<void>(page_seen_recently(signal));
                         }));
  signal.confirmable = 1;
  std::atomic<bool> stop{false};
  std::thread engine([&] {
    std::uint8_t outcome = 0;
    while (!stop) {
      mark_page_visible(signal, true);
      // Answers go through the outcomes 0, 1 and 2 in turn.
      if (const auto check = take_pending_human_check(signal)) answer_human_check(*check, outcome++ % 3);
      static_cast<void>(confirm_presentation(signal));
      // Also true while outcome is still 0, so checks may be failed before the first one has been
      // answered.
      if (outcome % 7 == 0) fail_human_check(signal);
    }
  });
  // The spacing runs on the manual clock. Without this thread no new check could follow once the
  // first had finished. It moves the clock by 4 s at most.
  std::thread time([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      clock.advance(10ms);
      std::this_thread::yield();
    }
  });
  int checks = 0;
  for (int i = 0; i < 2'000; ++i) {
    // Gets nothing while a finished check waits out its spacing.
    if (const auto check = request_human_check(signal)) {
      ++checks;
      EXPECT_LE(human_check_status(*check, 0), kHumanCheckOver);
    }
    static_cast<void>(read_presentation_confirmation(signal));
  }
  stop = true;
  engine.join();
  time.join();
  // Only the first request is certain to get a check and cause a wake, since the slot starts
  // empty. How many follow depends on how the threads are scheduled.
  EXPECT_GE(checks, 1);
  EXPECT_GE(wakes, 1);
}

}  // namespace
