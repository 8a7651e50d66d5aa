// The engine's fullscreen exit expression in the real browser: it takes a page out of a real fullscreen element and
// its answer is the confirmed shape the engine accepts.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "nomvel/engine/page_answers.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace page_answers_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using Json = nlohmann::json;

TEST_F(RealView, TheFullscreenExitExpressionLeavesARealFullscreenElementAndAnswersTrue) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", "<!doctype html><title>Full</title><p>full screen</p>");
  // A page filling its window, as a tab does.
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/page")));

  call(*view, "Runtime.evaluate",
       Json{{"expression", "document.documentElement.requestFullscreen(), 0"}, {"userGesture", true}}.dump());
  ASSERT_TRUE(wait([&] { return *view->get_ContainsFullScreenElement(); }, 10s));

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

}  // namespace page_answers_x11_test
