#include "nomvel/app/work_screenshots/screenshot_context.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace nomvel::app::work_screenshots {
namespace {

const core::ids::ProfileId kContextProfile = core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
constexpr core::Ulid kContextWork{7, 7};
constexpr core::Ulid kContextPage{1, 1};
constexpr ScreenshotTabIdentity kContextTab{1, 2, 3};

// Stands in for the run until the run handle answers these itself.
struct ContextRunSide final : ScreenshotRunSide {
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

struct ContextRun {
  ScreenshotSiteTable sites;
  ContextSiteNames names;
  std::shared_ptr<ContextRunSide> side = std::make_shared<ContextRunSide>();
  std::shared_ptr<AccessSwitch> preference = new_access_switch(kSwitchOn);
  std::shared_ptr<RunScreenshotRecord> record = std::make_shared<RunScreenshotRecord>(kContextProfile, preference);
  ScreenshotContext context{side, kContextWork, kContextPage, kContextTab, record, 0};

  std::uint8_t open(std::string_view site, ScreenshotPageIdentity identity = {kContextTab, kContextWork}) {
    return open_screenshot_lease(context, sites, names, identity, site);
  }
  std::optional<std::string> current_site() {
    return context.slots.with([](const ScreenshotContextSlots& slots) { return slots.current_site; }).value();
  }
};

TEST(ScreenshotContext, ARememberedSiteIsGrantedAndAnotherAsksAsTheCurrentSite) {
  ContextRun run;
  (void)run.record->remembered_sites.with([](auto& sites) { sites.push_back("known.example"); });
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
    EXPECT_EQ(screenshot_lease_state(*run.record, c.site), c.answer == kLeaseOpenAsk ? kLeaseUndecided : kNoLease);
  }
}

TEST(ScreenshotContext, ThePreferenceTheSiteAndTheLimitBoundNewLeases) {
  ContextRun run;
  ASSERT_EQ(run.open("https://a.example"), kLeaseOpenAsk);
  const auto generation = begin_switch_change(*run.preference).value();
  EXPECT_EQ(run.open("https://b.example"), kLeaseOpenRefused) << "preference off";
  ASSERT_TRUE(settle_switch(*run.preference, generation, true));
  EXPECT_EQ(run.open("https://a.example"), kLeaseOpenRefused) << "lapsed for the rest of the run";
  {
    auto change = begin_screenshot_site_change(run.sites.entry(kContextProfile, "https://c.example").value(),
                                               kSiteChangeAnyway, 0);
    ASSERT_TRUE(change.has_value());
  }
  EXPECT_EQ(run.open("https://c.example"), kLeaseOpenRefused) << "unconfirmed site";
  ContextRun full;
  for (int i = 0; i < 16; ++i) ASSERT_EQ(full.open(fmt::format("https://s{}.example", i)), kLeaseOpenAsk) << i;
  EXPECT_EQ(full.open("https://s16.example"), kLeaseOpenRefused);
  EXPECT_EQ(full.open("https://s3.example"), kLeaseOpenAsk);
}

}  // namespace
}  // namespace nomvel::app::work_screenshots
