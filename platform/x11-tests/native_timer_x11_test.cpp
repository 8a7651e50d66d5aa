#include <gtest/gtest.h>

#include <chrono>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

namespace native_timer_x11_test {

using namespace std::chrono_literals;

// The engine's one-shot timeout on the real loop: its thread timer (the loop's timerfd) ticks, the table fires the
// callback once and kills the timer.
TEST(NativeTimerX11, ATimeoutFiresOnceOnTheRealLoop) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  auto loop = nomvel::platform::PollLoop::create();
  ASSERT_TRUE(loop.has_value());
  auto display = nomvel::platform::win32::X11Display::open(**loop);
  ASSERT_TRUE(display.has_value()) << display.error();
  nomvel::platform::win32::WindowSystem windows{**loop, **display};
  const nomvel::engine::NativeTimerBinding binding{windows};

  int runs = 0;
  const auto armed_at = (*loop)->clock().now();
  ASSERT_TRUE(nomvel::engine::arm_native_timeout(nomvel::engine::NativeTimerPool::General, 30ms, [&runs] { ++runs; })
                  .has_value());
  EXPECT_TRUE((*loop)->run_until([&runs] { return runs > 0; }, armed_at + 10s));
  // The periodic timer was killed with the firing: no second run.
  (*loop)->run_until([] { return false; }, (*loop)->clock().now() + 100ms);
  EXPECT_EQ(runs, 1);
}

}  // namespace native_timer_x11_test
