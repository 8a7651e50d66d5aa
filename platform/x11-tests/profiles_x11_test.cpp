// Profiles on Debian's browser, where the browser's own behaviour decides: the stored preferences on disk across two
// starts, a cookie copied into another profile as that profile's page sees it, site storage cleared while cookies
// stay, and a disposable profile that goes whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/password_capture.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_browser.hpp"

namespace profiles_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
using Json = nlohmann::json;

Json preferences_of(const std::string& profile_folder) {
  std::ifstream in(profile_folder + "/Preferences");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

// The seeded values the file holds, "path=value" each ("path=?" for a value the file lacks).
std::vector<std::string> seeded_values(const Json& preferences) {
  std::vector<std::string> values;
  for (const char* path : {"/credentials_enable_service", "/profile/password_manager_enabled",
                           "/autofill/profile_enabled", "/autofill/credit_card_enabled"}) {
    const Json::json_pointer pointer(path);
    values.push_back(std::string(path) + "=" + (preferences.contains(pointer) ? preferences[pointer].dump() : "?"));
  }
  return values;
}
const std::vector<std::string> kSeededOff = {"/credentials_enable_service=false",
                                             "/profile/password_manager_enabled=false",
                                             "/autofill/profile_enabled=false", "/autofill/credit_card_enabled=false"};

std::shared_ptr<Environment> start(x11_tests::RealBrowser& browser, const std::string& folder) {
  std::optional<Hr> hr;
  std::shared_ptr<Environment> environment;
  (void)browser.loader().CreateCoreWebView2EnvironmentWithOptions(
      "", folder, EnvironmentOptions{}, [&](Hr result, std::shared_ptr<Environment> created) {
        hr = result;
        environment = std::move(created);
      });
  if (!browser.wait([&] { return hr.has_value(); }, 60s) || *hr != S_OK) return nullptr;
  return environment;
}

std::shared_ptr<Controller> open_view(x11_tests::RealBrowser& browser, Environment& environment,
                                      const ControllerOptions& options) {
  std::optional<Hr> hr;
  std::shared_ptr<Controller> controller;
  if ((*environment.as_Environment10())
          ->CreateCoreWebView2ControllerWithOptions(browser.container(), options,
                                                    [&](Hr result, std::shared_ptr<Controller> created) {
                                                      hr = result;
                                                      controller = std::move(created);
                                                    }) != S_OK) {
    return nullptr;
  }
  if (!browser.wait([&] { return hr.has_value(); }, 30s) || *hr != S_OK) return nullptr;
  return controller;
}

bool navigate(x11_tests::RealBrowser& browser, WebView& view, const std::string& url) {
  bool done = false;
  const auto token = view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
    done = true;
    return S_OK;
  });
  const bool ok = view.Navigate(url) == S_OK && browser.wait([&] { return done; });
  (void)view.remove_NavigationCompleted(*token);
  return ok;
}

template <class Start>
Hr cleared(x11_tests::RealBrowser& browser, Start start) {
  std::optional<Hr> hr;
  if (const Hr called = start([&](Hr result, ClearBrowsingDataOutcome) { hr = result; }); called != S_OK) return called;
  return browser.wait([&] { return hr.has_value(); }, 30s) ? *hr : E_ABORT;
}

