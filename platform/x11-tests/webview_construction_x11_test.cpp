// The web-view host's construction on the real browser: a view built, navigated and titled through its callbacks,
// a navigation veto, a refused authentication challenge and a custom protocol's first navigation.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_construction.hpp"
#include "real_browser.hpp"

namespace webview_construction_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::webview_host;
using x11_tests::RealBrowser;

// Shared ground for the cases: one browser serves the whole suite, while each case gets its own
// server, host-window scope and view record. The view's callbacks append to the vectors here, and
// cases poll those vectors through the browser's wait. The callbacks hold a pointer to the
// fixture, so the view is closed in TearDown while the fixture still exists.
struct ConstructionX11 : ::testing::Test {
  static inline x11_tests::SuiteBrowser suite{"construct"};
  // Stays null when SetUp ends before reaching the browser; TearDown relies on that to tell
  // whether there is a browser to report on.
  RealBrowser* browser = nullptr;
  std::optional<HostWindowsScope> scope;
  LoopbackServer server;
  std::shared_ptr<Environment> environment;
  std::unique_ptr<WebViewRecord> record;
  std::vector<std::string> titles;
  std::vector<std::uint8_t> states;
  std::vector<std::string> asked;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
    scope.emplace(browser->windows());
    // The suite's environment, as a shared one.
    auto probe = browser->open_view();
    ASSERT_TRUE(probe);
    // The environment is reached through a throwaway view. The shared pointer keeps it after that
    // view is closed, and build() hands it to the construction under test.
    environment = probe->get_CoreWebView2().value()->as_WebView_2().value()->get_Environment().value();
    (void)probe->Close();
  }
  // Also runs when an assertion ended SetUp early, hence the null checks. The order is the reverse
  // of creation: close the controller, drop the record, then the environment, and leave the
  // host-window scope last.
  void TearDown() override {
    if (record) (void)record->hosted.controller->Close();
    record.reset();
    environment.reset();
    scope.reset();
    if (browser != nullptr) suite.after_case(HasFailure());
  }
  static void TearDownTestSuite() { suite.end(); }

  // A view at 10,10 of 600×400 in a container of the host window, with callbacks that record and veto "/blocked".
  bool build(WebViewAttributes attributes, WindowsAttributes windows_attributes = {}) {
    auto callbacks = std::make_shared<WebViewCallbacks>();
    callbacks->title = [this](std::string_view title) { titles.emplace_back(title); };
    callbacks->navigation = [this](std::string_view uri) {
      asked.emplace_back(uri);
      // False is the veto: a URI ending in "/blocked" is refused, "/first" goes ahead. The URI is
      // recorded either way, so a case can see that the question was asked.
      return !uri.ends_with("/blocked");
    };
    callbacks->navigation_state = [this](const NavigationStateEvent& event) { states.push_back(event.state); };
    attributes.callbacks = callbacks;
    attributes.position = ViewExtent{10, 10, false};
    attributes.size = ViewExtent{600, 400, false};
    windows_attributes.environment = environment;
    auto made = construct_webview(browser->loader(), browser->container(), false, std::move(attributes),
                                  windows_attributes);
    EXPECT_TRUE(made.has_value()) << (made ? std::string() : made.error().text());
    // The expectation above records a failure without leaving the function, so the result is
    // checked again before it is dereferenced. Callers assert on the returned bool to stop the
    // case.
    if (!made) return false;
    record = std::move(*made);
    return true;
  }
  // Searches every title recorded so far, so one that arrived before the call, or was since
  // replaced, still counts.
  bool title_seen(const std::string& title) {
    return browser->wait([&] { return std::ranges::find(titles, title) != titles.end(); });
  }
};

