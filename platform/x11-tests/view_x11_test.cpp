#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "x11_session.hpp"

namespace view_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

w32::WindowSystem* windows = nullptr;
w32::LRESULT container_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return windows->DefWindowProcW(window, message, wparam, lparam);
}

struct RealView : ::testing::Test {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<Loader> loader;
  std::shared_ptr<Environment> environment;
  fs::path root;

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
    loader = chromium::make_loader(*loop, options);
    root = fs::temp_directory_path() / ("nomvel-real-view-" + std::to_string(::getpid()));
    std::optional<Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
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
      loop->run_until([] { return false; }, loop->clock().now() + 50ms);
    }
    ADD_FAILURE() << script << " reads " << last << ", not " << expected;
    return false;
  }
};

TEST_F(RealView, AViewFillsItsContainerFollowsItsBoundsAndHides) {
  const w32::HWND host = system->CreateWindowExW(0, u"NomvelViewHost", u"", w32::WS_VISIBLE, 0, 0, 800, 600,
                                                 w32::kNoWindow);
  const w32::HWND container = system->CreateWindowExW(0, u"NomvelViewHost", u"",
                                                      w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 10, 10,
                                                      640, 400, host);
  ASSERT_NE(container, w32::kNoWindow);
  display->sync();
  std::optional<Hr> hr;
  std::shared_ptr<Controller> controller;
  ASSERT_EQ(environment->CreateCoreWebView2Controller(container,
                                                      [&](Hr result, std::shared_ptr<Controller> created) {
                                                        hr = result;
                                                        controller = std::move(created);
                                                      }),
            S_OK);
  ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
  ASSERT_EQ(*hr, S_OK);
  auto view = *controller->get_CoreWebView2();

  // The page fills the container: no browser interface above it.
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"640x400\""));
  // The adopted window lives inside our container.
  const auto children = system->query_tree(container);
  EXPECT_EQ(children.size(), 1u);

  ASSERT_EQ(controller->put_Bounds(w32::RECT{0, 0, 320, 200}), S_OK);
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"320x200\""));
  EXPECT_EQ(*controller->get_Bounds(), (w32::RECT{0, 0, 320, 200}));

  // Hiding unmaps the view's window inside the container.
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  display->sync();
  EXPECT_FALSE(system->IsWindowVisible(system->query_tree(container).front()));
  EXPECT_FALSE(*controller->get_IsVisible());
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  display->sync();
  EXPECT_TRUE(system->IsWindowVisible(system->query_tree(container).front()));

  ASSERT_EQ(view->Navigate("data:text/html,<title>second</title>"), S_OK);
  EXPECT_TRUE(wait([&] { return view->get_Source().value_or("").starts_with("data:text/html"); }));
  EXPECT_TRUE(reads(*view, "document.title", "\"second\""));

  std::optional<std::string> protocol;
  view->CallDevToolsProtocolMethod("Runtime.evaluate", R"({"expression":"6*7","returnByValue":true})",
                                   [&](Hr result, std::string json) { protocol = result.succeeded() ? json : "failed"; });
  ASSERT_TRUE(wait([&] { return protocol.has_value(); }));
  EXPECT_NE(protocol->find("42"), std::string::npos);

  EXPECT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(view->Navigate("about:blank"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

}  // namespace view_x11_test
