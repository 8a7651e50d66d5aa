// The web-view host's page bridge and custom-protocol intake on the real browser.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/protocol_intake.hpp"
#include "real_browser.hpp"

namespace webview_host_intake_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using namespace nomvel::webview_host;
using x11_tests::RealBrowser;

// Runs a real browser view against a loopback HTTP server to check what passes from a page to
// native handlers, as posted messages and as custom-protocol fetches. SetUp opens a view per case
// on the suite's browser, and go() loads a page and waits for its outcome. The cases install their
// bridge or protocol first, then navigate, run script in the page and wait until the handlers or
// the page show a result. Handlers write into locals and fixture fields by reference, so those
// must outlive the calls.
struct HostIntakeX11 : ::testing::Test {
  static inline x11_tests::SuiteBrowser suite{"intake"};
  // Null until SetUp has passed its first checks; TearDown reads that as no browser to hand back.
  RealBrowser* browser = nullptr;
  std::optional<HostWindowsScope> scope;
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  // Empty while a navigation is pending, then whether it succeeded.
  std::optional<bool> completed;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
    scope.emplace(browser->windows());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_TRUE(view->add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      completed = args.get_IsSuccess().value_or(false);
      return S_OK;
    }));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp skips or fails an assertion, so the controller may
    // be null here.
    if (controller) (void)controller->Close();
    controller.reset();
    view.reset();
    scope.reset();
    if (browser != nullptr) suite.after_case(HasFailure());
  }
  static void TearDownTestSuite() { suite.end(); }
  bool go(const std::string& url) {
    // Cleared before navigating, or the result of an earlier navigation would end the wait at
    // once.
    completed.reset();
    if (view->Navigate(url) != S_OK) return false;
    return browser->wait([&] { return completed.has_value(); }) && *completed;
  }
};

// Only strings of at most 65,536 characters leave the page; of those, only what fits the native bounds reaches the
// handler, with the page's address. The bridge object can neither be replaced nor deleted.
TEST_F(HostIntakeX11, TheBridgeCarriesBoundedStringsFromThePage) {
  std::vector<ProtocolRequestRecord> delivered;
  std::vector<std::size_t> left_the_page;  // every message the page posted, by length in bytes
  ASSERT_TRUE(view->add_WebMessageReceived([&](WebView&, WebMessageReceivedEventArgs& args) {
    // A message that is not a string would be recorded as "-", length 1, so an object or number
    // that got out would show in the list.
    left_the_page.push_back(args.TryGetWebMessageAsString().value_or("-").size());
    return S_OK;
  }));
  ASSERT_TRUE(install_page_bridge(*view, browser->loop(),
                                  std::make_shared<const BridgeMessageHandler>(
                                      [&](ProtocolRequestRecord message) { delivered.push_back(std::move(message)); })));
  server.page("/page", "<html><body>bridge</body></html>");
  ASSERT_TRUE(go(server.url("/page")));

  // The euro sign is one character but three bytes in UTF-8: 30,000 of them pass the page's
  // character limit yet make 90,000 bytes. 'end' goes last as a marker.
  EXPECT_EQ(browser->evaluate(*view,
                              "window.ipc.postMessage('a'.repeat(65536)); window.ipc.postMessage('a'.repeat(65537));"
                              "window.ipc.postMessage({a: 1}); window.ipc.postMessage(42);"
                              "window.ipc.postMessage('\\u20ac'.repeat(30000)); window.ipc.postMessage('end'); 'ok'"),
            "\"ok\"");
  // Once the marker has arrived, the earlier messages have had their turn, so a missing one was
  // dropped and is not merely late.
  ASSERT_TRUE(browser->wait([&] { return !delivered.empty() && delivered.back().body == "end"; }));
  EXPECT_EQ(left_the_page, (std::vector<std::size_t>{65'536, 90'000, 3}));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].body, std::string(65'536, 'a'));
  EXPECT_EQ(delivered[0].uri, server.url("/page"));

  // In a non-strict script a refused assignment is silently ignored and a refused delete gives
  // false; strict code would throw at both.
  EXPECT_EQ(browser->evaluate(*view, "window.ipc = null; [typeof window.ipc.postMessage, delete window.ipc, "
                                     "Object.isFrozen(window.ipc)]"),
            R"(["function",false,true])");
}

// A page's fetch of the protocol's web origin reaches the handler at the protocol's own address and gets its bytes.
TEST_F(HostIntakeX11, ACustomProtocolFetchReachesItsHandler) {
  std::vector<std::string> seen;
  auto handler = std::make_shared<const CustomProtocolHandler>(
      [&](std::string_view, ProtocolRequestRecord request, ProtocolResponder responder) {
        seen.push_back(request.uri);
        // The page's origin is the loopback server, so without the allow-origin header the browser
        // would reject this cross-origin fetch.
        responder.respond(ProtocolResponse{200, {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", "*"}},
                                           "from the handler"});
      });
  ProtocolGateList gates;
  const HWND container = *controller->get_ParentWindow();
  ASSERT_TRUE(register_custom_protocols(*view, view->as_WebView_2().value()->get_Environment().value(), "https",
                                        "x11", container, build_custom_protocol_table(gates, {{"nomvel-preview", handler}})));
  server.page("/page", "<html><body>fetch</body></html>");
  ASSERT_TRUE(go(server.url("/page")));
  // The trailing 1 is the script's value, so the call need not wait for the fetch; null in
  // window.got means no answer yet.
  ASSERT_EQ(browser->evaluate(*view, "window.got = null; fetch('https://nomvel-preview.localhost/x')"
                                     ".then(r => r.text()).then(t => { window.got = t; }); 1"),
            "1");
  std::string got;
  // A rejected fetch also leaves null, so failure shows up as this wait running out.
  ASSERT_TRUE(browser->wait([&] {
    got = browser->evaluate(*view, "window.got");
    return got != "null";
  }));
  // The result is JSON text, hence the inner quotes.
  EXPECT_EQ(got, "\"from the handler\"");
  EXPECT_EQ(seen, (std::vector<std::string>{"nomvel-preview://localhost/x"}));
  close_webview_gates(gates);
}

}  // namespace webview_host_intake_x11_test
