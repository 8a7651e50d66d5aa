// The navigation check of the program's privileged web views on the real browser: the main window's page sending
// itself elsewhere stays on its own document.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/navigation_veto.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "real_browser.hpp"

namespace privileged_navigation_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace desktop = nomvel::desktop;
using x11_tests::RealBrowser;

TEST(PrivilegedNavigationX11, ThePageOfTheMainWindowCannotSendItselfElsewhere) {
  if (const std::string why = RealBrowser::unavailable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  RealBrowser browser("nav-veto");
  ASSERT_TRUE(browser.ready());

  std::vector<std::string> calls;
  Builder builder;
  builder.invoke_dispatcher([&calls](Invoke invoke) {
    calls.push_back(invoke.command);
    invoke.resolver.resolve("null");
    return true;
  });
  auto built = builder.build(BuildContext{browser.loop(), &browser.loop(), std::make_shared<RecordingDialogService>(),
                                          "app.nomvel.privileged-navigation", std::nullopt, {}, {}});
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(std::get<std::unique_ptr<Application>>(*built));
  const auto context =
      std::make_shared<const desktop::HostContext>(desktop::generated_host_context(desktop::embedded_asset_table()));
  HostWindows host(*app, browser.windows(), browser.environment(), desktop::front_end_host_options(context));
  const std::string trusted = std::string(desktop::kApplicationBaseUrl) + "browser.html";
  WindowConfig config;
  config.label = std::string(desktop::kMainWebviewLabel);
  config.title = "Nomvel";
  config.url = trusted;
  auto window = host.create(std::move(config));
  ASSERT_TRUE(window) << window.error();
  // The page's module ran: its document is the trusted one.
  ASSERT_TRUE(browser.wait([&] { return !calls.empty(); }, std::chrono::seconds(30)));
  webview2::WebView& view = *(*window)->webview();

  // No registry and no gate yet: "main" is the main window, and the application origin is its only place.
  desktop::RefusalLogBudget commands;
  desktop::RefusalLogBudget navigations;
  auto policy = std::make_shared<const desktop::PrivilegedViewPolicy>(
      desktop::PrivilegedViewPolicy{nullptr, nullptr, &commands, &navigations});
  ASSERT_TRUE(desktop::install_privileged_navigation_veto(view, std::string(desktop::kMainWebviewLabel), policy,
                                                          [trusted] { return std::optional<std::string>(trusted); }));

  EXPECT_EQ(browser.evaluate(view, "location = 'https://example.invalid/'; 1"), "1");
  ASSERT_TRUE(browser.wait([&] { return navigations.left() < desktop::RefusalLogBudget::kLines; }));
  // Time for a navigation that slipped through to commit.
  (void)browser.wait([] { return false; }, std::chrono::seconds(2));
  EXPECT_EQ(browser.evaluate(view, "location.href"), "\"" + trusted + "\"");
  EXPECT_EQ(view.get_Source().value_or("?"), trusted);
  EXPECT_EQ(navigations.left(), desktop::RefusalLogBudget::kLines - 1) << "one refusal, at the start";
}

}  // namespace privileged_navigation_x11_test
