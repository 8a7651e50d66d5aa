// The content view's navigation rules on the real browser: a mailto link the page clicks twice becomes one launch
// offer, and the view stays on its page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/presentation_targets.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/container_window.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"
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
  // Just the exact scheme "mailto" has an application here; nullopt stands for a scheme nothing
  // handles. The name returned comes back at the end of the first test as the offer's address.
  std::optional<std::string> display_name(std::string_view scheme) override {
    if (scheme == "mailto") return std::string("Mail");
    return std::nullopt;
  }
};

TEST(RealContentNavigation, AMailtoLinkClickedTwiceIsOneOfferAndNoNavigation) {
  NOMVEL_REQUIRE_REAL_BROWSER();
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
  // The sink writes into a local vector by reference, so it may run only while the test's locals
  // are alive.
  context.target->events = [&](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(std::move(event)); };
  context.routing = std::make_shared<ExternalRouting>();
  // Routing gets the same key and target as the context, so whatever either step reports lands in
  // the one events vector.
  context.routing->view_key = context.view_key;
  context.routing->cell = new_view_cell();
  context.routing->target = context.target;
  // A plain pointer that owns nothing: applications is declared before the context and so outlives
  // it.
  context.routing->applications = &applications;
  std::vector<std::string> admitted;
  // The view is copied into a string because the characters behind it may not last beyond the
  // call.
  context.set_view_page_url = [&](std::string_view url) { admitted.emplace_back(url); };
  const auto cell = context.routing->cell;
  int launches = 0;

  // An address that can't be read is cancelled just like one the rules refuse, so nothing loads
  // without having been judged. A failing put_Cancel is passed on as the handler's own result.
  ASSERT_TRUE(view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
    const auto uri = args.get_Uri();
    if (!uri || !handle_content_navigation(context, *uri)) return args.put_Cancel(true);
    return S_OK;
  }));
  ASSERT_TRUE((*view->as_WebView_18())->add_LaunchingExternalUriScheme(
      [&](WebView&, LaunchingExternalUriSchemeEventArgs& args) {
        // Counted before any step that can return early, so launches tells how often the browser
        // asked, not how many offers came of it.
        ++launches;
        const auto uri = args.get_Uri();
        const auto origin = args.get_InitiatingOrigin();
        // Cancelled before routing, so the browser doesn't open the application itself. If
        // cancelling fails, no offer is made.
        if (const Hr hr = args.put_Cancel(true); hr.failed()) return hr;
        if (uri && origin) static_cast<void>(route_navigation_target(*context.routing, *uri, false, {1, *origin}));
        return S_OK;
      }));

  const auto page = server.url("/links");
  // The epoch has to begin first, as the next line dereferences state.document. The phase is then
  // set to Committed by hand, since no handler in this test does it.
  ASSERT_TRUE(begin_navigation_epoch(*cell, page, std::nullopt).has_value());
  cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
  ASSERT_EQ(view->Navigate(page), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Links\""; }));
  ASSERT_EQ(admitted, std::vector<std::string>{page});

  // Each click reaches the routing step; only the first is offered.
  for (int click = 1; click <= 2; ++click) {
    (void)browser.evaluate(*view, "document.getElementById('m').click()");
    // Waiting for the count before clicking again keeps the two launches apart: launches is 1
    // after the first click and 2 after the second.
    ASSERT_TRUE(browser.wait([&] { return launches == click; }));
  }
  (void)browser.wait([] { return false; }, 300ms);
  EXPECT_EQ(launches, 2);
  // Two launches but one event: the second click added nothing. This is an assertion because the
  // next lines index events[0].
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].kind(), EngineEventKind::ExternalAppRequested);
  EXPECT_EQ(events[0].as<ViewReport>()->text, "mailto:a@b.example");
  EXPECT_EQ(events[0].as<ViewReport>()->address, std::optional<std::string>("Mail"));
  // Still the single entry from the first load, so neither click had an address admitted as the
  // view's page.
  EXPECT_EQ(admitted, std::vector<std::string>{page});
  EXPECT_EQ(view->get_Source(), page);
  (void)controller->Close();
}

TEST(RealPresentationTargets, AViewMovesBetweenTwoRegisteredContainersAndStaysPresented) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/shown", "<html><head><title>Shown</title></head><body>shown</body></html>");
  RealBrowser browser("targets");
  ASSERT_TRUE(browser.ready());
  // Held until the test ends: mark_container_window and move_view_to_target are given no window
  // system, unlike register_window_target.
  nomvel::webview_host::HostWindowsScope scope(browser.windows());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/shown")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Shown\""; }));
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);

  nomvel::webview_host::HostedWebView hosted;
  // The controller's present parent is the window that moves; the two containers made further down
  // are only its destinations.
  hosted.container = *controller->get_ParentWindow();
  hosted.controller = controller;
  *hosted.parent.try_borrow_mut() = browser.windows().GetParent(hosted.container);
  auto marked = nomvel::webview_host::mark_container_window(hosted.container);
  ASSERT_TRUE(marked.has_value());
  hosted.native.try_borrow_mut()->container = std::move(*marked);

  PresentationTargets targets;
  const std::vector<win32::HWND> windows{browser.container(), browser.container()};
  ASSERT_EQ(register_window_target(targets, browser.windows(), 1, windows[0]), kTargetAnswerDone);
  ASSERT_EQ(register_window_target(targets, browser.windows(), 2, windows[1]), kTargetAnswerDone);
  // Going back to 1 covers a target the view has already left, not just a first arrival.
  for (std::uint64_t id : {1u, 2u, 1u}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(move_view_to_target(hosted, targets.windows.at(id)), kTargetAnswerDone);
    // X requests are carried out asynchronously, so the display is synced before parent and
    // visibility are read.
    browser.display().sync();
    EXPECT_EQ(browser.windows().GetParent(hosted.container), targets.windows.at(id).handle);
    EXPECT_EQ(controller->get_IsVisible(), true);
    EXPECT_TRUE(browser.windows().IsWindowVisible(hosted.container));
    EXPECT_EQ(browser.evaluate(*view, "document.title"), "\"Shown\"");
  }
  (void)controller->Close();
}

}  // namespace content_navigation_x11_test
