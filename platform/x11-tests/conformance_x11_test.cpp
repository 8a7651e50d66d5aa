// The conformance suite on the real browser: routes served by the loopback test server, waits in real time. The
// cases the browser layer serves so far run; the others skip before a browser starts.

#include "profile_conformance.hpp"
#include "webview_conformance.hpp"

#include <signal.h>

#include <set>

#include "real_browser.hpp"
#include "nomvel/platform/loopback_server.hpp"

namespace conformance_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;

class BrowserFactory {
 public:
  static constexpr std::string_view kName = "browser";
  static bool enabled(std::string_view case_name) {
    static const std::set<std::string_view, std::less<>> served = {
        "navigation order", "redirect", "cancel", "supersede", "404", "cookies", "cookie transfer", "clearing",
        "preferences", "untrusted menu", "renderer crash", "browser end", "nested wait", "script during navigation",
        "environment dropped"};
    return served.contains(case_name);
  }
  static bool serves_test(std::string_view test_name) {
    static const std::set<std::string_view, std::less<>> served = {
        "NavigationEventsComeInOrderUnderOneId", "RedirectKeepsTheNavigationId", "CancelInStartingKeepsThePage", "SupersededNavigationEndsOnceCancelled",
        "UnservedUrlAnswers404", "CookiesReadBackFieldForFieldAndDeleteExactly", "ACopiedCookieIsReadAtOnceInTheOtherProfile",
        "ClearingTakesTheKindsAskedForWhole",
        "StoredPreferencesStayOffAndTheColourSchemeReachesEveryView",
        "ABrowserThatEndsMidNavigationTellsEachViewInOrderAndClosesIt",
        "APagesOwnMenuEventOpensNoContextMenu", "CallsFailAfterARendererCrashUntilADocumentCommits",
        "NestedWaitInsideAHandlerGetsTheScriptAnswer", "AScriptMadeDuringANavigationIsNotRunByTheNextDocument",
        "AViewBeingMadeWhenItsEnvironmentGoesIsAborted"};
    return served.contains(test_name) && x11_tests::RealBrowser::unavailable().empty();
  }

  BrowserFactory(std::span<const conformance::RouteSpec> routes, std::span<const conformance::ScriptSpec>)
      : browser_("conformance", false) {
    for (const conformance::RouteSpec& spec : routes) {
      if (spec.redirect_to != nullptr) {
        server().redirect(spec.path, spec.redirect_to);
      } else {
        server().page(spec.path, spec.body, spec.status);
      }
    }
  }

  // One server for every session, so that two runs of a scenario name the same addresses.
  static LoopbackServer& server() {
    static LoopbackServer shared;
    return shared;
  }
  std::string url(std::string_view path) const { return server().url(path); }
  std::string user_data_folder(std::string_view name) { return browser_.folder(name); }
  Loader& loader() { return browser_.loader(); }
  UiLoop& loop() { return browser_.loop(); }
  HWND parent() { return browser_.container(); }
  bool wait_for(WaitCondition ready, std::chrono::milliseconds limit) { return browser_.wait(std::move(ready), limit); }
  // As a crash ends it: the browser's process killed.
  void end_browser(Environment&, WebView& view) {
    if (const auto browser = view.get_BrowserProcessId()) (void)::kill(static_cast<pid_t>(*browser), SIGKILL);
  }
  // The renderer ends itself, as a crash in it would.
  void crash_renderer(WebView& view) {
    (void)view.CallDevToolsProtocolMethod("Page.crash", "{}", [](Hr, std::string) {});
  }
  // The browser keeps no ledger: its exactly-once promises are the cases' own checks.
  std::vector<std::string> unexpected_faults() { return {}; }

 private:
  x11_tests::RealBrowser browser_;
};

}  // namespace conformance_x11_test

namespace nomvel::platform::webview2::conformance {
INSTANTIATE_TYPED_TEST_SUITE_P(Browser, WebViewConformance, ::testing::Types<conformance_x11_test::BrowserFactory>);
INSTANTIATE_TYPED_TEST_SUITE_P(Browser, ProfileConformance, ::testing::Types<conformance_x11_test::BrowserFactory>);
}  // namespace nomvel::platform::webview2::conformance
