/*
 * Builds a HostContext with generated_host_context and checks it field by field: identity and the
 * one window, then the build, bundle, updater and icon values, then the asset table handed in. The
 * last test feeds the same context to capability_allows with a window label, a parsed page address
 * and a command, and compares the answer with a table of cases. The tests share no state, since
 * each one generates its own context. Where a later line indexes or dereferences a value, an
 * ASSERT comes first, so that a wrong shape ends the test instead of reading past it.
 */
#include <gtest/gtest.h>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"

namespace host_context_test {

using namespace nomvel::desktop;

TEST(HostContext, IdentityAndTheOneMainWindow) {
  const HostContext context = generated_host_context({});
  EXPECT_EQ(context.identifier, "app.nomvel");
  EXPECT_EQ(context.product_name, "Nomvel");
  EXPECT_EQ(context.package.name, "Nomvel");
  EXPECT_EQ(context.package.version, (SemanticVersion{1, 0, 8, {}, {}}));
  EXPECT_EQ(context.package.crate_name, "nomvel-desktop");
  EXPECT_TRUE(context.package.authors.empty());
  EXPECT_TRUE(context.package.description.empty());

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowDefinition& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_FALSE(main.create_at_start);
  // std::get throws when the variant holds another alternative, so the kind of page is settled
  // before its text is read.
  ASSERT_TRUE(std::holds_alternative<ApplicationPath>(main.page));
  EXPECT_EQ(std::get<ApplicationPath>(main.page).text, "index.html");
  EXPECT_EQ(main.title, "Nomvel");
  EXPECT_EQ(main.inner_size, (LogicalSize{1200, 800}));
  EXPECT_EQ(main.min_inner_size, (LogicalSize{680, 480}));
  EXPECT_FALSE(main.decorations);
  EXPECT_TRUE(main.transparent);
  EXPECT_TRUE(main.shadow);
  EXPECT_FALSE(main.https_scheme);
}

TEST(HostContext, BuildBundleUpdaterAndIcon) {
  const HostContext context = generated_host_context({});
  ASSERT_TRUE(std::holds_alternative<FrontendFolder>(context.build.frontend_dist));
  EXPECT_EQ(std::get<FrontendFolder>(context.build.frontend_dist).path, "../frame/dist");
  EXPECT_EQ(context.build.dev_url->href(), "http://localhost:1420/");
  EXPECT_EQ(context.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns",
                                                            "icons/icon.ico"}));
  EXPECT_EQ(context.updater.pubkey, "");
  EXPECT_EQ(context.updater.endpoints.size(), 1u);
  const std::string json = context.updater.json();
  // The order of the keys is checked by position. A key that is not found gives npos, the largest
  // value, and the two comparisons below then fail for endpoints and pubkey; only windows could be
  // absent and still compare as greater, hence its own check.
  const auto endpoints = json.find("\"endpoints\""), pubkey = json.find("\"pubkey\":\"\""),
             windows = json.find("\"windows\":{\"installMode\":\"passive\"}");
  ASSERT_NE(windows, std::string::npos) << json;
  EXPECT_LT(endpoints, pubkey);
  EXPECT_LT(pubkey, windows);
  EXPECT_EQ(context.default_window_icon.width * context.default_window_icon.height * 4, 1024u);
  EXPECT_EQ(context.csp, configured_content_security_policy());
  EXPECT_EQ(context.dev_csp, development_content_security_policy());
}

TEST(HostContext, StoresTheAssetTableUnchanged) {
  static constexpr std::string_view kDigests[] = {"'sha256-x'"};
  const EmbeddedAssetTable table{{}, kDigests, {}};
  const HostContext context = generated_host_context(table);
  // The pointers are compared, not the texts: the context must refer to the caller's array, which
  // is static here and so outlives it.
  EXPECT_EQ(context.assets.script_digests.data(), kDigests);
  EXPECT_EQ(context.assets.script_digests.size(), 1u);
}

struct GrantCase {
  std::string_view label;
  std::string_view page;
  std::string_view command;
  bool allowed;
};
// The first four rows are allowed; each later one breaks a condition, such as the label, scheme,
// host, port or command. "mainx", "browser" and "xbrowser-2" show that a label must match as a
// whole: being close to "main" or to "browser-2" is not enough.
constexpr GrantCase kGrantCases[] = {
    {"main", "http://nomvel-app.localhost/browser.html", "window|close", true},
    {"main", "http://nomvel-app.localhost/browser.html", "window|internal_toggle_maximize", true},
    {"browser-2", "http://nomvel-app.localhost/browser.html", "window|start_dragging", true},
    {"browser-17", "http://nomvel-app.localhost/", "window|is_fullscreen", true},
    {"panel", "http://nomvel-app.localhost/panel.html", "window|close", false},
    {"panel", "http://nomvel-app.localhost/panel.html", "window|minimize", false},
    {"main", "https://example.com/", "window|close", false},
    {"main", "http://nomvel-onboarding.localhost/onboarding.html", "window|close", false},
    {"main", "http://nomvel-app.localhost:8080/browser.html", "window|close", false},
    {"main", "about:blank", "window|close", false},
    {"browser-3", "https://nomvel-app.localhost/browser.html", "window|minimize", false},
    {"main", "http://nomvel-app.localhost/browser.html", "window|set_title", false},
    {"mainx", "http://nomvel-app.localhost/browser.html", "window|close", false},
    {"browser", "http://nomvel-app.localhost/browser.html", "window|close", false},
    {"xbrowser-2", "http://nomvel-app.localhost/browser.html", "window|close", false},
};

TEST(HostContext, CapabilityGrantsSixWindowCommandsToMainAndBrowserWindowsOnTheOrigin) {
  const HostContext context = generated_host_context({});
  for (const GrantCase& c : kGrantCases) {
    const auto page = nomvel::url::parse(c.page);
    ASSERT_TRUE(page) << c.page;
    EXPECT_EQ(capability_allows(context, c.label, *page, c.command), c.allowed)
        << c.label << " " << c.page << " " << c.command;
  }
  const auto page = nomvel::url::parse("http://nomvel-app.localhost/browser.html");
  // Walks the granted list itself, so a command added to it is tested here without a new row;
  // "panel" on the same page is the counterpart that must be refused.
  for (std::string_view command : kGrantedWindowCommands) {
    EXPECT_TRUE(capability_allows(context, "main", *page, command)) << command;
    EXPECT_FALSE(capability_allows(context, "panel", *page, command)) << command;
  }
}

}  // namespace host_context_test
