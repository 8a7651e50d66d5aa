/*
 * Checks the table that keeps one entry for each profile and site, and the changes that pass over
 * an entry. A claim hands out a ticket with the entry's generation; beginning a change raises that
 * generation, so older tickets lapse. The change object must be confirmed before it goes out of
 * scope, otherwise the site stays unconfirmed and refuses claims until a later change is
 * confirmed. The remaining tests cover the site text check, the size limit, an entry poisoned by
 * an exception and the merged rows.
 */
#include "nomvel/app/work_screenshots/site_permissions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace nomvel::app::work_screenshots {
namespace {

const core::ids::ProfileId kSiteProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
const core::ids::ProfileId kSiteOtherProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WY").value();
constexpr std::string_view kSite = "https://example.com";

std::shared_ptr<ScreenshotSiteEntry> site_entry(ScreenshotSiteTable& table, std::string_view site = kSite) {
  auto entry = table.entry(kSiteProfile, site);
  EXPECT_TRUE(entry.has_value());
  // A failed EXPECT does not stop the test, so a missing entry comes back as null instead of being
  // dereferenced.
  return entry.value_or(nullptr);
}

// Leaves a change begun and let go without confirmation.
void leave_unconfirmed(const std::shared_ptr<ScreenshotSiteEntry>& entry) {
  // change is destroyed when this function returns, and that is what leaves the site unconfirmed.
  auto change = begin_screenshot_site_change(entry, kSiteChangeAnyway, 0);
  ASSERT_TRUE(change.has_value());
}

TEST(ScreenshotSites, SiteTextsTheCheckRefusesAreCodeZero) {
  ScreenshotSiteTable table;
  // The pieces add up to 8 + 501 + 4 = 513 characters.
  const std::string too_long = "https://" + std::string(501, 'a') + ".com";
  ASSERT_EQ(too_long.size(), 513U);
  // Besides the long text, these are a trailing slash, a capital letter, another scheme and an
  // empty text. They are refused, not normalised, so callers must pass the exact form.
  for (const std::string_view site : {std::string_view(too_long), std::string_view("https://example.com/"),
                                      std::string_view("https://Example.com"), std::string_view("ftp://example.com"),
                                      std::string_view("")}) {
    SCOPED_TRACE(site);
    EXPECT_EQ(table.entry(kSiteProfile, site).error(), kSiteRefused);
    EXPECT_EQ(table.claim(kSiteProfile, site).error(), kSiteRefused);
  }
  EXPECT_TRUE(table.entry(kSiteProfile, kSite).has_value());
}

TEST(ScreenshotSites, TheTableHoldsAtMost4096Entries) {
  ScreenshotSiteTable table;
  for (std::size_t i = 0; i < kMaxScreenshotSiteEntries; ++i) {
    ASSERT_TRUE(table.entry(kSiteProfile, fmt::format("https://s{}.example", i)).has_value()) << i;
  }
  // The text s0 is already in the table, but under another profile it needs an entry of its own.
  // The limit therefore spans profiles.
  EXPECT_EQ(table.entry(kSiteOtherProfile, "https://s0.example").error(), kSiteNoRoom);
  const auto again = table.entry(kSiteProfile, "https://s7.example");
  ASSERT_TRUE(again.has_value());
  // Compares pointers: a full table still finds an existing entry, and both calls share the same
  // one.
  EXPECT_EQ(*again, *table.entry(kSiteProfile, "https://s7.example"));
}

TEST(ScreenshotSites, ClaimsAreRefusedWhileChangingOrUnconfirmed) {
  ScreenshotSiteTable table;
  const auto entry = site_entry(table);
  {
    auto change = begin_screenshot_site_change(entry, kSiteChangeAnyway, 0);
    ASSERT_TRUE(change.has_value());
    // Claimed while change is still alive, so this conflict comes from the running change. The one
    // after the block comes from its missing confirmation.
    EXPECT_EQ(table.claim(kSiteProfile, kSite).error(), kSiteConflict);
  }
  // Let go unconfirmed: closed, and a change from a ticket cannot reopen it.
  EXPECT_TRUE(screenshot_site_unconfirmed(*entry));
  EXPECT_EQ(table.claim(kSiteProfile, kSite).error(), kSiteConflict);
  EXPECT_EQ(begin_screenshot_site_change(entry, kSiteChangeFromTicket, 1).error(), kSiteConflict);
  {
    // This kind of change is accepted on an unconfirmed site whatever generation is passed, which
    // makes it the way to reopen one.
    auto change = begin_screenshot_site_change(entry, kSiteChangeAnyway, 0);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(confirm_screenshot_site_change(*change), kSiteConfirmed);
  }
  EXPECT_FALSE(screenshot_site_unconfirmed(*entry));
  EXPECT_TRUE(table.claim(kSiteProfile, kSite).has_value());
}

TEST(ScreenshotSites, ATicketLapsesWhenAChangeOfItsSiteBegins) {
  ScreenshotSiteTable table;
  const auto entry = site_entry(table);
  const auto ticket = table.claim(kSiteProfile, kSite).value();
  // Counts how often the action really ran. It must stay at 1 after the ticket lapses, as a false
  // result alone would not show that the action was skipped.
  int ran = 0;
  EXPECT_TRUE(run_if_site_ticket_current(ticket, [&] { ++ran; }));
  {
    auto change = begin_screenshot_site_change(entry, kSiteChangeAnyway, 0);
    ASSERT_TRUE(change.has_value());
    // With a ticket of generation g the change holds g+1, so the ticket is outdated from the
    // beginning of the change, not from its confirmation.
    EXPECT_EQ(change->generation(), ticket.generation + 1);
    EXPECT_EQ(confirm_screenshot_site_change(*change), kSiteConfirmed);
  }
  EXPECT_FALSE(run_if_site_ticket_current(ticket, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  // A change from a ticket must name the entry's generation.
  EXPECT_EQ(begin_screenshot_site_change(entry, kSiteChangeFromTicket, ticket.generation).error(), kSiteConflict);
  const auto fresh = table.claim(kSiteProfile, kSite).value();
  auto from_ticket = begin_screenshot_site_change(entry, kSiteChangeFromTicket, fresh.generation);
  ASSERT_TRUE(from_ticket.has_value());
  EXPECT_EQ(confirm_screenshot_site_change(*from_ticket), kSiteConfirmed);
  // A ticket made by hand from the change's generation is current, which shows that confirming
  // does not raise the generation again.
  EXPECT_TRUE(run_if_site_ticket_current(SiteTicket{entry, from_ticket->generation()}, [&] { ++ran; }));
}

TEST(ScreenshotSites, AChangeAskedForWhileOneRunsMakesItUnconfirmable) {
  ScreenshotSiteTable table;
  const auto entry = site_entry(table);
  const auto seen = entry->waiters.load();
  auto running = begin_screenshot_site_change(entry, kSiteChangeAnyway, 0);
  ASSERT_TRUE(running.has_value());
  EXPECT_NE(entry->waiters.load(), seen);
  // The second change is refused, yet asking for it has an effect: the running one can no longer
  // be confirmed, and the site ends up unconfirmed.
  EXPECT_EQ(begin_screenshot_site_change(entry, kSiteChangeAnyway, 0).error(), kSiteConflict);
  EXPECT_EQ(confirm_screenshot_site_change(*running), kSiteConflict);
  EXPECT_TRUE(screenshot_site_unconfirmed(*entry));
}

TEST(ScreenshotSites, APoisonedEntryAnswersFive) {
  ScreenshotSiteTable table;
  const auto entry = site_entry(table);
  const auto ticket = table.claim(kSiteProfile, kSite).value();
  // The exception reaches the caller and also poisons the entry. From then on claims and changes
  // answer kSitePoisoned, ticket actions do not run, and the site reads as unconfirmed.
  EXPECT_THROW(run_if_site_ticket_current(ticket, [] { throw std::runtime_error("fails under the entry lock"); }),
               std::runtime_error);
  EXPECT_EQ(table.claim(kSiteProfile, kSite).error(), kSitePoisoned);
  EXPECT_EQ(begin_screenshot_site_change(entry, kSiteChangeAnyway, 0).error(), kSitePoisoned);
  EXPECT_FALSE(run_if_site_ticket_current(ticket, [] {}));
  EXPECT_TRUE(screenshot_site_unconfirmed(*entry));
}

TEST(ScreenshotSites, RowsMergeStoredSitesWithUnconfirmedEntries) {
  ScreenshotSiteTable table;
  leave_unconfirmed(site_entry(table, "https://b.example"));
  leave_unconfirmed(site_entry(table, "https://d.example"));
  // This entry has no change, so it does not count as unconfirmed; c.example gets its row from the
  // stored list.
  site_entry(table, "https://c.example");
  // Another profile's unconfirmed entry is not this profile's row.
  leave_unconfirmed(table.entry(kSiteOtherProfile, "https://e.example").value());
  const auto rows = table.rows(kSiteProfile, {"https://c.example", "https://b.example", "https://a.example"});
  ASSERT_TRUE(rows.has_value());
  // The stored sites go in as c, b, a and the rows come out sorted. b is both stored and
  // unconfirmed but appears once, marked true; d is not stored and appears because it is
  // unconfirmed.
  const std::vector<ScreenshotSiteRow> expected = {
      {"https://a.example", false}, {"https://b.example", true}, {"https://c.example", false}, {"https://d.example", true}};
  EXPECT_EQ(*rows, expected);
}

}  // namespace
}  // namespace nomvel::app::work_screenshots
