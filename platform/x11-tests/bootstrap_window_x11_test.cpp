// The browser's own first window against a program whose window exists before its browser starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "real_browser.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace bootstrap_window_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::x11_tests::RealBrowser;

// The processes owning the windows the window manager manages (_NET_CLIENT_LIST); 0 for a window naming none.
std::vector<unsigned long> managed_owners() {
  std::vector<unsigned long> owners;
  ::Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return owners;
  const auto property = [&](::Window window, const char* name, Atom type) {
    std::vector<unsigned long> values;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, XInternAtom(dpy, name, False), 0, 4096, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 32) {
      const auto* items = reinterpret_cast<const unsigned long*>(data);
      values.assign(items, items + count);
    }
    if (data != nullptr) XFree(data);
    return values;
  };
  for (const unsigned long client : property(DefaultRootWindow(dpy), "_NET_CLIENT_LIST", XA_WINDOW)) {
    const auto pid = property(client, "_NET_WM_PID", XA_CARDINAL);
    owners.push_back(pid.empty() ? 0 : pid.front());
  }
  XCloseDisplay(dpy);
  return owners;
}

// The browser reckons a view under another window of its own occluded: its page turns hidden and never paints. Its
// first window, mapped over the program's window that existed before it, must therefore leave the screen; and stay
// off it when the browser picks another window to activate after a view closes.
TEST(BootstrapWindowX11, ViewsInAWindowMadeBeforeTheBrowserAreVisibleAndNoWindowOfTheBrowserIsOnTheScreen) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("bootstrap-window");  // makes its host window first, then starts the browser
  ASSERT_TRUE(browser.ready());
  const auto visible = [&](WebView& view) {
    std::string state;
    for (int i = 0; i < 60 && state != "\"visible\""; ++i) {
      if (i > 0) (void)browser.wait([] { return false; }, 100ms);
      state = browser.evaluate(view, "document.visibilityState");
    }
    return state;
  };
  // A view in a private profile opens from that profile's own first page, which the browser opens in a window of its
  // own: that window leaves the screen too.
  const auto open_private_view = [&]() -> std::shared_ptr<Controller> {
    std::optional<Hr> hr;
    std::shared_ptr<Controller> created;
    ControllerOptions options;
    options.is_in_private_mode_enabled = true;
    if ((*browser.environment().as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                          [&](Hr result, std::shared_ptr<Controller> made) {
                                                            hr = result;
                                                            created = std::move(made);
                                                          }) != S_OK ||
        !browser.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) {
      return nullptr;
    }
    return created;
  };
  for (const int round : {1, 2, 3}) {
    SCOPED_TRACE("view " + std::to_string(round));
    const auto controller = round < 3 ? browser.open_view() : open_private_view();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->put_IsVisible(true), S_OK);
    EXPECT_EQ(visible(**controller->get_CoreWebView2()), "\"visible\"");
    // Only windows of ours are on the screen: adopted views are no window manager's, the first pages' are withdrawn.
    for (const unsigned long owner : managed_owners()) {
      EXPECT_TRUE(owner == 0 || owner == static_cast<unsigned long>(::getpid())) << "a window of process " << owner;
    }
    EXPECT_EQ(controller->Close(), S_OK);
  }
}

}  // namespace bootstrap_window_x11_test
