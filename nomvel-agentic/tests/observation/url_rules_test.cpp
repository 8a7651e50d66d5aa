/*
 * Checks the rules that compare two URLs: numbered match rules, same-domain and same-site tests,
 * the percent escapes a path may hold, and a slot that keeps the first URL it is given. The tables
 * go through one parsing helper, so the rules see normalized URLs and not the raw text. The slot
 * test also covers what remains after a callback inside the slot has thrown.
 */
#include "nomvel/agentic/observation/url_rules.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace url_rules_test {

using namespace nomvel::agentic::observation;
namespace url = nomvel::url;

// A failed parse is recorded as a test failure, but the test goes on with the fallback URL, so the
// optional is not read while empty.
url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(*url::parse("https://invalid.test/"));
}

TEST(UrlRules, MeetAndMatchByRule) {
  struct Case {
    UrlRule rule;
    std::string first;
    std::string second;  // empty: only the first's meeting is checked
    bool meets;
    bool matches;
  };
  const std::string page = "https://shop.example.com/p/1";
  const std::vector<Case> cases = {
      {1, page, page + "?q=1", true, true},
      {1, page, page + "?q=1#top", true, false},
      {1, page, page + "#top", true, false},
      {1, page, "https://shop.example.com/p/2?q=1", true, false},
      {1, page, page + "?", true, false},
      {1, page + "?a=1", page + "?a=1", false, false},
      {2, page, page + "?x", true, true},
      {3, page + "?a=1", page + "?b=2", true, true},
      {3, page + "?a=1", page + "?b=2#f", true, false},
      {3, page + "#f", page, false, false},
      {3, page, "https://SHOP.example.com/p/1?z=1", true, true},  // the parser folds the host's case
      {3, page, "https://shop.example.com/elsewhere", true, false},
      {4, page, "https://shop.example.com/p/2", true, false},
      {5, page, "https://www.example.com/other", true, true},
      {5, page, "https://example.org/", true, false},
      {6, "http://localhost:8080/a", "http://localhost:8080/b", true, true},
      {6, "http://127.0.0.1/a", "http://127.0.0.1/b", true, true},
      {6, "http://example.com/", "http://example.com/b", false, false},
      {6, "http://[::1]/", "", false, false},
      {6, page, "https://a.example.com/x", true, true},
      {0, "ftp://files.test/x", "ftp://files.test/x", true, true},
      {0, "https://a.test/x", "https://a.test/x?q", true, false},
      {7, page, page, true, true},
      {7, page, page + "?q=1", true, false},
      {255, "http://example.com/", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rule) + " " + c.first + " " + c.second);
    const url::Url first = parsed(c.first);
    EXPECT_EQ(url_meets_scheme_rule(c.rule, first), c.meets);
    // An empty second text would fail in parsed(), so such rows stop after the check on the first
    // URL.
    if (!c.second.empty()) EXPECT_EQ(urls_match_by_rule(c.rule, first, parsed(c.second)), c.matches);
  }
  const url::Url with_user = parsed("https://user@shop.example.com/p/1");
  // A user name in the URL fails every rule but 0. The counter is an int because an eight-bit one
  // would wrap from 255 to 0 and never end the loop.
  for (int rule = 0; rule < 256; ++rule)
    EXPECT_EQ(url_meets_scheme_rule(static_cast<UrlRule>(rule), with_user), rule == 0) << rule;
}

TEST(UrlRules, SecureWebAndSameSite) {
  struct Case {
    std::string a;
    std::string b;
    bool same_domain;
    bool same_site;
  };
  // Host case and a trailing dot are ignored, and a written :443 equals the https default while
  // :444 does not. co.uk is a public suffix, so it shares no registrable domain with a.co.uk. The
  // two http hosts share a domain, yet are not the same site.
  const std::vector<Case> cases = {
      {"https://a.example.co.uk/", "https://B.Example.co.uk./x", true, true},
      {"https://a.example.co.uk/", "https://example.com/", false, false},
      {"https://example.com/", "https://example.com:444/", false, false},
      {"https://example.com/", "https://example.com:443/", true, true},
      {"https://example.com/", "http://example.com/", false, false},
      {"http://example.com/", "http://www.example.com/", true, false},
      {"https://192.0.2.1/", "https://192.0.2.1/x", true, true},
      {"https://co.uk/", "https://a.co.uk/", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " " + c.b);
    EXPECT_EQ(same_registrable_domain(parsed(c.a), parsed(c.b)), c.same_domain);
    EXPECT_EQ(same_site_urls(parsed(c.a), parsed(c.b)), c.same_site);
  }
  EXPECT_TRUE(is_secure_or_loopback_web_url(parsed("http://127.8.9.1/")));
  EXPECT_FALSE(is_secure_or_loopback_web_url(parsed("http://10.0.0.1/")));
  EXPECT_FALSE(is_secure_or_loopback_web_url(parsed("https://u:p@example.com/")));
}

// Escapes of separators, dots, NUL and the percent sign are refused in either hex case, as are
// cut-off or non-hex ones. Decoding %25 could yield a new escape: %252F becomes %2F.
TEST(UrlRules, PathEscapes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/shop/shoes", true}, {"/a%20b", true}, {"/a%2Fb", false}, {"/a%2fb", false}, {"/a%2E", false}, {"/a%00", false},
      {"/a%23", false},      {"/a%3F", false}, {"/a%5C", false},  {"/a%25", false},  {"/a%2", false},  {"/a%zz", false},
      {"%", false},          {"/a%2e", false}, {"/a%7E", true},   {"/a%4", false},
  };
  for (const auto& [path, safe] : cases) EXPECT_EQ(path_escapes_are_safe(path), safe) << path;
}

TEST(UrlRules, FirstUrlSlotKeepsTheFirstUntilBroken) {
  FirstUrlSlot slot;
  EXPECT_EQ(read_first_url(slot), std::nullopt);
  record_first_url(slot, parsed("https://first.test/"));
  record_first_url(slot, parsed("https://second.test/"));
  ASSERT_TRUE(read_first_url(slot));
  EXPECT_EQ(read_first_url(slot)->href(), "https://first.test/");

  FirstUrlSlot broken;
  // The lambda only throws, so its int return type is written out; it would be deduced as void
  // otherwise.
  EXPECT_THROW((void)broken.with([](std::optional<url::Url>&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  record_first_url(broken, parsed("https://late.test/"));
  EXPECT_EQ(read_first_url(broken), std::nullopt);
  // Recovery looks inside the broken slot and shows that the late URL was not stored at all,
  // rather than just hidden from read_first_url.
  EXPECT_EQ(broken.recover([](std::optional<url::Url>& first, bool) { return first.has_value(); }), false);
}

}  // namespace url_rules_test
