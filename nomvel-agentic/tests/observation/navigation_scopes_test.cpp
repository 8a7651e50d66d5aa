/*
 * Checks which navigation scopes can be built and which URLs they then admit, for pattern, site,
 * public web, pinned and rule scopes. The tests build a scope from a start URL and run URLs
 * against it, parsed through scope_admits_url or as raw text through scope_admits_url_text. The
 * two forms can answer differently for one scope, so both are checked. The helpers record a
 * failure on a bad literal but still hand back a value, which lets the rest of a table run.
 */
#include "nomvel/agentic/observation/navigation_scopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navigation_scopes_test {

using namespace nomvel::agentic::observation;
namespace url = nomvel::url;

url::Url at(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(*url::parse("https://invalid.test/"));
}

const url::Url kShopRoot = at("https://shop.example.com/");

// With query set to true the pattern also admits URLs that carry a query, as the last check of the
// first test shows.
UrlPattern pattern(std::string prefix, bool query = false) {
  auto made = make_url_pattern(kShopRoot, std::move(prefix), query, false);
  EXPECT_TRUE(made.has_value());
  return made.value_or(UrlPattern{});
}

TEST(NavigationScopes, PatternPrefixesAndWhatTheyAdmit) {
  // Both long rows are 1024 bytes: 1 + 1022 + 1 passes, while 1 + 1023 fails for want of a closing
  // slash.
  const std::vector<std::pair<std::string, bool>> prefixes = {
      {"/shop", false},
      {"/a/../b/", false},
      {"/a/./b/", false},
      {"/a?b/", false},
      {"/a#b/", false},
      {"/a\\b/", false},
      {"/a%2Fb/", false},
      {"", false},
      {"/" + std::string(1023, 'a'), false},
      {"/" + std::string(1022, 'a') + "/", true},
      {"/shop/", true},
      {"/", true},
  };
  for (const auto& [prefix, accepted] : prefixes)
    EXPECT_EQ(make_url_pattern(kShopRoot, prefix, false, false).has_value(), accepted) << prefix.substr(0, 20);

  const UrlPattern shop = pattern("/shop/");
  // The closing slash of the prefix keeps /shopping/ out. An escaped slash or dot is refused
  // though an escaped space passes, and a query is refused because this pattern was made without
  // one.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://shop.example.com/shop/shoes", true},  {"https://shop.example.com/shopping/", false},
      {"https://shop.example.com/shop/a%2Fb", false}, {"https://shop.example.com/shop/a%2E", false},
      {"https://shop.example.com/shop/a%20b", true},  {"https://shop.example.com/shop/?q=1", false},
      {"https://shop.example.com/shop/#top", false},  {"https://u@shop.example.com/shop/", false},
      {"https://shop.example.com:444/shop/", false},  {"http://shop.example.com/shop/", false},
  };
  for (const auto& [text, admitted] : urls) EXPECT_EQ(pattern_admits_url(shop, at(text)), admitted) << text;
  EXPECT_TRUE(pattern_admits_url(pattern("/shop/", true), at("https://shop.example.com/shop/?q=1")));
}

TEST(NavigationScopes, PatternScopesRefuseTheirBounds) {
  const url::Url start = at("https://shop.example.com/shop/");
  std::vector<UrlPattern> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(pattern("/p" + std::to_string(i) + "/"));
  nine.push_back(pattern("/shop/"));
  // By now nine holds ten patterns, /p0/ to /p8/ and then /shop/. The last eight are /p2/ to /p8/
  // and /shop/; the last nine add /p1/. Both sets cover the start URL, so only the count can
  // decide between them.
  std::vector<UrlPattern> eight(nine.end() - 8, nine.end());
  struct Case {
    const char* name;
    std::vector<UrlPattern> patterns;
    std::uint64_t navigations;
    std::uint64_t revisits;
    bool built;
  };
  // The first row sits on accepted values of 8 patterns, 16 navigations and 4 revisits; 9, 17 and
  // 5 are refused.
  const std::vector<Case> cases = {
      {"eight", eight, 16, 4, true},
      {"nine", std::vector<UrlPattern>(nine.end() - 9, nine.end()), 16, 4, false},
      {"two alike", {pattern("/shop/"), pattern("/shop/")}, 3, 1, false},
      {"17 navigations", {pattern("/shop/")}, 17, 1, false},
      {"0 navigations", {pattern("/shop/")}, 0, 1, false},
      {"5 revisits", {pattern("/shop/")}, 3, 5, false},
      {"start not admitted", {pattern("/other/")}, 3, 1, false},
      {"none", {}, 3, 1, false},
  };
  for (const Case& c : cases) {
    const ScopeResult scope = navigation_scope_from_patterns(start, c.patterns, c.navigations, c.revisits);
    EXPECT_EQ(scope.has_value(), c.built) << c.name;
    if (!scope) EXPECT_EQ(scope.error(), kScopeRefused) << c.name;
  }
  const ScopeResult scope = navigation_scope_from_patterns(start, eight, 16, 4);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->start_origin, "https://shop.example.com/");
  EXPECT_EQ(scope->start_path_prefix, "/shop/");
  EXPECT_TRUE(std::ranges::is_sorted(scope->patterns));
  EXPECT_TRUE(scope_admits_url(*scope, at("https://shop.example.com/p3/x")));
  EXPECT_FALSE(scope_admits_url(*scope, at("https://shop.example.com/q/x")));
  // The text form does not follow the patterns here: the root passes though no pattern covers it,
  // and /p3/ fails though /p3/x passed in parsed form.
  EXPECT_TRUE(scope_admits_url_text(*scope, "https://shop.example.com/"));
  EXPECT_FALSE(scope_admits_url_text(*scope, "https://shop.example.com/p3/"));
  // Kind 0 keeps the patterns but leaves out its start address and every escaped path.
  NavigationScope excluding = *scope;
  excluding.kind = 0;
  EXPECT_FALSE(scope_admits_url(excluding, start));
  EXPECT_FALSE(scope_admits_url(excluding, at("https://shop.example.com/shop/a%20b")));
  EXPECT_TRUE(scope_admits_url(excluding, at("https://shop.example.com/shop/b")));
}

