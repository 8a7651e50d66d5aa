// A first-paint cover over a page of the real browser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace paint_cover_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::LoopbackServer;
using nomvel::platform::x11_tests::RealBrowser;
namespace w32 = nomvel::platform::win32;
namespace engine = nomvel::engine;

// The probe sees the page's first contentful paint and the cover goes two ticks later, long before the deadline.
TEST(PaintCoverX11, APagesCoverGoesAfterItsFirstContentfulPaint) {
  if (const std::string why = RealBrowser::unavailable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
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
      engine::show_view_cover({stage}, kView, view_window, view, engine::next_paint_cover_token());
  ASSERT_TRUE(cover);
  const w32::HWND cover_window = stage->try_borrow()->covers.at(kView).window;
  EXPECT_TRUE(system.IsWindow(cover_window));
  EXPECT_EQ(system.GetParent(cover_window), view_window);
  ASSERT_TRUE(browser.wait([&] { return cover->finished; }, 20s));
  EXPECT_TRUE(cover->paint_seen);
  EXPECT_FALSE(system.IsWindow(cover_window));
  EXPECT_TRUE(stage->try_borrow()->covers.empty());
  (void)controller->Close();
}

}  // namespace paint_cover_x11_test
