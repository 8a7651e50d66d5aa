#pragma once
// What the window-chrome cases share on the real X server and window manager: a loop, the X display, the window
// stand-ins over it, a plain top-level window standing for a browser window brought to the front, and the pointer
// moved and pressed as a device does it (the test extension's events reach the server as a mouse's would, raw
// motion included).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_conformance.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

// Xlib's macros come last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace nomvel::platform::chrome_x11 {

class ChromeX11Rig {
 public:
  // False (and a message) when the session or the display is not there.
  ::testing::AssertionResult open() {
    auto loop = PollLoop::create();
    if (!loop) return ::testing::AssertionFailure() << "no loop";
    loop_ = std::move(*loop);
    auto display = win32::X11Display::open(*loop_);
    if (!display) return ::testing::AssertionFailure() << display.error();
    display_ = std::move(*display);
    ws_ = std::make_unique<win32::WindowSystem>(*loop_, *display_);
    win32::conformance::current = ws_.get();
    if (ws_->RegisterClassW(win32::WNDCLASSW{win32::conformance::class_proc, u"ChromeX11Window"}) == 0) {
      return ::testing::AssertionFailure() << "no window class";
    }
    return ::testing::AssertionSuccess();
  }
  ~ChromeX11Rig() {
    ws_.reset();
    win32::conformance::current = nullptr;
  }

  // A managed top-level window of the rig's class, shown and brought to the front (none when the window manager
  // did not make it the active window in time).
  win32::HWND front_window(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
    const win32::HWND window =
        ws_->CreateWindowExW(0, u"ChromeX11Window", u"", win32::WS_VISIBLE, x, y, width, height, win32::kNoWindow);
    if (window == win32::kNoWindow) return window;
    const bool in_front = until([&] {
      static_cast<void>(ws_->SetForegroundWindow(window));
      return ws_->GetForegroundWindow() == window;
    });
    return in_front ? window : win32::kNoWindow;
  }

  template <class Ready>
  bool until(Ready ready, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    return loop_->run_until(ready, loop_->clock().now() + within);
  }
  void pump(std::chrono::milliseconds for_) {
    loop_->run_until([] { return false; }, loop_->clock().now() + for_);
  }

  // The pointer to a point of the window's client area, read again at each move since the window manager may still
  // be placing the window.
  void move_to(win32::HWND window, std::int32_t x, std::int32_t y) {
    win32::POINT origin{};
    static_cast<void>(ws_->ClientToScreen(window, &origin));
    XTestFakeMotionEvent(dpy(), -1, origin.x + x, origin.y + y, CurrentTime);
    XFlush(dpy());
  }
  void click(unsigned button = 1) {
    XTestFakeButtonEvent(dpy(), button, True, CurrentTime);
    XTestFakeButtonEvent(dpy(), button, False, CurrentTime);
    XFlush(dpy());
  }

  ::Display* dpy() { return static_cast<::Display*>(display_->native()); }
  win32::X11Display& display() { return *display_; }
  win32::WindowSystem& ws() { return *ws_; }
  UiLoop& loop() { return *loop_; }

 private:
  std::unique_ptr<PollLoop> loop_;
  std::unique_ptr<win32::X11Display> display_;
  std::unique_ptr<win32::WindowSystem> ws_;
};

}  // namespace nomvel::platform::chrome_x11
