// The content view's navigation rules on the real browser: a mailto link the page clicks twice becomes one launch
// offer, and the view stays on its page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace content_navigation_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

// The desktop's registry as a table: the real one is the desktop's, not the test's.
class MailOnly final : public SchemeApplications {
 public:
  std::optional<std::string> display_name(std::string_view scheme) override {
    if (scheme == "mailto") return std::string("Mail");
    return std::nullopt;
  }
};

TEST(RealContentNavigation, AMailtoLinkClickedTwiceIsOneOfferAndNoNavigation) {
  if (const std::string why = RealBrowser::unavailable(); !why.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << why;
    GTEST_SKIP() << why;
  }
  LoopbackServer server;
  server.page("/links", "<html><head><title>Links</title></head><body>"
                        "<a id=m href=\"mailto:a@b.example\">mail</a></body></html>");
  RealBrowser browser("mailto");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();

  std::vector<EngineEvent> events;
  MailOnly applications;
  ContentNavigationContext context;
  context.view_key = ViewKey{0x0C0A'0001, 1};
  context.page_state = std::make_shared<ContentPageState>();
  context.target = std::make_shared<ViewEventTarget>();
  context.target->flag = std::make_shared<std::atomic<bool>>(true);
  context.target->events = [&](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); };
  context.routing = std::make_shared<ExternalRouting>();
  context.routing->view_key = context.view_key;
  context.routing->cell = new_view_cell();
  context.routing->target = context.target;
  context.routing->applications = &applications;
  std::vector<std::string> admitted;
  context.set_view_page_url = [&](std::string_view url) { admitted.emplace_back(url); };
  const auto cell = context.routing->cell;
  int launches = 0;

  ASSERT_TRUE(view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
    const auto uri = args.get_Uri();
    if (!uri || !handle_content_navigation(context, *uri)) return args.put_Cancel(true);
    return S_OK;
  }));
  ASSERT_TRUE((*view->as_WebView_18())->add_LaunchingExternalUriScheme(
      [&](WebView&, LaunchingExternalUriSchemeEventArgs& args) {
        ++launches;
        const auto uri = args.get_Uri();
        const auto origin = args.get_InitiatingOrigin();
        if (const Hr hr = args.put_Cancel(true); hr.failed()) return hr;
        if (uri && origin) static_cast<void>(route_navigation_target(*context.routing, *uri, false, {1, *origin}));
        return S_OK;
      }));

  const auto page = server.url("/links");
  ASSERT_TRUE(begin_navigation_epoch(*cell, page, std::nullopt).has_value());
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  ASSERT_EQ(view->Navigate(page), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Links\""; }));
  ASSERT_EQ(admitted, std::vector<std::string>{page});

  // Each click reaches the routing step; only the first is offered.
  for (int click = 1; click <= 2; ++click) {
    (void)browser.evaluate(*view, "document.getElementById('m').click()");
    ASSERT_TRUE(browser.wait([&] { return launches == click; }));
  }
  (void)browser.wait([] { return false; }, 300ms);
  EXPECT_EQ(launches, 2);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind(), EngineEventKind::ExternalAppRequested);
  EXPECT_EQ(events[0].as<ViewReport>()->text, "mailto:a@b.example");
  EXPECT_EQ(events[0].as<ViewReport>()->address, std::optional<std::string>("Mail"));
  EXPECT_EQ(admitted, std::vector<std::string>{page});
  EXPECT_EQ(view->get_Source(), page);
  (void)controller->Close();
}

}  // namespace content_navigation_x11_test