TEST_F(ConstructionX11, AViewIsBuiltNavigatedTitledAndKeepsItsPageOnAVeto) {
  server.page("/first", "<html><head><title>first page</title></head><body>1</body></html>");
  server.page("/blocked", "<html><head><title>blocked page</title></head><body>2</body></html>");
  WebViewAttributes attributes;
  attributes.url = server.url("/first");
  ASSERT_TRUE(build(std::move(attributes)));
  ASSERT_TRUE(title_seen("first page"));
  // The title can arrive before the navigation has finished, so the finished state is awaited
  // separately before the source is read.
  ASSERT_TRUE(browser->wait([&] { return !states.empty() && states.back() == kNavigationFinished; }));
  EXPECT_EQ(*record->webview->get_Source(), server.url("/first"));

  ASSERT_EQ(record->webview->Navigate(server.url("/blocked")), S_OK);
  // Wait until the callback was asked about the blocked address; checked earlier, the source would
  // still be the first page whatever the veto did. The half second after it gives a wrongly
  // allowed navigation time to show.
  ASSERT_TRUE(browser->wait([&] { return !asked.empty() && asked.back() == server.url("/blocked"); }));
  (void)browser->wait([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(*record->webview->get_Source(), server.url("/first")) << "the veto keeps the page";
  // The source alone would not reveal a request that was sent and then dropped; the server's count
  // does.
  EXPECT_EQ(server.count("/blocked"), 0);
}

TEST_F(ConstructionX11, AnAuthenticationChallengeShowsNoPrompt) {
  server.route("/secret", ServedRoute{401, {{"WWW-Authenticate", "Basic realm=\"nomvel\""}, {"Content-Type", "text/html"}},
                                      "<html><head><title>refused</title></head></html>"});
  WebViewAttributes attributes;
  attributes.url = server.url("/secret");
  ASSERT_TRUE(build(std::move(attributes)));
  // This title exists only in the body of the 401 answer, so seeing it means the challenge ended
  // without credentials being awaited.
  ASSERT_TRUE(title_seen("refused")) << "the challenge is cancelled and the server's page shows";
  for (const SeenRequest& seen : server.requests()) EXPECT_EQ(seen.header("Authorization"), "");
}

TEST_F(ConstructionX11, ACustomProtocolsFirstNavigationGoesOverHttpsToItsHandler) {
  std::vector<std::string> seen;
  WebViewAttributes attributes;
  attributes.url = "nomvel-preview://localhost/x";
  attributes.custom_protocols.emplace_back(
      "nomvel-preview", std::make_shared<const CustomProtocolHandler>(
                            [&](std::string_view, ProtocolRequestRecord request, ProtocolResponder responder) {
                              seen.push_back(request.uri);
                              responder.respond(ProtocolResponse{
                                  200, {{"Content-Type", "text/html"}}, "<html><head><title>served</title></head></html>"});
                            }));
  WindowsAttributes windows_attributes;
  windows_attributes.custom_protocols_over_https = true;
  ASSERT_TRUE(build(std::move(attributes), windows_attributes));
  ASSERT_TRUE(title_seen("served"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "nomvel-preview://localhost/x") << "the document first (its icon may follow)";
  EXPECT_EQ(*record->webview->get_Source(), "https://nomvel-preview.localhost/x");
}

// Every renderer of a browser killed (its views' and its own bootstrap page's): the next construction still answers,
// and the thread that waits for it is let go. A browser of its own, so that no other case sees its renderers go.
TEST(ConstructionAfterRenderersX11, AViewIsStillBuiltOnceEveryRendererOfItsBrowserWasKilled) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("renderers-gone");
  ASSERT_TRUE(browser.ready());
  // Declared after the browser, so it is destroyed before the browser whose windows it uses.
  HostWindowsScope scope(browser.windows());
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/after", "<html><head><title>after the kill</title></head><body>1</body></html>");
  auto first = browser.open_view();
  ASSERT_TRUE(first);
  const std::shared_ptr<WebView> view = *first->get_CoreWebView2();
  std::shared_ptr<Environment> environment = *(*view->as_WebView_2())->get_Environment();
  int failures = 0;
  (void)view->add_ProcessFailed([&](WebView&, ProcessFailedEventArgs&) {
    ++failures;
    return S_OK;
  });
  int killed = 0;
  for (const ProcessInfo& info : *(*environment->as_Environment8())->GetProcessInfos()) {
    // Counts only renderers the signal was delivered to; the other process kinds, the browser
    // process among them, are left running.
    if (info.kind == ProcessKind::RENDERER && ::kill(info.process_id, SIGKILL) == 0) ++killed;
  }
  ASSERT_GT(killed, 0);
  // Construction starts only after the browser has reported a loss, so the new view really meets a
  // browser whose renderers are gone.
  ASSERT_TRUE(browser.wait([&] { return failures > 0; }));

  std::vector<std::string> titles;
  auto callbacks = std::make_shared<WebViewCallbacks>();
  callbacks->title = [&titles](std::string_view title) { titles.emplace_back(title); };
  WebViewAttributes attributes;
  attributes.callbacks = callbacks;
  attributes.url = server.url("/after");
  attributes.size = ViewExtent{600, 400, false};
  WindowsAttributes windows_attributes;
  // Passing the first view's environment keeps the new view on the browser that lost its
  // renderers.
  windows_attributes.environment = environment;
  auto made = construct_webview(browser.loader(), browser.container(), false, std::move(attributes),
                                windows_attributes);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_TRUE(browser.wait([&] { return std::ranges::find(titles, "after the kill") != titles.end(); }));
  (void)(*made)->hosted.controller->Close();
  (void)first->Close();
}

}  // namespace webview_construction_x11_test
