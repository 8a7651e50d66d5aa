// The set-up check of a privileged window on the real browser: the chrome's web view is made in a private profile
// of the window's own folder and passes every step against the real runtime before its first document loads; a
// window whose browser runs in another folder gets no web view.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/desktop/browser_window_set_up.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "real_browser.hpp"

namespace browser_window_set_up_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;
using namespace std::chrono_literals;

// Opens a host window whose web view must pass the set-up check and collects what the check
// reports, for the two tests below. The constructor builds the application and the window host on
// the real browser's loop, window system and environment. open() then installs the check on a
// window's configuration before the host creates the window from it. Results arrive through
// callbacks while a test runs the loop in browser.wait, filling log, recorded and failures. Those
// callbacks capture this, so the struct must stay at its address for as long as they can run.
struct SetUpWindows {
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::vector<std::string> log;
  std::vector<std::uint32_t> recorded;
  std::vector<desktop::StartupFailure> failures;

  // A constructor cannot use the ASSERT macros, so a failed build is reported and host stays null.
  // The tests therefore check host before calling open(), which dereferences it.
  explicit SetUpWindows(RealBrowser& browser) {
    Builder builder;
    builder.invoke_dispatcher([](Invoke invoke) {
      invoke.resolver.resolve("null");
      return true;
    });
    auto built = builder.build(BuildContext{browser.loop(),
                                            &browser.loop(),
                                            std::make_shared<RecordingDialogService>(),
                                            "app.nomvel.window-set-up",
                                            std::nullopt,
                                            {},
                                            {}});
    EXPECT_TRUE(built) << built.error();
    if (!built) return;
    // std::get throws if the build produced another alternative than an Application.
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    const auto context =
        std::make_shared<const desktop::HostContext>(desktop::generated_host_context(desktop::embedded_asset_table()));
    // host is made from *app and declared after it, so it is destroyed first.
    host = std::make_unique<HostWindows>(*app, browser.windows(), browser.environment(),
                                         desktop::front_end_host_options(context));
  }

  // expected_user_data is only what the check compares against; it does not choose the folder the
  // browser runs in. Returns null, with a test failure already recorded, when the window cannot be
  // created.
  std::shared_ptr<HostWindow> open(const std::string& label, std::string expected_user_data) {
    WindowConfig config;
    config.label = label;
    config.title = "Nomvel";
    config.url = std::string(desktop::kApplicationBaseUrl) + "browser.html";
    desktop::BrowserWindowSetUpRequest request;
    request.label = label;
    request.expected_user_data = std::move(expected_user_data);
    request.asset_host = "nomvel-app.localhost";
    request.record_browser_process = [this](std::uint32_t pid) { recorded.push_back(pid); };
    request.log = [this](std::string_view line) { log.emplace_back(line); };
    // Must precede create(), which takes the configuration by move.
    desktop::install_browser_window_set_up(
        config, std::move(request), [this](const desktop::StartupFailure& failure) { failures.push_back(failure); });
    auto window = host->create(std::move(config));
    EXPECT_TRUE(window) << window.error();
    return window ? *window : nullptr;
  }
};

TEST(RealBrowserWindowSetUp, TheChromesPrivateWebViewPassesTheCheckBeforeItsDocumentLoads) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("window-set-up");
  ASSERT_TRUE(browser.ready());
  // Declared after browser, so the windows go before the loop and environment they were built on.
  SetUpWindows windows(browser);
  ASSERT_NE(windows.host, nullptr);
  const auto window = windows.open("browser-1", browser.folder("profile"));
  ASSERT_NE(window, nullptr);
  // Waiting for either outcome lets a refused check end the wait at once, and the next line then
  // prints its detail instead of a bare timeout.
  ASSERT_TRUE(browser.wait([&] { return !windows.recorded.empty() || !windows.failures.empty(); }, 60s));
  ASSERT_TRUE(windows.failures.empty()) << windows.failures.front().detail;
  const auto version = browser.environment().get_BrowserVersionString();
  ASSERT_TRUE(version);
  // Comparing the whole vector also proves that nothing else was logged.
  EXPECT_EQ(windows.log, std::vector<std::string>{std::string(desktop::kPrivilegedVersionLog) + *version});
  ASSERT_NE(window->webview(), nullptr);
  webview2::WebView& view = *window->webview();
  // One entry, equal to the view's own process id; the next line rules out both being 0.
  EXPECT_EQ(windows.recorded, std::vector<std::uint32_t>{*view.get_BrowserProcessId()});
  EXPECT_NE(windows.recorded.front(), 0u);
  const auto profile = (*view.as_WebView_13())->get_Profile();
  EXPECT_EQ((*profile)->get_IsInPrivateModeEnabled(), true);
  const auto settings = *view.get_Settings();
  EXPECT_EQ((*settings->as_Settings3())->get_AreBrowserAcceleratorKeysEnabled(), false);
  EXPECT_EQ((*settings->as_Settings4())->get_IsPasswordAutosaveEnabled(), false);

  // The chrome's document loads once the check passed.
  EXPECT_TRUE(browser.wait(
      [&] { return view.get_Source().value_or("") == std::string(desktop::kApplicationBaseUrl) + "browser.html"; },
      30s));
}

TEST(RealBrowserWindowSetUp, AWindowWhoseBrowserRunsInAnotherFolderGetsNoWebView) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("window-set-up-other");
  ASSERT_TRUE(browser.ready());
  SetUpWindows windows(browser);
  ASSERT_NE(windows.host, nullptr);
  const std::string expected = browser.folder("expected");
  std::filesystem::create_directories(expected);
  const auto window = windows.open("browser-2", expected);
  ASSERT_NE(window, nullptr);
  // Only a failure ends this wait, so a check that wrongly passed would use up the 60 s and stop
  // the test here.
  ASSERT_TRUE(browser.wait([&] { return !windows.failures.empty(); }, 60s));
  const auto version = browser.environment().get_BrowserVersionString();
  ASSERT_TRUE(version);
  // The browser runs in "profile" while the request named "expected", and the detail must quote
  // both paths and the runtime version.
  EXPECT_EQ(windows.failures.front(),
            (desktop::StartupFailure{desktop::StartupProblem::Other,
                                     "actual privileged WebView2 user-data folder " + browser.folder("profile") +
                                         " does not match " + expected + "; WebView2 runtime " + *version}));
  // The refusal costs the window its web view, not its existence: open() still returned a window.
  EXPECT_EQ(window->webview(), nullptr);
  EXPECT_TRUE(windows.recorded.empty());
}

}  // namespace browser_window_set_up_x11_test
