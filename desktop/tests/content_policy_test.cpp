// The allow-all content-policy service: the person's site preferences compile with the core's rules, and a picked
// element's selector survives only when a style sheet can hide it without leaving its rule.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/desktop/content_policy.hpp"

namespace nomvel::desktop {
namespace content_policy_test {

TEST(AllowAllContentPolicy, KeepsOnlySelectorsAStyleSheetCanHideSafely) {
  struct Case {
    std::string selector;
    bool kept;
  };
  for (const Case& c : {Case{"div.ad-banner > a[href=\"x\"]", true}, Case{std::string(4096, 'a'), true},
                        Case{std::string(4097, 'a'), false}, Case{"", false}, Case{"a{}", false},
                        Case{"a;b", false}, Case{"a[title=\"}\"", false}, Case{"div:has(url(x))", false},
                        Case{"/* x */ a", false}}) {
    SCOPED_TRACE(c.selector.substr(0, 40));
    AllowAllContentPolicy service;
    EXPECT_EQ(service.normalize_hide_selector(c.selector), c.kept ? std::optional(c.selector) : std::nullopt);
  }
}

TEST(AllowAllContentPolicy, CompilesSitePreferencesPerCanonicalSiteAndRefusesWhatCannotBeGrouped) {
  AllowAllContentPolicy service;
  core::blocker::SitePreferencesWire preferences;
  preferences.revision = 4;
  preferences.paused = {"news.example"};
  preferences.hides = {{1, "banner", ".banner", "Example.ORG", true},
                       {2, "off", ".off", "example.org", false},
                       {3, "promo", "#promo", "shop.example", true}};
  const auto policy = service.compile_site_preferences(preferences);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(policy->revision, 4);
  ASSERT_EQ(policy->sites.size(), 3u);
  EXPECT_TRUE(policy->sites.at("news.example").paused);
  EXPECT_NE(policy->sites.at("example.org").style_sheet.find(".banner"), std::string::npos);
  EXPECT_EQ(policy->sites.at("example.org").style_sheet.find(".off"), std::string::npos);

  // A hide whose site is no host, and a revision below 1, compile to nothing.
  auto bad_site = preferences;
  bad_site.hides.push_back({4, "x", ".x", "not a host", true});
  EXPECT_EQ(service.compile_site_preferences(bad_site), nullptr);
  auto bad_revision = preferences;
  bad_revision.revision = 0;
  EXPECT_EQ(service.compile_site_preferences(bad_revision), nullptr);

  // Without workers its shutdown is proven at once, and it stays shut down.
  EXPECT_FALSE(service.shut_down());
  EXPECT_FALSE(service.shut_down_content_policy(platform::Clock::time_point{}));
  EXPECT_TRUE(service.shut_down());
  EXPECT_EQ(service.filter_downloads_allowed.load(), 0);
}

TEST(AllowAllContentPolicy, FinishesOnlyTheAllowAllProfilePolicy) {
  struct Case {
    std::uint8_t enabled;
    bool shut_down;
    std::uint8_t answer;
    bool completed;
  };
  for (const Case& c : {Case{0, false, app::kCompileAccepted, true}, Case{1, false, app::kCompilerUnavailable, false},
                        Case{0, true, app::kCompileServiceClosed, false}}) {
    SCOPED_TRACE(static_cast<int>(c.enabled));
    AllowAllContentPolicy service;
    if (c.shut_down) static_cast<void>(service.shut_down_content_policy(platform::Clock::time_point{}));
    std::optional<app::PolicyCompileOutcome> outcome;
    EXPECT_EQ(service.compile_profile_policy(core::ids::ProfileId(core::Ulid{1, 1}), 7, c.enabled,
                                             [&](app::PolicyCompileOutcome o) { outcome = std::move(o); }),
              c.answer);
    ASSERT_EQ(outcome.has_value(), c.completed);
    if (c.completed) {
      ASSERT_TRUE(*outcome);
      EXPECT_EQ((*outcome)->enabled, 0);
      EXPECT_FALSE((*outcome)->artifacts[0]);
    }
    // A profile's retirement is taken until the service is shut down.
    EXPECT_EQ(service.retire_profile_in_service(app::PolicyRetirementJob{core::ids::ProfileId(core::Ulid{1, 1}), {}}),
              c.shut_down ? app::kRetirementServiceClosed : app::kRetirementQueued);
  }
}

}  // namespace content_policy_test
}  // namespace nomvel::desktop
