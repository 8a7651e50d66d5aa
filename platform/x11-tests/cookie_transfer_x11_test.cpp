// A cookie transfer on Debian's browser between two browser contexts of one browser: the person's profile and an
// agent's profile of its own. A seeded set of cookies is copied, verified and, on a second transfer that stops,
// wiped from the agent's store, which then lists none; a third, stopped after writing into a store with cookies of
// its own, puts that store back as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace cookie_transfer_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform::webview2;
namespace x11_tests = nomvel::platform::x11_tests;

std::shared_ptr<CookieManager> cookies_of(Controller& controller) {
  return (*(*controller.get_CoreWebView2())->as_WebView_2())->get_CookieManager().value();
}
std::shared_ptr<Profile> profile_of(Controller& controller) {
  return (*(*controller.get_CoreWebView2())->as_WebView_13())->get_Profile().value();
}

// GetCookies pumped until it answers; the names listed, sorted, or none when it failed.
std::optional<std::vector<std::string>> names_listed(x11_tests::RealBrowser& browser, CookieManager& cookies,
                                                     const std::string& url) {
  std::optional<Hr> hr;
  std::vector<std::string> names;
  if (cookies.GetCookies(url, [&](Hr result, std::vector<Cookie> listed) {
        hr = result;
        for (const Cookie& cookie : listed) names.push_back(cookie.name);
      }) != S_OK) {
    return std::nullopt;
  }
  if (!browser.wait([&] { return hr.has_value(); }, 20s) || hr->failed()) return std::nullopt;
  std::ranges::sort(names);
  return names;
}

// The same, as "name=value" pairs.
std::optional<std::vector<std::string>> pairs_listed(x11_tests::RealBrowser& browser, CookieManager& cookies,
                                                     const std::string& url) {
  std::optional<Hr> hr;
  std::vector<std::string> pairs;
  if (cookies.GetCookies(url, [&](Hr result, std::vector<Cookie> listed) {
        hr = result;
        for (const Cookie& cookie : listed) pairs.push_back(cookie.name + "=" + cookie.value);
      }) != S_OK) {
    return std::nullopt;
  }
  if (!browser.wait([&] { return hr.has_value(); }, 20s) || hr->failed()) return std::nullopt;
  std::ranges::sort(pairs);
  return pairs;
}

