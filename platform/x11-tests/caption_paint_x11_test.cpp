#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "chrome_x11_rig.hpp"
#include "nomvel/platform/win32/caption_paint.hpp"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace caption_paint_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::chrome_x11::ChromeX11Rig;

// The caption controls presented on the real X server over a browser-like window filled white: what the screen shows
// where the surface lies is the rendered group (blended over the window where a compositing manager blends, as the
// group's own pixels where none does), and a click there reaches the window below.
TEST(CaptionPaintX11, TheSurfaceShowsTheRenderedGroupOverTheWindowAndLetsThePointerThrough) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  ChromeX11Rig rig;
  ASSERT_TRUE(rig.open());
  WindowSystem& ws = rig.ws();
  const HWND window = ws.CreateWindowExW(0, u"ChromeX11Window", u"", WS_VISIBLE, 100, 100, 600, 400, kNoWindow);
  ASSERT_NE(window, kNoWindow);
  ASSERT_TRUE(ws.FillClientRect(window, 0x00FFFFFF));
  const HWND surface = ws.CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW,
                                          u"ChromeX11Window", u"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, window);
  ASSERT_NE(surface, kNoWindow);
  const auto until = [&](auto ready) { return rig.until(ready); };
  ASSERT_TRUE(until([&] { return ws.IsWindowVisible(window) != FALSE; }));

  std::vector<std::string> lines;
  CaptionPaintSurface paint{ws, surface, [&](std::string_view line) { lines.emplace_back(line); }};
  CaptionRenderInput input;
  input.hovered = CaptionButton::Close;
  const CaptionMetrics metrics = caption_metrics(input.dpi);
  std::vector<std::uint32_t> group(static_cast<std::size_t>(metrics.group_width * metrics.group_height));
  ASSERT_TRUE(render_caption_controls(input, group));

  // The group at the window's top right, where the caption bar puts it; the window manager may still be placing the
  // window, so the place is read once it has settled.
  auto* dpy = rig.dpy();
  rig.pump(300ms);
  POINT origin{};
  ASSERT_TRUE(ws.ClientToScreen(window, &origin));
  const POINT at{origin.x + 600 - metrics.group_width, origin.y};
  ASSERT_TRUE(paint.paint(input, at, 255));
  ASSERT_TRUE(until([&] { return ws.IsWindowVisible(surface) != FALSE; }));
  rig.display().sync();
  rig.pump(200ms);

  const bool blended = rig.display().composites();
  XImage* shot = XGetImage(dpy, DefaultRootWindow(dpy), at.x, at.y, static_cast<unsigned>(metrics.group_width),
                           static_cast<unsigned>(metrics.group_height), AllPlanes, ZPixmap);
  ASSERT_NE(shot, nullptr);
  int mismatched = 0;
  for (int y = 0; y < metrics.group_height; ++y) {
    for (int x = 0; x < metrics.group_width; ++x) {
      const std::uint32_t want = group[static_cast<std::size_t>(y * metrics.group_width + x)];
      // Premultiplied: over white the screen shows the colour plus what the alpha leaves of the white.
      const int left = blended ? 255 - pixel_alpha(want) : 0;
      const unsigned long got = XGetPixel(shot, x, y);
      const int channels[3][2] = {{pixel_red(want) + left, static_cast<int>((got >> 16) & 0xFF)},
                                  {pixel_green(want) + left, static_cast<int>((got >> 8) & 0xFF)},
                                  {pixel_blue(want) + left, static_cast<int>(got & 0xFF)}};
      for (const auto& [expected, shown] : channels) {
        if (std::abs(expected - shown) > 2) ++mismatched;
      }
    }
  }
  XDestroyImage(shot);
  EXPECT_EQ(mismatched, 0) << (blended ? "blended" : "unblended") << " screen against the rendered group";
  EXPECT_TRUE(lines.empty());

  // The pointer over the close button's plate: the window under the pointer is not the surface.
  XWarpPointer(dpy, 0, DefaultRootWindow(dpy), 0, 0, 0, 0, at.x + metrics.group_width - 4, at.y + 4);
  rig.display().sync();
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, child_x = 0, child_y = 0;
  unsigned mask = 0;
  ASSERT_NE(XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &root_x, &root_y, &child_x, &child_y, &mask), 0);
  EXPECT_NE(child, static_cast<::Window>(surface)) << "the surface takes no pointer input";
  EXPECT_NE(child, 0u) << "the browser window (or its frame) is under the pointer";
  ws.DestroyWindow(surface);
  ws.DestroyWindow(window);
}

}  // namespace caption_paint_x11_test
