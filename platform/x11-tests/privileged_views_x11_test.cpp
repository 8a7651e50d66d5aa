// The program's privileged web views on the real browser: under the program's navigation lock the main window's page
// sending itself elsewhere stays on its own document, and the events the desktop projects into a view reach the
// page's listeners once each, with their details.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"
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
  // The policy and the lock's callback keep pointers to these budgets, so they are declared first
  // and destroyed last.
  desktop::RefusalLogBudget commands;
  desktop::RefusalLogBudget navigations;
  std::shared_ptr<const desktop::PrivilegedViewPolicy> policy = std::make_shared<const desktop::PrivilegedViewPolicy>(
      desktop::PrivilegedViewPolicy{nullptr, nullptr, &commands, &navigations});
  // Filled by SetUp in this order, since the application runs on the browser's loop and the
  // windows need both.
  std::unique_ptr<RealBrowser> browser;
  // The commands the page has sent; the first one shows that its script is running.
  std::vector<std::string> calls;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::shared_ptr<HostWindow> window;
  const std::string trusted = std::string(desktop::kApplicationBaseUrl) + "browser.html";

  // A failed ASSERT here ends only SetUp, but GoogleTest then skips the test body and still calls
  // TearDown. The bodies can therefore rely on a live window.
  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    browser = std::make_unique<RealBrowser>("views");
    ASSERT_TRUE(browser->ready());
    Builder builder;
    // The lock is registered before build(), hence before there is a window to navigate. Loading
    // `trusted` must cost no refusal, or the count of one in the navigation case would not hold.
    builder.plugin(Plugin{"ui-navigation-lock", [this](std::string_view label, std::string_view target) {
      return desktop::admit_privileged_navigation_text(*policy, label, target);
    }});
    // Each command is answered with a JSON null, so that the page is not left waiting for a reply.
    builder.invoke_dispatcher([this](Invoke invoke) {
      calls.push_back(invoke.command);
      invoke.resolver.resolve("null");
      return true;
    });
    auto built = builder.build(BuildContext{browser->loop(), &browser->loop(),
                                            std::make_shared<RecordingDialogService>(), "app.nomvel.privileged-views",
                                            std::nullopt, {}, {}});
    ASSERT_TRUE(built) << built.error();
    // std::get throws if the build yielded the variant's other alternative.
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
    // Scripts evaluated sooner could land in a document that the load then replaces, losing
    // listeners set on it.
    ASSERT_TRUE(browser->wait([&] { return !calls.empty(); }, std::chrono::seconds(30)));
  }
  // Takes things down in the reverse of the order SetUp made them, users before what they use.
  // After a SetUp that stopped early some pointers are still null, and resetting those does
  // nothing.
  void TearDown() override {
    window.reset();
    host.reset();
    app.reset();
    browser.reset();
  }
  // Valid only between a successful SetUp and TearDown.
  webview2::WebView& view() { return *window->webview(); }
};

TEST_F(PrivilegedViewsX11, ThePageOfTheMainWindowCannotSendItselfElsewhere) {
  // Assigning `location` merely starts a navigation, so the script still finishes in the old
  // document and yields its last value, 1.
  EXPECT_EQ(browser->evaluate(view(), "location = 'https://example.invalid/'; 1"), "1");
  // The refusal arrives through the event loop; a drop in the remaining budget is the sign that
  // the lock was asked and said no.
  ASSERT_TRUE(browser->wait([&] { return navigations.left() < desktop::RefusalLogBudget::kLines; }));
  // Time for a navigation that slipped through to commit.
  (void)browser->wait([] { return false; }, std::chrono::seconds(2));
  // The page and the host are asked separately. evaluate returns JSON, hence the quotes around the
  // address here and none in the next check.
  EXPECT_EQ(browser->evaluate(view(), "location.href"), "\"" + trusted + "\"");
  EXPECT_EQ(view().get_Source().value_or("?"), trusted);
  EXPECT_EQ(navigations.left(), desktop::RefusalLogBudget::kLines - 1) << "one refusal, at the start";
}

// The projection's scripts, kept to be run in the real page.
class KeptScripts final : public desktop::ProjectionHost {
 public:
  std::vector<std::string> scripts;
  bool has_privileged_webview(std::string_view label) override { return label == "main"; }
  // Keeps the script instead of running it. With nullopt as the answer, the projections below are
  // expected to return true.
  std::optional<std::string> accept_script(std::string_view, std::string script) override {
    scripts.push_back(std::move(script));
    return std::nullopt;
  }
  void log_line(std::string_view) override {}
};

TEST_F(PrivilegedViewsX11, EachProjectedEventReachesThePageOnceWithItsDetail) {
  // The listeners must be in place before a projected script runs. Each name collects its details
  // in an array, so an event delivered twice shows as two entries and one that never came as a
  // missing key.
  ASSERT_EQ(browser->evaluate(view(), "window.__got = {}; for (const name of ['nomvel:ui-command', "
                                      "'nomvel:windows-reputation-managed', 'nomvel:media-player', 'nomvel:items', "
                                      "'nomvel:downloads-changed']) window.addEventListener(name, (e) => "
                                      "(window.__got[name] = window.__got[name] || []).push(e.detail)); 1"),
            "1");
  // Texts that would end a script element, a line or the string if they were pasted into the script unescaped.
  const std::string command = "a</script>\u2028\"b\\";
  nomvel::ipc::ItemsState items;
  nomvel::ipc::TabView tab;
  tab.id = "01JAAAAAAAAAAAAAAAAAAAAAAA";
  tab.title = "Red </script> page";
  tab.url = "https://red.test/";
  items.tabs.push_back(tab);
  items.active = tab.id;
  // Hides the fixture's `host`: the projections write into this list, and nothing reaches the page
  // until the loop below.
  KeptScripts host;
  ASSERT_TRUE(desktop::project_privileged_event(host, "main", "nomvel:ui-command", command));
  ASSERT_TRUE(desktop::project_windows_reputation_managed(host, "main", "nomvel:windows-reputation-managed", true));
  ASSERT_TRUE(desktop::project_media_player(host, "main", "nomvel:media-player", nullptr));
  ASSERT_TRUE(desktop::project_items(host, "main", "nomvel:items", items));
  ASSERT_TRUE(desktop::project_downloads_changed(host, "main", "nomvel:downloads-changed",
                                                 nomvel::ipc::desktop::DownloadsChanged{command}));
  // The appended 1 becomes the result, so a script that fails to parse or throws does not compare
  // equal to "1".
  for (const std::string& script : host.scripts) EXPECT_EQ(browser->evaluate(view(), script + " 1"), "1") << script;
  // Two layers of JSON: evaluate encodes its result, and that result is itself the text from
  // JSON.stringify. This parse gives a string, and the one in the last check gives the object.
  const auto got = nlohmann::json::parse(browser->evaluate(view(), "JSON.stringify(window.__got)"));
  // nlohmann makes an object of a list whose entries are all pairs starting with a string. The
  // inner braces make one-element arrays, as the listeners do: the media player's null detail is
  // expected as [null].
  const auto expected = nlohmann::json{
      {"nomvel:ui-command", {command}},
      {"nomvel:windows-reputation-managed", {true}},
      {"nomvel:media-player", {nullptr}},
      {"nomvel:items", {nlohmann::json::parse(nomvel::json::write(items))}},
      {"nomvel:downloads-changed",
       {nlohmann::json::parse(nomvel::json::write(nomvel::ipc::desktop::DownloadsChanged{command}))}},
  };
  EXPECT_EQ(nlohmann::json::parse(got.get<std::string>()), expected);
}

}  // namespace privileged_views_x11_test
