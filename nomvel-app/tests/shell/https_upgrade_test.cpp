// The https upgrade of new views, the fallback to http when the https page fails, and the site label.

#include "nomvel/app/shell/https_upgrade.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nomvel/url/url.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace https_upgrade_test {

using test_support::item_id;

struct HttpsUpgrade : test_support::ShellAreasFixture {
  HttpsUpgrade() {
    add_tab(1);
    add_tab(2, false);
  }
  std::optional<std::string> upgrade(std::uint64_t item, std::string_view address) {
    return https_upgrade_for_view(state, item_id(item), *url::parse(address));
  }
};

TEST_F(HttpsUpgrade, OnlyHttpOfADottedPublicHostIsUpgraded) {
  const struct {
    const char* address;
    std::optional<std::string> upgraded;
  } cases[] = {
      {"http://news.example/a?b", "https://news.example/a?b"},
      {"https://news.example/", std::nullopt},
      {"http://intranet/", std::nullopt},
      {"http://user@news.example/", std::nullopt},
      {"http://news.example:8080/", std::nullopt},
      {"http://10.0.0.1/", std::nullopt},
      {"http://localhost/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade(1, c.address), c.upgraded) << c.address;
  // An item the shell does not know, and an engine that upgrades by itself, get nothing.
  EXPECT_EQ(upgrade(99, "http://news.example/"), std::nullopt);
  engine->upgrades_https = true;
  EXPECT_EQ(upgrade(1, "http://news.example/"), std::nullopt);
  EXPECT_TRUE(state.https_upgrades.upgrades.empty());
}

TEST_F(HttpsUpgrade, AFailedHttpsPageFallsBackAndTheHostIsNotUpgradedAgain) {
  ASSERT_EQ(upgrade(1, "http://news.example/a"), "https://news.example/a");
  const HttpsUpgradeAnswer answer = https_upgrade_failed(state, hooks, item_id(1));
  EXPECT_EQ(answer.kind, HttpsUpgradeAnswer::Kind::FallbackRunning);
  // The tab's live view is sent to the http address.
  ASSERT_EQ(hooks.navigations.size(), 1u);
  EXPECT_EQ(hooks.navigations[0].item, item_id(1));
  EXPECT_EQ(hooks.navigations[0].url.href(), "http://news.example/a");
  // The view that fails during the fallback goes back to the http address.
  EXPECT_EQ(take_https_fallback(state, item_id(1)), "http://news.example/a");
  EXPECT_EQ(take_https_fallback(state, item_id(1)), std::nullopt);

  EXPECT_EQ(upgrade(1, "http://news.example/other"), std::nullopt);
  EXPECT_EQ(upgrade(2, "http://news.example/"), std::nullopt);
  EXPECT_EQ(upgrade(2, "http://else.example/"), "https://else.example/");
  // Nothing was upgraded for this failure.
  EXPECT_EQ(https_upgrade_failed(state, hooks, item_id(1)).kind, HttpsUpgradeAnswer::Kind::None);
}

TEST_F(HttpsUpgrade, TheHostsRememberedAsFailingAreBoundedAndTheOldestGoesFirst) {
  const auto fail = [&](std::size_t n) {
    const std::string host = "http://h" + std::to_string(n) + ".example/";
    ASSERT_TRUE(upgrade(1, host)) << host;
    (void)https_upgrade_failed(state, hooks, item_id(1));
  };
  for (std::size_t n = 0; n < kMaxHttpsUnavailableHosts; ++n) fail(n);
  EXPECT_EQ(state.https_upgrades.unavailable.size(), kMaxHttpsUnavailableHosts);
  EXPECT_EQ(upgrade(2, "http://h0.example/"), std::nullopt);
  fail(kMaxHttpsUnavailableHosts);
  EXPECT_EQ(state.https_upgrades.unavailable.size(), kMaxHttpsUnavailableHosts);
  EXPECT_EQ(state.https_upgrades.unavailable_order.size(), kMaxHttpsUnavailableHosts);
  // The first host is tried over https again; the second and the newest are still remembered.
  EXPECT_EQ(upgrade(2, "http://h0.example/"), "https://h0.example/");
  EXPECT_EQ(upgrade(2, "http://h1.example/"), std::nullopt);
  EXPECT_EQ(upgrade(2, "http://h" + std::to_string(kMaxHttpsUnavailableHosts) + ".example/"), std::nullopt);
}

TEST_F(HttpsUpgrade, ATabThatCannotLoadGetsTheHttpAddressToShow) {
  ASSERT_EQ(upgrade(2, "http://news.example/a"), "https://news.example/a");
  tab(2).content = core::TabContent::internal(core::InternalPage::Settings);
  const HttpsUpgradeAnswer answer = https_upgrade_failed(state, hooks, item_id(2));
  EXPECT_EQ(answer.kind, HttpsUpgradeAnswer::Kind::Repoint);
  EXPECT_EQ(answer.http_address, "http://news.example/a");
  EXPECT_EQ(hooks.commits, 0);
  EXPECT_FALSE(take_https_fallback(state, item_id(2)));
  EXPECT_EQ(upgrade(1, "http://news.example/"), std::nullopt);
}

TEST_F(HttpsUpgrade, ACommittedBlankPageOrTheHttpsFormKeepsTheRecordsAnyOtherAddressEndsThem) {
  ASSERT_TRUE(upgrade(1, "http://news.example/a"));
  forget_https_upgrade(state, item_id(1), *url::parse("about:blank"));
  EXPECT_TRUE(state.https_upgrades.upgrades.contains(item_id(1)));
  forget_https_upgrade(state, item_id(1), *url::parse("https://news.example/other"));
  EXPECT_TRUE(state.https_upgrades.upgrades.empty());
  EXPECT_EQ(https_upgrade_failed(state, hooks, item_id(1)).kind, HttpsUpgradeAnswer::Kind::None);
}

// The page that tells of a failure commits at the failing address before the failure is told.
TEST_F(HttpsUpgrade, TheHttpsFormsFailurePageCommitsAndTheFailureStillFallsBack) {
  ASSERT_TRUE(upgrade(1, "http://news.example/a"));
  const auto https = *url::parse("https://news.example/a");
  forget_https_upgrade(state, item_id(1), https);
  EXPECT_EQ(https_upgrade_failed(state, hooks, item_id(1)).kind, HttpsUpgradeAnswer::Kind::FallbackRunning);
  ASSERT_EQ(hooks.navigations.size(), 1u);
}

// Once the https page has loaded, a later failure in the tab (a link whose certificate is refused, say) is the
// page's own: the tab is not sent to http and the host is still upgraded.
TEST_F(HttpsUpgrade, AFailureAfterTheHttpsPageLoadedIsThePagesOwn) {
  ASSERT_TRUE(upgrade(1, "http://news.example/a"));
  https_upgrade_loaded(state, item_id(1));  // the blank page the view began with
  EXPECT_TRUE(state.https_upgrades.upgrades.contains(item_id(1)));
  const auto https = *url::parse("https://news.example/a");
  forget_https_upgrade(state, item_id(1), https);
  tab(1).url = https;
  https_upgrade_loaded(state, item_id(1));
  EXPECT_EQ(https_upgrade_failed(state, hooks, item_id(1)).kind, HttpsUpgradeAnswer::Kind::None);
  EXPECT_TRUE(hooks.navigations.empty());
  EXPECT_EQ(upgrade(2, "http://news.example/"), "https://news.example/");
}

TEST(SiteLabel, IsTheHostWithAnExplicitPort) {
  const struct {
    const char* address;
    const char* label;
  } cases[] = {
      {"https://news.example/a", "news.example"},
      {"https://news.example:8443/a", "news.example:8443"},
      {"https://news.example:443/a", "news.example"},
      {"about:blank", "about:blank"},
  };
  for (const auto& c : cases) EXPECT_EQ(site_label_of_url(*url::parse(c.address)), c.label) << c.address;
}

}  // namespace https_upgrade_test
}  // namespace nomvel::app
