#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/work_operations.hpp"
#include "nomvel/platform/clock.hpp"

namespace work_tools_closing_test {

using namespace nomvel::desktop;
namespace app = nomvel::app;

// The shell's shutdown marks the registry of Work's operations closing: an operation that would start afterwards is
// refused (nobody would await it), while one registered before is still there for the quit to cancel and await.
TEST(WorkToolsClosing, TheShellsShutdownClosesTheWorkOperationsRegistryButKeepsWhatRuns) {
  auto registry = std::make_shared<WorkOperationRegistry>();
  int cancels = 0;
  ASSERT_TRUE(registry->register_operation("running", WorkTask{[&] { ++cancels; }, {}}));

  app::ShellState state;
  state.shutdown.work_tools = registry;
  app::ShutdownHooks hooks;
  ::testing::internal::CaptureStderr();
  static_cast<void>(
      app::shut_down_shell(state, hooks, nomvel::platform::real_clock().now() + std::chrono::seconds(1), nullptr));
  static_cast<void>(::testing::internal::GetCapturedStderr());

  EXPECT_FALSE(registry->register_operation("late", WorkTask{[&] { ++cancels; }, {}}));
  EXPECT_EQ(registry->size(), 1u);
  auto taken = registry->close_and_take();
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  taken->front().cancel();
  EXPECT_EQ(cancels, 1);
}

}  // namespace work_tools_closing_test
