// The fake's profiles: the interfaces a caller checks before use, clearing whole disposable profiles, failed clears
// and DevTools windows.

#include <sys/stat.h>

#include <fstream>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace fake_profile_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::platform::webview2::fake;

// Stands for "no answer yet" and counts as a failure, so a completion that did not run cannot be
// taken for S_OK.
constexpr Hr kNotYet{0x8000'000Au};

// The helpers below unwrap results without checking them. They suit a live view whose interfaces
// are still offered, so a test that withholds an interface has to fetch its objects first.
struct FakeProfiles : FakeWorldTest {
  ScratchDirectory scratch;

  // A view of its own environment on `folder`.
  std::shared_ptr<Controller> open(const std::string& folder, std::shared_ptr<Environment>& environment) {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        {}, folder, {}, [&](Hr, std::shared_ptr<Environment> made) { environment = std::move(made); });
    world.run_until_idle();
    // A null result covers a failure of either step. The check looks at the caller's pointer, so
    // pass an empty one, or an older environment would be mistaken for the new one.
    if (!environment) return nullptr;
    std::shared_ptr<Controller> controller;
    (void)environment->CreateCoreWebView2Controller(
        HWND{1}, [&](Hr, std::shared_ptr<Controller> made) { controller = std::move(made); });
    world.run_until_idle();
    return controller;
  }
  static std::shared_ptr<WebView> view_of(Controller& controller) { return *controller.get_CoreWebView2(); }
  static std::shared_ptr<Profile> profile_of(WebView& view) { return *(*view.as_WebView_13())->get_Profile(); }
  static std::shared_ptr<CookieManager> cookies_of(WebView& view) {
    return *(*view.as_WebView_2())->get_CookieManager();
  }
  // Lists the cookies of the whole profile. No value means the listing failed or did not answer,
  // while an empty vector means it worked and found nothing, and the tests depend on that
  // difference.
  std::optional<std::vector<Cookie>> read(CookieManager& cookies) {
    std::optional<std::vector<Cookie>> listed;
    EXPECT_EQ(cookies.GetCookies("", [&](Hr hr, std::vector<Cookie> got) {
      if (hr == S_OK) listed = std::move(got);
    }),
              S_OK);
    world.run_until_idle();
    return listed;
  }
};

// A caller that checks for ICoreWebView2_13 or ICoreWebView2Profile2 before use finds them withheld.
TEST_F(FakeProfiles, WithheldProfileInterfacesAnswerNoInterface) {
  std::shared_ptr<Environment> environment;
  auto controller = open("/fake/checks", environment);
  ASSERT_NE(controller, nullptr);
  auto view = view_of(*controller);
  // Both objects are fetched before anything is withheld, because profile_of itself goes through
  // WebView_13. The checks also show that withholding reaches objects already handed out.
  auto profile = profile_of(*view);
  world.withhold(Interface::Profile2);
  EXPECT_EQ(profile->as_Profile2().error(), E_NOINTERFACE);
  world.withhold(Interface::WebView_13);
  EXPECT_EQ(view->as_WebView_13().error(), E_NOINTERFACE);
}

