// The page glow on the X server: refused where nothing composites windows, and with a compositing manager drawn on
// a click-through overlay above its window until its fade ends.

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/overlay_composition.hpp"
#include "nomvel/engine/page_glow.hpp"
#include "nomvel/engine/stage.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

// After the project's headers, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

extern char** environ;

namespace page_glow_x11_test {

using namespace std::chrono_literals;
namespace w32 = nomvel::platform::win32;
namespace engine = nomvel::engine;

constexpr engine::ViewKey kGlowView{0x0123456789ABCDEFull, 0x0FEDCBA987654321ull};

w32::LRESULT glow_host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return engine::stage_windows().system().DefWindowProcW(window, message, wparam, lparam);
}

// The loop, the display and the window stand-ins with the stage's calls, the timers and the overlay composition
// bound, and a 480 × 360 host window shown.
struct GlowHost {
  explicit GlowHost(bool with_compositing_check) {
    loop = std::move(*nomvel::platform::PollLoop::create());
    auto opened = w32::X11Display::open(*loop);
    if (!opened) return;
    display = std::move(*opened);
    windows = std::make_unique<w32::WindowSystem>(*loop, *display);
    calls = std::make_unique<engine::StageWindows>(*windows);
    bind_calls.emplace(*calls);
    bind_timers.emplace(*windows);
    composition = std::make_unique<engine::OverlayComposition>(
        *windows, *loop, [this, with_compositing_check] { return with_compositing_check && display->composites(); });
    bind_composition.emplace(*composition);
    windows->RegisterClassW(w32::WNDCLASSW{glow_host_proc, u"GlowHost"});
    host = windows->CreateWindowExW(0, u"GlowHost", u"", w32::WS_VISIBLE, 100, 100, 480, 360, w32::kNoWindow);
  }
  ~GlowHost() {
    engine::discard_page_glow(kGlowView);
    if (windows && host != w32::kNoWindow) windows->DestroyWindow(host);
  }
  void run_for(std::chrono::milliseconds duration) {
    loop->run_until([] { return false; }, loop->clock().now() + duration);
  }
  // Looks again every 10 ms: what is awaited may come from another connection or process, which does not wake the
  // loop.
  template <class F>
  bool wait(F&& ready, std::chrono::milliseconds limit) {
    const auto deadline = loop->clock().now() + limit;
    while (!ready()) {
      if (loop->clock().now() >= deadline) return false;
      run_for(10ms);
    }
    return true;
  }

  std::unique_ptr<nomvel::platform::PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> windows;
  std::unique_ptr<engine::StageWindows> calls;
  std::optional<engine::StageWindowsBinding> bind_calls;
  std::optional<engine::NativeTimerBinding> bind_timers;
  std::unique_ptr<engine::OverlayComposition> composition;
  std::optional<engine::composition::CompositionPlatformBinding> bind_composition;
  w32::HWND host = w32::kNoWindow;
};

// A compositing manager for one case: started, and ended with it.
struct CompositingManager {
  CompositingManager() {
    char program[] = "xcompmgr";
    char* argv[] = {program, nullptr};
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~CompositingManager() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
};

// The root's child that holds `window` (its window manager frame, or the window itself).
::Window top_level_of(::Display* dpy, ::Window window) {
  for (;;) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == 0) return window;
    window = parent;
  }
}

