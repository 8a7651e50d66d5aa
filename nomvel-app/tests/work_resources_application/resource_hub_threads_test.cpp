#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nomvel/app/work_resources_application/resource_hub.hpp"
#include "support/seated_page_task.hpp"

namespace resource_hub_threads_test {

using namespace nomvel::app::work_resources;
namespace base = nomvel::base;
namespace platform = nomvel::platform;
using nomvel::app::work_resources::testing::CountingTaskHandle;
using nomvel::app::work_resources::testing::SeatedPageTask;

TEST(ResourceHubThreads, AWaiterWakesOnANotificationFromAnotherThread) {
  SeatedPageTask task;
  const auto seen = task.notifier->change_word();
  std::thread notifier([&] { notify_hub(*task.notifier); });
  EXPECT_TRUE(task.notifier->wait_for_change(seen, platform::Clock::time_point::max()));
  notifier.join();
}

// Four threads notify while the shell thread registers, snapshots groups and polls hold tasks whose results arrive
// from yet another thread; no thread ever holds two hub or group locks at once.
TEST(ResourceHubThreads, NotificationsAgainstTheShellThread) {
  SeatedPageTask task;
  reset_hub_lock_depth_high_water();
  std::vector<std::shared_ptr<CountingTaskHandle>> handles;
  for (int i = 0; i < 4; ++i) {
    handles.push_back(std::make_shared<CountingTaskHandle>());
    ASSERT_TRUE(task.notifier->register_task_handle(handles.back()));
  }
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 4; ++t) {
    notifiers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        notify_hub(*task.notifier);
        task.notifier->take_notified();
      }
    });
  }
  std::atomic<std::size_t> answered{0};
  std::thread host([&] {
    while (!stop.load()) {
      const std::size_t started = task.page_host->started();
      for (std::size_t i = answered.load(); i < started; ++i) {
        task.page_host->answer(i, PageHoldResult{});
        answered = i + 1;
      }
      std::this_thread::yield();
    }
  });

  std::uint64_t finished = 0;
  for (std::uint64_t round = 0; round < 50; ++round) {
    auto held = start_page_hold_task(task.hub, task.group, PageHoldRequest{3, {}}, task.page, round);
    ASSERT_TRUE(held.has_value());
    while (poll_page_hold_task(*held, round).answer == kHoldTaskRunning) {
      ASSERT_TRUE(snapshot_page_groups(*task.hub).has_value());
      std::this_thread::yield();
    }
    ++finished;
  }
  for (auto& thread : notifiers) thread.join();
  stop = true;
  host.join();

  EXPECT_EQ(finished, 50u);
  EXPECT_EQ(task.group->live.load(), 0u);
  EXPECT_EQ(task.notifier->generation()->generation, 4u * kRounds);
  for (const auto& handle : handles) EXPECT_EQ(handle->wakes.load(), 4 * kRounds);
  EXPECT_TRUE(hub_is_healthy(*task.hub));
  EXPECT_EQ(hub_lock_depth_high_water(), 1u);
}

}  // namespace resource_hub_threads_test