// ClearBrowsingDataAll on a profile of a disposable folder ends its browser (NORMAL) before it completes and leaves
// no folder and no cookie; anywhere else it clears the data and keeps the folder and the browser.
TEST_F(FakeProfiles, ClearingAllOfADisposableProfileEndsItsBrowserAndDeletesItsFolder) {
  struct Case {
    const char* folder;
    bool disposable;
  };
  // The folders differ only in their parent, so the disposable root alone accounts for the
  // different outcome.
  constexpr Case kCases[] = {{"disposable/agent-1", true}, {"kept/agent-1", false}};
  world.set_disposable_root(scratch / "disposable");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = scratch / c.folder;
    ASSERT_TRUE(real_file_system().create_directories(folder + "/Default").has_value());
    // The stream is a temporary, so the file is written and closed at the end of this statement. A
    // real file gives the clear a folder with contents to delete.
    std::ofstream(folder + "/Default/Cookies") << "stored";
    std::shared_ptr<Environment> environment;
    auto controller = open(folder, environment);
    ASSERT_NE(controller, nullptr);
    auto view = view_of(*controller);
    auto cookies = cookies_of(*view);
    ASSERT_EQ(cookies->AddOrUpdateCookie(*cookies->CreateCookie("sid", "1", "a.test", "/")), S_OK);
    // Exit and completion are written to one list, because the rule is about which comes first. A
    // caller told that the clear is done may count on the browser having ended.
    std::vector<std::string> order;
    (void)(*environment->as_Environment5())
        ->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
          order.push_back("exited " + std::to_string(static_cast<int>(*args.get_BrowserProcessExitKind())));
          return S_OK;
        });
    Hr cleared = kNotYet;
    ASSERT_EQ((*profile_of(*view)->as_Profile2())->ClearBrowsingDataAll([&](Hr hr, ClearBrowsingDataOutcome) {
      cleared = hr;
      order.push_back("completed");
    }),
              S_OK);
    world.run_until_idle();
    EXPECT_EQ(cleared, S_OK);
    struct stat st {};
    // stat gives 0 when the folder exists, so the folder must be there exactly when the case is
    // not disposable.
    EXPECT_EQ(::stat(folder.c_str(), &st) == 0, !c.disposable);
    if (c.disposable) {
      EXPECT_EQ(order, (std::vector<std::string>{"exited 0", "completed"}));
      // With its browser gone the cookie manager refuses to store, yet listing through the same
      // manager still succeeds below and finds nothing.
      EXPECT_EQ(cookies->AddOrUpdateCookie(*cookies->CreateCookie("sid", "2", "a.test", "/")),
                HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    } else {
      EXPECT_EQ(order, (std::vector<std::string>{"completed"}));
      EXPECT_TRUE(environment->get_BrowserVersionString().has_value()) << "the browser still runs";
    }
    // Comparing with an empty vector, not with no value, demands a listing that succeeded.
    EXPECT_EQ(read(*cookies), std::vector<Cookie>{});
  }
}

// A clear whose completion fails reports the failure and leaves the data; the range flag only comes with success.
TEST_F(FakeProfiles, AFailedClearReportsItsFailureAndKeepsTheData) {
  std::shared_ptr<Environment> environment;
  auto controller = open("/fake/failing", environment);
  ASSERT_NE(controller, nullptr);
  auto view = view_of(*controller);
  auto cookies = cookies_of(*view);
  ASSERT_EQ(cookies->AddOrUpdateCookie(*cookies->CreateCookie("sid", "1", "a.test", "/")), S_OK);
  // The failure is planted in the completion: the call below still returns S_OK, and E_FAIL
  // arrives through the callback.
  world.fail_call("ClearBrowsingDataInTimeRange", 1, E_FAIL);
  std::optional<std::pair<Hr, ClearBrowsingDataOutcome>> answer;
  ASSERT_EQ((*profile_of(*view)->as_Profile2())
                ->ClearBrowsingDataInTimeRange(BrowsingDataKinds::COOKIES, 0, 1,
                                               [&](Hr hr, ClearBrowsingDataOutcome outcome) {
                                                 answer.emplace(hr, outcome);
                                               }),
            S_OK);
  world.run_until_idle();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->first, E_FAIL);
  EXPECT_FALSE(answer->second.range_ignored);
  // If the listing fails, the fallback has size 0 and the check fails cleanly. One cookie left
  // means the failed clear removed nothing.
  EXPECT_EQ(read(*cookies).value_or(std::vector<Cookie>{}).size(), 1u);
}

