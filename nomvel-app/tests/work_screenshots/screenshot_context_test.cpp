/*
 * Checks when a page's screenshot context opens a lease for a site, and when such a context is
 * built at all. Opening goes through open_screenshot_lease, which weighs the run side, the page
 * identity, the remembered sites, the preference and the number of leases, then answers granted,
 * ask or refused. Building goes through new_screenshot_context, which compares the request and
 * page identity with the run handle and takes over a hold that must be let go on refusal. The
 * fakes here let each test change one of these inputs.
 */
#include "nomvel/app/work_screenshots/screenshot_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_screenshots {
namespace {

const core::ids::ProfileId kContextProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
constexpr core::Ulid kContextWork{7, 7};
constexpr core::Ulid kContextPage{1, 1};
constexpr ScreenshotTabIdentity kContextTab{1, 2, 3};
constexpr core::Ulid kContextOtherRunPart{7, 11};
constexpr core::Ulid kContextOtherWork{8, 8};

// Stands in for the run until the run handle answers these itself.
struct ContextRunSide final : ScreenshotRunSide {
  // The defaults permit everything: the run may take screenshots and no hold is in force.
  bool may = true;
  std::optional<std::uint8_t> stage;
  bool may_take_screenshots() override { return may; }
  std::optional<std::uint8_t> hold_stage() override { return stage; }
};

// The registrable site is the host here: the fixture's sites have no public suffix to strip.
struct ContextSiteNames final : work_lead::seams::SiteNames {
  std::vector<std::string> known_app_hosts_in_text(std::string_view) override { return {}; }
  std::optional<std::string> registrable_site_of_url(std::string_view url) override {
    const auto at = url.find("://");
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(url.substr(at + 3));
  }
};

// The context is built from side and record, so both must be declared above it. The final 0 is its
// refused value, meaning that the caller has not refused.
struct ContextRun {
  ScreenshotSiteTable sites;
  ContextSiteNames names;
  std::shared_ptr<ContextRunSide> side = std::make_shared<ContextRunSide>();
  std::shared_ptr<AccessSwitch> preference = new_access_switch(kSwitchOn);
  std::shared_ptr<RunScreenshotRecord> record = std::make_shared<RunScreenshotRecord>(kContextProfile, preference);
  ScreenshotContext context{side, kContextWork, kContextPage, kContextTab, record, 0};

