// The refusal of unsafe document requests in a Work resource view, on the real browser: a top-level form POST gets
// the prepared empty 403 and never reaches the server, while a form POST inside a frame is let through.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "guard_policy_table.hpp"
#include "nomvel/engine/work_request_refusal.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace work_request_refusal_x11_test {

using namespace nomvel;
using namespace nomvel::platform::webview2;

struct RealWorkRefusal : ::testing::Test {
  static inline platform::x11_tests::SuiteBrowser suite{"work_refusal"};
  platform::x11_tests::RealBrowser* browser = nullptr;
  platform::LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::optional<bool> completed;
  platform::ManualClock clock;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    ASSERT_TRUE(server.listening());
    browser = &suite.get();
    ASSERT_TRUE(browser->ready());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_TRUE(view->add_NavigationCompleted([this](WebView&, NavigationCompletedEventArgs& args) {
      completed = args.get_IsSuccess().value_or(false);
      return S_OK;
    }));
  }
  void TearDown() override {
    if (controller) (void)controller->Close();
    controller.reset();
    view.reset();
    suite.after_case(HasFailure());
  }
  static void TearDownTestSuite() { suite.end(); }
  bool go(const std::string& url) {
    completed.reset();
    if (view->Navigate(url) != S_OK) return false;
    return browser->wait([&] { return completed.has_value(); });
  }
};

TEST_F(RealWorkRefusal, ATopLevelFormPostGetsTheEmptyRefusalAndNeverReachesTheServer) {
  server.page("/form", "<form method=post action=/submit><input name=a value=1></form>");
  server.page("/submit", "<p id=posted>posted</p>");
  // A guard with nothing armed: no scope lets an unsafe top-level request through.
  auto guard = std::make_shared<engine::AgentRequestGuard>(std::make_shared<engine::TablePolicy>(), clock);
  auto refusal = engine::install_work_request_refusal(*view, browser->environment(), guard);
  ASSERT_TRUE(refusal);

  ASSERT_TRUE(go(server.url("/form")));
  ASSERT_TRUE(*completed) << "a GET is let through";
  completed.reset();
  (void)browser->evaluate(*view, "document.forms[0].submit()");
  ASSERT_TRUE(browser->wait([&] { return completed.has_value(); }));
  EXPECT_EQ(server.count("/submit"), 0) << "the server never saw the post";
  EXPECT_EQ(browser->evaluate(*view, "document.getElementById('posted') === null"), "true");
  // The browser puts its own error page over an empty 403: none of the refused page's content is there.
  EXPECT_NE(browser->evaluate(*view, "document.body ? document.body.innerText : ''").find("403"), std::string::npos);

  EXPECT_EQ(engine::remove_work_request_refusal(*refusal), S_OK);
}

TEST_F(RealWorkRefusal, AFormPostInsideAFrameReachesTheServer) {
  server.page("/outer", "<iframe src=/inner></iframe>");
  server.page("/inner", "<form method=post action=/framed><input name=a value=1></form>");
  server.page("/framed", "<p id=posted>posted</p>");
  auto guard = std::make_shared<engine::AgentRequestGuard>(std::make_shared<engine::TablePolicy>(), clock);
  auto refusal = engine::install_work_request_refusal(*view, browser->environment(), guard);
  ASSERT_TRUE(refusal);

  ASSERT_TRUE(go(server.url("/outer")));
  ASSERT_TRUE(*completed);
  // The frame shares the page's process, so its document requests pause on the page's own session.
  ASSERT_TRUE(browser->wait([&] {
    return browser->evaluate(*view,
                             "(() => { const d = document.querySelector('iframe').contentDocument;"
                             " return !!(d && d.forms.length); })()") == "true";
  }));
  (void)browser->evaluate(*view, "document.querySelector('iframe').contentDocument.forms[0].submit()");
  ASSERT_TRUE(browser->wait([&] { return server.count("/framed") > 0; })) << "the frame's post reached the server";
  EXPECT_TRUE(browser->wait([&] {
    return browser->evaluate(*view,
                             "(() => { const d = document.querySelector('iframe').contentDocument;"
                             " return !!(d && d.getElementById('posted')); })()") == "true";
  })) << "the frame shows what the server answered";

  EXPECT_EQ(engine::remove_work_request_refusal(*refusal), S_OK);
}

}  // namespace work_request_refusal_x11_test
