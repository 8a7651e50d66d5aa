// Captures of a real view: the whole frame comes back within 640 pixels on its longer side and a crop of a page
// element within 320 × 240, decoded on the capture's own thread and polled for on the UI thread's timers; a hidden
// view, rendered for the capture as a Work view is, gives its frame too.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/semantic_capture.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "real_browser.hpp"
#include "real_view.hpp"

namespace semantic_capture_x11_test {

using namespace nomvel::platform;
namespace engine = nomvel::engine;

using SemanticCaptureX11 = real_view::RealView;

TEST_F(SemanticCaptureX11, AWholeFrameAndACropOfARealViewComeBackWithinTheirSizes) {
  engine::NativeTimerBinding timers(*system);
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/poster", "<!doctype html><body style='margin:0;background:#2a6'>"
                         "<div style='position:absolute;left:40px;top:30px;width:500px;height:200px;"
                         "background:#c33'></div>");
  auto controller = create_view(container(host(0, 0, 1'000, 700), 0, 0, 1'000, 700));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/poster")));
  const auto bounds = controller->get_Bounds();
  ASSERT_TRUE(bounds);
  const double width = bounds->right - bounds->left;
  const double height = bounds->bottom - bounds->top;

  std::optional<std::optional<engine::WorkFrame>> whole;
  engine::capture_work_frame(*view, *controller, [&](std::optional<engine::WorkFrame> frame) { whole = frame; });
  ASSERT_TRUE(wait([&] { return whole.has_value(); }));
  ASSERT_TRUE(*whole);
  EXPECT_LE((*whole)->width, 640U);
  EXPECT_LE((*whole)->height, 640U);
  EXPECT_GT((*whole)->png.size(), 8U);

  std::optional<std::optional<engine::WorkFrame>> crop;
  const engine::ScreenshotCrop element{40, 30, 500, 200, width, height, 1};
  engine::capture_semantic_screenshot(*view, *controller, element,
                                      [&](std::optional<engine::WorkFrame> frame) { crop = frame; });
  ASSERT_TRUE(wait([&] { return crop.has_value(); }));
  ASSERT_TRUE(*crop);
  EXPECT_EQ((*crop)->width, 320U);
  EXPECT_EQ((*crop)->height, 128U);
  // The worker gives its slots back after it sent the result.
  EXPECT_TRUE(wait([] { return engine::work_frame_admission().captures.load() == 0; }));
}

TEST(SemanticCaptureHiddenX11, AHiddenViewRenderedForItsCaptureGivesAFrameWithin640Pixels) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  using namespace std::chrono_literals;
  LoopbackServer server;
  server.page("/hidden",
              "<html><head><title>Hidden</title></head><body style='background:#0a78c8'>hidden</body></html>");
  x11_tests::RealBrowser browser("semantic-capture-hidden");
  ASSERT_TRUE(browser.ready());
  nomvel::webview_host::HostWindowsScope scope(browser.windows());
  engine::NativeTimerBinding timers(browser.windows());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/hidden")), webview2::S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Hidden\""; }));
  const win32::HWND window = *controller->get_ParentWindow();
  ASSERT_EQ(controller->put_IsVisible(false), webview2::S_OK);
  browser.windows().ShowWindow(window, win32::SW_HIDE);
  browser.display().sync();
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.visibilityState") == "\"hidden\""; }));

  engine::StagePresentationCounter stages;
  auto made = engine::create_work_rendering(browser.windows(), real_clock(), stages, window, controller,
                                            real_clock().now() + 60s);
  ASSERT_TRUE(made.rendering);
  ASSERT_EQ(engine::prepare_work_rendering(*made.rendering), engine::kRenderingReady);
  browser.display().sync();

  std::optional<std::optional<engine::WorkFrame>> whole;
  engine::capture_work_frame(*view, *controller, [&](std::optional<engine::WorkFrame> frame) { whole = frame; });
  ASSERT_TRUE(browser.wait([&] { return whole.has_value(); }, 30s));
  ASSERT_TRUE(*whole);
  EXPECT_GT((*whole)->width, 0U);
  EXPECT_LE((*whole)->width, 640U);
  EXPECT_LE((*whole)->height, 640U);
  EXPECT_TRUE(browser.wait([] { return engine::work_frame_admission().captures.load() == 0; }));
  EXPECT_EQ(engine::release_work_rendering(*made.rendering), engine::kRenderingReleased);
  (void)controller->Close();
}

}  // namespace semantic_capture_x11_test