TEST(CookieTransferX11, ASeededSetIsCopiedAStoppedTransferWipesAnEmptiedStoreAndPutsBackAFilledOne) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("cookie-transfer");
  ASSERT_TRUE(browser.ready());
  nomvel::platform::LoopbackServer server;
  const std::string url = server.url("/");
  const std::size_t start = url.find("://") + 3;
  const std::string host = url.substr(start, url.find_first_of(":/", start) - start);

  const auto person = browser.open_view();
  ASSERT_NE(person, nullptr);
  std::optional<Hr> made;
  std::shared_ptr<Controller> agent;
  ControllerOptions options;
  options.profile_name = "agent-context";
  ASSERT_EQ((*browser.environment().as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                          [&](Hr hr, std::shared_ptr<Controller> created) {
                                                            made = hr;
                                                            agent = std::move(created);
                                                          }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return made.has_value(); }, 20s));
  ASSERT_EQ(*made, S_OK);

  const auto source = cookies_of(*person);
  const auto destination = cookies_of(*agent);
  for (const char* name : {"account", "preferences", "session"}) {
    ASSERT_EQ(source->AddOrUpdateCookie(*source->CreateCookie(name, "seeded", host, "/")), S_OK);
  }
  const std::vector<std::string> seeded{"account", "preferences", "session"};
  ASSERT_EQ(names_listed(browser, *source, url), seeded);
  ASSERT_EQ(names_listed(browser, *destination, ""), std::vector<std::string>{});

  // The copy: the destination listed (empty), the source's cookies copied, the destination verified.
  std::vector<CookieTransferOutcome> outcomes;
  const auto copy = make_cookie_transfer(CookieTransferDestination{destination, profile_of(*agent)}, source, {url},
                                         std::chrono::steady_clock::now() + 30s,
                                         [&](const CookieTransferOutcome& o) { outcomes.push_back(o); });
  arm_cookie_transfer_step(copy);
  ASSERT_TRUE(browser.wait([&] { return !outcomes.empty(); }, 30s));
  EXPECT_EQ(outcomes, (std::vector<CookieTransferOutcome>{{kCookieOutcomeSuccess, 0, {}, kCookieNotCleared}}));
  EXPECT_EQ(copy->copied.size(), 3u);
  EXPECT_EQ(names_listed(browser, *destination, url), seeded);

  // A transfer into the same context that stops clears it and checks that nothing is left.
  outcomes.clear();
  const auto stopped = make_cookie_transfer(CookieTransferDestination{destination, profile_of(*agent)}, source,
                                            {url}, std::chrono::steady_clock::now() + 30s,
                                            [&](const CookieTransferOutcome& o) { outcomes.push_back(o); });
  advance_cookie_transfer(stopped, kTransferVerificationFailed);
  ASSERT_TRUE(browser.wait([&] { return !outcomes.empty(); }, 30s));
  EXPECT_EQ(outcomes, (std::vector<CookieTransferOutcome>{
                          {kCookieOutcomeFailure, kTransferVerificationFailed, {}, kCookieClearedEmpty}}));
  EXPECT_EQ(names_listed(browser, *destination, ""), std::vector<std::string>{});
  // The person's own cookies stay.
  EXPECT_EQ(names_listed(browser, *source, url), seeded);

  // A transfer into a context with cookies of its own, stopped once everything is written: its session "account"
  // stays in place of the person's, its "token" is replaced by the person's longer-lived one, "preferences" and
  // "session" are added; the stop puts "token" back, deletes the two added, and a listing proves the context is as
  // it was.
  const double now_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Cookie own_token = *destination->CreateCookie("token", "agent", host, "/");
  own_token.expires = now_s + 3'600;
  Cookie person_token = *source->CreateCookie("token", "person", host, "/");
  person_token.expires = now_s + 86'400;
  ASSERT_EQ(destination->AddOrUpdateCookie(*destination->CreateCookie("account", "agent", host, "/")), S_OK);
  ASSERT_EQ(destination->AddOrUpdateCookie(own_token), S_OK);
  ASSERT_EQ(source->AddOrUpdateCookie(person_token), S_OK);
  const std::vector<std::string> own{"account=agent", "token=agent"};
  ASSERT_EQ(pairs_listed(browser, *destination, url), own);
  outcomes.clear();
  const auto undone = make_cookie_transfer(
      CookieTransferDestination{destination, profile_of(*agent)}, source, {url},
      CookieTransferDeadlines{std::chrono::steady_clock::now() + 30s, std::chrono::steady_clock::now() + 40s},
      [&](const CookieTransferOutcome& o) { outcomes.push_back(o); });
  undone->after_copy = [](const SharedCookieBatchTransfer& copied) {
    advance_cookie_transfer(copied, kCookieBatchUnreadable);
  };
  arm_cookie_transfer_step(undone);
  ASSERT_TRUE(browser.wait([&] { return !outcomes.empty(); }, 30s));
  using Key = std::tuple<std::string, std::string, std::string>;
  EXPECT_EQ(undone->copied, (std::set<Key>{{"preferences", host, "/"}, {"session", host, "/"}, {"token", host, "/"}}));
  EXPECT_EQ(outcomes, (std::vector<CookieTransferOutcome>{
                          {kCookieOutcomeFailure, kCookieBatchUnreadable, {}, kCookieClearedEmpty}}));
  EXPECT_EQ(pairs_listed(browser, *destination, url), own);

  EXPECT_EQ(agent->Close(), S_OK);
  EXPECT_EQ(person->Close(), S_OK);
}

}  // namespace cookie_transfer_x11_test
