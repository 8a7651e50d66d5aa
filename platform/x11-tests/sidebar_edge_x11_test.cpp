#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/sidebar_edge.hpp"
#include "nomvel/platform/win32/window_conformance.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace sidebar_edge_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::PollLoop;

// The tracker on the real X server and window manager: the window in front is the window manager's active window,
// the pointer is where it was warped, and the client area is where the window manager placed the window.
TEST(SidebarEdgeX11, APointerMovedToTheLeftEdgeOfTheWindowInFrontIsNearAndOverAndLeavingClearsBoth) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop.has_value());
  auto display = X11Display::open(**loop);
  ASSERT_TRUE(display.has_value()) << display.error();
  WindowSystem ws{**loop, **display};
  conformance::current = &ws;
  ASSERT_NE(ws.RegisterClassW(WNDCLASSW{conformance::class_proc, u"SidebarEdgeWindow"}), 0);
  const HWND window = ws.CreateWindowExW(0, u"SidebarEdgeWindow", u"", WS_VISIBLE, 100, 100, 600, 400, kNoWindow);
  ASSERT_NE(window, kNoWindow);
  const auto until = [&](auto ready) { return (*loop)->run_until(ready, (*loop)->clock().now() + 10s); };
  ASSERT_TRUE(until([&] {
    static_cast<void>(ws.SetForegroundWindow(window));
    return ws.GetForegroundWindow() == window;
  }));

  std::vector<SidebarEdgeFlags> notices;
  PointerWatch watch{ws};
  SidebarEdge edge{ws, watch, [&](std::string_view label, SidebarEdgeFlags flags) {
                     if (label == "main") notices.push_back(flags);
                   }};
  edge.set_sidebar_width("main", 200);
  edge.set_sidebar_hidden("main", window, true);

  auto* dpy = static_cast<::Display*>((*display)->native());
  // The window manager may still be placing the window: its client area is read again at each move. The move is
  // a device's (the test extension's), so the server reports it as raw motion, as it does a mouse's.
  const auto warp = [&](int x, int y) {
    POINT origin{};
    static_cast<void>(ws.ClientToScreen(window, &origin));
    XTestFakeMotionEvent(dpy, -1, origin.x + x, origin.y + y, CurrentTime);
    XFlush(dpy);
  };
  const auto told = [&](SidebarEdgeFlags flags) {
    return until([&] { return !notices.empty() && notices.back() == flags; });
  };
  const auto moved_until_told = [&](int x, int y, SidebarEdgeFlags flags) {
    return until([&] {
      warp(x, y);
      return !notices.empty() && notices.back() == flags;
    });
  };
  ASSERT_TRUE(moved_until_told(210, 200, SidebarEdgeFlags{false, true})) << notices.size();
  const std::size_t before = notices.size();
  ASSERT_TRUE(moved_until_told(4, 200, SidebarEdgeFlags{true, true})) << notices.size();
  // Out of the window's client area, above it.
  warp(4, -20);
  EXPECT_TRUE(told(SidebarEdgeFlags{false, false})) << notices.size();
  EXPECT_EQ(notices.size(), before + 2) << "one notice per change";

  // Between the throttle's windows raw motion is taken again while the watched window is in front.
  EXPECT_TRUE(until([&] { return watch.raw_registered(); }));

  // Shown again: the pointer at the edge tells nothing, and no raw motion is taken.
  edge.set_sidebar_hidden("main", window, false);
  EXPECT_FALSE(watch.raw_registered());
  warp(4, 200);
  (*loop)->run_until([] { return false; }, (*loop)->clock().now() + 100ms);
  EXPECT_EQ(notices.size(), before + 2);
  ws.DestroyWindow(window);
}

}  // namespace sidebar_edge_x11_test
