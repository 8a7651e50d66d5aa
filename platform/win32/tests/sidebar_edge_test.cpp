#include "nomvel/platform/win32/sidebar_edge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/pointer_watch.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace sidebar_edge_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::ManualClock;
using nomvel::platform::ManualLoop;

// One window's pointer samples in CSS px (none: the pointer is not over the window in front) and the flags each
// sample must leave.
struct Row {
  const char* name;
  std::optional<double> width;
  std::vector<std::optional<double>> xs;
  std::vector<SidebarEdgeFlags> flags;
};

TEST(SidebarEdgeStep, NearAndOverFollowThePointer) {
  constexpr SidebarEdgeFlags none{false, false};
  constexpr SidebarEdgeFlags over{false, true};
  constexpr SidebarEdgeFlags near_over{true, true};
  constexpr SidebarEdgeFlags near{true, false};
  const std::vector<Row> rows{
      {"past the sidebar's width within its margin", 200.0, {210, 225, 10}, {over, none, near_over}},
      {"a fast move left is near before the edge", std::nullopt, {50, 20}, {none, near}},
      {"a slow move left is not", std::nullopt, {50, 40}, {none, none}},
      {"moving left from beyond the approach band is not", std::nullopt, {120, 60}, {none, none}},
      {"near is kept up to 18 and lost at 19", std::nullopt, {10, 18, 19}, {near, near, none}},
      {"18 is not near when the pointer was not", std::nullopt, {20, 18}, {none, none}},
      {"without a width only the window's first column is over", std::nullopt, {0, 1}, {near_over, near}},
      {"leaving the window clears both and forgets the position", 200.0, {50, std::nullopt, 20},
       {over, none, over}},
  };
  for (const auto& row : rows) {
    SidebarEdgeTrack track;
    for (std::size_t i = 0; i < row.xs.size(); ++i) {
      EXPECT_EQ(step_sidebar_edge(track, row.xs[i], row.width), row.flags[i]) << row.name << ", sample " << i;
      EXPECT_EQ(track.flags, row.flags[i]) << row.name;
    }
  }
}

WindowSystem* system_in_test = nullptr;
LRESULT plain_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

struct Notice {
  std::string label;
  SidebarEdgeFlags flags;
  friend bool operator==(const Notice&, const Notice&) = default;
};

// Two top-level windows on the in-memory display, the first at (100, 50) and 800 × 600, the second beside it.
struct SidebarEdgeWindows : ::testing::Test {
  ManualClock clock;
  ManualLoop loop{clock};
  FakeDisplay display{loop};
  WindowSystem ws{loop, display};
  std::vector<Notice> notices;
  PointerWatch watch{ws};
  SidebarEdge edge{ws, watch, [this](std::string_view label, SidebarEdgeFlags flags) {
                     notices.push_back({std::string(label), flags});
                   }};
  HWND main = kNoWindow;
  HWND other = kNoWindow;
  void SetUp() override {
    system_in_test = &ws;
    ASSERT_NE(ws.RegisterClassW(WNDCLASSW{plain_proc, u"Plain"}), 0);
    main = ws.CreateWindowExW(0, u"Plain", u"", WS_VISIBLE, 100, 50, 800, 600, kNoWindow);
    other = ws.CreateWindowExW(0, u"Plain", u"", WS_VISIBLE, 1000, 50, 400, 400, kNoWindow);
    loop.run_until_idle();
    ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
  }
  // The pointer moved to a point of the first window's client area, then one throttle period.
  void point_at(std::int32_t x, std::int32_t y = 300) {
    display.move_pointer(POINT{100 + x, 50 + y});
    loop.advance(kPointerThrottle);
  }
};

TEST_F(SidebarEdgeWindows, AHiddenSidebarsWindowHearsEachChangeOnceAndTheShownOneNothing) {
  edge.set_sidebar_width("main", 200);
  edge.set_sidebar_hidden("main", main, true);
  ASSERT_TRUE(edge.sidebar_hidden("main"));
  point_at(400);
  EXPECT_TRUE(notices.empty()) << "no change from both clear";
  point_at(210);
  point_at(205);  // the same flags: no second notice
  point_at(10);
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {false, true}}, {"main", {true, true}}}));

  // Another program in front clears both, once.
  notices.clear();
  ASSERT_EQ(display.activate(other), ERROR_SUCCESS);
  point_at(10);
  point_at(10);
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {false, false}}}));

  // Back in front, then the pointer leaves the client area below.
  notices.clear();
  ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
  point_at(5);
  point_at(5, 600);
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {true, true}}, {"main", {false, false}}}));

  // Minimized, with the pointer where it was near.
  notices.clear();
  point_at(5);
  display.set_iconic(main, true);
  point_at(5);
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {true, true}}, {"main", {false, false}}}));

  // Shown again: the window is no longer watched and hears nothing, wherever the pointer goes.
  display.set_iconic(main, false);
  loop.run_until_idle();
  ASSERT_EQ(display.activate(main), ERROR_SUCCESS);
  notices.clear();
  edge.set_sidebar_hidden("main", main, false);
  EXPECT_FALSE(edge.sidebar_hidden("main"));
  EXPECT_FALSE(edge.watching("main"));
  point_at(5);
  point_at(210);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(edge.sidebar_width("main"), 200.0) << "the width stays recorded";
}

TEST_F(SidebarEdgeWindows, TheWidthIsReadAtEachSampleAndTheDisplaysScaleIsTakenOut) {
  edge.set_sidebar_hidden("main", main, true);
  display.set_dpi(192);
  loop.run_until_idle();
  point_at(400);  // 200 CSS px: over nothing without a width
  EXPECT_TRUE(notices.empty());
  edge.set_sidebar_width("main", 180);
  point_at(400);
  point_at(20);  // 10 CSS px
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {false, true}}, {"main", {true, true}}}));
}

TEST_F(SidebarEdgeWindows, HidingAgainStartsAfreshAndALabelWithoutAWindowIsRecordedOnly) {
  edge.set_sidebar_hidden("main", main, true);
  point_at(5);
  ASSERT_EQ(notices.size(), 1u);
  // Hidden again: the flags start clear, so the same position is told again.
  edge.set_sidebar_hidden("main", main, true);
  point_at(5);
  EXPECT_EQ(notices, (std::vector<Notice>{{"main", {true, false}}, {"main", {true, false}}}));

  edge.set_sidebar_hidden("gone", kNoWindow, true);
  EXPECT_TRUE(edge.sidebar_hidden("gone"));
  EXPECT_FALSE(edge.watching("gone"));
}

}  // namespace sidebar_edge_test
