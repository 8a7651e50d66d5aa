#pragma once
// The conformance cases of profiles: cookies written, read, copied between profiles and deleted, browsing data
// cleared, the stored preferences' read-back and the colour scheme, on the sessions of the main suite
// (webview_conformance.hpp) and instantiated with the same factories:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Fake, ProfileConformance, ::testing::Types<FakeFactory>);

#include <algorithm>
#include <cmath>

#include "webview_conformance.hpp"

namespace nomvel::platform::webview2::conformance {

template <class Factory>
class ProfileConformance : public WebViewConformance<Factory> {
 protected:
  // The host the factory serves its routes on: the domain of the cases' cookies.
  std::string host() const {
    const std::string url = this->main.factory.url("/");
    const std::size_t start = url.find("://") + 3;
    return url.substr(start, url.find_first_of(":/", start) - start);
  }
  CookieManager& cookies_of(WebView& view) { return **(*view.as_WebView_2())->get_CookieManager(); }
  Profile& profile_of(WebView& view) { return **(*view.as_WebView_13())->get_Profile(); }

  // GetCookies, pumped until it completes; nullopt when it failed.
  std::optional<std::vector<Cookie>> read(CookieManager& cookies, const std::string& uri) {
    std::optional<Hr> hr;
    std::vector<Cookie> listed;
    if (cookies.GetCookies(uri, [&](Hr result, std::vector<Cookie> got) {
          hr = result;
          listed = std::move(got);
        }) != S_OK) {
      return std::nullopt;
    }
    if (!this->main.factory.wait_for([&] { return hr.has_value(); }, kWait) || *hr != S_OK) return std::nullopt;
    std::ranges::sort(listed, {}, [](const Cookie& c) { return c.name + "|" + c.path; });
    return listed;
  }
  static std::vector<std::string> names_of(const std::vector<Cookie>& cookies) {
    std::vector<std::string> names;
    for (const Cookie& cookie : cookies) names.push_back(cookie.name + " " + cookie.path);
    return names;
  }

  // A ClearBrowsingData* call pumped until it completes.
  struct Cleared {
    Hr hr = E_PENDING_FOR_TEST;
    ClearBrowsingDataOutcome outcome;
  };
  using WebViewConformance<Factory>::E_PENDING_FOR_TEST;
  template <class Start>
  Cleared clear(Start start) {
    Cleared cleared;
    const Hr called = start([&](Hr hr, ClearBrowsingDataOutcome outcome) {
      cleared.hr = hr;
      cleared.outcome = outcome;
    });
    if (called != S_OK) return Cleared{called, {}};
    this->main.factory.wait_for([&] { return cleared.hr != E_PENDING_FOR_TEST; }, kWait);
    return cleared;
  }

  // A view of the main environment in `options`' profile.
  std::shared_ptr<Controller> open_view(const ControllerOptions& options) {
    std::optional<Hr> made;
    std::shared_ptr<Controller> controller;
    if ((*this->main.environment->as_Environment10())
            ->CreateCoreWebView2ControllerWithOptions(this->main.factory.parent(), options,
                                                      [&](Hr hr, std::shared_ptr<Controller> created) {
                                                        made = hr;
                                                        controller = std::move(created);
                                                      }) != S_OK) {
      return nullptr;
    }
    if (!this->main.factory.wait_for([&] { return made.has_value(); }, kWait) || *made != S_OK) return nullptr;
    return controller;
  }

  // Pumps until the script reads `expected` (emulations reach a page a moment after they are asked for).
  std::string read_until(WebView& view, const std::string& script, const std::string& expected) {
    std::string last;
    constexpr std::chrono::milliseconds kStep{50};
    for (auto waited = std::chrono::milliseconds(0); waited < kWait; waited += kStep) {
      std::optional<std::string> answer;
      if (view.ExecuteScript(script, [&](Hr hr, std::string json) { answer = hr == S_OK ? json : "failed"; }) != S_OK) {
        return "refused";
      }
      if (!this->main.factory.wait_for([&] { return answer.has_value(); }, kWait)) return "unanswered";
      last = *answer;
      if (last == expected) break;
      this->main.factory.wait_for([] { return false; }, kStep);
    }
    return last;
  }