// The preferences are seeded before the browser reads them and again at the next start; a cookie copied into
// another profile is read there at once and reaches that profile's page, and nothing else of the first profile does;
// clearing local storage empties a page's storage after a reload and keeps its cookies.
TEST(RealProfiles, PreferencesCookiesAndSiteStorageAsPagesSeeThem) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/store", "<title>store</title>");
  x11_tests::RealBrowser browser("profiles", false);
  const std::string folder = browser.folder("data");
  auto environment = start(browser, folder);
  ASSERT_NE(environment, nullptr);
  EXPECT_EQ(seeded_values(preferences_of(folder + "/Default")), kSeededOff);

  auto first = open_view(browser, *environment, ControllerOptions{});
  ASSERT_NE(first, nullptr);
  auto view = *first->get_CoreWebView2();
  ASSERT_TRUE(navigate(browser, *view, server.url("/store")));
  auto cookies = *(*view->as_WebView_2())->get_CookieManager();
  Cookie hidden = *cookies->CreateCookie("hidden", "h", "127.0.0.1", "/");
  hidden.is_http_only = true;
  ASSERT_EQ(cookies->AddOrUpdateCookie(hidden), S_OK);
  EXPECT_EQ(browser.evaluate(*view, "localStorage.setItem('kept', 'no'); document.cookie = 'visible=yes; path=/'; "
                                    "document.cookie"),
            "\"visible=yes\"");

  ControllerOptions other_profile;
  other_profile.profile_name = "agent-copy";
  auto second = open_view(browser, *environment, other_profile);
  ASSERT_NE(second, nullptr);
  auto other_view = *second->get_CoreWebView2();
  auto other_cookies = *(*other_view->as_WebView_2())->get_CookieManager();
  std::optional<std::vector<Cookie>> listed;
  ASSERT_EQ(cookies->GetCookies(server.url("/store"), [&](Hr hr, std::vector<Cookie> got) {
    if (hr == S_OK) listed = std::move(got);
  }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return listed.has_value(); }));
  ASSERT_EQ(listed->size(), 2u) << "the HttpOnly cookie is listed too";
  const auto visible = std::ranges::find(*listed, std::string("visible"), &Cookie::name);
  ASSERT_NE(visible, listed->end());
  ASSERT_EQ(other_cookies->AddOrUpdateCookie(*cookies->CopyCookie(*visible)), S_OK);
  std::optional<std::vector<Cookie>> copied;
  ASSERT_EQ(other_cookies->GetCookies("", [&](Hr hr, std::vector<Cookie> got) {
    if (hr == S_OK) copied = std::move(got);
  }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return copied.has_value(); }));
  EXPECT_EQ(copied, std::vector<Cookie>{*visible});
  ASSERT_TRUE(navigate(browser, *other_view, server.url("/store")));
  EXPECT_EQ(browser.evaluate(*other_view, "document.cookie"), "\"visible=yes\"");
  EXPECT_EQ(browser.evaluate(*other_view, "localStorage.getItem('kept')"), "null") << "storage is the profile's own";

  Profile2& profile = **(*(*view->as_WebView_13())->get_Profile())->as_Profile2();
  EXPECT_EQ(cleared(browser, [&](ClearBrowsingDataCompleted done) {
              return profile.ClearBrowsingData(BrowsingDataKinds::LOCAL_STORAGE, std::move(done));
            }),
            S_OK);
  ASSERT_TRUE(navigate(browser, *view, server.url("/store")));
  EXPECT_EQ(browser.evaluate(*view, "localStorage.getItem('kept')"), "null");
  EXPECT_EQ(browser.evaluate(*view, "document.cookie"), "\"visible=yes\"");

  // The browser writes the file of its own (some seconds after the start, and at the latest as it ends, which
  // dropping the environment waits for): the seeded values are still there.
  first.reset();
  second.reset();
  view.reset();
  other_view.reset();
  cookies.reset();
  other_cookies.reset();
  environment.reset();
  EXPECT_GT(preferences_of(folder + "/Default").size(), 3u) << "the browser never wrote its preferences";
  EXPECT_EQ(seeded_values(preferences_of(folder + "/Default")), kSeededOff);

  // The next start finds the values switched back on (as a browser that wrote its own would leave them) and seeds
  // them again before the browser reads them.
  std::ofstream(folder + "/Default/Preferences")
      << R"({"credentials_enable_service":true,"autofill":{"profile_enabled":true}})";
  environment = start(browser, folder);
  ASSERT_NE(environment, nullptr);
  auto again = open_view(browser, *environment, ControllerOptions{});
  ASSERT_NE(again, nullptr);
  Settings4& settings = **(*(*again->get_CoreWebView2())->get_Settings())->as_Settings4();
  EXPECT_EQ(settings.get_IsPasswordAutosaveEnabled(), false);
  EXPECT_EQ(settings.get_IsGeneralAutofillEnabled(), false);
  EXPECT_EQ(settings.put_IsGeneralAutofillEnabled(true), E_ACCESSDENIED);
}

