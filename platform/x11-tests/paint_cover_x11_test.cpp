// A first-paint cover and a fullscreen cover over a page of the real browser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/fullscreen_transition.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/engine/placement.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "real_browser.hpp"

// The X server's own word on a window's shape; after the project's headers, whose names its macros would take.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace paint_cover_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::LoopbackServer;
using nomvel::platform::x11_tests::RealBrowser;
namespace w32 = nomvel::platform::win32;
namespace engine = nomvel::engine;

// The probe sees the page's first contentful paint under the shown cover and the cover goes two ticks later, long
// before the deadline; entering fullscreen, the page's probe confirms its new size and the fullscreen cover fades
// before its fallback.
TEST(PaintCoverX11, APagesCoverGoesAfterItsFirstPaintAndItsFullscreenCoverAfterThePageConfirms) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/painted", "<title>Painted</title><p style='font-size:40px'>Painted text</p>");
  RealBrowser browser("paint-cover");
  ASSERT_TRUE(browser.ready());
  w32::WindowSystem& system = browser.windows();
  engine::StageWindows calls{system};
  const engine::StageWindowsBinding bind_calls{calls};
  const engine::NativeTimerBinding bind_timers{system};

  const auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  const auto view = *controller->get_CoreWebView2();
  const w32::HWND view_window = *controller->get_ParentWindow();
  engine::StageMap stages;
  const engine::StageRef stage =
      engine::stage_for_window(stages, system.GetAncestor(view_window, w32::GA_ROOT), true, {});

  // The cover goes up once the page has loaded, so that a slow first start of the browser cannot leave the cover to
  // the 1.2 s deadline.
  bool loaded = false;
  ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
                    loaded = true;
                    return S_OK;
                  })
                  .has_value());
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  ASSERT_EQ(view->Navigate(server.url("/painted")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return loaded; }, 30s));

  constexpr engine::ViewKey kView{3, 4};
  const engine::PaintCoverRef cover =
      engine::show_view_cover({stage}, kView, view_window, view, *engine::paint_cover_counter().take());
  ASSERT_TRUE(cover);
  const w32::HWND cover_window = stage->try_borrow()->covers.at(kView).window;
  EXPECT_TRUE(system.IsWindow(cover_window));
  EXPECT_EQ(system.GetParent(cover_window), view_window);
  // Shown over the page, which still paints under it.
  EXPECT_TRUE(system.IsWindowVisible(cover_window));
  ASSERT_TRUE(browser.wait([&] { return cover->finished; }, 20s));
  EXPECT_TRUE(cover->paint_seen);
  EXPECT_FALSE(system.IsWindow(cover_window));
  EXPECT_TRUE(stage->try_borrow()->covers.empty());

  // The same view on the stage, placed by the engine; the page's own fullscreen request makes it the host's
  // fullscreen view, and the browser window grows to the monitor as the desktop makes it.
  engine::StagePlacement placement;
  const engine::PlacementApplierBinding bind_placement{placement};
  auto shared = std::make_shared<engine::ViewSharedState>();
  (void)shared->with([](engine::ViewSharedFlags& flags) { flags.presentable = true; });
  ASSERT_TRUE(engine::place_view_on_stage(stage, kView, controller, nullptr, shared));
  ASSERT_TRUE(engine::present_view_on_stage(stage, kView));
  const w32::HWND root = system.GetAncestor(view_window, w32::GA_ROOT);
  const auto lay_out = [&] {
    w32::RECT client;
    ASSERT_TRUE(system.GetClientRect(root, &client));
    const nomvel::core::SplitTree leaf = nomvel::core::SplitTree::leaf(
        nomvel::core::ids::ItemId(nomvel::core::Ulid{kView.high, kView.low}));
    engine::WindowContentLayout content{nomvel::core::split_tree_clone(leaf), engine::StageFrame{0, 0, double(client.width()), double(client.height())}};
    ASSERT_TRUE(engine::apply_window_content_layout(stage, content));
  };
  lay_out();
  ASSERT_TRUE(browser.wait([&] { return stage->try_borrow()->placements.at(kView).applied.window_shown == 1; }, 10s));
  // Placed and presented, the view's window sits at its pixel rectangle inside the stage window, rounded: the X
  // server's bounding shape of the window is more than its one rectangle.
  {
    const engine::AppliedPlacement applied = stage->try_borrow()->placements.at(kView).applied;
    w32::RECT client;
    ASSERT_TRUE(system.GetClientRect(root, &client));
    w32::POINT origin{0, 0};
    ASSERT_TRUE(system.ClientToScreen(root, &origin));
    w32::RECT placed;
    ASSERT_TRUE(system.GetWindowRect(view_window, &placed));
    EXPECT_EQ((w32::RECT{applied.x, applied.y, applied.x + applied.width, applied.y + applied.height}),
              (w32::RECT{0, 0, client.width(), client.height()}));
    EXPECT_EQ((w32::RECT{placed.left - origin.x, placed.top - origin.y, placed.right - origin.x,
                         placed.bottom - origin.y}),
              (w32::RECT{0, 0, client.width(), client.height()}));
    EXPECT_GT(applied.region_ellipse, 0);
    auto* dpy = static_cast<::Display*>(browser.display().native());
    int count = 0, ordering = 0;
    XRectangle* shape = XShapeGetRectangles(dpy, static_cast<::Window>(view_window), ShapeBounding, &count, &ordering);
    EXPECT_GT(count, 1);
    if (shape != nullptr) XFree(shape);
  }
  w32::MONITORINFO monitor;
  ASSERT_TRUE(system.GetMonitorInfoW(system.MonitorFromWindow(root, w32::MONITOR_DEFAULTTONEAREST), &monitor));
  ASSERT_TRUE(view->add_ContainsFullScreenElementChanged([&](WebView& changed, EmptyEventArgs&) {
                    if (!changed.get_ContainsFullScreenElement().value_or(false)) return S_OK;
                    const w32::RECT& m = monitor.rcMonitor;
                    (void)browser.display().set_decorated(root, false);
                    system.SetWindowPos(root, w32::kNoWindow, m.left, m.top, m.width(), m.height(),
                                        w32::SWP_NOZORDER | w32::SWP_NOACTIVATE);
                    engine::sync_stage_fullscreen(stages, kView);
                    lay_out();
                    return S_OK;
                  })
                  .has_value());
  // A fullscreen request needs the page's user activation, which only the protocol's own evaluation gives.
  const Hr requested = view->CallDevToolsProtocolMethod(
      "Runtime.evaluate", R"({"expression":"document.documentElement.requestFullscreen(), 0","userGesture":true})",
      [](Hr, std::string) {});
  ASSERT_EQ(requested, S_OK);
  ASSERT_TRUE(browser.wait([&] { return stage->try_borrow()->fullscreen_transition != nullptr; }, 10s));
  const engine::FullscreenTransitionRef transition = stage->try_borrow()->fullscreen_transition;
  const auto record = [&]() -> const engine::FullscreenTransition& { return *transition->try_borrow(); };
  ASSERT_TRUE(record().cover.has_value());
  const w32::HWND fullscreen_cover = *record().cover;
  EXPECT_TRUE(record().entering);
  // The cover stays until the page confirms its new size, then fades: well before the one-second fallback.
  ASSERT_TRUE(browser.wait([&] { return !record().cover.has_value(); }, 10s));
  EXPECT_FALSE(system.IsWindow(fullscreen_cover));
  EXPECT_TRUE(record().page_confirmed);
  ASSERT_TRUE(record().fade_started_at.has_value());
  EXPECT_LT(*record().fade_started_at - record().started_at, engine::kFullscreenFadeDeadline);
  EXPECT_EQ(stage->try_borrow()->fullscreen_view, kView);
  (void)controller->Close();
}

