// The URL rules of a Work navigation and the site rule of a Work resource: what lets a navigation be handed to a
// view, what counts as landing where it was asked, and which pages a resource's view may be on.

#include "nomvel/engine/work_resource_wiring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace work_resource_wiring_test {

using namespace nomvel::engine;

TEST(WorkNavigationRules, TheSchemeRuleDecidesWhichUrlsAreHandedToTheView) {
  struct Case {
    std::uint8_t rule;
    std::string url;
    bool meets;
  };
  const Case cases[] = {
      {0, "https://shop.example/cart", true},
      {0, "about:blank", true},
      {0, "https://shop.example/a b", false},  // not visible as written
      {0, "https://shop.example/\x01", false},
      {0, "", false},
      {0, "https://shop.example/" + std::string(8'200, 'a'), false},
      {3, "https://shop.example/cart", true},
      {3, "http://shop.example/cart", false},
      {4, "https://user:secret@shop.example/", false},
      {5, "https://shop.example:8443/x", true},
      {6, "http://127.0.0.1:8080/work", true},
      {6, "https://shop.example/", true},
      {6, "file:///etc/passwd", false},
      {6, "javascript:alert(1)", false},
      {1, "https://shop.example/cart", true},
      {1, "http://shop.example/cart", false},
      {1, "https://user@shop.example/cart", false},
      {7, "data:text/html,x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + " " + c.url.substr(0, 60));
    EXPECT_EQ(url_meets_scheme_rule(c.rule, c.url), c.meets);
  }
}

TEST(WorkNavigationRules, SameSiteRulesAcceptALandingOnTheSameOriginAndTheOthersOnlyTheExactUrl) {
  struct Case {
    std::uint8_t rule;
    const char* expected;
    const char* landed;
    bool matches;
  };
  const Case cases[] = {
      {1, "https://shop.example/cart", "https://shop.example/cart", true},
      {1, "https://shop.example/cart", "https://shop.example/cart?x=1", false},
      {3, "https://shop.example/cart", "https://SHOP.example/checkout", true},
      {4, "https://shop.example/cart", "https://shop.example:444/cart", false},
      {4, "https://shop.example/cart", "http://shop.example/cart", false},
      {3, "https://shop.example/cart", "https://other.example/cart", false},
      {3, "not a url", "also not", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expected) + " -> " + c.landed);
    EXPECT_EQ(urls_match_by_rule(c.rule, c.expected, c.landed), c.matches);
  }
  // Only the exact rules need the view's live URL confirmed.
  EXPECT_FALSE(rule_reads_live_url(kUrlRuleSameSite));
  EXPECT_FALSE(rule_reads_live_url(kUrlRuleSameSiteToo));
  EXPECT_TRUE(rule_reads_live_url(1));
}

TEST(WorkResourceSiteRule, AViewMayBeOnAWebPageOfOneOfItsHostsOrAnyWhenItNamesNone) {
  const std::vector<std::string> sites{"shop.example", "127.0.0.1"};
  EXPECT_TRUE(work_url_allowed(sites, "https://shop.example/cart"));
  EXPECT_TRUE(work_url_allowed(sites, "http://127.0.0.1:9000/work"));
  EXPECT_FALSE(work_url_allowed(sites, "https://sub.shop.example/"));
  EXPECT_FALSE(work_url_allowed(sites, "https://elsewhere.example/"));
  EXPECT_FALSE(work_url_allowed(sites, std::nullopt));
  EXPECT_FALSE(work_url_allowed({}, "about:blank"));
  EXPECT_FALSE(work_url_allowed({}, "file:///tmp/x"));
  EXPECT_TRUE(work_url_allowed({}, "https://anything.example/"));
}

}  // namespace work_resource_wiring_test
