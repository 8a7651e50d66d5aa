// A cookie transfer between two browser contexts of Debian's browser: the person's cookies of the transfer's sources
// reach the agent's context field for field, and nothing of another site does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/cookie_batch.hpp"
#include "nomvel/platform/clock.hpp"
#include "real_browser.hpp"

namespace cookie_batch_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace engine = nomvel::engine;

// Opens a view in the named profile and returns that profile's cookie manager, or nullptr if
// creation is refused, fails or takes over 30 seconds. The controller goes to the caller through
// kept, so the view stays open while the manager is used.
std::shared_ptr<CookieManager> manager_in_profile(x11_tests::RealBrowser& browser, const std::string& profile,
                                                  std::shared_ptr<Controller>& kept) {
  ControllerOptions options;
  options.profile_name = profile;
  std::optional<Hr> hr;
  if ((*browser.environment().as_Environment10())
          ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                    [&](Hr result, std::shared_ptr<Controller> created) {
                                                      hr = result;
                                                      kept = std::move(created);
                                                    }) != S_OK ||
      !browser.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) {
    return nullptr;
  }
  return *(*(*kept->get_CoreWebView2())->as_WebView_2())->get_CookieManager();
}

// Lists the cookies in a fixed order. A failed listing also gives an empty vector, so callers
// check for an expected count or content.
std::vector<Cookie> all_cookies(x11_tests::RealBrowser& browser, CookieManager& manager) {
  std::optional<std::vector<Cookie>> listed;
  if (manager.GetCookies("", [&](Hr hr, std::vector<Cookie> got) {
        // A failure is stored as an empty list, which still ends the wait below.
        listed = hr == S_OK ? std::move(got) : std::vector<Cookie>{};
      }) != S_OK ||
      !browser.wait([&] { return listed.has_value(); })) {
    return {};
  }
  // The key joins name, domain and path, as in "sid@.shop.test/", so two stores compare equal
  // whatever order the browser lists them in.
  std::ranges::sort(*listed, {}, [](const Cookie& c) { return c.name + "@" + c.domain + c.path; });
  return *listed;
}

Cookie made(std::string name, std::string domain, std::string path) {
  Cookie cookie;
  cookie.name = std::move(name);
  // Built from cookie.name because the parameter has already been moved from; "sid" gives
  // "value-of-sid".
  cookie.value = "value-of-" + cookie.name;
  cookie.domain = std::move(domain);
  cookie.path = std::move(path);
  return cookie;
}

TEST(RealCookieBatch, SeededCookiesAreCopiedIntoTheAgentContextFieldForField) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("cookie-batch");
  ASSERT_TRUE(browser.ready());
  std::shared_ptr<Controller> person_view;
  std::shared_ptr<Controller> agent_view;
  auto person = manager_in_profile(browser, "", person_view);
  auto agent = manager_in_profile(browser, "agent-batch", agent_view);
  ASSERT_NE(person, nullptr);
  ASSERT_NE(agent, nullptr);

  Cookie session = made("sid", ".shop.test", "/");
  session.is_http_only = true;
  session.is_secure = true;
  session.same_site = "Strict";
  session.expires = 2'000'000'000;
  // Unlike the others it has a narrower path and keeps the default flags and expiry, so the copy
  // is also checked for fields nobody set.
  Cookie theme = made("theme", "www.shop.test", "/account");
  Cookie wide = made("consent", ".shop.test", "/");
  wide.is_secure = true;
  // Chromium accepts SameSite=None only on a secure cookie, hence the flag above.
  wide.same_site = "None";
  wide.expires = 1'900'000'000;
  const Cookie elsewhere = made("track", "other.test", "/");
  for (const Cookie& cookie : {session, theme, wide, elsewhere}) {
    ASSERT_EQ(person->AddOrUpdateCookie(cookie), S_OK) << cookie.name;
  }
  // Read back from the browser instead of taken from the seeds, so any change it makes on storing
  // is on both sides of the comparison.
  std::vector<Cookie> expected = all_cookies(browser, *person);
  ASSERT_EQ(expected.size(), 4u);
  std::erase_if(expected, [](const Cookie& c) { return c.name == "track"; });

  auto transfer = std::make_shared<engine::CookieTransfer>();
  transfer->source = person;
  transfer->destination = agent;
  transfer->sources = {"https://shop.test/", "https://www.shop.test/account/orders"};
  transfer->attempt_limit = 2;
  transfer->clock = &real_clock();
  transfer->deadline = real_clock().now() + 20s;
  std::optional<engine::CookieTransferOutcome> outcome;
  // Set before the request starts, so an outcome can't be missed.
  transfer->sink = [&](const engine::CookieTransferOutcome& o) { outcome = o; };
  engine::request_cookie_batch(transfer);
  ASSERT_TRUE(browser.wait([&] { return outcome.has_value(); }));
  EXPECT_EQ(outcome->kind, engine::kCookieOutcomeSuccess);
  EXPECT_EQ(transfer->attempts, 2u);

  const std::vector<Cookie> copied = all_cookies(browser, *agent);
  // Three cookies on each side; "track" arriving as a fourth would fail this too.
  EXPECT_EQ(copied, expected) << "name, value, domain, path, expiry and flags read back equal";
  EXPECT_EQ(all_cookies(browser, *person).size(), 4u) << "the person's cookies stay";
}

}  // namespace cookie_batch_x11_test
