#include "nomvel/agentic/observation/cookie_transfer_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/navigation.hpp"

namespace cookie_transfer_checks_test {

using namespace nomvel::agentic::observation;
namespace url = nomvel::url;

url::Url at(std::string_view text) { return *url::parse(text); }

std::uint8_t code_of(const auto& answer) { return answer ? 0xAA : answer.error(); }

TEST(CookieTransferChecks, SiteRootKeepsOnlySchemeHostAndPort) {
  const auto root = site_root_url("https://shop.example.com/cart/items?id=4#top");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->href(), "https://shop.example.com/");
  EXPECT_EQ(site_root_url("http://example.org:8080/a")->href(), "http://example.org:8080/");

  const std::string internal = "https://" + std::string(nomvel::core::kApplicationHost) + "/page";
  for (const std::string& text : {std::string("https://user@example.com/"), std::string("https://u:p@example.com/"),
                                  std::string("ftp://example.com/file"), internal, std::string("not a url"),
                                  std::string("file:///etc/passwd"), std::string("data:text/plain,x")}) {
    EXPECT_EQ(code_of(site_root_url(text)), kCookieNotSiteRoot) << text;
  }
}

TEST(CookieTransferChecks, OriginListRefusesEmptyTooManyAndRepeats) {
  std::vector<url::Url> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(at("https://s" + std::to_string(i) + ".example/"));
  std::vector<url::Url> eight(nine.begin(), nine.end() - 1);
  EXPECT_EQ(code_of(check_origin_list({})), kCookieOriginsEmpty);
  EXPECT_EQ(code_of(check_origin_list(nine)), kCookieOriginsTooMany);
  EXPECT_EQ(code_of(check_origin_list({at("https://a.example/"), at("https://b.example/"), at("https://a.example/")})),
            kCookieOriginsRepeated);
  const auto accepted = check_origin_list(eight);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, eight);
}

TEST(CookieTransferChecks, LimitsCheckBoundsBeforeOrderings) {
  struct Case {
    const char* name;
    CookieTransferLimits limits;
    std::uint8_t code;  // 0xAA: accepted
  };
  const Case cases[] = {
      {"every bound at its maximum", {524'288, 256, 256, 0, 0, 8}, 0xAA},
      {"A above 256", {0, 257, 0, 0, 0, 0}, kCookieLimitExceeded},
      {"B above 256", {0, 256, 257, 0, 0, 0}, kCookieLimitExceeded},
      {"E above 8", {0, 1, 0, 0, 0, 9}, kCookieLimitExceeded},
      {"budget above 524,288", {524'289, 1, 0, 0, 0, 0}, kCookieLimitExceeded},
      {"bound before ordering", {0, 1, 2, 0, 0, 9}, kCookieLimitExceeded},
      {"A below B", {0, 1, 2, 0, 0, 0}, kCookieMismatch},
      {"A below C", {0, 1, 0, 2, 0, 0}, kCookieMismatch},
      {"B below D", {0, 3, 1, 3, 2, 0}, kCookieMismatch},
      {"C below D", {0, 3, 3, 1, 2, 0}, kCookieMismatch},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(check_cookie_transfer_limits(c.limits)), c.code) << c.name;
}

CookieTransferRequest request(std::uint64_t key, std::uint64_t first, std::uint64_t second, std::uint8_t level = 1) {
  return {first, second, key, {at("https://a.example/")}, level};
}

TEST(CookieTransferChecks, PendingRequestsAreListedInKeyOrderOrRefused) {
  const std::map<std::uint64_t, CookieTransferRequest> three = {
      {1, request(9, 1, 1)}, {2, request(2, 2, 2)}, {3, request(3, 3, 3)}};
  // The count is checked before the foreign key of the first entry.
  EXPECT_EQ(code_of(check_pending_cookie_transfers(three)), kCookiePendingTooMany);
  EXPECT_EQ(code_of(check_pending_cookie_transfers({{4, request(5, 1, 1)}})), kCookiePendingInconsistent);
  EXPECT_EQ(code_of(check_pending_cookie_transfers({{4, request(4, 1, 2)}, {7, request(7, 1, 2)}})),
            kCookiePendingInconsistent);
  const auto listed = check_pending_cookie_transfers({{7, request(7, 1, 2)}, {4, request(4, 1, 3)}});
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, 4u);
  EXPECT_EQ((*listed)[1].key, 7u);
  EXPECT_TRUE(check_pending_cookie_transfers({})->empty());
}

TEST(CookieTransferChecks, ResultFitsItsRequestByKind) {
  struct Case {
    const char* name;
    CookieTransferResult result;
    bool fits;
  };
  // The request's level is 2.
  const Case cases[] = {
      {"refused fits whatever it holds", {kCookieResultRefused, 1, 2, 3, 4, 9}, true},
      {"completed at the request's level with equal pairs", {kCookieResultCompleted, 5, 5, 0, 0, 2}, true},
      {"completed at another level", {kCookieResultCompleted, 5, 5, 0, 0, 1}, false},
      {"completed with R1 and R2 apart", {kCookieResultCompleted, 5, 4, 0, 0, 2}, false},
      {"completed with R3 and R4 apart", {kCookieResultCompleted, 5, 5, 1, 0, 2}, false},
      {"other kind with R2 and a lower level", {2, 0, 1, 0, 0, 1}, true},
      {"other kind at the request's level", {3, 0, 1, 0, 0, 2}, true},
      {"other kind with R2 zero", {2, 9, 0, 9, 9, 0}, false},
      {"other kind above the request's level", {2, 0, 1, 0, 0, 3}, false},
  };
  for (const auto& c : cases) {
    const auto admitted = admit_cookie_transfer_result(request(1, 1, 1, 2), c.result);
    EXPECT_EQ(admitted.has_value(), c.fits) << c.name;
    if (admitted) {
      EXPECT_EQ(admitted->request.origins.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(admitted.error(), kCookieMismatch) << c.name;
    }
  }
}

}  // namespace cookie_transfer_checks_test
