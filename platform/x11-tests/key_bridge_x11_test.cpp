// The menu-bar key typed into a real browser's view: the view's key handler, with nothing of the person's bound to
// it, hands F10 to the key bridge, which posts it to the window hosting the view; Shift+F10 stays the page's.
// Alt+Space cannot be typed here: the session's window manager grabs it on the root window for its own window menu,
// and a grab on the root wins over the view's. Its bridge path is the same as F10's past the key's classification.

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "real_view.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace key_bridge_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
using real_view::RealView;

struct Posted {
  w32::UINT message;
  w32::WPARAM wparam;
};
std::vector<Posted> posted;

w32::LRESULT menu_host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  if (message == w32::WM_SYSCOMMAND || message == w32::WM_SYSKEYDOWN) {
    posted.push_back({message, wparam});
    return 0;
  }
  return real_view::windows->DefWindowProcW(window, message, wparam, lparam);
}

void chord(::Display* dpy, std::initializer_list<KeySym> keys) {
  for (const KeySym key : keys) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), True, CurrentTime);
  for (auto key = std::rbegin(keys); key != std::rend(keys); ++key)
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *key), False, CurrentTime);
  XFlush(dpy);
}

TEST_F(RealView, TheMenuBarKeyOfAViewReachesItsHostWindowAndShiftF10ThePage) {
  posted.clear();
  const nomvel::webview_host::HostWindowsScope scope(*system);
  ASSERT_NE(system->RegisterClassW(w32::WNDCLASSW{menu_host_proc, u"NomvelMenuHost"}), 0);
  const w32::HWND top =
      system->CreateWindowExW(0, u"NomvelMenuHost", u"", w32::WS_VISIBLE, 60, 60, 600, 400, w32::kNoWindow);
  const w32::HWND box = system->CreateWindowExW(
      0, u"NomvelMenuHost", u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 0, 0, 600, 400, top);
  auto controller = create_view(box);
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate("data:text/html,<input id=f autofocus><script>onkeydown=e=>{if(e.key==='F10')"
                           "document.title='f10'+(e.shiftKey?'s':'')}</script>"),
            S_OK);
  ASSERT_TRUE(reads(*view, "document.getElementById('f') ? 'ready' : 'loading'", "\"ready\""));

  auto policy = std::make_shared<nomvel::engine::ShortcutPolicy>();
  policy->watch_controller(controller);
  auto state = std::make_shared<nomvel::engine::ViewKeyHandlerState>();
  state->policy = policy;
  ASSERT_TRUE(nomvel::engine::register_view_accelerator_handler(*controller, state));

  ::Display* dpy = static_cast<::Display*>(display->native());
  int x = 0, y = 0;
  ::Window child = 0;
  XTranslateCoordinates(dpy, static_cast<unsigned long>(box), DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  XTestFakeMotionEvent(dpy, -1, x + 200, y + 200, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  pause(300ms);

  chord(dpy, {XK_F10});
  ASSERT_TRUE(wait([] { return !posted.empty(); }, 5s));
  EXPECT_EQ(posted[0].message, w32::WM_SYSKEYDOWN);
  EXPECT_EQ(posted[0].wparam, 121u);
  // The bridge marked F10 handled: the page never saw it; Shift+F10 is the page's own.
  pause(200ms);
  EXPECT_EQ(evaluate(*view, "document.title"), "\"\"");
  chord(dpy, {XK_Shift_L, XK_F10});
  EXPECT_TRUE(reads(*view, "document.title", "\"f10s\""));
  EXPECT_EQ(posted.size(), 1u);
  EXPECT_EQ(controller->Close(), S_OK);
}

}  // namespace key_bridge_x11_test
