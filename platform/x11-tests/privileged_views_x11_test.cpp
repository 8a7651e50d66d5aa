// The program's privileged web views on the real browser: under the program's navigation lock the main window's page
// sending itself elsewhere stays on its own document, and the events the desktop emits into a view reach the page's
// listeners with their details.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "real_browser.hpp"

namespace privileged_views_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;

// The main window on the program's own front-end under the program's navigation lock, its page's module run. No
// registry and no gate yet: "main" is the main window, and the application origin is its only place.
struct PrivilegedViewsX11 : ::testing::Test {
  desktop::RefusalLogBudget commands;
  desktop::RefusalLogBudget navigations;
  std::shared_ptr<const desktop::PrivilegedViewPolicy> policy = std::make_shared<const desktop::PrivilegedViewPolicy>(
      desktop::PrivilegedViewPolicy{nullptr, nullptr, &commands, &navigations});
  std::unique_ptr<RealBrowser> browser;
  std::vector<std::string> calls;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::shared_ptr<HostWindow> window;
  const std::string trusted = std::string(desktop::kApplicationBaseUrl) + "browser.html";

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    browser = std::make_unique<RealBrowser>("views");
    ASSERT_TRUE(browser->ready());
    Builder builder;
    builder.plugin(Plugin{"ui-navigation-lock", [this](std::string_view label, std::string_view target) {
      return desktop::admit_privileged_navigation_text(*policy, label, target);
    }});
    builder.invoke_dispatcher([this](Invoke invoke) {
      calls.push_back(invoke.command);
      invoke.resolver.resolve("null");
      return true;
    });
    auto built = builder.build(BuildContext{browser->loop(), &browser->loop(),
                                            std::make_shared<RecordingDialogService>(), "app.nomvel.privileged-views",
                                            std::nullopt, {}, {}});
    ASSERT_TRUE(built) << built.error();
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    const auto context =
        std::make_shared<const desktop::HostContext>(desktop::generated_host_context(desktop::embedded_asset_table()));
    host = std::make_unique<HostWindows>(*app, browser->windows(), browser->environment(),
                                         desktop::front_end_host_options(context));
    WindowConfig config;
    config.label = std::string(desktop::kMainWebviewLabel);
    config.title = "Nomvel";
    config.url = trusted;
    auto made = host->create(std::move(config));
    ASSERT_TRUE(made) << made.error();
    window = *made;
    ASSERT_TRUE(browser->wait([&] { return !calls.empty(); }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    window.reset();
    host.reset();
    app.reset();
    browser.reset();
  }
  webview2::WebView& view() { return *window->webview(); }
};

TEST_F(PrivilegedViewsX11, ThePageOfTheMainWindowCannotSendItselfElsewhere) {
  EXPECT_EQ(browser->evaluate(view(), "location = 'https://example.invalid/'; 1"), "1");
  ASSERT_TRUE(browser->wait([&] { return navigations.left() < desktop::RefusalLogBudget::kLines; }));
  // Time for a navigation that slipped through to commit.
  (void)browser->wait([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(browser->evaluate(view(), "location.href"), "\"" + trusted + "\"");
  EXPECT_EQ(view().get_Source().value_or("?"), trusted);
  EXPECT_EQ(navigations.left(), desktop::RefusalLogBudget::kLines - 1) << "one refusal, at the start";
}

TEST_F(PrivilegedViewsX11, AnEmittedEventReachesThePageWithItsDetail) {
  ASSERT_EQ(browser->evaluate(view(), "window.__got = []; window.addEventListener('nomvel:downloads-changed', "
                                      "(e) => window.__got.push(e.detail)); 1"),
            "1");
  // A detail whose text would end a script element or a line if it were pasted into the script unescaped.
  const std::string profile = "a</script>\u2028\"b";
  const std::string detail = nomvel::json::write(nomvel::ipc::desktop::DownloadsChanged{profile});
  EXPECT_EQ(browser->evaluate(view(), desktop::dispatch_event_script("nomvel:downloads-changed", detail) + " 1"), "1");
  EXPECT_EQ(browser->evaluate(view(), "window.__got.length + ' ' + window.__got[0].profile"),
            nlohmann::json("1 " + profile).dump());
}

}  // namespace privileged_views_x11_test