  // A whole second in the near future (the browser caps expiries at some 400 days ahead).
  static double in_thirty_days() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::floor(std::chrono::duration<double>(now).count()) + 30.0 * 86'400;
  }
};

TYPED_TEST_SUITE_P(ProfileConformance);

// A cookie written with every field reads back field for field, a session cookie reads as one, HttpOnly cookies are
// listed; a delete removes exactly one (name, domain, path), and after deleting all, nothing is listed.
TYPED_TEST_P(ProfileConformance, CookiesReadBackFieldForFieldAndDeleteExactly) {
  NOMVEL_CONFORMANCE_CASE("cookies");
  CookieManager& cookies = this->cookies_of(*this->main.view);
  const std::string host = this->host();
  Cookie full = *cookies.CreateCookie("full", "v1", host, "/");
  full.is_http_only = true;
  full.is_secure = true;
  full.same_site = "Strict";
  full.expires = this->in_thirty_days();
  const Cookie session = *cookies.CreateCookie("session", "v2", host, "/");
  const Cookie deeper = *cookies.CreateCookie("session", "v3", host, "/deeper");
  for (const Cookie& cookie : {full, session, deeper}) ASSERT_EQ(cookies.AddOrUpdateCookie(cookie), S_OK);

  const auto listed = this->read(cookies, "");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(this->names_of(*listed), (std::vector<std::string>{"full /", "session /", "session /deeper"}));
  EXPECT_EQ(listed->at(0), full);
  EXPECT_TRUE(listed->at(1).is_session());
  EXPECT_EQ(listed->at(1).expires, -1);
  EXPECT_EQ(listed->at(1).value, "v2");

  ASSERT_EQ(cookies.DeleteCookie(deeper), S_OK);
  EXPECT_EQ(this->names_of(this->read(cookies, "").value_or(std::vector<Cookie>{})),
            (std::vector<std::string>{"full /", "session /"}));
  ASSERT_EQ(cookies.DeleteAllCookies(), S_OK);
  const auto after = this->read(cookies, "");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

// A cookie copied from one profile's store and added to another's is there at once for a read on that store;
// the first profile's other cookies are not.
TYPED_TEST_P(ProfileConformance, ACopiedCookieIsReadAtOnceInTheOtherProfile) {
  NOMVEL_CONFORMANCE_CASE("cookie transfer");
  CookieManager& source = this->cookies_of(*this->main.view);
  const std::string host = this->host();
  for (const char* name : {"signed-in", "unrelated"}) {
    ASSERT_EQ(source.AddOrUpdateCookie(*source.CreateCookie(name, "yes", host, "/")), S_OK);
  }
  ControllerOptions options;
  options.profile_name = "agent-transfer";
  auto other = this->open_view(options);
  ASSERT_NE(other, nullptr);
  CookieManager& destination = this->cookies_of(**other->get_CoreWebView2());

  const auto listed = this->read(source, "");
  ASSERT_TRUE(listed.has_value());
  const auto signed_in = std::ranges::find(*listed, std::string("signed-in"), &Cookie::name);
  ASSERT_NE(signed_in, listed->end());
  const Result<Cookie> copy = source.CopyCookie(*signed_in);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(destination.AddOrUpdateCookie(*copy), S_OK);
  const auto transferred = this->read(destination, "");
  ASSERT_TRUE(transferred.has_value());
  EXPECT_EQ(this->names_of(*transferred), (std::vector<std::string>{"signed-in /"}));
  EXPECT_EQ(other->Close(), S_OK);
}

// Clearing one kind leaves the others; a time range is not kept: the kinds go whole, and the completion says so.
TYPED_TEST_P(ProfileConformance, ClearingTakesTheKindsAskedForWhole) {
  NOMVEL_CONFORMANCE_CASE("clearing");
  CookieManager& cookies = this->cookies_of(*this->main.view);
  Profile2& profile = **this->profile_of(*this->main.view).as_Profile2();
  ASSERT_EQ(cookies.AddOrUpdateCookie(*cookies.CreateCookie("kept", "1", this->host(), "/")), S_OK);

  const auto storage = this->clear([&](ClearBrowsingDataCompleted done) {
    return profile.ClearBrowsingData(BrowsingDataKinds::LOCAL_STORAGE | BrowsingDataKinds::DISK_CACHE, std::move(done));
  });
  EXPECT_EQ(storage.hr, S_OK);
  EXPECT_FALSE(storage.outcome.range_ignored);
  EXPECT_EQ(this->names_of(this->read(cookies, "").value_or(std::vector<Cookie>{})),
            (std::vector<std::string>{"kept /"}));

  const double now = this->in_thirty_days() - 30.0 * 86'400;
  EXPECT_EQ(profile.ClearBrowsingDataInTimeRange(BrowsingDataKinds::COOKIES, now, now - 1,
                                                 [](Hr, ClearBrowsingDataOutcome) {}),
            E_INVALIDARG);
  const auto ranged = this->clear([&](ClearBrowsingDataCompleted done) {
    return profile.ClearBrowsingDataInTimeRange(BrowsingDataKinds::COOKIES, now - 3'600, now, std::move(done));
  });
  EXPECT_EQ(ranged.hr, S_OK);
  EXPECT_TRUE(ranged.outcome.range_ignored);
  const auto after = this->read(cookies, "");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty()) << "a cookie older than the range is cleared too";
}

// Password saving and autofill read back off; putting off succeeds, putting on is refused and changes nothing.
// A dark colour scheme reaches every view of the profile, and one created afterwards.
TYPED_TEST_P(ProfileConformance, StoredPreferencesStayOffAndTheColourSchemeReachesEveryView) {
  NOMVEL_CONFORMANCE_CASE("preferences");
  Settings4& settings = **(*this->main.view->get_Settings())->as_Settings4();
  EXPECT_EQ(settings.get_IsPasswordAutosaveEnabled(), false);
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled(), false);
  EXPECT_EQ(settings.put_IsPasswordAutosaveEnabled(false), S_OK);
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(false), S_OK);
  EXPECT_EQ(settings.put_IsPasswordAutosaveEnabled(true), E_ACCESSDENIED);
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(true), E_ACCESSDENIED);
  EXPECT_EQ(settings.get_IsPasswordAutosaveEnabled(), false);
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled(), false);

  const std::string dark = R"js(matchMedia("(prefers-color-scheme: dark)").matches)js";
  auto second = this->open_view(ControllerOptions{});
  ASSERT_NE(second, nullptr);
  Profile& profile = this->profile_of(*this->main.view);
  ASSERT_EQ(profile.put_PreferredColorScheme(PreferredColorScheme::DARK), S_OK);
  EXPECT_EQ(profile.get_PreferredColorScheme(), PreferredColorScheme::DARK);
  EXPECT_EQ(this->read_until(*this->main.view, dark, "true"), "true");
  EXPECT_EQ(this->read_until(**second->get_CoreWebView2(), dark, "true"), "true");
  auto later = this->open_view(ControllerOptions{});
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(this->read_until(**later->get_CoreWebView2(), dark, "true"), "true");
  ASSERT_EQ(profile.put_PreferredColorScheme(PreferredColorScheme::LIGHT), S_OK);
  EXPECT_EQ(this->read_until(*this->main.view, dark, "false"), "false");
  EXPECT_EQ(second->Close(), S_OK);
  EXPECT_EQ(later->Close(), S_OK);
}

REGISTER_TYPED_TEST_SUITE_P(ProfileConformance, CookiesReadBackFieldForFieldAndDeleteExactly,
                            ACopiedCookieIsReadAtOnceInTheOtherProfile, ClearingTakesTheKindsAskedForWhole,
                            StoredPreferencesStayOffAndTheColourSchemeReachesEveryView);

}  // namespace nomvel::platform::webview2::conformance
