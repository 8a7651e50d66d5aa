/*
 * Records a sidebar's width and hidden flag against an in-memory display and checks which scripts
 * the browser window's front-end would receive. A pointer move passes from the display through the
 * pointer watch to the sidebar edge, whose callback projects the near and over flags into a script
 * that the fixture collects. The tracking object reaches the same edge by window label. The loop
 * runs on a manual clock, which the tests move on after each pointer move.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/sidebar_tracking.hpp"
#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/win32/fake_display.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace sidebar_tracking_test {

using namespace nomvel;
using namespace nomvel::desktop;
namespace w32 = platform::win32;

// The window procedure is a plain function without captures, so it finds the window system through
// this pointer. SetUp fills it before the first window is created.
w32::WindowSystem* system_in_test = nullptr;
w32::LRESULT plain_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return system_in_test->DefWindowProcW(window, message, wparam, lparam);
}

// The window layer on the in-memory display: one browser window "main" at the screen's origin, in front, and the
// scripts its front-end would be given.
struct SidebarTracking : ::testing::Test {
  platform::ManualClock clock;
  platform::ManualLoop loop{clock};
  w32::FakeDisplay display{loop};
  w32::WindowSystem ws{loop, display};
  std::vector<std::pair<std::string, std::string>> scripts;
  std::shared_ptr<WebviewScriptRunner> runner =
      std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{[this](std::string_view label, std::string script) {
        scripts.emplace_back(label, std::move(script));
        return true;
      }});
  ManagedStateProjectionHost projection{[this] { return runner; }, {}};
  w32::PointerWatch watch{ws};
  std::shared_ptr<w32::SidebarEdge> edge;
  w32::HWND main = w32::kNoWindow;
  std::unique_ptr<WindowSidebarTracking> tracking;
  void SetUp() override {
    system_in_test = &ws;
    ASSERT_NE(ws.RegisterClassW(w32::WNDCLASSW{plain_proc, u"Plain"}), 0);
    // With the window's left side at screen x 0, the x given to point_at is also the distance from
    // that side.
    main = ws.CreateWindowExW(0, u"Plain", u"", w32::WS_VISIBLE, 0, 0, 1000, 700, w32::kNoWindow);
    loop.run_until_idle();
    ASSERT_EQ(display.activate(main), w32::ERROR_SUCCESS);
    edge = std::make_shared<w32::SidebarEdge>(ws, watch, [this](std::string_view label, w32::SidebarEdgeFlags flags) {
      EXPECT_TRUE(project_sidebar_edge(projection, label, flags));
    });
    tracking = std::make_unique<WindowSidebarTracking>(edge, [this](std::string_view label) {
      return label == "main" ? main : w32::kNoWindow;
    });
  }
  // Lets the throttle time pass after the move, so that a held-back pointer reading can come
  // through before the caller looks at the scripts.
  void point_at(std::int32_t x) {
    display.move_pointer(w32::POINT{x, 300});
    loop.advance(w32::kPointerThrottle);
  }
};

TEST_F(SidebarTracking, TheRecordedWidthAndHiddenFlagDecideTheEdgeEventsOfTheCallersWindow) {
  tracking->record_sidebar_width("main", 300);
  tracking->track_hidden_sidebar(platform::host::WebviewWindow{nullptr, "main"}, true);
  // 320 lies past the recorded width of 300 and still counts as over. At 4 only near changes, and
  // that alone gives a second event.
  point_at(320);
  point_at(4);
  EXPECT_EQ(scripts, (std::vector<std::pair<std::string, std::string>>{
                         {"main", R"(window.dispatchEvent(new CustomEvent("nomvel:sidebar-edge",)"
                                  R"({detail:{"near":false,"over":true}}));)"},
                         {"main", R"(window.dispatchEvent(new CustomEvent("nomvel:sidebar-edge",)"
                                  R"({detail:{"near":true,"over":true}}));)"},
                     }));

  // Shown again: no more events; a label without a window is recorded but never watched.
  scripts.clear();
  tracking->track_hidden_sidebar(platform::host::WebviewWindow{nullptr, "main"}, false);
  tracking->track_hidden_sidebar(platform::host::WebviewWindow{nullptr, "other"}, true);
  // The pointer goes well off the 300 wide sidebar, a move that a watched window would have to
  // notice.
  point_at(600);
  EXPECT_TRUE(scripts.empty());
  EXPECT_FALSE(edge->sidebar_hidden("main"));
  EXPECT_TRUE(edge->sidebar_hidden("other"));
  EXPECT_FALSE(edge->watching("other"));
}

TEST_F(SidebarTracking, OnceTheWindowLayerIsGoneNothingIsRecorded) {
  // The fixture's pointer decides how long the edge lives, so the tracking object must cope with
  // calls that come after its end.
  edge.reset();
  tracking->record_sidebar_width("main", 300);
  tracking->track_hidden_sidebar(platform::host::WebviewWindow{nullptr, "main"}, true);
  point_at(4);
  EXPECT_TRUE(scripts.empty());
}

}  // namespace sidebar_tracking_test
