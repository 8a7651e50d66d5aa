// The engine's fullscreen exit chain in the real browser: a page whose own exit functions were replaced still leaves
// a real fullscreen element, since the exit runs in an isolated world of its top frame.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/engine/fullscreen_exit.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace fullscreen_exit_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

TEST_F(RealView, APageWhoseExitFunctionsAreReplacedStillLeavesFullscreenThroughTheIsolatedWorld) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", "<!doctype html><title>Full</title><p>full screen</p>");
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/page")));
  // The page's main world no longer leaves fullscreen by its own functions.
  ASSERT_TRUE(reads(*view,
                    "Document.prototype.exitFullscreen = async function() {}; "
                    "Document.prototype.webkitExitFullscreen = function() {}; 1",
                    "1"));
  call(*view, "Runtime.evaluate",
       Json{{"expression", "document.documentElement.requestFullscreen(), 0"}, {"userGesture", true}}.dump());
  ASSERT_TRUE(wait([&] { return *view->get_ContainsFullScreenElement(); }, 10s));

  nomvel::engine::exit_page_fullscreen(view);
  EXPECT_TRUE(wait([&] { return !*view->get_ContainsFullScreenElement(); }, 10s));
  EXPECT_TRUE(reads(*view, "document.fullscreenElement === null", "true"));
}

}  // namespace fullscreen_exit_x11_test
