#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace cookie_hosts_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;

wv2::Cookie cookie_at(std::string domain) {
  wv2::Cookie cookie;
  cookie.name = "n";
  cookie.domain = std::move(domain);
  return cookie;
}

TEST(CookieHosts, EachDomainBecomesOneLowerCaseHostOrIsSkipped) {
  struct Case {
    std::string domain;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {".Example.com", "example.com"},
      {"example.com", "example.com"},
      {" www.example.com. ", "www.example.com"},
      {"..a.test..", "a.test"},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a..b", std::nullopt},
      {"[::1]", "[::1]"},
      {std::string(254, 'a'), std::nullopt},
      {"bad host", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cookie_host_of_domain(c.domain), c.host) << c.domain;
  // A site's erasure compares the domain as it clears it: the browser keeps storage under the lower-case host.
  EXPECT_EQ(cookie_domain(".Example.COM"), "example.com");
  EXPECT_EQ(cookie_domain(""), "");

  std::vector<wv2::Cookie> cookies;
  for (const Case& c : cases) cookies.push_back(cookie_at(c.domain));
  cookies.push_back(cookie_at("B.test"));
  const CookieHosts collected = collect_cookie_hosts(cookies);
  EXPECT_EQ(collected.hosts, (std::vector<std::string>{"[::1]", "a.test", "b.test", "example.com", "www.example.com"}));
  EXPECT_FALSE(collected.partial);
}

TEST(CookieHosts, AtMostFiftyThousandCookiesAreReadAndTheFirstHostsInOrderAnswered) {
  // 50,001 cookies of distinct hosts: the last is past the read bound, and of the hosts read only the first 4,096 in
  // byte order are answered.
  std::vector<wv2::Cookie> cookies;
  for (std::size_t i = 0; i <= kMaxReadCookies; ++i) cookies.push_back(cookie_at("h" + std::to_string(i) + ".test"));
  cookies.back().domain = "a.first.test";  // would sort first, but is never read
  const CookieHosts collected = collect_cookie_hosts(cookies);
  ASSERT_EQ(collected.hosts.size(), kMaxListedSiteHosts);
  EXPECT_TRUE(collected.partial);
  EXPECT_TRUE(std::ranges::is_sorted(collected.hosts));
  EXPECT_EQ(collected.hosts.front(), "h0.test");
  EXPECT_EQ(std::ranges::count(collected.hosts, "a.first.test"), 0);

  // Within both bounds nothing is partial.
  cookies.resize(kMaxListedSiteHosts);
  EXPECT_FALSE(collect_cookie_hosts(cookies).partial);
}

TEST(SiteErasure, TheSitesCookiesGoAndItsOriginsAreListedOnceEachWithinTheirBound) {
  using Strings = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string domain;
    Strings visited;
    std::vector<std::string> cookie_domains;  // one cookie each
    std::vector<std::string> refused;         // domains whose deletion fails
    Strings deleted;
    Strings origins;  // empty: only the count below is checked
    std::size_t origin_count;
    bool overflow;
  };
  Strings many;
  for (int i = 0; i < 200; ++i) many.push_back("h" + std::to_string(i) + ".site.test");
  const std::vector<Case> cases = {
      {"a site and its subdomain, another site kept",
       "site.test",
       {"https://www.site.test:8443", "https://www.site.test/a?b", "https://other.test", "ftp://site.test"},
       {".site.test", "WWW.Site.Test", "other.test", "notsite.test"},
       {},
       {".site.test", "WWW.Site.Test"},
       {"https://www.site.test:8443", "https://site.test", "http://site.test", "https://www.site.test",
        "http://www.site.test"},
       5,
       false},
      {"an IPv6 host is bracketed", "::1", {}, {"::1"}, {}, {"::1"}, {"https://[::1]", "http://[::1]"}, 2, false},
      {"a bracketed host is not bracketed again", "[::1]", {}, {}, {}, {}, {"https://[::1]", "http://[::1]"}, 2, false},
      {"a cookie with no domain to read",
       "site.test",
       {},
       {""},
       {},
       {},
       {"https://site.test", "http://site.test"},
       2,
       true},
      {"a deletion that fails",
       "site.test",
       {},
       {"site.test"},
       {"site.test"},
       {"site.test"},
       {"https://site.test", "http://site.test"},
       2,
       true},
      {"200 cookie domains fill the list", "site.test", {}, many, {}, many, {}, kMaxForgottenOrigins, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<wv2::Cookie> cookies;
    for (const std::string& domain : c.cookie_domains) cookies.push_back(cookie_at(domain));
    Strings deleted;
    const SiteErasureLists lists = erase_site_cookies(ForgetSiteCall{c.domain, c.visited}, cookies,
                                                      [&](const wv2::Cookie& cookie) {
                                                        deleted.push_back(cookie.domain);
                                                        return std::ranges::count(c.refused, cookie.domain) == 0;
                                                      });
    EXPECT_EQ(deleted, c.deleted);
    if (!c.origins.empty()) EXPECT_EQ(lists.origins, c.origins);
    EXPECT_EQ(lists.origins.size(), c.origin_count);
    EXPECT_EQ(std::ranges::count(lists.origins, std::string("https://site.test")), c.domain == "site.test" ? 1 : 0);
    EXPECT_EQ(lists.overflow, c.overflow);
  }
}

TEST(SiteErasure, AtMostFiftyThousandCookiesAreExamined) {
  std::vector<wv2::Cookie> cookies(kMaxReadCookies + 1, cookie_at("other.test"));
  cookies.back().domain = "site.test";  // past the bound: never read, so never deleted
  std::size_t deletions = 0;
  const SiteErasureLists lists = erase_site_cookies(ForgetSiteCall{"site.test", {}}, cookies, [&](const wv2::Cookie&) {
    ++deletions;
    return true;
  });
  EXPECT_EQ(deletions, 0u);
  EXPECT_TRUE(lists.overflow);
  EXPECT_TRUE(lists.cookie_domains.empty());
  cookies.pop_back();
  EXPECT_FALSE(erase_site_cookies(ForgetSiteCall{"site.test", {}}, cookies, [](const wv2::Cookie&) { return true; })
                   .overflow);
}

class OriginClearing : public fake::FakeWorldTest {
 protected:
  void SetUp() override {
    auto opened = open_view("/profiles/default", nomvel::platform::win32::HWND{7});
    ASSERT_TRUE(opened.controller);
    environment = opened.environment;
    controller = opened.controller;
    web_view = *controller->get_CoreWebView2();
  }
  // Clears the origins with `failing` refused by the browser; the origins the browser saw, in order.
  std::vector<std::string> clear(std::vector<std::string> origins, std::optional<std::string> failing) {
    std::vector<std::string> seen;
    world.cdp().on("Storage.clearDataForOrigin",
                   [&seen, failing](const fake::CdpCall& call) -> std::expected<nlohmann::json, fake::CdpError> {
                     EXPECT_EQ(call.params.at("storageTypes"), kClearedOriginStorageTypes);
                     EXPECT_EQ(call.params.size(), 2u);
                     seen.push_back(call.params.at("origin").get<std::string>());
                     if (seen.back() == failing) return std::unexpected(fake::CdpError{-32000, "refused"});
                     return nlohmann::json::object();
                   });
    answers.clear();
    clear_origin_data(web_view, std::move(origins), [this](bool any_failed) { answers.push_back(any_failed); });
    world.run_until_idle();
    return seen;
  }
  std::shared_ptr<wv2::Environment> environment;
  std::shared_ptr<wv2::Controller> controller;
  std::shared_ptr<wv2::WebView> web_view;
  std::vector<bool> answers;
};

TEST_F(OriginClearing, EveryOriginIsClearedFromTheEndAndAFailureIsRememberedToTheLastAnswer) {
  struct Case {
    std::vector<std::string> origins;
    std::optional<std::string> failing;
    std::vector<std::string> cleared;
    bool any_failed;
  };
  const std::vector<Case> cases = {
      {{"https://a.test", "https://b.test", "https://c.test"},
       "https://b.test",
       {"https://c.test", "https://b.test", "https://a.test"},
       true},
      {{"https://a.test", "https://b.test"}, std::nullopt, {"https://b.test", "https://a.test"}, false},
      {{"https://a.test"}, "https://a.test", {"https://a.test"}, true},
      {{}, std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clear(c.origins, c.failing), c.cleared);
    EXPECT_EQ(answers, std::vector<bool>{c.any_failed});
  }
}

TEST_F(OriginClearing, OriginsAreClearedOneAfterAnotherAndAnEmptyListAnswersAtOnce) {
  world.cdp().on("Storage.clearDataForOrigin",
                 [](const fake::CdpCall&) -> std::expected<nlohmann::json, fake::CdpError> {
                   return nlohmann::json::object();
                 });
  const std::size_t before = world.cdp().calls().size();
  clear_origin_data(web_view, {"https://a.test", "https://b.test"},
                    [this](bool any_failed) { answers.push_back(any_failed); });
  // Only the first call is out until its completion arrives.
  EXPECT_EQ(world.cdp().calls().size() - before, 1u);
  EXPECT_TRUE(answers.empty());
  world.run_until_idle();
  EXPECT_EQ(world.cdp().calls().size() - before, 2u);
  EXPECT_EQ(answers, std::vector<bool>{false});

  answers.clear();
  clear_origin_data(web_view, {}, [this](bool any_failed) { answers.push_back(any_failed); });
  EXPECT_EQ(answers, std::vector<bool>{false});
  // Without a view nothing can be cleared: the origins are answered failed at once.
  answers.clear();
  clear_origin_data(nullptr, {"https://a.test"}, [this](bool any_failed) { answers.push_back(any_failed); });
  EXPECT_EQ(answers, std::vector<bool>{true});
}

}  // namespace cookie_hosts_test