// The window's place among the root's children, bottom first; -1 when it is not one.
int stacking_index(::Display* dpy, ::Window window) {
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) == 0) return -1;
  int found = -1;
  for (unsigned i = 0; i < count; ++i) {
    if (children[i] == window) found = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The alpha of the overlay's pixel at (x, y), as the server holds it.
int overlay_alpha(::Display* dpy, ::Window overlay, int x, int y) {
  XImage* image = XGetImage(dpy, overlay, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return -1;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return static_cast<int>((pixel >> 24) & 0xFF);
}

// Without a compositing manager (openbox alone) nothing blends windows: the glow is refused with its line and no
// overlay is made.
TEST(PageGlowX11, WithoutACompositingManagerTheGlowIsRefused) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  // On a thread of its own: the thread keeps its compositor and layers until it ends.
  std::thread([] {
    GlowHost rig(true);
    ASSERT_TRUE(rig.display) << "no display";
    // A compositing manager of an earlier case leaves its selection when the server has seen it go.
    ASSERT_TRUE(rig.wait([&] { return !rig.display->composites(); }, 2s));
    testing::internal::CaptureStderr();
    engine::show_page_glow(rig.host, kGlowView, engine::GlowState::Working, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "page_glow refused tab=" + engine::view_key_text(kGlowView) + " reason=composition\n");
    EXPECT_FALSE(engine::take_page_glow(kGlowView).has_value());
    EXPECT_EQ(rig.composition->overlay_of(rig.host), w32::kNoWindow);
  }).join();
}

// With a compositing manager the glow lies on an overlay above its window: its edge is drawn, its middle is clear,
// a click at the edge reaches the page beneath, and after the fade the overlay is gone.
TEST(PageGlowX11, WithACompositingManagerTheGlowIsDrawnAboveThePageLetsClicksThroughAndFades) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  // On a thread of its own: the thread keeps its compositor and layers until it ends.
  std::thread([] {
    CompositingManager manager;
    ASSERT_GT(manager.pid, 0) << "xcompmgr did not start";
    GlowHost probe(false);
    ASSERT_TRUE(probe.display) << "no display";
    ASSERT_TRUE(probe.wait([&] { return probe.display->composites(); }, 5s)) << "no compositing manager came up";
    GlowHost rig(true);
    ASSERT_TRUE(rig.display && rig.display->composites());
    auto* dpy = static_cast<::Display*>(rig.display->native());

    // The page: a window of another connection filling the host's client area, listening for clicks.
    ::Display* page_dpy = XOpenDisplay(nullptr);
    ASSERT_NE(page_dpy, nullptr);
    w32::RECT client{};
    ASSERT_TRUE(rig.windows->GetClientRect(rig.host, &client));
    const ::Window page = XCreateSimpleWindow(page_dpy, static_cast<::Window>(rig.host), 0, 0,
                                              static_cast<unsigned>(client.width()),
                                              static_cast<unsigned>(client.height()), 0, 0, 0xFFFFFF);
    XSelectInput(page_dpy, page, ButtonPressMask);
    XMapWindow(page_dpy, page);
    XSync(page_dpy, False);
    rig.run_for(100ms);

    engine::show_page_glow(rig.host, kGlowView, engine::GlowState::Working, false);
    // The fade-in takes 0.3 s; a few frames later the glow stands at its full opacity.
    ASSERT_TRUE(rig.wait([&] { return rig.composition->overlay_of(rig.host) != w32::kNoWindow; }, 2s));
    rig.run_for(400ms);
    rig.display->sync();
    const auto overlay = static_cast<::Window>(rig.composition->overlay_of(rig.host));
    ASSERT_NE(overlay, 0u);
    EXPECT_GT(stacking_index(dpy, overlay), stacking_index(dpy, top_level_of(dpy, static_cast<::Window>(rig.host))));
    const int middle_y = client.height() / 2;
    // Each edge and corner glows at its outer rim.
    const int right = client.width() - 2, bottom = client.height() - 2, middle_x = client.width() / 2;
    for (const auto& [x, y] : std::array<std::pair<int, int>, 8>{
             {{middle_x, 1}, {right, 1}, {right, middle_y}, {right, bottom}, {middle_x, bottom}, {1, bottom},
              {1, middle_y}, {1, 1}}}) {
      EXPECT_GT(overlay_alpha(dpy, overlay, x, y), 40) << x << ", " << y;
    }
    EXPECT_EQ(overlay_alpha(dpy, overlay, client.width() / 2, middle_y), 0) << "the middle is clear";

    w32::POINT edge{2, middle_y};
    ASSERT_TRUE(rig.windows->ClientToScreen(rig.host, &edge));
    XTestFakeMotionEvent(dpy, -1, edge.x, edge.y, 0);
    XTestFakeButtonEvent(dpy, 1, True, 0);
    XTestFakeButtonEvent(dpy, 1, False, 0);
    XFlush(dpy);
    XEvent event{};
    const bool clicked = rig.wait([&] { return XCheckWindowEvent(page_dpy, page, ButtonPressMask, &event) != 0; }, 2s);
    EXPECT_TRUE(clicked) << "the click at the glowing edge reached the page";
    if (clicked) EXPECT_EQ(event.xbutton.x, 2);

    engine::fade_page_glow(kGlowView);
    // Shown about 0.5 s before the fade: it holds, goes down and is removed about 1.5 s later.
    EXPECT_TRUE(rig.wait([&] { return rig.composition->overlay_of(rig.host) == w32::kNoWindow; }, 3s));
    rig.display->sync();
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(dpy, overlay, &attributes), 0);
    EXPECT_EQ(attributes.map_state, IsUnmapped);
    XDestroyWindow(page_dpy, page);
    XCloseDisplay(page_dpy);
  }).join();
}

}  // namespace page_glow_x11_test
