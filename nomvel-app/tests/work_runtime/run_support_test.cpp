// The run's support pieces: the deadline with paused time left out, the watcher's slot and queue, and the provider
// slots, each also with its lock poisoned.

#include "nomvel/app/work_runtime/run_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace nomvel::app::work_runtime {
namespace {

using namespace std::chrono_literals;
using TimePoint = platform::Clock::time_point;

// The exception has to leave `lock.with` itself, since a holder that fails under the lock is what
// poisons it. The callback changes nothing first, so whatever the lock guards stays as it was.
template <class Lock>
void run_support_poison(Lock& lock) {
  EXPECT_THROW((void)lock.with([](auto&) -> int { throw std::runtime_error("holder failed"); }), std::runtime_error);
}

TEST(RunSupport, EffectiveDeadlineLeavesOutOnlyTheOpenPause) {
  const TimePoint deadline = TimePoint(5'000s);
  struct Case {
    const char* name;
    // Its second part set to `kRunInstantUnset` means no pause is open, whatever the first part
    // holds: {4'000, unset} at 4'500 s still gives the plain deadline.
    RunInstant pause_start;
    TimePoint now;
    TimePoint expected;
  };
  // With a pause open, the deadline moves by now minus the pause's start: 5'000 s + (4'090 s -
  // 4'000 s) = 5'090 s. The 1.5 ms case shows that the part below a second counts too.
  const Case cases[] = {
      {"no pause, long after the last one", {0, kRunInstantUnset}, TimePoint(90'000s), deadline},
      {"unset marker beside seconds", {4'000, kRunInstantUnset}, TimePoint(4'500s), deadline},
      {"pause open 90 s", run_instant(TimePoint(4'000s)), TimePoint(4'090s), deadline + 90s},
      {"pause open 1.5 ms", run_instant(TimePoint(4'000s)), TimePoint(4'000s) + 1500us, deadline + 1500us},
      {"pause just begun", run_instant(TimePoint(4'000s)), TimePoint(4'000s), deadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(effective_run_deadline(RunClockTimes{run_instant(deadline), c.pause_start}, c.now), c.expected);
  }
  EXPECT_EQ(run_instant(TimePoint(3s) + 7ns), (RunInstant{3, 7}));
}

TEST(RunSupport, WatchSlotTakesOneCallbackAndWakesItForAPendingWake) {
  struct Case {
    const char* name;
    bool already_registered;
    bool pending;
    bool poisoned;
    bool accepted;
    int woken_at_once;
  };
  // A wake that finds no callback is remembered and handed to the next one registered, hence one
  // call at once. A taken slot and a poisoned one both refuse, and a refused callback is not run
  // even with a wake pending.
  const Case cases[] = {
      {"empty slot", false, false, false, true, 0},
      {"wake pending", false, true, false, true, 1},
      {"second callback", true, false, false, false, 0},
      {"poisoned", false, true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunWatchSlot slot;
    int first = 0;
    if (c.already_registered) ASSERT_TRUE(register_watch_callback(slot, [&] { ++first; }));
    if (c.pending) (void)wake_run_watcher(slot);
    if (c.poisoned) run_support_poison(slot.state);
    int woken = 0;
    // Moving the only strong reference into the callback makes `watched` tell whether the slot
    // kept the callback or let it go.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watched = held;
    EXPECT_EQ(register_watch_callback(slot, [&woken, held = std::move(held)] { ++woken; }), c.accepted);
    EXPECT_EQ(woken, c.woken_at_once);
    // A refused callback is released; an accepted one is kept for the next wake.
    EXPECT_EQ(watched.expired(), !c.accepted);
    if (c.accepted) {
      // The remembered wake was used up at registration, so this wake adds exactly one call: 1
      // becomes 2 in the pending case, 0 becomes 1 in the empty one.
      EXPECT_TRUE(wake_run_watcher(slot));
      EXPECT_EQ(woken, c.woken_at_once + 1);
    }
    EXPECT_EQ(first, 0);
  }
}

TEST(RunSupport, DrainTakesTheQueueInOrderAndClearsTheFlag) {
  RunWatchQueue<std::string> queue;
  EXPECT_TRUE(drain_watch_queue(queue).empty());
  EXPECT_FALSE(queue.pending);
  for (const char* item : {"a", "b", "c"}) queue_watch_item(queue, std::string(item));
  EXPECT_TRUE(queue.pending);
  EXPECT_EQ(drain_watch_queue(queue), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(queue.pending);
  EXPECT_TRUE(drain_watch_queue(queue).empty());

  // Poison hides the queued item from the drain, yet the flag is still cleared.
  queue_watch_item(queue, std::string("kept behind the poison"));
  run_support_poison(queue.items);
  EXPECT_TRUE(drain_watch_queue(queue).empty());
  EXPECT_FALSE(queue.pending);
}

TEST(RunSupport, ProviderSlotReleasesTheOldProviderOrOnAPoisonedLockTheNewOne) {
  ProviderSlot<int> slot;
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> first_seen = first;
  EXPECT_TRUE(set_provider_slot(slot, std::move(first)));
  EXPECT_EQ(*provider_in_slot(slot), 1);

  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> second_seen = second;
  EXPECT_TRUE(set_provider_slot(slot, std::move(second)));
  EXPECT_TRUE(first_seen.expired());
  EXPECT_EQ(*provider_in_slot(slot), 2);

  // A poisoned slot keeps the second provider alive but no longer hands it out: reads give null,
  // and the refused third one is released at once.
  run_support_poison(slot.provider);
  auto third = std::make_shared<int>(3);
  std::weak_ptr<int> third_seen = third;
  EXPECT_FALSE(set_provider_slot(slot, std::move(third)));
  EXPECT_TRUE(third_seen.expired());
  EXPECT_FALSE(second_seen.expired());
  EXPECT_EQ(provider_in_slot(slot), nullptr);
}

}  // namespace
}  // namespace nomvel::app::work_runtime