// Dropping the environment ends its browser the way a closing browser ends, so what it had not yet written (its
// cookie store writes a few seconds late) is on disk at the next start.
TEST(RealProfiles, ACookieSetJustBeforeTheEnvironmentIsDroppedIsThereAtTheNextStart) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/kept", "<title>kept</title>");
  x11_tests::RealBrowser browser("profile-drop", false);
  const std::string folder = browser.folder("data");
  {
    auto environment = start(browser, folder);
    ASSERT_NE(environment, nullptr);
    auto controller = open_view(browser, *environment, ControllerOptions{});
    ASSERT_NE(controller, nullptr);
    auto view = *controller->get_CoreWebView2();
    ASSERT_TRUE(navigate(browser, *view, server.url("/kept")));
    EXPECT_EQ(browser.evaluate(*view, "document.cookie = 'kept=yes; max-age=3600; path=/'; document.cookie"),
              "\"kept=yes\"");
  }
  auto environment = start(browser, folder);
  ASSERT_NE(environment, nullptr);
  auto controller = open_view(browser, *environment, ControllerOptions{});
  ASSERT_NE(controller, nullptr);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate(browser, *view, server.url("/kept")));
  EXPECT_EQ(browser.evaluate(*view, "document.cookie"), "\"kept=yes\"");
}

// A user-data folder deep below a user's data folder starts its browser: the browser's singleton socket lies below
// its temporary folder, and a socket's path may hold only 107 bytes.
TEST(RealProfiles, AFolderWithALongPathStartsItsBrowser) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("profile-long", false);
  const std::string folder = browser.folder(".local/share/a-data-folder-as-deep-as-a-users/profiles/"
                                            "0123456789abcdef0123456789abcdef");
  ASSERT_GT(folder.size(), 100u);
  auto environment = start(browser, folder);
  ASSERT_NE(environment, nullptr);
  auto controller = open_view(browser, *environment, ControllerOptions{});
  EXPECT_NE(controller, nullptr);
}

// A write the browser refuses shows in the next read. ClearBrowsingDataAll on a profile of a disposable folder ends
// the browser normally and deletes the folder and the browser's private home beside it.
TEST(RealProfiles, ADisposableProfileGoesWhole) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  x11_tests::RealBrowser browser("disposable", false, true);
  const std::string folder = browser.folder("agent");
  auto environment = start(browser, folder);
  ASSERT_NE(environment, nullptr);
  std::optional<BrowserProcessExitKind> exit;
  (void)(*environment->as_Environment5())
      ->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
        exit = *args.get_BrowserProcessExitKind();
        return S_OK;
      });
  auto controller = open_view(browser, *environment, ControllerOptions{});
  ASSERT_NE(controller, nullptr);
  auto view = *controller->get_CoreWebView2();
  auto cookies = *(*view->as_WebView_2())->get_CookieManager();
  ASSERT_EQ(cookies->AddOrUpdateCookie(*cookies->CreateCookie("sid", "1", "127.0.0.1", "/")), S_OK);
  // A write the browser refuses (a "__Host-" cookie must be Secure) fails the next read, and only that one.
  ASSERT_EQ(cookies->AddOrUpdateCookie(*cookies->CreateCookie("__Host-refused", "1", "127.0.0.1", "/")), S_OK);
  std::vector<Hr> reads;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(cookies->GetCookies("", [&](Hr hr, std::vector<Cookie>) { reads.push_back(hr); }), S_OK);
  }
  ASSERT_TRUE(browser.wait([&] { return reads.size() == 2; }));
  EXPECT_EQ(reads, (std::vector<Hr>{E_FAIL, S_OK}));
  ASSERT_TRUE(fs::exists(folder + "/Default"));
  Profile2& profile = **(*(*view->as_WebView_13())->get_Profile())->as_Profile2();
  EXPECT_EQ(cleared(browser, [&](ClearBrowsingDataCompleted done) { return profile.ClearBrowsingDataAll(std::move(done)); }),
            S_OK);
  EXPECT_EQ(exit, BrowserProcessExitKind::NORMAL);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(folder + ".browser-home"));
  std::optional<std::vector<Cookie>> listed;
  ASSERT_EQ(cookies->GetCookies("", [&](Hr hr, std::vector<Cookie> got) {
    if (hr == S_OK) listed = std::move(got);
  }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return listed.has_value(); }));
  EXPECT_TRUE(listed->empty());
}

