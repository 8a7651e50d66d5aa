#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "real_view.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace view_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

using real_view::RealView;

TEST_F(RealView, AViewFillsItsContainerFollowsItsBoundsAndHides) {
  const w32::HWND host = system->CreateWindowExW(0, u"NomvelViewHost", u"", w32::WS_VISIBLE, 0, 0, 800, 600,
                                                 w32::kNoWindow);
  const w32::HWND container = system->CreateWindowExW(0, u"NomvelViewHost", u"",
                                                      w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 10, 10,
                                                      640, 400, host);
  ASSERT_NE(container, w32::kNoWindow);
  display->sync();
  std::optional<Hr> hr;
  std::shared_ptr<Controller> controller;
  nomvel::platform::x11_session::ShownBrowserWindows shown;
  ASSERT_TRUE(shown.watching());
  ASSERT_EQ(environment->CreateCoreWebView2Controller(container,
                                                      [&](Hr result, std::shared_ptr<Controller> created) {
                                                        hr = result;
                                                        controller = std::move(created);
                                                      }),
            S_OK);
  ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
  ASSERT_EQ(*hr, S_OK);
  auto view = *controller->get_CoreWebView2();
  // The browser shows the view's window on its own until it is withdrawn and adopted: never at the container's size,
  // only at the least a popup takes.
  const auto [widest, tallest] = shown.stop();
  EXPECT_LE(widest, 100);
  EXPECT_LE(tallest, 100);

  // The page fills the container: no browser interface above it.
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"640x400\""));
  // The adopted window lives inside our container.
  const auto children = system->query_tree(container);
  EXPECT_EQ(children.size(), 1u);

  // The colour behind the page shows where the page paints nothing (its first document has no background).
  Controller2& colours = **controller->as_Controller2();
  const Color background{255, 10, 200, 30};
  ASSERT_EQ(colours.put_DefaultBackgroundColor(background), S_OK);
  EXPECT_EQ(*colours.get_DefaultBackgroundColor(), background);
  if (children.size() == 1) {
    ::Display* dpy = static_cast<::Display*>(display->native());
    unsigned long pixel = 0;
    for (int attempt = 0; attempt < 100 && pixel != 0x0AC81EUL; ++attempt) {
      pause(50ms);
      if (XImage* image = XGetImage(dpy, static_cast<::Window>(children.front()), 20, 20, 1, 1, AllPlanes, ZPixmap)) {
        pixel = XGetPixel(image, 0, 0) & 0xFFFFFFUL;
        XDestroyImage(image);
      }
    }
    EXPECT_EQ(pixel, 0x0AC81EUL);
  }

  ASSERT_EQ(controller->put_Bounds(w32::RECT{0, 0, 320, 200}), S_OK);
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"320x200\""));
  EXPECT_EQ(*controller->get_Bounds(), (w32::RECT{0, 0, 320, 200}));

  // Hiding unmaps the view's window inside the container.
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  display->sync();
  EXPECT_FALSE(system->IsWindowVisible(system->query_tree(container).front()));
  EXPECT_FALSE(*controller->get_IsVisible());
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  display->sync();
  EXPECT_TRUE(system->IsWindowVisible(system->query_tree(container).front()));

  ASSERT_EQ(view->Navigate("data:text/html,<title>second</title>"), S_OK);
  EXPECT_TRUE(wait([&] { return view->get_Source().value_or("").starts_with("data:text/html"); }));
  EXPECT_TRUE(reads(*view, "document.title", "\"second\""));

  std::optional<std::string> protocol;
  view->CallDevToolsProtocolMethod("Runtime.evaluate", R"({"expression":"6*7","returnByValue":true})",
                                   [&](Hr result, std::string json) { protocol = result.succeeded() ? json : "failed"; });
  ASSERT_TRUE(wait([&] { return protocol.has_value(); }));
  EXPECT_NE(protocol->find("42"), std::string::npos);

  EXPECT_EQ(controller->Close(), S_OK);
  EXPECT_EQ(view->Navigate("about:blank"), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

// Where a view is placed in the container it shares, first and after a change at run time.
struct SharedPlace {
  w32::RECT first;
  w32::RECT later;
};
constexpr std::array kSharedPlaces{
    SharedPlace{{0, 0, 300, 300}, {0, 0, 300, 300}},          // stays
    SharedPlace{{300, 0, 600, 200}, {320, 40, 640, 290}},     // moves and grows
    SharedPlace{{600, 0, 900, 250}, {680, 120, 880, 220}},    // moves and shrinks
};

// The rectangles the adopted windows in `container` have, relative to it, in stacking order.
std::vector<w32::RECT> window_rects(w32::X11Display& display, w32::WindowSystem& system, w32::HWND container) {
  ::Display* dpy = static_cast<::Display*>(display.native());
  std::vector<w32::RECT> rects;
  for (const w32::HWND child : system.query_tree(container)) {
    ::Window root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy, static_cast<::Window>(child), &root, &x, &y, &width, &height, &border, &depth) != 0) {
      rects.push_back(w32::RECT{x, y, x + static_cast<int>(width), y + static_cast<int>(height)});
    }
  }
  return rects;
}

