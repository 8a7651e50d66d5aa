// The engine's hard reload on the real browser: the page is requested again with the cache bypassed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "navigation_trace.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace hard_reload_x11_test {

using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using conformance::NavigationTrace;
using x11_tests::RealBrowser;

// Loads a page from a loopback server in a real browser, puts its view into a hand-filled
// ReportHost and calls the engine's reload on that entry. The outcome is read from two places: the
// server's log of requests and the trace of completed navigations. The trace is attached before
// the first Navigate, so it counts both loads. The class below fills in for the host's services:
// it counts view events, which the test expects to stay at zero, and answers the other calls with
// fixed results or nothing.
class NoServices final : public ViewReportServices {
 public:
  void emit_view_event(const ViewLiveFlag&, EngineEvent) override { ++events; }
  bool enforce_content_source_policy(ViewKey, const ViewLiveFlag&, const SharedViewCell&, std::uint64_t) override {
    return true;
  }
  void leave_page_fullscreen(WebView&) override {}
  void clear_shared_slot(ViewKey) override {}
  std::uint8_t remove_view_filters(const NativeFilterRegistration&) override { return kFiltersRemoved; }
  int events = 0;
};

TEST(RealHardReload, ReachesThePageWithTheCacheBypassed) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/cached", "<title>Cached</title>cached");
  RealBrowser browser("hard-reload");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  NavigationTrace trace;
  trace.attach(*view);
  ASSERT_EQ(view->Navigate(server.url("/cached")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return trace.completed_ids.size() == 1; }));

  NoServices services;
  ReportHost host;
  host.services = &services;
  constexpr ViewKey kView{1, 1};
  ReportedView entry;
  entry.controller = controller;
  entry.web_view = view;
  entry.cell = new_view_cell();
  entry.live_target = std::make_shared<std::atomic<bool>>(true);
  host.views.emplace(kView, std::move(entry));

  native_reload_or_history(host, kView, ReloadKind::HardReload);
  // Both counts run on from the first load, so two of each means that the reload reached the
  // server and finished; a reload answered from the cache would leave the server's count behind.
  ASSERT_TRUE(browser.wait([&] { return server.count("/cached") == 2 && trace.completed_ids.size() == 2; }));
  EXPECT_EQ(services.events, 0);
  // The page's second request (the browser may ask for its icon in between).
  std::vector<SeenRequest> page_requests;
  for (auto& request : server.requests()) {
    if (request.path == "/cached") page_requests.push_back(std::move(request));
  }
  ASSERT_EQ(page_requests.size(), 2u);
  // Index 0 is the first Navigate, index 1 the reload.
  EXPECT_EQ(page_requests[1].header("Cache-Control"), "no-cache");
  (void)controller->Close();
}

}  // namespace hard_reload_x11_test
