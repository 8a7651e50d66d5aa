// A site's erasure in the real browser: the cookies of the site and its subdomains are deleted through the
// profile's cookie manager, the others kept, and the origins of what was deleted listed for clearing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/browsing_data.hpp"
#include "real_view.hpp"

namespace site_erasure_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

TEST_F(RealView, ASitesErasureDeletesTheCookiesOfTheSiteAndItsSubdomainAndKeepsTheOthers) {
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  auto manager = *(*view->as_WebView_2())->get_CookieManager();
  // "notone.test" ends in the same letters as "one.test" without being under it, so matching on a
  // bare text suffix would delete it and fail the case. "two.test" is the plainly unrelated one.
  for (const char* domain : {"www.one.test", ".one.test", "two.test", "notone.test"}) {
    auto cookie = manager->CreateCookie("c", "v", domain, "/");
    ASSERT_TRUE(cookie.has_value());
    ASSERT_EQ(manager->AddOrUpdateCookie(*cookie), S_OK) << domain;
  }
  const auto cookies = [&] {
    // Stays empty until a call reports S_OK, which keeps a failed or unanswered read apart from a
    // list with no cookies; the wait then times out and fails the case.
    std::optional<std::vector<Cookie>> got;
    EXPECT_EQ(manager->GetCookies("", [&](Hr hr, std::vector<Cookie> list) {
      if (hr == S_OK) got = std::move(list);
    }),
              S_OK);
    EXPECT_TRUE(wait([&] { return got.has_value(); }, 10s));
    return got.value_or(std::vector<Cookie>{});
  };
  const std::vector<Cookie> seeded = cookies();
  // The later lists are compared whole, so a cookie left from elsewhere or one not stored must
  // stop the case here.
  ASSERT_EQ(seeded.size(), 4u);
  const nomvel::engine::SiteErasureLists lists = nomvel::engine::erase_site_cookies(
      nomvel::engine::ForgetSiteCall{"one.test", {}}, seeded,
      [&](const Cookie& cookie) { return manager->DeleteCookie(cookie) == S_OK; });
  EXPECT_FALSE(lists.overflow);
  auto domains = lists.cookie_domains;
  std::ranges::sort(domains);
  // The domain set as ".one.test" is listed without its leading dot. Both lists are sorted first
  // because their order is not what is checked.
  EXPECT_EQ(domains, (std::vector<std::string>{"one.test", "www.one.test"}));
  auto origins = lists.origins;
  std::ranges::sort(origins);
  // Two hosts times two schemes gives four origins.
  EXPECT_EQ(origins, (std::vector<std::string>{"http://one.test", "http://www.one.test", "https://one.test",
                                               "https://www.one.test"}));
  std::vector<std::string> left;
  // Read from the browser again, since S_OK from a delete does not show what remains.
  for (const Cookie& cookie : cookies()) left.push_back(cookie.domain);
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"notone.test", "two.test"}));
}

}  // namespace site_erasure_x11_test
