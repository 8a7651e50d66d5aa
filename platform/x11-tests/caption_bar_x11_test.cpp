#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "chrome_x11_rig.hpp"
#include "nomvel/platform/win32/caption_bar.hpp"
#include "nomvel/platform/win32/pointer_watch.hpp"

// Xlib's macros come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace caption_bar_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::chrome_x11::ChromeX11Rig;

// The window commands as the browser windows' host carries them out: minimize asks the window manager to iconify,
// close sends the window its close message (whose default destroys it).
struct WindowManagerHost final : CaptionBarHost {
  WindowManagerHost(ChromeX11Rig& rig, HWND window) : rig(rig), window(window) {}
  void evaluate_script(std::string) override {}
  bool report_band(double) override { return true; }
  void set_stage_inset(double, bool) override {}
  void log(std::string_view) override {}
  bool maximized() override { return rig.display().maximized(window).value_or(false); }
  void window_command(WPARAM command, POINT) override {
    if (command == SC_MINIMIZE) static_cast<void>(rig.display().iconify(window));
    if (command == SC_CLOSE) static_cast<void>(rig.ws().PostMessageW(window, WM_CLOSE, 0, 0));
  }
  std::optional<WPARAM> track_menu(const std::vector<MenuItem>&, WPARAM, POINT) override { return std::nullopt; }
  ChromeX11Rig& rig;
  HWND window;
};

// The window's WM_STATE as the window manager keeps it (IconicState is 3).
long wm_state(::Display* dpy, HWND window) {
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  long state = -1;
  if (XGetWindowProperty(dpy, static_cast<::Window>(window), wm_state, 0, 2, False, wm_state, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && count >= 1 && format == 32) {
    state = reinterpret_cast<long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return state;
}

// An undecorated window in front on the real server: the pointer resting at its top right reveals the controls, a
// click on minimize iconifies it, and once it is back a click on close closes it.
TEST(CaptionBarX11, ThePointerAtTheTopRightRevealsTheControlsAndTheButtonsMinimizeAndClose) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  ChromeX11Rig rig;
  ASSERT_TRUE(rig.open());
  const HWND window = rig.front_window(100, 100, 600, 400);
  ASSERT_NE(window, kNoWindow);
  ASSERT_EQ(rig.display().set_decorated(window, false), ERROR_SUCCESS);
  rig.pump(300ms);

  PointerWatch watch{rig.ws()};
  CaptionBars bars;
  CaptionBar* bar = CaptionBar::create(rig.ws(), &watch, bars, window, std::make_unique<WindowManagerHost>(rig, window),
                                       CaptionBarOptions{});
  ASSERT_NE(bar, nullptr);
  bar->set_caption_band(200);
  const CaptionMetrics m = caption_metrics(rig.ws().GetDpiForWindow(window));

  // At rest the bar draws nothing over the window: its input strip across the top only takes the pointer, so the
  // screen there is the window's own white even where no compositing manager blends a layered window's alpha.
  ASSERT_TRUE(rig.ws().FillClientRect(window, 0x00FFFFFF));
  rig.pump(300ms);
  POINT origin{};
  ASSERT_TRUE(rig.ws().ClientToScreen(window, &origin));
  XImage* strip =
      XGetImage(rig.dpy(), DefaultRootWindow(rig.dpy()), origin.x + 600 - 20, origin.y + 2, 10, 4, AllPlanes, ZPixmap);
  ASSERT_NE(strip, nullptr);
  int dark = 0;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 10; ++x) dark += (XGetPixel(strip, x, y) & 0xFFFFFF) != 0xFFFFFF ? 1 : 0;
  }
  XDestroyImage(strip);
  EXPECT_EQ(dark, 0) << "pixels of the resting bar's strip drawn over the window";
  const auto revealed = [&] {
    return rig.until([&] {
      // Right of the band, inside the 12-px strip and below the input window's own 8-px strip.
      rig.move_to(window, 600 - 10, 10);
      return bar->opacity() == 255;
    });
  };
  ASSERT_TRUE(revealed()) << "opacity " << int(bar->opacity());
  EXPECT_TRUE(rig.ws().IsWindowVisible(bar->surface()));

  // The minimize button's middle.
  const std::int32_t minimize_x = 600 - m.group_width + m.gap + m.button_width / 2;
  const std::int32_t button_y = m.gap + m.button_height / 2;
  rig.move_to(window, minimize_x, button_y);
  ASSERT_TRUE(rig.until([&] { return bar->hovered() == CaptionButton::Minimize; }));
  rig.click();
  EXPECT_TRUE(rig.until([&] { return wm_state(rig.dpy(), window) == IconicState; })) << wm_state(rig.dpy(), window);

  // Back in front; the reveal waits for the pointer to move on, as it does after every caption command.
  // Mapping a minimised top-level window asks the window manager to restore it, as the host's unminimize does.
  ASSERT_EQ(rig.display().map(window, true), ERROR_SUCCESS);
  ASSERT_TRUE(rig.until([&] {
    static_cast<void>(rig.ws().SetForegroundWindow(window));
    return wm_state(rig.dpy(), window) == NormalState && rig.ws().GetForegroundWindow() == window;
  }));
  rig.move_to(window, 300, 200);
  rig.pump(100ms);
  ASSERT_TRUE(revealed()) << "opacity " << int(bar->opacity());
  const std::int32_t close_x = 600 - m.group_width + m.gap + 2 * m.button_width + m.button_width / 2;
  rig.move_to(window, close_x, button_y);
  ASSERT_TRUE(rig.until([&] { return bar->hovered() == CaptionButton::Close; }));
  rig.click();
  EXPECT_TRUE(rig.until([&] { return rig.ws().IsWindow(window) == FALSE; }));
  EXPECT_EQ(bars.size(), 0u) << "the window's end took its caption bar";
}

}  // namespace caption_bar_x11_test
