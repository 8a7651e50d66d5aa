#pragma once
// The race of posts and a container's end, on a real loop: eight threads post to one container while the UI thread
// destroys it. Each callable runs once or is dropped, never after the destroy. Run on the in-memory display here and
// on the X server by the X-session cases.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/posted_closures.hpp"

namespace posted_race {

namespace w32 = nomvel::platform::win32;
using namespace nomvel::webview_host;
using namespace std::chrono_literals;

// Counts a callable that went without running.
struct DropCounter {
  explicit DropCounter(std::atomic<int>* counter) : dropped(counter) {}
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;
  ~DropCounter() {
    if (!ran) dropped->fetch_add(1);
  }
  std::atomic<int>* dropped;
  bool ran = false;
};

inline w32::LRESULT race_window_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return host_windows()->DefWindowProcW(window, message, wparam, lparam);
}

inline void eight_threads_post_while_the_container_is_destroyed(nomvel::platform::PollLoop& loop,
                                                                 w32::WindowSystem& windows) {
  HostWindowsScope scope(windows);
  ASSERT_NE(windows.RegisterClassW(w32::WNDCLASSW{race_window_proc, u"PostRaceContainer"}), 0);
  const w32::HWND container =
      windows.CreateWindowExW(0, u"PostRaceContainer", u"", w32::WS_VISIBLE, 0, 0, 100, 100, w32::kNoWindow);
  ASSERT_TRUE(install_exec_subclass(container).has_value());

  constexpr int kThreads = 8;
  constexpr int kPostsEach = 300;
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  std::atomic<int> ran_after_destroy{0};
  std::atomic<bool> destroyed{false};
  std::latch start(kThreads + 1);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kPostsEach; ++n) {
        (void)post_closure_to_window(windows, container, [&, token = std::make_unique<DropCounter>(&dropped)] {
          if (destroyed.load()) ran_after_destroy.fetch_add(1);
          token->ran = true;
          ran.fetch_add(1);
        });
      }
    });
  }
  start.arrive_and_wait();
  // The bound only keeps a broken run from hanging: the posters are well past 100 long before it.
  (void)loop.run_until([&] { return ran.load() >= 100; }, loop.clock().now() + 60s);
  ASSERT_NE(windows.DestroyWindow(container), w32::FALSE);
  destroyed.store(true);
  for (auto& poster : posters) poster.join();
  (void)loop.run_pending();
  EXPECT_EQ(ran_after_destroy.load(), 0);
  EXPECT_EQ(ran.load() + dropped.load(), kThreads * kPostsEach);
  EXPECT_GE(ran.load(), 100);
  EXPECT_EQ(posted_callables(), 0u);
}

}  // namespace posted_race
