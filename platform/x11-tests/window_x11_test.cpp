#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nomvel/desktop/video_window.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_conformance.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

// Xlib's macros (True, None, Status, …) come last, after every header that might use those words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace window_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::win32;
using nomvel::platform::PollLoop;

struct X11Backend {
  static bool available() { return nomvel::platform::x11_session::ready(); }
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::unique_ptr<X11Display> display = std::move(*X11Display::open(*loop));
  WindowSystem system{*loop, *display};
  WindowSystem& ws() { return system; }
  void settle() {
    display->sync();
    loop->run_pending();
  }
  void pass(std::chrono::milliseconds duration) {
    loop->run_until([] { return false; }, loop->clock().now() + duration);
  }
};

}  // namespace window_x11_test

namespace nomvel::platform::win32::conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(X11, WindowConformance, ::testing::Types<window_x11_test::X11Backend>);
}  // namespace nomvel::platform::win32::conformance

namespace window_x11_test {

struct X11Windows : ::testing::Test {
  std::unique_ptr<X11Backend> backend;
  ::Display* dpy = nullptr;
  HWND top = kNoWindow;
  void SetUp() override {
    if (!X11Backend::available()) GTEST_SKIP() << "no X session";
    backend = std::make_unique<X11Backend>();
    nomvel::platform::win32::conformance::current = &backend->ws();
    dpy = static_cast<::Display*>(backend->display->native());
    ASSERT_NE(backend->ws().RegisterClassW(WNDCLASSW{nomvel::platform::win32::conformance::class_proc, u"X"}), 0);
    top = backend->ws().CreateWindowExW(0, u"X", u"", WS_VISIBLE, 100, 100, 300, 300, kNoWindow);
    for (int i = 0; i < 200 && !backend->ws().IsWindowVisible(top); ++i) backend->pass(10ms);
    ASSERT_TRUE(backend->ws().IsWindowVisible(top));
  }
  void TearDown() override { nomvel::platform::win32::conformance::current = nullptr; }
  HWND child(RECT r) {
    return backend->ws().CreateWindowExW(0, u"X", u"", WS_CHILD | WS_VISIBLE, r.left, r.top, r.width(), r.height(),
                                         top);
  }
  void listen_for_clicks(HWND window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, static_cast<::Window>(window), &attributes);
    XSelectInput(dpy, static_cast<::Window>(window), attributes.your_event_mask | ButtonPressMask);
  }
  // Clicks at a point of the window's client area and answers which of the candidates got the press.
  HWND click(HWND window, POINT at, std::initializer_list<HWND> candidates) {
    POINT screen = at;
    backend->ws().ClientToScreen(window, &screen);
    XTestFakeMotionEvent(dpy, -1, screen.x, screen.y, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    for (int attempt = 0; attempt < 50; ++attempt) {
      for (HWND candidate : candidates) {
        XEvent event;
        if (XCheckWindowEvent(dpy, static_cast<::Window>(candidate), ButtonPressMask, &event)) return candidate;
      }
      std::this_thread::sleep_for(10ms);
      XSync(dpy, False);
    }
    return kNoWindow;
  }
};

TEST_F(X11Windows, RoundCornersAndClickThroughLetClicksReachTheWindowBelow) {
  auto& ws = backend->ws();
  const HWND below = child(RECT{0, 0, 300, 300});
  const HWND card = child(RECT{0, 0, 300, 300});
  ASSERT_EQ(ws.SetWindowRgn(card, ws.CreateRoundRectRgn(0, 0, 300, 300, 80, 80), TRUE), 1);
  backend->settle();
  // The window manager holds our window in a frame of its own; the root of a child is still our window.
  EXPECT_EQ(ws.GetAncestor(card, GA_ROOT), top);
  listen_for_clicks(below);
  listen_for_clicks(card);
  EXPECT_EQ(click(card, POINT{150, 150}, {below, card}), card);
  EXPECT_EQ(click(card, POINT{2, 2}, {below, card}), below);  // outside the rounded corner

  // A layered, transparent popup over the card takes no click.
  POINT origin{};
  ws.ClientToScreen(card, &origin);
  const HWND overlay = ws.CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW,
                                          u"X", u"", WS_POPUP | WS_VISIBLE, origin.x, origin.y, 300, 300, kNoWindow);
  ASSERT_NE(overlay, kNoWindow);
  EXPECT_TRUE(ws.SetLayeredWindowAttributes(overlay, 0, 200, LWA_ALPHA));
  backend->settle();
  ASSERT_TRUE(ws.IsWindowVisible(overlay));
  listen_for_clicks(overlay);
  EXPECT_EQ(click(card, POINT{150, 150}, {overlay, below, card}), card);
  ws.DestroyWindow(overlay);
}