// The hosts listed for a profile are its own cookies' hosts, folded and sorted; clearing an origin empties that
// origin's storage only and leaves every cookie; the password-capture poll answers null on a page without its helper.
TEST(RealProfiles, CookieHostsAndOriginClearingReachOnlyTheirOwnProfileAndOrigin) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer first_server;
  LoopbackServer second_server;
  ASSERT_TRUE(first_server.listening() && second_server.listening());
  first_server.page("/", "<title>one</title>");
  second_server.page("/", "<title>two</title>");
  x11_tests::RealBrowser browser("cookie-hosts", false);
  auto environment = start(browser, browser.folder("data"));
  ASSERT_NE(environment, nullptr);
  auto first = open_view(browser, *environment, ControllerOptions{});
  ControllerOptions other_profile;
  other_profile.profile_name = "other";
  auto second = open_view(browser, *environment, other_profile);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto view = *first->get_CoreWebView2();
  auto other_view = *second->get_CoreWebView2();
  const auto seed = [](WebView& in, std::vector<std::string> domains) {
    auto manager = *(*in.as_WebView_2())->get_CookieManager();
    for (std::size_t i = 0; i < domains.size(); ++i) {
      auto cookie = manager->CreateCookie("c" + std::to_string(i), "v", domains[i], "/");
      ASSERT_TRUE(cookie.has_value());
      ASSERT_EQ(manager->AddOrUpdateCookie(*cookie), S_OK) << domains[i];
    }
  };
  seed(*view, {"www.one.test", ".one.test", "two.test"});
  seed(*other_view, {"three.test"});
  const auto hosts_of = [&](WebView& in) {
    std::optional<std::vector<std::string>> hosts;
    EXPECT_EQ((*(*in.as_WebView_2())->get_CookieManager())->GetCookies("", [&](Hr hr, std::vector<Cookie> got) {
      if (hr == S_OK) hosts = nomvel::engine::collect_cookie_hosts(got).hosts;
    }),
              S_OK);
    EXPECT_TRUE(browser.wait([&] { return hosts.has_value(); }));
    return hosts.value_or(std::vector<std::string>{"none"});
  };
  EXPECT_EQ(hosts_of(*view), (std::vector<std::string>{"one.test", "two.test", "www.one.test"}));
  EXPECT_EQ(hosts_of(*other_view), std::vector<std::string>{"three.test"});

  // Two origins of one host, each with its own storage; the host's cookie is shared by both.
  const std::string first_url = first_server.url("/");
  const std::string second_url = second_server.url("/");
  ASSERT_TRUE(navigate(browser, *view, second_url));
  EXPECT_EQ(browser.evaluate(*view, "localStorage.setItem('k', 'second'); document.cookie = 'kept=1; path=/'; 1"),
            "1");
  ASSERT_TRUE(navigate(browser, *view, first_url));
  EXPECT_EQ(browser.evaluate(*view, "localStorage.setItem('k', 'first'); localStorage.getItem('k')"), "\"first\"");
  const std::string first_origin = first_url.substr(0, first_url.size() - 1);
  std::optional<bool> failed;
  nomvel::engine::clear_origin_data(view, {first_origin}, [&](bool any_failed) { failed = any_failed; });
  ASSERT_TRUE(browser.wait([&] { return failed.has_value(); }, 30s));
  EXPECT_FALSE(*failed);
  ASSERT_TRUE(navigate(browser, *view, first_url));
  EXPECT_EQ(browser.evaluate(*view, "localStorage.getItem('k')"), "null");
  EXPECT_EQ(browser.evaluate(*view, "document.cookie"), "\"kept=1\"");
  ASSERT_TRUE(navigate(browser, *view, second_url));
  EXPECT_EQ(browser.evaluate(*view, "localStorage.getItem('k')"), "\"second\"");

  EXPECT_EQ(browser.evaluate(*view, nomvel::engine::password_capture_poll_script(false)), "null");
  EXPECT_EQ(browser.evaluate(*view, nomvel::engine::password_capture_poll_script(true)), "null");
}

}  // namespace profiles_x11_test
