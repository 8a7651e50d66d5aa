// Which cached icon a tab or an address wears, and the per-tab sticky icon.

#include "nomvel/app/shell/favicons.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace favicons_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;

// Each test gets its own fixture tables, recording cache and sticky table, so lookups and sticky
// records start empty. Profile A is set as the cache's focused profile before a test body runs.
struct Favicons : ::testing::Test {
  Favicons() { cache.focused_profile = kProfileA; }

  // A live tab showing the address.
  core::Item& tab(std::uint64_t n, const char* address) {
    // Adding the item just once lets a test call tab twice with the same number, which navigates
    // that tab instead of making a second one.
    if (core::items_get(fixture.shell.items, item_id(n)) == nullptr) fixture.add_tab(n);
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(n), *url::parse(address)));
    // The items table hands out a const item. The cast lets a test write into the live item, as
    // the failure case does.
    return const_cast<core::Item&>(*core::items_get(fixture.shell.items, item_id(n)));
  }
  // The tab must already exist, because the looked-up pointer is dereferenced unchecked. The
  // fixture's sticky table is passed in, so one call can leave a record that the next one reads.
  std::optional<IconRef> of_tab(std::uint64_t n, std::optional<core::ids::ProfileId> profile = kProfileA) {
    return tab_favicon(sticky, cache, fixture.shell, item_id(n), *core::items_get(fixture.shell.items, item_id(n)),
                       profile);
  }

  test_support::ShellTablesFixture fixture;
  test_support::RecordingFaviconCache cache;
  StickyFavicons sticky;
};

TEST_F(Favicons, ThePageKeyIsTriedBeforeTheOrigin) {
  cache.cache(kProfileA, "https://a.test/docs");
  cache.cache(kProfileA, "https://a.test", "origin");
  const auto found = favicon_for_url_text(cache, IconSurface::Chrome, kProfileA, "https://a.test/docs");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->origin, "https://a.test/docs");
  // One recorded lookup shows that a hit on the page key ends the search: the origin, although
  // cached too, is not asked for.
  EXPECT_EQ(cache.lookups, std::vector<std::string>{"https://a.test/docs"});
  EXPECT_EQ(favicon_for_url_text(cache, IconSurface::Chrome, kProfileA, "https://a.test/other")->revision, "origin");
  EXPECT_EQ(favicon_for_url_text(cache, IconSurface::Chrome, kProfileA, "not a url"), std::nullopt);
}

struct VariantCase {
  const char* page;
  const char* cached;  // nullptr: no variant is tried
};
constexpr VariantCase kVariants[] = {
    {"https://a.test/", "https://www.a.test"},
    {"https://www.a.test/", "https://a.test"},
    {"http://www.a.test:8080/", "http://a.test:8080"},
    {"https://www.local/", nullptr},
    {"https://intranet/", nullptr},
    {"https://192.168.1.4/", nullptr},
    {"https://[::1]/", nullptr},
};

TEST_F(Favicons, TheWwwVariantIsTriedBothWays) {
  for (const auto& c : kVariants) {
    // All rows share one cache and one tab, so both the log and the icons are cleared. An icon
    // left from an earlier row could answer for this one.
    cache.lookups.clear();
    cache.icons.clear();
    if (c.cached) cache.cache(kProfileA, c.cached);
    const auto found = favicon_for_item(cache, IconSurface::Chrome, tab(1, c.page), kProfileA);
    if (c.cached) {
      ASSERT_TRUE(found) << c.page;
      EXPECT_EQ(found->origin, c.cached);
    } else {
      EXPECT_EQ(found, std::nullopt) << c.page;
      EXPECT_EQ(cache.lookups.size(), 2u) << c.page;  // page key and origin only
    }
  }
}

TEST_F(Favicons, NoIconForACoveringFailureAnotherProfileOrNoProfile) {
  cache.cache(kProfileA, "https://a.test");
  auto& item = tab(1, "https://a.test/");
  // This hit is the baseline. The icon stays cached below, so each later miss comes from the one
  // thing that was changed.
  EXPECT_TRUE(of_tab(1));
  EXPECT_EQ(of_tab(1, kProfileB), std::nullopt);
  EXPECT_EQ(of_tab(1, std::nullopt), std::nullopt);
  std::get<core::Tab>(item.kind).failure = core::TabFailureRecord{*url::parse("https://a.test/"),
                                                                  core::TabFailureKind::Offline, 0, true, false};
  EXPECT_EQ(of_tab(1), std::nullopt);
}