TEST(NavigationScopes, SiteAndPublicWebScopes) {
  // The site is example.co.uk, since co.uk is a public suffix: the sibling host www passes and
  // example.org does not. The revisit limit of 2 is set by the builder, as the call passes none.
  const ScopeResult site = site_scope_from_url(at("https://shop.example.co.uk/"), 5);
  ASSERT_TRUE(site);
  EXPECT_EQ(site->kind, kScopeKindSite);
  EXPECT_EQ(site->rule, 6);
  EXPECT_EQ(site->revisit_limit, 2u);
  EXPECT_TRUE(scope_admits_url(*site, at("https://www.example.co.uk/item/7")));
  EXPECT_FALSE(scope_admits_url(*site, at("https://example.org/item/7")));
  EXPECT_FALSE(scope_admits_url(*site, at("https://www.example.co.uk/a%2F")));
  // The text test of a site scope looks at the parse and the site only.
  EXPECT_TRUE(scope_admits_url_text(*site, "https://www.example.co.uk/x#frag"));
  EXPECT_FALSE(scope_admits_url_text(*site, "https://u@www.example.co.uk/"));

  const ScopeResult web = public_web_scope_from_url(at("https://news.example.com/a"), 4, 2);
  ASSERT_TRUE(web);
  EXPECT_EQ(web->kind, kScopeKindPublicWeb);
  EXPECT_EQ(web->rule, 3);
  // The refused rows vary scheme, port, fragment, kind of host or path escape. The table serves
  // the pinned scope below as well.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://other.example.org/x", true},
      {"http://other.example.org/x", false},
      {"https://other.example.org:8443/x", false},
      {"https://other.example.org/x#f", false},
      {"https://203.0.113.9/x", false},
      {"https://intranet/x", false},
      {"https://printer.local/", false},
      {"https://hidden.onion/", false},
      {"https://a.localhost./", false},
      {"https://other.example.org/a%2Fb", false},
  };
  for (const auto& [text, admitted] : urls) EXPECT_EQ(scope_admits_url(*web, at(text)), admitted) << text;
  EXPECT_TRUE(scope_admits_url_text(*web, "https://other.example.org/x"));

  const ScopeResult pinned = pinned_web_scope_from_url(at("https://news.example.com/a"));
  ASSERT_TRUE(pinned);
  // A navigation limit of 0 plays no part in admission: this scope gives the same answers as the
  // public web scope.
  EXPECT_EQ(pinned->navigation_limit, 0u);
  EXPECT_EQ(pinned->revisit_limit, 1u);
  for (const auto& [text, admitted] : urls) EXPECT_EQ(scope_admits_url(*pinned, at(text)), admitted) << text;

  EXPECT_FALSE(public_web_scope_from_url(at("http://news.example.com/a"), 4, 2));
  EXPECT_FALSE(site_scope_from_url(at("http://news.example.com/a"), 4));
  const ScopeResult ruled = rule_scope_from_url(at("https://news.example.com/a"), 1);
  ASSERT_TRUE(ruled);
  EXPECT_EQ(ruled->rule, 1);
  EXPECT_EQ(ruled->navigation_limit, 0u);
  EXPECT_FALSE(rule_scope_from_url(at("https://news.example.com/a?q=1"), 1));
}

}  // namespace navigation_scopes_test
