// The engine's fullscreen exit in the real browser: its expression takes a page out of a real fullscreen element and
// its answer is the confirmed shape the engine accepts, and its chain leaves fullscreen through the isolated world
// even where the page replaced its own exit functions.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "nomvel/engine/fullscreen_exit.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace page_answers_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

// A page filling its window, as a tab does, put into fullscreen by the page itself; `before` runs in the page first.
struct FullscreenPage : RealView {
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  bool enter(const std::string& before = "1") {
    if (!server.listening()) return false;
    server.page("/page", "<!doctype html><title>Full</title><p>full screen</p>");
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    if (!navigate_and_wait(*view, server.url("/page")) || !reads(*view, before, "1")) return false;
    call(*view, "Runtime.evaluate",
         Json{{"expression", "document.documentElement.requestFullscreen(), 0"}, {"userGesture", true}}.dump());
    return wait([&] { return *view->get_ContainsFullScreenElement(); }, 10s);
  }
  // The views go before the browser and display they live in.
  void TearDown() override {
    view.reset();
    controller.reset();
    RealView::TearDown();
  }
};

TEST_F(FullscreenPage, TheFullscreenExitExpressionLeavesARealFullscreenElementAndAnswersTrue) {
  ASSERT_TRUE(enter());
  const std::string answer =
      call(*view, "Runtime.evaluate",
           Json{{"expression", std::string(nomvel::engine::kFullscreenExitScript)},
                {"awaitPromise", true},
                {"returnByValue", true}}
               .dump());
  EXPECT_TRUE(nomvel::engine::exit_fullscreen_confirmed(S_OK, answer)) << answer;
  EXPECT_TRUE(wait([&] { return !*view->get_ContainsFullScreenElement(); }, 10s));
  EXPECT_TRUE(reads(*view, "document.fullscreenElement === null", "true"));
}

TEST_F(FullscreenPage, APageWhoseExitFunctionsAreReplacedStillLeavesFullscreenThroughTheIsolatedWorld) {
  // The page's main world no longer leaves fullscreen by its own functions: only the isolated world can.
  ASSERT_TRUE(enter("Document.prototype.exitFullscreen = async function() {}; "
                    "Document.prototype.webkitExitFullscreen = function() {}; 1"));
  nomvel::engine::exit_page_fullscreen(view);
  EXPECT_TRUE(wait([&] { return !*view->get_ContainsFullScreenElement(); }, 10s));
  EXPECT_TRUE(reads(*view, "document.fullscreenElement === null", "true"));
}

}  // namespace page_answers_x11_test
