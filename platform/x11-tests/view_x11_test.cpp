#include "real_view.hpp"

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
  ASSERT_EQ(environment->CreateCoreWebView2Controller(container,
                                                      [&](Hr result, std::shared_ptr<Controller> created) {
                                                        hr = result;
                                                        controller = std::move(created);
                                                      }),
            S_OK);
  ASSERT_TRUE(wait([&] { return hr.has_value(); }, 30s));
  ASSERT_EQ(*hr, S_OK);
  auto view = *controller->get_CoreWebView2();

  // The page fills the container: no browser interface above it.
  EXPECT_TRUE(reads(*view, "innerWidth + 'x' + innerHeight", "\"640x400\""));
  // The adopted window lives inside our container.
  const auto children = system->query_tree(container);
  EXPECT_EQ(children.size(), 1u);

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

}  // namespace view_x11_test