// A page's first paint of its own uncovers it, whatever it paints: a page of its colour alone, which never has a
// contentful paint, is shown on that first paint rather than kept covered to the deadline; a page that has painted
// nothing of its own, only the browser's white, stays covered until then.
TEST(PaintCoverX11, APageOfItsColourAloneIsUncoveredOnItsFirstPaintAndAnUnpaintedPageAtTheDeadline) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/colour",
              "<!doctype html><title>Colour</title><style>html,body{margin:0;height:100%;"
              "background:#1e50d2}</style><body></body>");
  server.page("/nothing", "<!doctype html><title>Nothing</title><body></body>");
  RealBrowser browser("paint-cover-colour");
  ASSERT_TRUE(browser.ready());
  w32::WindowSystem& system = browser.windows();
  engine::StageWindows calls{system};
  const engine::StageWindowsBinding bind_calls{calls};
  const engine::NativeTimerBinding bind_timers{system};
  auto* dpy = static_cast<::Display*>(browser.display().native());

  struct Row {
    const char* path;
    bool paints;
  };
  for (const Row row : {Row{"/colour", true}, Row{"/nothing", false}}) {
    SCOPED_TRACE(row.path);
    const auto controller = browser.open_view();
    ASSERT_TRUE(controller);
    const auto view = *controller->get_CoreWebView2();
    const w32::HWND view_window = *controller->get_ParentWindow();
    engine::StageMap stages;
    const engine::StageRef stage =
        engine::stage_for_window(stages, system.GetAncestor(view_window, w32::GA_ROOT), true, {});
    bool loaded = false;
    ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
                      loaded = true;
                      return S_OK;
                    })
                    .has_value());
    ASSERT_EQ(controller->put_IsVisible(true), S_OK);
    ASSERT_EQ(view->Navigate(server.url(row.path)), S_OK);
    ASSERT_TRUE(browser.wait([&] { return loaded; }, 30s));

    const auto covered = std::chrono::steady_clock::now();
    const engine::PaintCoverRef cover = engine::show_view_cover({stage}, engine::ViewKey{5, 6}, view_window, view,
                                                                *engine::paint_cover_counter().take());
    ASSERT_TRUE(cover);
    ASSERT_TRUE(browser.wait([&] { return cover->finished; }, 20s));
    const auto lasted = std::chrono::steady_clock::now() - covered;
    EXPECT_EQ(cover->paint_seen, row.paints);
    if (row.paints) {
      EXPECT_LT(lasted, engine::kPaintCoverDeadline / 2);
      // Uncovered, the view shows the page's own colour. The browser draws the part the cover hid again once the X
      // server tells it that part is exposed, a frame or two later.
      const auto children = system.query_tree(view_window);
      ASSERT_EQ(children.size(), 1u);
      const auto shown = [&]() -> unsigned long {
        ::XImage* image = XGetImage(dpy, static_cast<::Window>(children.front()), 20, 20, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFUL;
        XDestroyImage(image);
        return pixel;
      };
      unsigned long seen = 0;
      (void)browser.wait([&] { return (seen = shown()) == 0x1E50D2UL; }, 2s);
      EXPECT_EQ(seen, 0x1E50D2UL);
    } else {
      EXPECT_GE(lasted, engine::kPaintCoverDeadline);
    }
    (void)controller->Close();
  }
}

}  // namespace paint_cover_x11_test
