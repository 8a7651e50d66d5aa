#include "nomvel/app/work/work_changes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace work_changes_test {

using namespace nomvel::app::work;
using nomvel::core::work::ids::WorkId;

TEST(WorkChanges, OnlyChangesAfterSubscribingCountAndTwoCountAsOne) {
  const WorkId work = WorkId::generate();
  notify_work_change(work);
  WorkChangeReceiver receiver = subscribe_work_changes(work);
  EXPECT_FALSE(work_change_pending(receiver));
  notify_work_change(work);
  notify_work_change(work);
  EXPECT_TRUE(work_change_pending(receiver));
  EXPECT_FALSE(work_change_pending(receiver));
  // Another Work's change is not this one's.
  WorkChangeReceiver other = subscribe_work_changes(WorkId::generate());
  notify_work_change(work);
  EXPECT_FALSE(work_change_pending(other));
  EXPECT_FALSE(receiver.closed());
}

TEST(WorkChanges, AWaiterWakesOnAChangeAndAtOnceForOneItMissed) {
  const WorkId work = WorkId::generate();
  WorkChangeReceiver receiver = subscribe_work_changes(work);
  int woken = 0;
  receiver.on_next_change([&] { ++woken; });
  EXPECT_EQ(woken, 0);
  notify_work_change(work);
  EXPECT_EQ(woken, 1);
  // The waker was taken: a second change calls nothing more.
  notify_work_change(work);
  EXPECT_EQ(woken, 1);
  // Changes it has not looked at yet: a new waker is called at once.
  receiver.on_next_change([&] { ++woken; });
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(work_change_pending(receiver));
  // A waker replaced before any change, or dropped with its receiver, is never called.
  receiver.on_next_change([&] { woken += 100; });
  receiver.on_next_change([&] { ++woken; });
  {
    WorkChangeReceiver gone = subscribe_work_changes(work);
    gone.on_next_change([&] { woken += 1000; });
  }
  notify_work_change(work);
  EXPECT_EQ(woken, 3);
}

TEST(WorkChanges, TheLastReceiverGoneTheEntryGoesAndAFreshChannelFollows) {
  const WorkId work = WorkId::generate();
  // Subscribing removes the channels earlier receivers left: the count is this test's from here.
  std::optional<WorkChangeReceiver> receiver = subscribe_work_changes(work);
  const std::size_t before = work_change_channel_count() - 1;
  WorkChangeReceiver moved = std::move(*receiver);
  receiver.reset();
  notify_work_change(work);
  EXPECT_EQ(work_change_channel_count(), before + 1);
  { WorkChangeReceiver dropped = std::move(moved); }
  notify_work_change(work);
  EXPECT_EQ(work_change_channel_count(), before);
  WorkChangeReceiver fresh = subscribe_work_changes(work);
  EXPECT_EQ(work_change_channel_count(), before + 1);
  EXPECT_FALSE(work_change_pending(fresh));
}

// Eight waiters block on their receivers while one thread notifies: every waiter wakes, and the notifier never
// waits on any of them.
TEST(WorkChanges, NotifyingNeverBlocksOnWaiters) {
  const WorkId work = WorkId::generate();
  constexpr int kWaiters = 8;
  std::mutex lock;
  std::condition_variable changed;
  int woken = 0;
  std::atomic<int> ready{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      WorkChangeReceiver receiver = subscribe_work_changes(work);
      bool mine = false;
      receiver.on_next_change([&] {
        const std::scoped_lock held(lock);
        mine = true;
        ++woken;
        changed.notify_all();
      });
      ++ready;
      std::unique_lock held(lock);
      changed.wait(held, [&] { return mine; });
    });
  }
  while (ready.load() < kWaiters) std::this_thread::yield();
  std::thread notifier([&] {
    // Waiters that subscribed late would miss earlier notifications: notify until every one has woken.
    for (;;) {
      notify_work_change(work);
      const std::scoped_lock held(lock);
      if (woken == kWaiters) return;
    }
  });
  notifier.join();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(woken, kWaiters);
}

}  // namespace work_changes_test
