#pragma once
// The fixture of the cases that host views of Debian's browser in our own windows: a loop, the X display, the window
// system, one environment on a fresh folder, and helpers to make containers and views and to read page values.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

namespace nomvel::platform::real_view {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

inline w32::WindowSystem* windows = nullptr;
inline w32::LRESULT container_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return windows->DefWindowProcW(window, message, wparam, lparam);
}

struct RealView : ::testing::Test {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<Loader> loader;
  std::shared_ptr<Environment> environment;
  fs::path root;
  bool overlay_views = false;  // the fallback way of hosting views
  bool extensions_enabled = false;
  std::string browser_arguments;  // switches of the browser the case needs (fake devices, autoplay)
  std::shared_ptr<ContextMenuPresenter> menu_presenter;  // the program's popup for the layer's menus
  std::shared_ptr<SaveDialog> save_dialog;
  std::shared_ptr<OpenDialog> open_dialog;  // the program's chooser of a page's files

  void SetUp() override {
    if (!x11_session::ready()) GTEST_SKIP() << "no X session";
    if (!fs::exists(cdp::kBrowserBinary)) {
      if (std::getenv("CI") != nullptr) FAIL() << "the browser is not installed";
      GTEST_SKIP() << "no browser";
    }
    loop = std::move(*PollLoop::create());
    display = std::move(*w32::X11Display::open(*loop));
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    windows = system.get();
    ASSERT_NE(system->RegisterClassW(w32::WNDCLASSW{container_proc, u"NomvelViewHost"}), 0);
    chromium::LoaderOptions options;
    options.display = display.get();
    options.overlay_views = overlay_views;
    options.context_menu_presenter = menu_presenter;
    options.save_dialog = save_dialog;
    options.open_dialog = open_dialog;
    loader = chromium::make_loader(*loop, options);
    root = fs::temp_directory_path() / ("nomvel-real-view-" + std::to_string(::getpid()));
    std::optional<Hr> hr;
    EnvironmentOptions environment_options;
    environment_options.are_browser_extensions_enabled = extensions_enabled;
    environment_options.additional_browser_arguments = browser_arguments;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), environment_options,
                                                     [&](Hr result, std::shared_ptr<Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    ASSERT_TRUE(wait([&] { return hr.has_value(); }, 60s));
    ASSERT_EQ(*hr, S_OK);
  }
  void TearDown() override {
    environment.reset();
    loader.reset();
    system.reset();
    windows = nullptr;
    display.reset();
    if (!root.empty()) {
      fs::remove_all(root);
      fs::remove_all(root.string() + "/profile.browser-home");
    }
  }
  bool wait(WaitCondition ready, std::chrono::seconds limit = 20s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }
  // Runs the loop for `span`: the page learns of some changes a moment after they are made.
  void pause(std::chrono::milliseconds span) {
    loop->run_until([] { return false; }, loop->clock().now() + span);
  }
  // A visible top-level window of ours.
  w32::HWND host(int x, int y, int width, int height) {
    return system->CreateWindowExW(0, u"NomvelViewHost", u"", w32::WS_VISIBLE, x, y, width, height, w32::kNoWindow);
  }
  // A container child window of `parent`.
  w32::HWND container(w32::HWND parent, int x, int y, int width, int height) {
    return system->CreateWindowExW(0, u"NomvelViewHost", u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN,
                                   x, y, width, height, parent);
  }
  // A view created in `container`, or nothing (with the failure recorded).
  std::shared_ptr<Controller> create_view(w32::HWND in, std::optional<ControllerOptions> options = std::nullopt) {
    display->sync();
    std::optional<Hr> hr;
    std::shared_ptr<Controller> controller;
    const auto completed = [&](Hr result, std::shared_ptr<Controller> created) {
      hr = result;
      controller = std::move(created);
    };
    const Hr called = options ? (*environment->as_Environment10())->CreateCoreWebView2ControllerWithOptions(
                                    in, *options, completed)
                              : environment->CreateCoreWebView2Controller(in, completed);
    EXPECT_EQ(called, S_OK);
    if (called.failed()) return nullptr;
    EXPECT_TRUE(wait([&] { return hr.has_value(); }, 30s));
    EXPECT_EQ(hr.value_or(E_FAIL), S_OK);
    return controller;
  }
  // A view of a window of its own that accepts the loopback server's self-signed certificate, once it reached
  // `page` (whose title is `title`): the server may take a moment to listen. Nothing when it did not.
  std::shared_ptr<Controller> open_trusting_view(const std::string& page, const std::string& title) {
    auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return nullptr;
    std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
    if (!(*view->as_WebView_14())
             ->add_ServerCertificateErrorDetected([](WebView&, ServerCertificateErrorDetectedEventArgs& args) {
               return args.put_Action(ServerCertificateErrorAction::ALWAYS_ALLOW);
             })) {
      return nullptr;
    }
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (navigate_and_wait(*view, page) && evaluate(*view, "document.title") == "\"" + title + "\"") return controller;
      pause(100ms);
    }
    return nullptr;
  }
  // Navigates and waits until the navigation completed; false when it did not in time.
  bool navigate_and_wait(WebView& view, const std::string& url) {
    bool completed = false;
    const auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
      completed = true;
      return S_OK;
    });
    const bool done = view.Navigate(url) == S_OK && wait([&] { return completed; });
    if (token) (void)view.remove_NavigationCompleted(*token);
    return done;
  }
  std::string evaluate(WebView& view, const std::string& script) {
    std::optional<std::string> answer;
    EXPECT_EQ(view.ExecuteScript(script, [&](Hr hr, std::string json) { answer = hr.succeeded() ? json : "failed"; }),
              S_OK);
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    return answer.value_or("timed out");
  }
  // Polls a page value until it reads `expected` (the page learns of a resize or a hide a moment later).
  bool reads(WebView& view, const std::string& script, const std::string& expected) {
    std::string last;
    for (int i = 0; i < 100; ++i) {
      last = evaluate(view, script);
      if (last == expected) return true;
      pause(50ms);
    }
    ADD_FAILURE() << script << " reads " << last << ", not " << expected;
    return false;
  }
  // Loads an unpacked extension folder into the view's profile; the id the browser gives it (loading the folder
  // again keeps it), empty when the browser refused it.
  std::string add_extension(WebView& view, const std::string& folder) {
    auto profile = *(*view.as_WebView_13())->get_Profile();
    std::optional<Hr> hr;
    std::string id;
    EXPECT_EQ((*profile->as_Profile7())
                  ->AddBrowserExtension(folder,
                                        [&](Hr result, std::shared_ptr<BrowserExtension> added) {
                                          hr = result;
                                          if (added) id = *added->get_Id();
                                        }),
              S_OK);
    EXPECT_TRUE(wait([&] { return hr.has_value(); }, 10s));
    EXPECT_EQ(hr.value_or(E_FAIL), S_OK);
    return id;
  }
  // A protocol call on the browser's own connection through a view's caller session; its answer's JSON.
  std::string call(WebView& view, const std::string& method, const std::string& params) {
    std::optional<std::string> answer;
    view.devtools().CallDevToolsProtocolMethod(method, params, [&](Hr result, std::string json) {
      answer = result.succeeded() ? json : "failed: " + json;
    });
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    return answer.value_or("timed out");
  }
};

}  // namespace nomvel::platform::real_view
