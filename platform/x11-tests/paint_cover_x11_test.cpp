#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "loopback_server.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

namespace paint_cover_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;
namespace engine = nomvel::engine;

w32::WindowSystem* windows = nullptr;
w32::LRESULT host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return windows->DefWindowProcW(window, message, wparam, lparam);
}

// A page on the real browser under a first-paint cover: the probe sees its first contentful paint and the cover goes
// before the deadline would take it.
TEST(PaintCoverX11, APagesCoverGoesAfterItsFirstContentfulPaint) {
  if (!x11_session::ready()) GTEST_SKIP() << "no X session";
  if (!fs::exists(cdp::kBrowserBinary)) {
    if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
    GTEST_SKIP() << "no browser";
  }
  loopback::Server server;
  ASSERT_TRUE(server.listening());
  server.page("/painted.html", "<title>Painted</title><p style='font-size:40px'>Painted text</p>");

  auto loop = std::move(*PollLoop::create());
  auto display = std::move(*w32::X11Display::open(*loop));
  auto system = std::make_unique<w32::WindowSystem>(*loop, *display);
  windows = system.get();
  engine::StageWindows calls{*system};
  const engine::StageWindowsBinding bind_calls{calls};
  const engine::NativeTimerBinding bind_timers{*system};
  const auto wait = [&](WaitCondition ready, std::chrono::seconds limit) {
    return loop->run_until(ready, loop->clock().now() + limit);
  };

  ASSERT_NE(system->RegisterClassW(w32::WNDCLASSW{host_proc, u"NomvelCoverHost"}), 0);
  const w32::HWND host =
      system->CreateWindowExW(0, u"NomvelCoverHost", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
  const w32::HWND view_window = system->CreateWindowExW(0, u"NomvelCoverHost", u"", w32::WS_CHILD | w32::WS_VISIBLE,
                                                        0, 0, 800, 600, host);
  ASSERT_NE(view_window, w32::kNoWindow);
  engine::StageMap stages;
  const engine::StageRef stage = engine::stage_for_window(stages, host, true, {});

  chromium::LoaderOptions options;
  options.display = display.get();
  auto loader = chromium::make_loader(*loop, options);
  const fs::path root = fs::temp_directory_path() / ("nomvel-paint-cover-" + std::to_string(::getpid()));
  std::shared_ptr<Environment> environment;
  std::optional<Hr> created;
  loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
                                                   [&](Hr hr, std::shared_ptr<Environment> made) {
                                                     created = hr;
                                                     environment = std::move(made);
                                                   });
  ASSERT_TRUE(wait([&] { return created.has_value(); }, 60s));
  ASSERT_EQ(*created, S_OK);
  std::shared_ptr<Controller> controller;
  std::optional<Hr> made;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(view_window,
                                                      [&](Hr hr, std::shared_ptr<Controller> c) {
                                                        made = hr;
                                                        controller = std::move(c);
                                                      }),
            S_OK);
  ASSERT_TRUE(wait([&] { return made.has_value(); }, 30s));
  ASSERT_EQ(*made, S_OK);
  auto view = *controller->get_CoreWebView2();

  // The cover goes up once the page has loaded, so that a slow first start of the browser cannot leave the paint to
  // the 1.2 s deadline.
  bool loaded = false;
  ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
                    loaded = true;
                    return S_OK;
                  })
                  .has_value());
  ASSERT_EQ(view->Navigate(server.url("127.0.0.1", "/painted.html")), S_OK);
  ASSERT_TRUE(wait([&] { return loaded; }, 30s));
  const engine::PaintCoverRef cover =
      engine::show_view_cover({stage}, engine::ViewKey{3, 4}, view_window, view, engine::next_paint_cover_token());
  ASSERT_TRUE(cover);
  const w32::HWND cover_window = stage->try_borrow()->covers.at(engine::ViewKey{3, 4}).window;
  EXPECT_TRUE(system->IsWindow(cover_window));
  ASSERT_TRUE(wait([&] { return cover->finished; }, 20s));
  EXPECT_TRUE(cover->paint_seen);
  EXPECT_FALSE(system->IsWindow(cover_window));
  EXPECT_TRUE(stage->try_borrow()->covers.empty());

  controller->Close();
  controller.reset();
  view.reset();
  environment.reset();
  loader.reset();
  system.reset();
  windows = nullptr;
  fs::remove_all(root);
  fs::remove_all(root.string() + "/profile.browser-home");
}

}  // namespace paint_cover_x11_test