// What the pages see: a cookie copied into another profile reaches that profile's page (its HttpOnly cookies never
// reach a page), storage is each profile's own, and clearing local storage empties it after a reload while the
// cookies stay.
TEST_F(FakeProfiles, PagesSeeTheirProfilesCookiesAndStorage) {
  world.web().add(Route::page("https://a.test/store", "<title>store</title>"));
  std::shared_ptr<Environment> environment;
  auto first = open("/fake/pages", environment);
  ASSERT_NE(first, nullptr);
  // The second controller shares the environment and differs in profile only, so whatever the two
  // pages do not share is kept per profile.
  ControllerOptions other_profile;
  other_profile.profile_name = "agent-copy";
  std::shared_ptr<Controller> second;
  ASSERT_EQ((*environment->as_Environment10())
                ->CreateCoreWebView2ControllerWithOptions(HWND{1}, other_profile,
                                                          [&](Hr, std::shared_ptr<Controller> made) {
                                                            second = std::move(made);
                                                          }),
            S_OK);
  world.run_until_idle();
  ASSERT_NE(second, nullptr);
  // Answers with the script's result as JSON, so a string comes back in quotes and undefined as
  // null. "unanswered" and "failed" have no quotes and cannot be confused with a page's own
  // string.
  const auto evaluate = [&](WebView& view, const std::string& script) {
    std::string answer = "unanswered";
    EXPECT_EQ(view.ExecuteScript(script, [&](Hr hr, std::string json) { answer = hr == S_OK ? json : "failed"; }),
              S_OK);
    world.run_until_idle();
    return answer;
  };
  const auto go = [&](WebView& view) {
    // A failed assertion leaves only this lambda, not the test, so the checks after it still run.
    ASSERT_EQ(view.Navigate("https://a.test/store"), S_OK);
    world.run_until_idle();
  };
  auto view = view_of(*first);
  auto other_view = view_of(*second);
  go(*view);
  go(*other_view);
  auto cookies = cookies_of(*view);
  Cookie hidden = *cookies->CreateCookie("hidden", "h", "a.test", "/");
  hidden.is_http_only = true;
  ASSERT_EQ(cookies->AddOrUpdateCookie(hidden), S_OK);
  const Cookie visible = *cookies->CreateCookie("visible", "yes", "a.test", "/");
  ASSERT_EQ(cookies->AddOrUpdateCookie(visible), S_OK);
  // setItem has no result, hence null. The value is read again after a new navigation to show that
  // it belongs to the profile and not to the document.
  EXPECT_EQ(evaluate(*view, "localStorage.setItem('kept', 'no')"), "null");
  go(*view);
  EXPECT_EQ(evaluate(*view, "localStorage.getItem('kept')"), "\"no\"") << "kept across a reload";
  // The hidden cookie is in the store but HttpOnly, so the page's script sees just the visible
  // one.
  EXPECT_EQ(evaluate(*view, "document.cookie"), "\"visible=yes\"");

  EXPECT_EQ(evaluate(*other_view, "document.cookie"), "\"\"");
  // The copy is made by the first profile's manager and stored by the second's. Nothing was shared
  // before, as the empty document.cookie above shows.
  ASSERT_EQ(cookies_of(*other_view)->AddOrUpdateCookie(*cookies->CopyCookie(visible)), S_OK);
  EXPECT_EQ(read(*cookies_of(*other_view)), std::vector<Cookie>{visible});
  go(*other_view);
  EXPECT_EQ(evaluate(*other_view, "document.cookie"), "\"visible=yes\"");
  EXPECT_EQ(evaluate(*other_view, "localStorage.getItem('kept')"), "null") << "storage is the profile's own";

  std::optional<Hr> cleared;
  // Only local storage is named, so the cookie has to survive, and the last check would catch a
  // clear that took too much.
  ASSERT_EQ((*profile_of(*view)->as_Profile2())
                ->ClearBrowsingData(BrowsingDataKinds::LOCAL_STORAGE, [&](Hr hr, ClearBrowsingDataOutcome) { cleared = hr; }),
            S_OK);
  world.run_until_idle();
  EXPECT_EQ(cleared, S_OK);
  go(*view);
  EXPECT_EQ(evaluate(*view, "localStorage.getItem('kept')"), "null");
  EXPECT_EQ(evaluate(*view, "document.cookie"), "\"visible=yes\"");
}

// OpenDevToolsWindow is traced on a live view and refused on a closed one.
TEST_F(FakeProfiles, DevToolsWindowsOpenOnLiveViewsOnly) {
  std::shared_ptr<Environment> environment;
  auto controller = open("/fake/devtools", environment);
  ASSERT_NE(controller, nullptr);
  auto view = view_of(*controller);
  EXPECT_EQ(view->OpenDevToolsWindow(), S_OK);
  // The trace numbers views, and this is the only one opened in the test's world. Looking at the
  // last line shows that the call itself was recorded.
  EXPECT_EQ(world.trace().back(), "view 1 OpenDevToolsWindow");
  ASSERT_EQ(controller->Close(), S_OK);
  // The view pointer is still held after its controller closed, so the call is valid C++ and is
  // turned down by its result code.
  EXPECT_EQ(view->OpenDevToolsWindow(), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

}  // namespace fake_profile_test
