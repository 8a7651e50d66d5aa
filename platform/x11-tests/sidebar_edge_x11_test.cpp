#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chrome_x11_rig.hpp"
#include "nomvel/platform/win32/sidebar_edge.hpp"

namespace sidebar_edge_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::chrome_x11::ChromeX11Rig;

// The tracker on the real X server and window manager: the window in front is the window manager's active window,
// the pointer is where it was warped, and the client area is where the window manager placed the window.
TEST(SidebarEdgeX11, APointerMovedToTheLeftEdgeOfTheWindowInFrontIsNearAndOverAndLeavingClearsBoth) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  ChromeX11Rig rig;
  ASSERT_TRUE(rig.open());
  WindowSystem& ws = rig.ws();
  const HWND window = rig.front_window(100, 100, 600, 400);
  ASSERT_NE(window, kNoWindow);
  const auto until = [&](auto ready) { return rig.until(ready); };

  std::vector<SidebarEdgeFlags> notices;
  PointerWatch watch{ws};
  SidebarEdge edge{ws, watch, [&](std::string_view label, SidebarEdgeFlags flags) {
                     if (label == "main") notices.push_back(flags);
                   }};
  edge.set_sidebar_width("main", 200);
  edge.set_sidebar_hidden("main", window, true);

  // The window manager may still be placing the window: its client area is read again at each move. The move is
  // a device's (the test extension's), so the server reports it as raw motion, as it does a mouse's.
  const auto warp = [&](int x, int y) { rig.move_to(window, x, y); };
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
  rig.pump(100ms);
  EXPECT_EQ(notices.size(), before + 2);
  ws.DestroyWindow(window);
}

}  // namespace sidebar_edge_x11_test
