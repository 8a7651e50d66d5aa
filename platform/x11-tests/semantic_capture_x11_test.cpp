// Captures of a real view: the whole frame comes back within 640 pixels on its longer side and a crop of a page
// element within 320 × 240, decoded on the capture's own thread and polled for on the UI thread's timers.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/semantic_capture.hpp"
#include "nomvel/platform/loopback_server.hpp"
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

}  // namespace semantic_capture_x11_test