TEST_F(X11Windows, TheWindowManagerFollowsWhetherAWindowMayBeResizedOrMaximizedAndNamesItsFrame) {
  auto& display = *backend->display;
  const auto actions = [&] {
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) {
      backend->pass(10ms);
      names = nomvel::platform::x11_session::allowed_actions(dpy, static_cast<::Window>(top));
      if (!names.empty()) break;
    }
    return names;
  };
  const auto has = [](const std::vector<std::string>& names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
  };
  // The window manager's frame is around the window, beside it on every side it draws.
  std::optional<RECT> frame;
  for (int i = 0; i < 100 && !frame; ++i) {
    backend->pass(10ms);
    frame = display.frame_extents(top);
  }
  ASSERT_TRUE(frame);
  EXPECT_GT(frame->top, 0);

  const auto initially = actions();
  ASSERT_TRUE(has(initially, "_NET_WM_ACTION_RESIZE")) << initially.size();
  ASSERT_TRUE(has(initially, "_NET_WM_ACTION_MAXIMIZE_HORZ"));
  // The hint the window manager reads: its functions field, when it names the functions at all.
  const auto hinted_functions = [&]() -> std::optional<long> {
    const Atom motif = XInternAtom(dpy, "_MOTIF_WM_HINTS", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> functions;
    if (XGetWindowProperty(dpy, static_cast<::Window>(top), motif, 0, 5, False, motif, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && count == 5 && (reinterpret_cast<long*>(data)[0] & 1) != 0) {
      functions = reinterpret_cast<long*>(data)[1];
    }
    if (data != nullptr) XFree(data);
    return functions;
  };
  constexpr long kResize = 1L << 1;
  constexpr long kMaximize = 1L << 4;
  // Openbox lets maximizing follow resizing, so a window that may be resized but not maximized shows only in the
  // hint.
  struct Case {
    std::string_view what;
    bool resizable;
    bool maximizable;
    bool manager_resizes;
    bool manager_maximizes;
  };
  for (const Case& c : {Case{"fixed", false, false, false, false}, Case{"resizable only", true, false, true, true},
                        Case{"both again", true, true, true, true}}) {
    SCOPED_TRACE(std::string(c.what));
    ASSERT_EQ(display.set_resizable(top, c.resizable), ERROR_SUCCESS);
    ASSERT_EQ(display.set_maximizable(top, c.maximizable), ERROR_SUCCESS);
    const auto followed = [&](const std::vector<std::string>& names) {
      return has(names, "_NET_WM_ACTION_RESIZE") == c.manager_resizes &&
             has(names, "_NET_WM_ACTION_MAXIMIZE_HORZ") == c.manager_maximizes;
    };
    std::vector<std::string> now = actions();
    for (int i = 0; i < 100 && !followed(now); ++i) now = actions();
    EXPECT_EQ(has(now, "_NET_WM_ACTION_RESIZE"), c.manager_resizes);
    EXPECT_EQ(has(now, "_NET_WM_ACTION_MAXIMIZE_HORZ"), c.manager_maximizes);
    EXPECT_TRUE(has(now, "_NET_WM_ACTION_CLOSE"));
    EXPECT_TRUE(has(now, "_NET_WM_ACTION_MOVE"));
    const auto functions = hinted_functions();
    if (c.resizable && c.maximizable) {
      EXPECT_FALSE(functions) << *functions;  // every function: the hint names none
    } else {
      ASSERT_TRUE(functions);
      EXPECT_EQ((*functions & kResize) != 0, c.resizable);
      EXPECT_EQ((*functions & kMaximize) != 0, c.maximizable);
    }
  }
  // The frame and the functions share one hint: taking the frame away keeps the window fixed.
  ASSERT_EQ(display.set_resizable(top, false), ERROR_SUCCESS);
  ASSERT_EQ(display.set_decorated(top, false), ERROR_SUCCESS);
  std::vector<std::string> undecorated;
  for (int i = 0; i < 100; ++i) {
    undecorated = actions();
    if (const auto extents = display.frame_extents(top); extents && extents->top == 0) break;
  }
  EXPECT_EQ(display.frame_extents(top).value_or(RECT{1, 1, 1, 1}).top, 0);
  EXPECT_FALSE(has(undecorated, "_NET_WM_ACTION_RESIZE"));

  // The frame's variant is the property themed window managers read; each call replaces the last.
  const auto variant = [&]() -> std::string {
    const Atom name = XInternAtom(dpy, "_GTK_THEME_VARIANT", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(dpy, static_cast<::Window>(top), name, 0, 16, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr && format == 8) {
      text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
  };
  for (const bool dark : {true, false, true}) {
    ASSERT_EQ(display.set_dark_frame(top, dark), ERROR_SUCCESS);
    EXPECT_EQ(variant(), dark ? "dark" : "light");
  }
}

// Full screen is the window manager's: asked for it, it puts the window over its whole monitor and says so in the
// window's state, which the window system's own rectangle follows; asked again, it gives the window its place back.
// A window that is gone has no state.
TEST_F(X11Windows, TheWindowManagerShowsAWindowOverItsWholeMonitorAndGivesItsPlaceBack) {
  auto& display = *backend->display;
  auto& ws = backend->ws();
  RECT windowed{};
  ASSERT_TRUE(ws.GetWindowRect(top, &windowed));
  // The monitor the window is on (the session may name none primary).
  const auto monitors = display.monitors();
  const auto primary = std::ranges::find_if(monitors, [&](const NativeMonitor& m) {
    return m.bounds.left <= windowed.left && windowed.left < m.bounds.right && m.bounds.top <= windowed.top &&
           windowed.top < m.bounds.bottom;
  });
  ASSERT_NE(primary, monitors.end());
  ASSERT_EQ(display.fullscreen(top), std::optional<bool>(false));
  const auto becomes = [&](bool fullscreen, RECT wanted) {
    RECT now{};
    for (int i = 0; i < 300; ++i) {
      backend->pass(10ms);
      if (display.fullscreen(top) == fullscreen && ws.GetWindowRect(top, &now) && now == wanted) return true;
    }
    ADD_FAILURE() << "at " << now.left << "," << now.top << " " << now.width() << "x" << now.height();
    return false;
  };
  ASSERT_EQ(display.set_fullscreen(top, true), ERROR_SUCCESS);
  EXPECT_TRUE(becomes(true, primary->bounds));
  RECT client{};
  ASSERT_TRUE(ws.GetClientRect(top, &client));
  EXPECT_EQ(client.width(), primary->bounds.width());
  EXPECT_EQ(client.height(), primary->bounds.height());
  ASSERT_EQ(display.set_fullscreen(top, false), ERROR_SUCCESS);
  EXPECT_TRUE(becomes(false, windowed));

  ASSERT_TRUE(ws.DestroyWindow(top));
  backend->settle();
  EXPECT_EQ(display.fullscreen(top), std::nullopt);
}

// A window asking for the person's eye while another has the focus: the window manager marks it so (its task bar
// entry drawn apart) in the window's state.
TEST_F(X11Windows, AWindowAsksTheWindowManagerForThePersonsAttention) {
  auto& ws = backend->ws();
  const HWND front = ws.CreateWindowExW(0, u"X", u"", WS_VISIBLE, 200, 200, 300, 300, kNoWindow);
  for (int i = 0; i < 200 && !ws.IsWindowVisible(front); ++i) backend->pass(10ms);
  ASSERT_TRUE(ws.IsWindowVisible(front));
  auto& display = *backend->display;
  const auto demands = [&](HWND window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, static_cast<::Window>(window), XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      found =
          std::find(atoms, atoms + count, XInternAtom(dpy, "_NET_WM_STATE_DEMANDS_ATTENTION", False)) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  EXPECT_FALSE(demands(top));
  ASSERT_EQ(display.request_attention(top), ERROR_SUCCESS);
  bool marked = false;
  for (int i = 0; i < 300 && !marked; ++i) {
    backend->pass(10ms);
    marked = demands(top);
  }
  EXPECT_TRUE(marked);
  EXPECT_FALSE(demands(front));
  ASSERT_TRUE(ws.DestroyWindow(front));
  backend->settle();
}

// A video window as the window manager takes it: kept above the others, never smaller than its minimum, and in the
// bottom-right corner of the work area with the margin on both sides. The window is undecorated, as the browser's
// windows are, so its outer corner is its inner one; the work area is read here from the root's _NET_WORKAREA.
TEST_F(X11Windows, AVideoWindowIsKeptOnTopAtItsMinimumInTheWorkAreasCorner) {
  auto& display = *backend->display;
  auto& ws = backend->ws();
  ASSERT_EQ(display.set_decorated(top, false), ERROR_SUCCESS);
  nomvel::desktop::HostVideoWindowPlacement placement(ws, top);
  nomvel::desktop::place_video_window(placement);
  const double scale = ws.GetDpiForWindow(top) / 96.0;
  const auto physical = [scale](double logical) { return nomvel::desktop::physical_length(logical, scale); };

  const auto root_cardinals = [&](const char* name) {
    std::vector<long> values;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, name, False), 0, 64, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      values.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  const auto workarea = root_cardinals("_NET_WORKAREA");
  ASSERT_GE(workarea.size(), 4u);
  const RECT work{static_cast<std::int32_t>(workarea[0]), static_cast<std::int32_t>(workarea[1]),
                  static_cast<std::int32_t>(workarea[0] + workarea[2]),
                  static_cast<std::int32_t>(workarea[1] + workarea[3])};
  const RECT wanted{work.right - physical(24) - physical(480), work.bottom - physical(24) - physical(322),
                    work.right - physical(24), work.bottom - physical(24)};

  const auto above = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy, static_cast<::Window>(top), XInternAtom(dpy, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* atoms = reinterpret_cast<const Atom*>(data);
      found = std::find(atoms, atoms + count, XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False)) != atoms + count;
    }
    if (data != nullptr) XFree(data);
    return found;
  };
  RECT now{};
  bool placed = false;
  for (int i = 0; i < 300 && !placed; ++i) {
    backend->pass(10ms);
    placed = ws.GetWindowRect(top, &now) && now == wanted && above();
  }
  EXPECT_TRUE(above());
  EXPECT_EQ(now, wanted) << "at " << now.left << "," << now.top << " " << now.width() << "x" << now.height();
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(dpy, static_cast<::Window>(top), &hints, &supplied), 0);
  EXPECT_NE(hints.flags & PMinSize, 0);
  EXPECT_EQ(hints.min_width, physical(320));
  EXPECT_EQ(hints.min_height, physical(232));
}

// A popup is where the program puts it whenever it is shown, though it was moved while hidden: the window manager
// would otherwise place it by its own rules at each showing.
TEST_F(X11Windows, APopupMovedWhileHiddenIsShownWhereItWasPut) {
  auto& ws = backend->ws();
  const HWND popup = ws.CreateWindowExW(0, u"X", u"", WS_POPUP, 0, 0, 200, 150, kNoWindow);
  ASSERT_NE(popup, kNoWindow);
  const auto shown_at = [&](POINT wanted) {
    POINT at{};
    for (int i = 0; i < 300; ++i) {
      backend->pass(10ms);
      XWindowAttributes attributes{};
      ::Window below = 0;
      if (XGetWindowAttributes(dpy, static_cast<::Window>(popup), &attributes) == 0) continue;
      XTranslateCoordinates(dpy, static_cast<::Window>(popup), DefaultRootWindow(dpy), 0, 0, &at.x, &at.y, &below);
      if (attributes.map_state == IsViewable && at.x == wanted.x && at.y == wanted.y) return true;
    }
    ADD_FAILURE() << "at " << at.x << "," << at.y << ", wanted " << wanted.x << "," << wanted.y;
    return false;
  };
  for (const POINT wanted : {POINT{700, 450}, POINT{520, 610}}) {
    ASSERT_TRUE(ws.SetWindowPos(popup, kNoWindow, wanted.x, wanted.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    ws.ShowWindow(popup, SW_SHOW);
    EXPECT_TRUE(shown_at(wanted));
    ws.ShowWindow(popup, SW_HIDE);
    backend->settle();
  }
  ws.DestroyWindow(popup);
}

TEST_F(X11Windows, ALayeredPopupShowsItsPicture) {
  auto& ws = backend->ws();
  const HWND overlay = ws.CreateWindowExW(WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW,
                                          u"X", u"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, top);
  ASSERT_NE(overlay, kNoWindow);
  // Four columns by two rows of premultiplied blue, green, red, alpha: one colour a row.
  constexpr std::uint8_t kTop[4] = {10, 20, 30, 40};
  constexpr std::uint8_t kBottom[4] = {200, 150, 100, 250};
  std::vector<std::uint8_t> picture;
  for (const auto* row : {kTop, kBottom}) {
    for (int column = 0; column < 4; ++column) picture.insert(picture.end(), row, row + 4);
  }
  const POINT place{120, 130};
  const POINT size{4, 2};
  ASSERT_TRUE(ws.UpdateLayeredWindow(overlay, &place, &size, 255, picture));
  for (int i = 0; i < 200 && !ws.IsWindowVisible(overlay); ++i) backend->pass(10ms);
  ASSERT_TRUE(ws.IsWindowVisible(overlay));
  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(dpy, static_cast<::Window>(overlay), &attributes), 0);
  EXPECT_EQ(attributes.width, 4);
  EXPECT_EQ(attributes.height, 2);
  // The server's own copy of the window's pixels: the colour channels as given (and the alpha on a 32-bit visual).
  XImage* image = XGetImage(dpy, static_cast<::Window>(overlay), 0, 0, 4, 2, AllPlanes, ZPixmap);
  ASSERT_NE(image, nullptr);
  for (int y = 0; y < 2; ++y) {
    const std::uint8_t* want = y == 0 ? kTop : kBottom;
    for (int x = 0; x < 4; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned long colour = (static_cast<unsigned long>(want[2]) << 16) |
                                   (static_cast<unsigned long>(want[1]) << 8) | want[0];
      EXPECT_EQ(pixel & 0xFFFFFFu, colour) << x << "," << y;
      if (attributes.depth == 32) EXPECT_EQ(pixel >> 24, want[3]) << x << "," << y;
    }
  }
  XDestroyImage(image);
  // A picture of another size than the window's new one is refused.
  const POINT wrong{3, 2};
  EXPECT_FALSE(ws.UpdateLayeredWindow(overlay, &place, &wrong, 255, picture));
  ws.DestroyWindow(overlay);

  // A plain child filled with a solid colour (0x00BBGGRR) shows it.
  const HWND card = child(RECT{10, 10, 60, 60});
  ASSERT_TRUE(ws.FillClientRect(card, 0x00F3F1E1));
  backend->settle();
  XImage* filled = XGetImage(dpy, static_cast<::Window>(card), 25, 25, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(filled, nullptr);
  EXPECT_EQ(XGetPixel(filled, 0, 0) & 0xFFFFFFu, 0xE1F1F3u);
  XDestroyImage(filled);
}

TEST_F(X11Windows, AnErrorNobodyWaitsForIsNotFatal) {
  // A request on a window that never existed, outside any trap: the handler notes it and the process goes on.
  XMapWindow(dpy, 0x7FFFFF0);
  XSync(dpy, False);
  EXPECT_TRUE(backend->ws().IsWindow(top));
  EXPECT_FALSE(backend->ws().IsWindow(HWND{0x7FFFFF0}));
}

// Requests sent without a round trip on a window that may be gone: their error, arriving while later requests wait
// for the server's verdict, is not taken for theirs; an error of the later requests still is. (A toolkit opened in
// the process may hold the handler between traps, so only the trap shows whose error was whose.)
TEST_F(X11Windows, AnUncheckedRequestsErrorIsNeverTakenForALaterRequestsOwn) {
  const auto window = static_cast<::Window>(top);
  backend->display->unchecked([&] { XMapWindow(dpy, 0x7FFFFF0); });
  EXPECT_EQ(backend->display->trapped([&] { XRaiseWindow(dpy, window); }), 0u);
  backend->display->unchecked([&] { XMapWindow(dpy, 0x7FFFFF0); });
  EXPECT_NE(backend->display->trapped([&] { XUnmapWindow(dpy, 0x7FFFFF1); }), 0u);
  EXPECT_EQ(backend->display->trapped([&] { XRaiseWindow(dpy, window); }), 0u);
}

// A synchronous grab freezes the device for everyone until its owner lets it go. A press that reaches the display
// with no filter claiming it (the grab was taken back after the server had delivered it) lets the device go again:
// another client can then grab the pointer and the keyboard.
TEST_F(X11Windows, APressNoFilterClaimsLetsTheFrozenDeviceGo) {
  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  // A child: the window manager holds button grabs of its own on the top-level window.
  const HWND inner = child(RECT{50, 50, 250, 250});
  const auto window = static_cast<::Window>(inner);
  const KeyCode key = XKeysymToKeycode(dpy, XK_F7);
  ASSERT_NE(key, 0);
  XGrabButton(dpy, AnyButton, AnyModifier, window, True, ButtonPressMask, GrabModeSync, GrabModeAsync, None, None);
  // On the root, an ancestor of whatever window has the focus.
  XGrabKey(dpy, key, AnyModifier, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeSync);
  backend->settle();
  int presses = 0;
  const auto filter = backend->display->add_event_filter([&](void* event) {
    const int type = static_cast<XEvent*>(event)->type;
    if (type == ButtonPress || type == KeyPress) ++presses;
    return false;
  });
  // Which of the devices another client may grab now.
  const auto grabbable = [&] {
    const bool pointer = XGrabPointer(other, DefaultRootWindow(other), False, ButtonPressMask, GrabModeAsync,
                                      GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
    const bool keyboard =
        XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    XUngrabPointer(other, CurrentTime);
    XUngrabKeyboard(other, CurrentTime);
    XSync(other, False);
    return std::pair{pointer, keyboard};
  };
  ASSERT_EQ(grabbable(), (std::pair{true, true}));

  POINT centre{100, 100};
  backend->ws().ClientToScreen(inner, &centre);
  XTestFakeMotionEvent(other, -1, centre.x, centre.y, CurrentTime);
  XTestFakeButtonEvent(other, 1, True, CurrentTime);
  XTestFakeButtonEvent(other, 1, False, CurrentTime);
  XTestFakeKeyEvent(other, key, True, CurrentTime);
  XTestFakeKeyEvent(other, key, False, CurrentTime);
  XSync(other, False);
  for (int i = 0; i < 200 && presses < 2; ++i) backend->pass(10ms);
  ASSERT_EQ(presses, 2);
  // The server lets the button's passive grab go once it has handled the release the thaw let through, which may
  // come a moment after the display's own round trip; a device that stays frozen never comes free.
  auto freed = grabbable();
  for (int i = 0; i < 100 && freed != std::pair{true, true}; ++i) {
    backend->pass(10ms);
    freed = grabbable();
  }
  EXPECT_EQ(freed, (std::pair{true, true}));

  backend->display->remove_event_filter(filter);
  XUngrabButton(dpy, AnyButton, AnyModifier, window);
  XUngrabKey(dpy, key, AnyModifier, DefaultRootWindow(dpy));
  backend->settle();
  XCloseDisplay(other);
}

// Windows that give the focus to the view they hold (if any) each time they are told they have it, as a host window
// does for its web view; what each was told, by window.
struct FocusingWindows {
  ::Display* dpy = nullptr;
  std::map<HWND, ::Window> view_of;
  std::map<HWND, int> told;
};
FocusingWindows* focusing = nullptr;

LRESULT focusing_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SETFOCUS && focusing != nullptr) {
    if (const auto view = focusing->view_of.find(window); view != focusing->view_of.end()) {
      ++focusing->told[window];
      if (view->second != None) XSetInputFocus(focusing->dpy, view->second, RevertToParent, CurrentTime);
    }
  }
  return nomvel::platform::win32::conformance::current->DefWindowProcW(window, message, wparam, lparam);
}

// The focus moved to one window's view and at once on to another's, while this thread was busy: both focus events
// wait unread. The first window is not told of a focus it no longer has (it would take it back, and the two would
// then take it from each other for ever); the second is, and keeps it.
TEST_F(X11Windows, AWindowIsNotToldOfAFocusItLostBeforeItsEventWasRead) {
  auto& ws = backend->ws();
  ASSERT_NE(ws.RegisterClassW(WNDCLASSW{focusing_proc, u"Focusing"}), 0);
  FocusingWindows windows{dpy, {}, {}};
  focusing = &windows;
  const auto open = [&](int left) {
    const HWND window = ws.CreateWindowExW(0, u"Focusing", u"", WS_VISIBLE, left, 100, 200, 200, kNoWindow);
    const HWND view = ws.CreateWindowExW(0, u"X", u"", WS_CHILD | WS_VISIBLE, 0, 0, 200, 200, window);
    windows.view_of[window] = static_cast<::Window>(view);
    return window;
  };
  const HWND first = open(450);
  const HWND second = open(700);
  for (int i = 0; i < 200 && !(ws.IsWindowVisible(first) && ws.IsWindowVisible(second)); ++i) backend->pass(10ms);
  ASSERT_TRUE(ws.IsWindowVisible(first) && ws.IsWindowVisible(second));
  // The focus starts in a window of neither.
  XSetInputFocus(dpy, static_cast<::Window>(top), RevertToParent, CurrentTime);
  backend->pass(200ms);
  windows.told.clear();

  XSetInputFocus(dpy, windows.view_of[first], RevertToParent, CurrentTime);
  XSetInputFocus(dpy, windows.view_of[second], RevertToParent, CurrentTime);
  XSync(dpy, False);
  for (int i = 0; i < 500 && !windows.told.contains(second); ++i) backend->pass(10ms);
  backend->pass(200ms);
  EXPECT_EQ(windows.told, (std::map<HWND, int>{{second, 1}}));
  // Settled: nobody is told anything more, and the focus stays in the second window's view.
  windows.told.clear();
  backend->pass(300ms);
  EXPECT_TRUE(windows.told.empty()) << windows.told.size() << " windows still taking the focus";
  ::Window focused = None;
  int revert = 0;
  XGetInputFocus(dpy, &focused, &revert);
  EXPECT_EQ(focused, windows.view_of[second]);

  focusing = nullptr;
  ws.DestroyWindow(first);
  ws.DestroyWindow(second);
  backend->settle();
}

// A passive key grab on a window below the focused one takes the keys pressed over it: the window is told it has the
// focus while the grab lasts (as a view's container is, which hands the keys to its view), though the input focus
// stays where it was.
TEST_F(X11Windows, AWindowWhoseKeyGrabTakesAPressIsToldItHasTheFocus) {
  auto& ws = backend->ws();
  ASSERT_NE(ws.RegisterClassW(WNDCLASSW{focusing_proc, u"Focusing"}), 0);
  FocusingWindows windows{dpy, {}, {}};
  focusing = &windows;
  const HWND grabbing = ws.CreateWindowExW(0, u"Focusing", u"", WS_CHILD | WS_VISIBLE, 50, 50, 200, 200, top);
  ASSERT_NE(grabbing, kNoWindow);
  // Told of the focus, it keeps it where it is.
  windows.view_of[grabbing] = None;
  const KeyCode key = XKeysymToKeycode(dpy, XK_F8);
  ASSERT_NE(key, 0);
  XGrabKey(dpy, key, AnyModifier, static_cast<::Window>(grabbing), False, GrabModeAsync, GrabModeAsync);
  XSetInputFocus(dpy, static_cast<::Window>(top), RevertToParent, CurrentTime);
  backend->pass(200ms);
  windows.told.clear();

  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  POINT centre{100, 100};
  ws.ClientToScreen(grabbing, &centre);
  XTestFakeMotionEvent(other, -1, centre.x, centre.y, CurrentTime);
  XTestFakeKeyEvent(other, key, True, CurrentTime);
  XSync(other, False);
  for (int i = 0; i < 300 && !windows.told.contains(grabbing); ++i) backend->pass(10ms);
  EXPECT_EQ(windows.told[grabbing], 1);
  XTestFakeKeyEvent(other, key, False, CurrentTime);
  XSync(other, False);
  XCloseDisplay(other);
  // The release ends the grab before the window goes.
  backend->pass(100ms);

  focusing = nullptr;
  XUngrabKey(dpy, key, AnyModifier, static_cast<::Window>(grabbing));
  ws.DestroyWindow(grabbing);
  backend->settle();
}

// A person clicks another window while this thread is busy: the press waits unread, and the focus it gives carries
// the press's time. Before it is read, the program asks the focus again for the window that already holds it (a host
// window hands it to its view on every focus event). That ask changes nothing, so it must not leave the server a
// later moment of the last focus change: the press's focus, given with its earlier time, would be refused and the
// person's keys would stay in the window they clicked away from.
TEST_F(X11Windows, AskingTheFocusForTheWindowThatHoldsItLetsAFocusGivenByAnEarlierPressThrough) {
  auto& ws = backend->ws();
  const HWND held = child(RECT{20, 20, 120, 120});
  const HWND clicked = child(RECT{150, 20, 250, 120});
  ws.SetFocus(held);
  backend->settle();
  ASSERT_EQ(ws.GetFocus(), held);

  // The server's clock, read from the time it stamps on a property change.
  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const ::Window stamp = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(other, stamp, PropertyChangeMask);
  const Atom name = XInternAtom(other, "NOMVEL_TEST_STAMP", False);
  const auto server_time = [&] {
    XChangeProperty(other, stamp, name, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
    XEvent event{};
    XWindowEvent(other, stamp, PropertyChangeMask, &event);
    return event.xproperty.time;
  };
  const Time pressed = server_time();
  // The program's ask comes a moment after the press, as it does when the press waited in the queue.
  while (server_time() == pressed) std::this_thread::sleep_for(1ms);

  EXPECT_EQ(ws.SetFocus(held), held);
  backend->settle();
  XSetInputFocus(other, static_cast<::Window>(clicked), RevertToParent, pressed);
  XSync(other, False);
  EXPECT_EQ(ws.GetFocus(), clicked);

  XDestroyWindow(other, stamp);
  XCloseDisplay(other);
  ws.DestroyWindow(held);
  ws.DestroyWindow(clicked);
  backend->settle();
}

// Another client holds the keyboard (as a shortcut's key grab does between press and release) while a window is
// activated, and the window manager loses the request: here the focus is put back where it was before the grab ends.
// Once the grab ends the activation is asked again, and the window gets the focus.
TEST_F(X11Windows, AWindowActivatedWhileTheKeyboardIsGrabbedGetsTheFocusOnceTheGrabEnds) {
  auto& ws = backend->ws();
  const HWND activated = ws.CreateWindowExW(0, u"X", u"", WS_VISIBLE, 450, 100, 200, 200, kNoWindow);
  for (int i = 0; i < 200 && !ws.IsWindowVisible(activated); ++i) backend->pass(10ms);
  ASSERT_TRUE(ws.IsWindowVisible(activated));
  const auto focus_within = [&](HWND window) {
    return nomvel::platform::x11_session::focus_is_inside(dpy, static_cast<::Window>(window));
  };

  XSetInputFocus(dpy, static_cast<::Window>(top), RevertToParent, CurrentTime);
  backend->pass(200ms);
  ASSERT_TRUE(focus_within(top));

  ::Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(XGrabKeyboard(other, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(other, False);
  backend->pass(200ms);
  EXPECT_EQ(backend->display->activate(activated), 0u);
  backend->pass(300ms);
  XSetInputFocus(dpy, static_cast<::Window>(top), RevertToParent, CurrentTime);
  backend->pass(200ms);
  ASSERT_TRUE(focus_within(top));

  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  XCloseDisplay(other);
  for (int i = 0; i < 300 && !focus_within(activated); ++i) backend->pass(10ms);
  EXPECT_TRUE(focus_within(activated));

  ws.DestroyWindow(activated);
  backend->settle();
}

TEST_F(X11Windows, TimersRunOnTheLoop) {
  static int fired = 0;
  fired = 0;
  auto& ws = backend->ws();
  const UINT_PTR id = ws.SetTimer(kNoWindow, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) { ++fired; });
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(ws.run_until([] { return fired >= 2; }, backend->loop->clock().now() + 5s));
  EXPECT_TRUE(ws.KillTimer(kNoWindow, id));
}

}  // namespace window_x11_test