std::string size_text(const w32::RECT& rect) {
  return "\"" + std::to_string(rect.width()) + "x" + std::to_string(rect.height()) + "\"";
}

// Views sharing one container each take the rectangle they are given: the page's viewport is the whole window (no
// browser interface), the windows sit where the bounds say, and none hides another once they no longer overlap.
TEST_F(RealView, ThreeViewsInOneContainerEachTakeTheirOwnBounds) {
  const w32::HWND top = host(0, 0, 1000, 400);
  const w32::HWND shared = container(top, 20, 20, 900, 300);
  ASSERT_NE(shared, w32::kNoWindow);
  std::vector<std::shared_ptr<Controller>> controllers;
  std::vector<std::shared_ptr<WebView>> views;
  for (std::size_t i = 0; i < kSharedPlaces.size(); ++i) {
    controllers.push_back(create_view(shared));
    ASSERT_TRUE(controllers.back()) << "view " << i;
    views.push_back(*controllers.back()->get_CoreWebView2());
    // A new view fills its container.
    EXPECT_EQ(*controllers.back()->get_Bounds(), (w32::RECT{0, 0, 900, 300})) << "view " << i;
  }
  const auto rects_of = [](auto member) {
    std::vector<w32::RECT> rects;
    for (const SharedPlace& place : kSharedPlaces) rects.push_back(place.*member);
    return rects;
  };
  for (const auto& [phase, member] :
       {std::tuple{"first", &SharedPlace::first}, std::tuple{"later", &SharedPlace::later}}) {
    SCOPED_TRACE(phase);
    for (std::size_t i = 0; i < kSharedPlaces.size(); ++i) {
      ASSERT_EQ(controllers[i]->put_Bounds(kSharedPlaces[i].*member), S_OK);
    }
    for (std::size_t i = 0; i < kSharedPlaces.size(); ++i) {
      SCOPED_TRACE("view " + std::to_string(i));
      const w32::RECT& bounds = kSharedPlaces[i].*member;
      EXPECT_EQ(*controllers[i]->get_Bounds(), bounds);
      EXPECT_TRUE(reads(*views[i], "innerWidth + 'x' + innerHeight", size_text(bounds)));
      EXPECT_TRUE(reads(*views[i], "document.visibilityState", "\"visible\""));
    }
    display->sync();
    auto windows = window_rects(*display, *system, shared);
    auto expected = rects_of(member);
    const auto order = [](const w32::RECT& a, const w32::RECT& b) {
      return std::tie(a.left, a.top, a.right, a.bottom) < std::tie(b.left, b.top, b.right, b.bottom);
    };
    std::ranges::sort(windows, order);
    std::ranges::sort(expected, order);
    EXPECT_EQ(windows, expected);
  }
  for (const auto& controller : controllers) EXPECT_EQ(controller->Close(), S_OK);
}

}  // namespace view_x11_test