TEST_F(Favicons, AStickyIconStaysWithinTheHostUntilTheRefreshSettles) {
  cache.cache(kProfileA, "https://a.test/one");
  tab(1, "https://a.test/one");
  EXPECT_EQ(of_tab(1)->origin, "https://a.test/one");
  // Finding an icon also writes the tab's sticky record: the profile, the host key and the icon's
  // key.
  EXPECT_EQ(sticky.at(item_id(1)), (StickyFavicon{kProfileA, "a.test", "https://a.test/one"}));

  // Nothing is cached for /two or for the origin, so a fresh lookup misses. The capital A still
  // gives the host key a.test, which matches the record.
  tab(1, "https://A.test/two");
  cache.unsettled.insert(item_id(1));
  EXPECT_EQ(of_tab(1)->origin, "https://a.test/one");
  // Once the refresh has settled without an icon, the old one is no longer shown and its record is
  // erased.
  cache.unsettled.clear();
  EXPECT_EQ(of_tab(1), std::nullopt);
  EXPECT_FALSE(sticky.contains(item_id(1)));

  tab(1, "https://a.test/one");
  EXPECT_TRUE(of_tab(1));
  tab(1, "https://b.test/");
  // The refresh is pending here as well, but b.test is another host, so the icon of a.test is
  // dropped at once instead of being carried over.
  cache.unsettled.insert(item_id(1));
  EXPECT_EQ(of_tab(1), std::nullopt);
  EXPECT_FALSE(sticky.contains(item_id(1)));
}

TEST_F(Favicons, TheHostKeyIsLowerCasedWithoutTrailingDotsAndInUnicode) {
  EXPECT_EQ(favicon_host_key(*url::parse("https://WWW.A.test./x")), "www.a.test");
  EXPECT_EQ(favicon_host_key(*url::parse("https://xn--bcher-kva.test/")), "b\u00fccher.test");
  EXPECT_EQ(favicon_host_key(*url::parse("https://10.0.0.1/")), "10.0.0.1");
  EXPECT_EQ(favicon_host_key(*url::parse("file:///x")), std::nullopt);
}

TEST_F(Favicons, AFullStickyTableDropsClosedTabsFirstElseGrows) {
  cache.cache(kProfileA, "https://a.test");
  // Ids 100 to 1123 fill the table with 1,024 records, and none of them has an item in the items
  // table.
  for (std::uint64_t n = 100; n < 100 + 1'024; ++n) sticky[item_id(n)] = StickyFavicon{kProfileA, "x", "y"};
  tab(1, "https://a.test/");
  EXPECT_TRUE(of_tab(1));
  EXPECT_EQ(sticky.size(), 1u);  // the 1,024 records named no existing tab

  // Every record is a live tab's (the items table holds 1,024): none is dropped.
  for (std::uint64_t n = 2; n < 1 + 1'024; ++n) {
    fixture.add_tab(n);
    sticky[item_id(n)] = StickyFavicon{kProfileA, "x", "y"};
  }
  tab(1, "https://a.test/");
  EXPECT_TRUE(of_tab(1));
  EXPECT_EQ(sticky.size(), 1'024u);
}

TEST(CandidateSiteAddresses, EntriesWithoutAnAddressGiveTheirHostAndItsWwwHost) {
  const FaviconOriginEntry mixed[] = {
      {"A", std::nullopt}, {"B", "https://b.example/page"}, {"C", std::nullopt}, {"www.d.example", std::nullopt}};
  EXPECT_EQ(collect_candidate_site_addresses(mixed),
            (std::vector<std::string>{"https://A/", "https://www.A/", "https://C/", "https://www.C/",
                                      "https://www.d.example/", "https://www.www.d.example/"}));
  const FaviconOriginEntry addressed[] = {{"a.example", "https://a.example/"}, {"b.example", "https://b.example/"}};
  EXPECT_TRUE(collect_candidate_site_addresses(addressed).empty());
  // Taken one at a time, the sequence ends and stays ended.
  auto sequence = candidate_site_addresses(std::span(mixed).first(1));
  EXPECT_EQ(sequence.next(), "https://A/");
  EXPECT_EQ(sequence.next(), "https://www.A/");
  EXPECT_EQ(sequence.next(), std::nullopt);
  EXPECT_EQ(sequence.next(), std::nullopt);
}

}  // namespace favicons_test
}  // namespace nomvel::app
