// The favicon watch script in the real browser, its icons served from the loopback server, run as the engine runs
// it: in the page watches' world for the committed document. The pixels it answers are read back through the engine's
// own answer reader and icon decoder, the failures answer null, and the page neither sees the icon it loads nor
// stands in for what draws and reads it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/core/site_icons.hpp"
#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"
#include "watch_world.hpp"

namespace favicon_watch_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;

// One pixel wide and 64 high, opaque red.
constexpr std::string_view kTallIcon =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="1" height="64"><rect width="1" height="64" fill="#f00"/></svg>)";

ServedRoute svg_route(bool cors) {
  ServedRoute route;
  route.headers = {{"Content-Type", "image/svg+xml"}};
  if (cors) route.headers.emplace_back("Access-Control-Allow-Origin", "*");
  route.body = std::string(kTallIcon);
  return route;
}

std::uint8_t alpha_at(const nomvel::core::IconPixels& pixels, int x, int y) {
  return pixels[static_cast<std::size_t>((y * 32 + x) * 4 + 3)];
}

TEST_F(RealView, TheFaviconScriptDrawsATallIconCentredAndAnswersNullWhereItCannotRead) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/page", "<!doctype html><title>Icons</title><p>icons</p>");
  server.route("/tall.svg", svg_route(false));
  server.route("/shared.svg", svg_route(true));
  auto controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/page")));
  const auto world = nomvel::engine::make_page_watch_world(view, watch_world::committed_cell(server.url("/page")));
  // The page stands in for everything the script loads, draws and reads with, and notes each use.
  ASSERT_EQ(evaluate(*view, R"(window.seen = [];
      const note = (what) => window.seen.push(what);
      window.Image = function () { note('Image'); return document.createElement('span'); };
      const source = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src');
      Object.defineProperty(HTMLImageElement.prototype, 'src', {
        set(value) { note('src ' + value); source.set.call(this, value); }, get() { return source.get.call(this); }});
      CanvasRenderingContext2D.prototype.getImageData = function () { note('getImageData');
        return new ImageData(32, 32); };
      CanvasRenderingContext2D.prototype.drawImage = function () { note('drawImage'); };
      window.btoa = () => { note('btoa'); return ''; };
      true)"),
            "true");

  const auto watch = [&](const std::string& source) -> std::optional<nomvel::core::IconPixels> {
    const auto answer = watch_world::start_call(*world, [source](std::int64_t context) {
      return *nomvel::engine::favicon_watch_call_params(context, source);
    });
    EXPECT_TRUE(wait([&] { return answer->has_value(); }, 20s)) << source;
    const auto text = answer->value_or(std::nullopt);
    if (!text) return std::nullopt;
    return nomvel::core::decode_icon_pixels_base64(*text);
  };

  // Same origin, named relative to the page.
  const auto tall = watch("/tall.svg");
  ASSERT_TRUE(tall);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      EXPECT_EQ(alpha_at(*tall, x, y) != 0, x == 15) << x << "," << y;
    }
  }
  EXPECT_EQ((*tall)[static_cast<std::size_t>((0 * 32 + 15) * 4)], 255) << "red";

  // Another site that allows the read draws the same; one that does not leaves the canvas unreadable.
  EXPECT_EQ(watch(server.url("localhost", "/shared.svg")), tall);
  EXPECT_EQ(watch(server.url("localhost", "/tall.svg")), std::nullopt);
  // Addresses the script refuses before loading anything, and one that does not load.
  EXPECT_EQ(watch(std::string("data:image/svg+xml,") + std::string(kTallIcon)), std::nullopt);
  EXPECT_EQ(watch("blob:" + server.url("/x")), std::nullopt);
  EXPECT_EQ(watch("/missing.svg"), std::nullopt);
  EXPECT_EQ(evaluate(*view, "JSON.stringify(window.seen)"), R"("[]")");
}

}  // namespace favicon_watch_x11_test
