/*
 * Checks how screenshot leases live and end inside one run's record. A lease carries two tickets,
 * one from the preference switch and one from its site, and reading its state through the record
 * or refresh_screenshot_lease compares them with the present, so an outdated ticket shows up as a
 * closed lease. LeaseRun builds such leases directly in a chosen state. The later tests cover
 * taking leases by state and page, recording a question on a taken lease, and closing a page's
 * open leases.
 */
#include "nomvel/app/work_screenshots/run_leases.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nomvel::app::work_screenshots {
namespace {

const core::ids::ProfileId kLeaseProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
constexpr core::Ulid kLeasePage{1, 1};
constexpr core::Ulid kLeaseOtherPage{2, 2};

// Members are initialised in the order they are declared, and record is built from preference, so
// preference has to stay above it.
struct LeaseRun {
  ScreenshotSiteTable table;
  std::shared_ptr<AccessSwitch> preference = new_access_switch(kSwitchOn);
  RunScreenshotRecord record{kLeaseProfile, preference};

  // What opening does for a site: the two tickets of the moment, in the given state.
  std::shared_ptr<ScreenshotLease> add(const std::string& site, std::uint8_t state, core::Ulid page = kLeasePage) {
    // The switch ticket is drawn at this moment, so any change of the preference begun later
    // outdates the lease.
    auto lease = std::make_shared<ScreenshotLease>(switch_ticket(preference), kLeaseProfile, page, site);
    const auto ticket = table.claim(kLeaseProfile, site);
    EXPECT_TRUE(ticket.has_value());
    (void)lease->flags.with([&](ScreenshotLeaseFlags& flags) {
      flags.site_ticket = *ticket;
      flags.state = state;
    });
    (void)record.leases.with([&](auto& leases) { leases.emplace(site, lease); });
    return lease;
  }
  void set_always(ScreenshotLease& lease) {
    (void)lease.flags.with([](ScreenshotLeaseFlags& flags) { flags.always = true; });
  }
};

TEST(ScreenshotLeases, APreferenceOffAndOnAgainClosesTheLeaseForGood) {
  LeaseRun run;
  run.add("https://a.example", kLeaseGranted);
  EXPECT_EQ(screenshot_lease_state(run.record, "https://a.example"), kLeaseGranted);
  EXPECT_TRUE(granted_lease_tickets(run.record, "https://a.example"));
  // The switch ends up on again, yet the lease still holds the ticket from before the change. That
  // is why it reads as closed, while a site that never had a lease reads as kNoLease.
  const auto generation = begin_switch_change(*run.preference).value();
  ASSERT_TRUE(settle_switch(*run.preference, generation, true));
  EXPECT_EQ(screenshot_lease_state(run.record, "https://a.example"), kLeaseClosed);
  EXPECT_FALSE(granted_lease_tickets(run.record, "https://a.example"));
  EXPECT_EQ(screenshot_lease_state(run.record, "https://b.example"), kNoLease);
}

TEST(ScreenshotLeases, ASiteChangeClosesLeasesUnlessItIsTheAlwaysAnswersOwn) {
  struct Case {
    const char* name;
    bool always;
    bool confirm;
    bool later_change;
    std::uint8_t state;
  };
  // Take a ticket with generation g. The lease's own change moves the site to g+1, and an always
  // lease survives that once it is confirmed. A later change moves it to g+2 and closes even that
  // lease.
  const Case cases[] = {
      {"an ordinary lease, confirmed change", false, true, false, kLeaseClosed},
      {"always, its own change confirmed", true, true, false, kLeaseGranted},
      {"always, its own change let go unconfirmed", true, false, false, kLeaseClosed},
      {"always, a later change after its own", true, true, true, kLeaseClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LeaseRun run;
    const auto lease = run.add("https://a.example", kLeaseGranted);
    if (c.always) run.set_always(*lease);
    const auto ticket = lease->flags.with([](const ScreenshotLeaseFlags& flags) { return flags.site_ticket; }).value();
    {
      // Begun from the lease's own ticket, which is what marks the change as its own. The block
      // matters: when change goes out of scope without a confirmation, the site stays unconfirmed.
      auto change = begin_screenshot_site_change(ticket.entry, kSiteChangeFromTicket, ticket.generation);
      ASSERT_TRUE(change.has_value());
      if (c.always) EXPECT_EQ(refresh_screenshot_lease(*lease), kLeaseGranted) << "while its own change runs";
      if (c.confirm) EXPECT_EQ(confirm_screenshot_site_change(*change), kSiteConfirmed);
    }
    if (c.later_change) {
      auto later = begin_screenshot_site_change(ticket.entry, kSiteChangeAnyway, 0);
      ASSERT_TRUE(later.has_value());
      EXPECT_EQ(confirm_screenshot_site_change(*later), kSiteConfirmed);
    }
    EXPECT_EQ(refresh_screenshot_lease(*lease), c.state);
  }
}

TEST(ScreenshotLeases, TakingGoesInSiteOrderSkippingTakenLeasesAndOtherPages) {
  LeaseRun run;
  run.add("https://c.example", kLeaseUndecided);
  run.add("https://a.example", kLeaseUndecided, kLeaseOtherPage);
  run.add("https://b.example", kLeaseUndecided);
  run.add("https://d.example", kLeaseAsking);
  const std::vector<core::Ulid> pages{kLeasePage};
  // The loop ends because a taken lease is not handed out again. Added as c, a, b, d, the leases
  // come out as b, c: a belongs to another page and d is asking, not undecided.
  std::vector<std::string> taken;
  while (const auto lease = take_screenshot_lease(run.record, kLeaseUndecided, pages)) taken.push_back(lease->site);
  EXPECT_EQ(taken, (std::vector<std::string>{"https://b.example", "https://c.example"}));
  const auto asking = take_screenshot_lease(run.record, kLeaseAsking, pages);
  ASSERT_NE(asking, nullptr);
  EXPECT_EQ(asking->site, "https://d.example");
}

TEST(ScreenshotLeases, AQuestionIsRecordedOnlyOnATakenAskingLeaseWithoutOne) {
  LeaseRun run;
  const auto undecided = run.add("https://a.example", kLeaseUndecided);
  const auto asking = run.add("https://b.example", kLeaseAsking);
  const std::vector<core::Ulid> pages{kLeasePage};
  // Three conditions are met one after another: the lease must be taken, be asking and hold no
  // question yet. Each refusal here breaks one of them.
  EXPECT_FALSE(set_lease_question(*asking, core::Ulid{9, 9})) << "not taken";
  ASSERT_EQ(take_screenshot_lease(run.record, kLeaseUndecided, pages), undecided);
  EXPECT_FALSE(set_lease_question(*undecided, core::Ulid{9, 9})) << "undecided";
  ASSERT_EQ(take_screenshot_lease(run.record, kLeaseAsking, pages), asking);
  EXPECT_TRUE(set_lease_question(*asking, core::Ulid{9, 9}));
  EXPECT_FALSE(set_lease_question(*asking, core::Ulid{8, 8})) << "one already recorded";
  EXPECT_EQ(lease_question(*asking), (core::Ulid{9, 9}));
  EXPECT_EQ(leases_with_question(run.record, pages), (std::vector<std::shared_ptr<ScreenshotLease>>{asking}));
  // Filtering by the other page hides the question, so a caller sees questions of the pages it
  // names.
  EXPECT_TRUE(leases_with_question(run.record, {kLeaseOtherPage}).empty());
  clear_lease_question(*asking);
  EXPECT_TRUE(leases_with_question(run.record, pages).empty());
}

TEST(ScreenshotLeases, ClosingAPageClosesOnlyItsUndecidedAndAskingLeases) {
  LeaseRun run;
  run.add("https://a.example", kLeaseUndecided);
  run.add("https://b.example", kLeaseAsking);
  run.add("https://c.example", kLeaseGranted);
  run.add("https://d.example", kLeaseUndecided, kLeaseOtherPage);
  // The granted lease shares the closed page and still survives, while d keeps its state because
  // its page is a different one.
  close_page_leases(run.record, kLeasePage);
  EXPECT_EQ(screenshot_lease_state(run.record, "https://a.example"), kLeaseClosed);
  EXPECT_EQ(screenshot_lease_state(run.record, "https://b.example"), kLeaseClosed);
  EXPECT_EQ(screenshot_lease_state(run.record, "https://c.example"), kLeaseGranted);
  EXPECT_EQ(screenshot_lease_state(run.record, "https://d.example"), kLeaseUndecided);
}

}  // namespace
}  // namespace nomvel::app::work_screenshots
