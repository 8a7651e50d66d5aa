// The icon link watch's script in the real browser, run as the engine runs it: the cosmetic pull's evaluation in a
// world of its own beside the page's, placed for the committed document, its answer read by the engine's own readers.
// The page shares its DOM with the watch but never sees its stop function, nor can it stand in for it.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"
#include "watch_world.hpp"

namespace page_watches_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
namespace engine = nomvel::engine;

struct RealPageWatches : RealView {
  std::shared_ptr<WebView> view;
  std::shared_ptr<engine::DocumentWorld> world;
  std::shared_ptr<Controller> controller;

  // A view at `url` with the watches' world for that document.
  bool open(const std::string& url) {
    controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    if (!navigate_and_wait(*view, url)) return false;
    world = engine::make_page_watch_world(view, watch_world::committed_cell(url));
    return true;
  }
  void TearDown() override {
    world.reset();
    view.reset();
    controller.reset();
    RealView::TearDown();
  }
};

// The icon link script on a real page: it answers at once with the page's links (touch and mask icons beside the
// icons, addresses made absolute, an over-long one left out), and asked again with that answer's key it waits for a
// change and, there being none, answers the same list as final; its stop function was never the page's to see.
TEST_F(RealPageWatches, TheIconLinkScriptReportsThePagesLinksAndThenTheSameListAsFinal) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  const std::string too_long = "/" + std::string(2'049, 'l') + ".png";
  server.page("/linked", "<!doctype html><html><head><title>Links</title>"
                         "<link rel=\"shortcut icon\" href=\"/a.ico\">"
                         "<link rel=\"apple-touch-icon\" sizes=\"180x180\" href=\"touch.png\">"
                         "<link rel=\"mask-icon\" href=\"/mask.svg\" type=\"image/svg+xml\">"
                         "<link rel=\"icon\" href=\"" + too_long + "\">"
                         "<link rel=\"stylesheet\" href=\"/style.css\"></head><body>links</body></html>");
  ASSERT_TRUE(open(server.url("/linked")));
  const auto icons = [&](std::string last_key) {
    const auto answer = watch_world::start_cosmetic_pull(*world, last_key);
    EXPECT_TRUE(wait([&] { return answer->has_value(); }, 40s));
    return engine::favicon_link_watch_answer(answer->value_or(std::nullopt));
  };
  const auto first = icons("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->page_url, server.url("/linked"));
  EXPECT_FALSE(first->final);
  std::vector<std::pair<nomvel::core::IconKind, std::string>> links;
  for (const auto& candidate : first->candidates) links.emplace_back(candidate.kind, candidate.url);
  EXPECT_EQ(links, (std::vector<std::pair<nomvel::core::IconKind, std::string>>{
                       {nomvel::core::IconKind::Icon, server.url("/a.ico")},
                       {nomvel::core::IconKind::TouchIcon, server.url("/touch.png")},
                       {nomvel::core::IconKind::MaskIcon, server.url("/mask.svg")}}));
  ASSERT_EQ(first->candidates.size(), 3u);
  EXPECT_EQ(first->candidates[1].size, 180u);
  EXPECT_TRUE(first->candidates[2].svg);

  const auto pending = watch_world::start_cosmetic_pull(*world, first->token);
  // While the watch waits, the page finds no stop function of it, and one the page puts there is never called.
  EXPECT_EQ(evaluate(*view, "typeof window.__nomvel_favicon_stop__"), "\"undefined\"");
  EXPECT_EQ(evaluate(*view, "window.__nomvel_favicon_stop__ = () => { document.title = 'stopped'; }; true"), "true");
  ASSERT_TRUE(wait([&] { return pending->has_value(); }, 40s));
  const auto second = engine::favicon_link_watch_answer(pending->value_or(std::nullopt));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->final);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(second->candidates, first->candidates);
  EXPECT_EQ(evaluate(*view, "document.title"), "\"Links\"");
}

}  // namespace page_watches_x11_test