  // The default identity matches the context's own tab and Work, so a refusal with it comes from
  // something else.
  std::uint8_t open(std::string_view site, ScreenshotPageIdentity identity = {kContextTab, kContextWork}) {
    return open_screenshot_lease(context, sites, names, identity, site);
  }
  std::optional<std::string> current_site() {
    // value() unwraps the access to the slots only; the inner optional stays, and is empty while
    // no site is current.
    return context.slots.with([](const ScreenshotContextSlots& slots) { return slots.current_site; }).value();
  }
};

TEST(ScreenshotContext, ARememberedSiteIsGrantedAndAnotherAsksAsTheCurrentSite) {
  ContextRun run;
  (void)run.record->remembered_sites.with([](auto& sites) { sites.push_back("known.example"); });
  // Remembered sites are stored as registrable names, without a scheme, while leases are opened
  // with the full origin. The grant needs no question, so the site does not become the current
  // one.
  EXPECT_EQ(run.open("https://known.example"), kLeaseOpenGranted);
  EXPECT_EQ(run.current_site(), std::nullopt);
  EXPECT_EQ(run.open("https://new.example"), kLeaseOpenAsk);
  EXPECT_EQ(run.current_site(), "https://new.example");
  // Reopening answers the lease's refreshed state.
  close_screenshot_lease(*take_screenshot_lease(*run.record, kLeaseUndecided, {kContextPage}));
  EXPECT_EQ(run.open("https://new.example"), kLeaseOpenRefused);
  EXPECT_EQ(run.open("https://known.example"), kLeaseOpenGranted);
}

TEST(ScreenshotContext, NoLeaseIsOpenedWhenTheRunOrTheRequestForbidsIt) {
  struct Case {
    const char* name;
    bool may;
    std::optional<std::uint8_t> stage;
    std::uint8_t refused;
    ScreenshotPageIdentity identity;
    std::string_view site;
    std::uint8_t answer;
  };
  // The first row is the baseline and already carries hold stage 2, so the row with stage 3 marks
  // the boundary: 2 passes and 3 refuses. The other refusals each differ from a permitted opening
  // in one respect.
  const Case cases[] = {
      {"allowed", true, 2, 0, {kContextTab, kContextWork}, "https://a.example", kLeaseOpenAsk},
      {"the run may not take screenshots", false, std::nullopt, 0, {kContextTab, kContextWork}, "https://a.example",
       kLeaseOpenRefused},
      {"refused by the caller", true, std::nullopt, 1, {kContextTab, kContextWork}, "https://a.example",
       kLeaseOpenRefused},
      {"a hold past stage 2", true, 3, 0, {kContextTab, kContextWork}, "https://a.example", kLeaseOpenRefused},
      {"another tab", true, std::nullopt, 0, {{9}, kContextWork}, "https://a.example", kLeaseOpenRefused},
      {"another Work", true, std::nullopt, 0, {kContextTab, core::Ulid{8, 8}}, "https://a.example",
       kLeaseOpenRefused},
      {"a site text not in its exact form", true, std::nullopt, 0, {kContextTab, kContextWork}, "https://a.example/",
       kLeaseOpenRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRun run;
    run.side->may = c.may;
    run.side->stage = c.stage;
    run.context.refused = c.refused;
    EXPECT_EQ(run.open(c.site, c.identity), c.answer);
    // A refused opening must leave no lease at all. A closed one left behind would make later
    // openings of that site answer refused.
    EXPECT_EQ(screenshot_lease_state(*run.record, c.site), c.answer == kLeaseOpenAsk ? kLeaseUndecided : kNoLease);
  }
}

TEST(ScreenshotContext, ThePreferenceTheSiteAndTheLimitBoundNewLeases) {
  ContextRun run;
  ASSERT_EQ(run.open("https://a.example"), kLeaseOpenAsk);
  // From begin until settle the preference counts as off, so b is refused in between. Settling it
  // on does not revive a, whose lease was drawn before the change.
  const auto generation = begin_switch_change(*run.preference).value();
  EXPECT_EQ(run.open("https://b.example"), kLeaseOpenRefused) << "preference off";
  ASSERT_TRUE(settle_switch(*run.preference, generation, true));
  EXPECT_EQ(run.open("https://a.example"), kLeaseOpenRefused) << "lapsed for the rest of the run";
  {
    // The change is let go at the end of this block without confirmation, which keeps the site
    // refused afterwards.
    auto change = begin_screenshot_site_change(run.sites.entry(kContextProfile, "https://c.example").value(),
                                               kSiteChangeAnyway, 0);
    ASSERT_TRUE(change.has_value());
  }
  EXPECT_EQ(run.open("https://c.example"), kLeaseOpenRefused) << "unconfirmed site";
  // A separate run, so the leases above do not count towards the limit. Sites s0 to s15 fill the
  // 16 places and s16 is refused, while s3 still answers because reopening adds no lease.
  ContextRun full;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(full.open(fmt::format("https://s{}.example", i)), kLeaseOpenAsk) << i;
  EXPECT_EQ(full.open("https://s16.example"), kLeaseOpenRefused);
  EXPECT_EQ(full.open("https://s3.example"), kLeaseOpenAsk);
}

// The run a page task's context is built against, on a manual clock.
struct ContextRunHandle final : ScreenshotRunHandle {
  ScreenshotRunIdentity owner{kContextWork, core::Ulid{7, 8}, core::Ulid{7, 9}, core::Ulid{7, 10}};
  platform::ManualClock manual;
  // Reads manual, so it must be declared after it. The run ends ten minutes from the clock's
  // start.
  platform::Clock::time_point ends = manual.now() + std::chrono::minutes(10);
  std::shared_ptr<ContextRunSide> run_side = std::make_shared<ContextRunSide>();
  std::shared_ptr<RunScreenshotRecord> shared_record =
      std::make_shared<RunScreenshotRecord>(kContextProfile, new_access_switch(kSwitchOn));
  ScreenshotRunIdentity identity() override { return owner; }
  platform::Clock::time_point deadline() override { return ends; }
  platform::Clock& clock() override { return manual; }
  std::shared_ptr<ScreenshotRunSide> side() override { return run_side; }
  std::shared_ptr<RunScreenshotRecord> record() override { return shared_record; }
};

struct ContextHold final : ScreenshotPageHold {
  // Counts calls instead of setting a flag, so letting go twice would show up as well.
  int let_go_calls = 0;
  void let_go() override { ++let_go_calls; }
};

TEST(ScreenshotContext, AContextIsBuiltOnlyForAPageTaskOfThisRunAndWorkWithinItsTime) {
  using std::chrono::minutes;
  struct Case {
    const char* name;
    std::function<void(ContextRunHandle&, ScreenshotContextRequest&, ScreenshotPageIdentity&)> change;
    bool built;
  };
  // The request's deadline starts at minute 5 and the run ends at minute 10. A deadline equal to
  // the run's end is accepted and one millisecond more is refused. Advancing the clock to minute 5
  // makes now equal to the deadline, and that already counts as passed.
  const Case cases[] = {
      {"this run's page task", [](auto&, auto&, auto&) {}, true},
      {"a deadline at the run's", [](auto& run, auto& request, auto&) { request.deadline = run.ends; }, true},
      {"another run", [](auto&, auto& request, auto&) { request.run[3] = kContextOtherRunPart; }, false},
      {"a deadline passed", [](auto& run, auto&, auto&) { run.manual.advance(minutes(5)); }, false},
      {"a deadline after the run's",
       [](auto& run, auto& request, auto&) { request.deadline = run.ends + std::chrono::milliseconds(1); }, false},
      {"another Work", [](auto&, auto&, auto& identity) { identity.work = kContextOtherWork; }, false},
      {"a flagged page", [](auto&, auto&, auto& identity) { identity.flag = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextRunHandle run;
    ScreenshotContextRequest request{run.manual.now() + minutes(5), run.owner, kContextPage};
    ScreenshotPageIdentity identity{kContextTab, kContextWork};
    // Runs before the context is built, so each row alters the run, the request or the identity
    // that new_screenshot_context will compare.
    c.change(run, request, identity);
    auto hold = std::make_shared<ContextHold>();
    const auto context = new_screenshot_context(run, request, identity, 2, hold);
    // Stops the test on a mismatch, so the checks below are reached with a context exactly when
    // one was expected.
    ASSERT_EQ(context != nullptr, c.built);
    EXPECT_EQ(hold->let_go_calls, c.built ? 0 : 1) << "a refused context lets its hold go";
    if (!context) continue;
    EXPECT_EQ(context->run, run.run_side);
    EXPECT_EQ(context->record, run.shared_record);
    EXPECT_EQ(context->work, kContextWork);
    EXPECT_EQ(context->page, kContextPage);
    EXPECT_EQ(context->tab, kContextTab);
    // The caller's refusal value, 2 here, is carried into the context and does not prevent it from
    // being built. As the earlier test shows with 1, it is openings that it refuses.
    EXPECT_EQ(context->refused, 2);
    EXPECT_EQ(context->hold, hold);
    EXPECT_EQ(context->slots.with([](const ScreenshotContextSlots& slots) { return slots.current_site; }).value(),
              std::nullopt);
  }
}

}  // namespace
}  // namespace nomvel::app::work_screenshots
