#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nomvel/app/work_resources_controller/resource_controller.hpp"
#include "support/resource_controller_fakes.hpp"

namespace resource_controller_threads_test {

using namespace nomvel::app::work_resources;
using nomvel::app::work_resources::testing::ControlledPage;

// The agent thread runs actions and reads through the hooks while the shell thread notifies, answers the page's
// actions and winds down the group's resources now and then; two more threads notify. A resource's own lock is never
// taken inside one of the hub's, and no two hub or group locks are held at once.
TEST(ResourceControllerThreads, HooksAgainstNotifiesAndTheShellThread) {
  ControlledPage page;
  const std::uint64_t faults_before = resource_lock_order_faults();
  reset_hub_lock_depth_high_water();
  std::atomic<bool> done{false};
  std::atomic<int> outcomes{0};

  std::thread agent([&] {
    ASSERT_EQ(page.lease(), nomvel::agent_controller::kHookOk);
    for (int round = 0; round < 300; ++round) {
      if (page.controller->begin_action({{static_cast<std::uint8_t>(round)}}, page.now()) == kActionDispatched) {
        for (int look = 0; look < 1'000'000 && page.controller->action_in_flight(); ++look) {
          const auto awaited = page.controller->await_action(page.now());
          if (!awaited || awaited->has_value()) break;
          std::this_thread::yield();
        }
        if (!page.controller->action_in_flight()) ++outcomes;
      }
      static_cast<void>(page.controller->check_authority(page.now()));
      if (!page.controller->action_in_flight() && page.controller->request_snapshot_default(page.now()).ok())
        static_cast<void>(page.controller->take_read_result(page.now()));
    }
    done = true;
  });
  std::vector<std::thread> notifiers;
  for (int i = 0; i < 2; ++i)
    notifiers.emplace_back([&] {
      while (!done) {
        notify_hub(*page.notifier);
        std::this_thread::yield();
      }
    });
  std::size_t answered = 0;
  int steps = 0;
  while (!done) {
    notify_hub(*page.notifier);
    {
      std::lock_guard lock(page.page_host->mutex);
      for (; answered < page.page_host->action_senders.size(); ++answered)
        static_cast<void>(page.page_host->action_senders[answered].try_send({1}));
    }
    if (++steps % 64 == 0 && outcomes.load() > 0) {
      const auto entries =
          lock_group_part(*page.group, page.group->entries, [](std::vector<GroupEntry>& held) { return held; });
      ASSERT_TRUE(entries.has_value());
      const WindDownContext context{*page.hub, *page.group, 0, nullptr, nullptr, nullptr};
      for (const auto& entry : *entries)
        if (entry.kind == GroupResourceKind::LeaseHolder) static_cast<void>(wind_down_group_resource(entry, context));
    }
    std::this_thread::yield();
  }
  agent.join();
  for (auto& thread : notifiers) thread.join();

  EXPECT_GT(outcomes.load(), 0);
  EXPECT_EQ(resource_lock_order_faults(), faults_before);
  EXPECT_LE(hub_lock_depth_high_water(), 1U);
}

}  // namespace resource_controller_threads_test
