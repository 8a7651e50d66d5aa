// The browser's own first window against a program whose window exists before its browser starts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "real_browser.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace bootstrap_window_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::x11_tests::RealBrowser;
namespace fs = std::filesystem;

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

// The program's own windows' browsers open their first page in private mode: their private views need no further
// start of the browser, whose start would otherwise open that profile's first page in a window of its own. A view of
// the default profile is still made, by such a start; each profile stays a browser context of its own, and no window
// of the browser's is left on the screen.
TEST(BootstrapWindowX11, ABrowserStartedInPrivateOpensItsPrivateViewsWithoutAnotherStart) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("first-page-private", true, false, true);
  ASSERT_TRUE(browser.ready());
  const fs::path starts =
      fs::path(nomvel::platform::cdp::private_home_path(browser.folder("profile"))) / "profile-start.log";
  const auto open = [&](bool in_private) -> std::shared_ptr<Controller> {
    std::optional<Hr> hr;
    std::shared_ptr<Controller> created;
    ControllerOptions options;
    options.is_in_private_mode_enabled = in_private;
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
  const auto context_of = [&](WebView& view) {
    std::optional<std::string> answer;
    (void)view.CallDevToolsProtocolMethod("Target.getTargetInfo", "{}",
                                          [&](Hr, std::string json) { answer = std::move(json); });
    if (!browser.wait([&] { return answer.has_value(); }, 10s)) return std::string();
    const auto info = nlohmann::json::parse(*answer, nullptr, false);
    return info.is_object() ? info.value("targetInfo", nlohmann::json::object()).value("browserContextId", "")
                            : std::string();
  };
  struct Case {
    const char* what;
    bool in_private;
    bool started_again;  // a further start of the browser has opened a profile's first page by now
  };
  std::vector<std::string> contexts;
  std::vector<std::shared_ptr<Controller>> controllers;
  for (const Case& c : {Case{"a private view", true, false}, Case{"another private view", true, false},
                        Case{"a view of the default profile", false, true}}) {
    SCOPED_TRACE(c.what);
    auto controller = open(c.in_private);
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->put_IsVisible(true), S_OK);
    auto view = *controller->get_CoreWebView2();
    EXPECT_EQ(*(*(*view->as_WebView_13())->get_Profile())->get_IsInPrivateModeEnabled(), c.in_private);
    contexts.push_back(context_of(*view));
    EXPECT_FALSE(contexts.back().empty());
    EXPECT_EQ(fs::exists(starts), c.started_again);
    EXPECT_EQ(browser.evaluate(*view, "1 + 1"), "2");
    for (const unsigned long owner : managed_owners()) {
      EXPECT_TRUE(owner == 0 || owner == static_cast<unsigned long>(::getpid())) << "a window of process " << owner;
    }
    controllers.push_back(std::move(controller));
  }
  EXPECT_EQ(contexts[0], contexts[1]);
  EXPECT_NE(contexts[0], contexts[2]);
  for (auto& controller : controllers) EXPECT_EQ(controller->Close(), S_OK);
}

}  // namespace bootstrap_window_x11_test
