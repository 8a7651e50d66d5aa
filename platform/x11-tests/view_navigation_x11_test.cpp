// The engine's view navigation tasks on the real browser: a view navigates to two loopback pages, goes back,
// reports its history and goes forward again; a navigation its gate refuses leaves the view's document and epoch as they were.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace view_navigation_x11_test {

using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

constexpr ViewKey kView{0x0B5E'0003, 1};

TEST(RealViewNavigation, NavigateGoBackReadTheHistoryAndGoForwardWhileARefusedNavigationChangesNothing) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/one", "<title>One</title>one");
  server.page("/two", "<title>Two</title>two");
  RealBrowser browser("navtasks");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();

  std::vector<EngineEventKind> kinds;
  std::vector<nomvel::engine::NavigationHistory> histories;
  ViewConstructionTables tables;
  ViewTaskHost host;
  host.tables = &tables;
  host.events = [&](EngineEvent event, std::optional<ViewLiveFlag>) {
    kinds.push_back(event.kind());
    if (const auto* history = event.as<ViewReport>()->record.get<nomvel::engine::NavigationHistory>()) histories.push_back(*history);
  };
  const ViewLiveFlag target = std::make_shared<std::atomic<bool>>(true);
  TaskView& entry = host.views[kView];
  entry.native.cell = new_view_cell();
  entry.native.web_view = web_view;
  entry.events = std::make_shared<ViewEventTarget>();
  entry.events->flag = target;
  entry.events->events = host.events;
  entry.gate.permission = std::make_shared<std::atomic<bool>>(true);
  ReportHost reports;
  ReportedView& reported = reports.views[kView];
  reported.cell = entry.native.cell;
  reported.live_target = target;
  reported.controller = controller;
  reported.web_view = web_view;
  host.reports = &reports;
  const auto source = [&] { return web_view->get_Source().value_or(""); };

  int completed = 0;
  ASSERT_TRUE(web_view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
    ++completed;
    return S_OK;
  }));
  for (const char* path : {"/one", "/two"}) {
    const int before = completed;
    navigate_view_task(host, {kView, server.url(path), 1, target});
    ASSERT_TRUE(browser.wait([&] { return completed > before; })) << path;
    EXPECT_EQ(source(), server.url(path));
  }
  ASSERT_TRUE(browser.wait([&] { return web_view->get_CanGoBack().value_or(false); }));
  const int before_back = completed;
  go_back_task(host, kView, target);
  ASSERT_TRUE(browser.wait([&] { return completed > before_back; }));
  EXPECT_EQ(source(), server.url("/one"));

  request_navigation_history_task(host, kView, 7, target);
  ASSERT_TRUE(browser.wait([&] { return !histories.empty(); }));
  const nomvel::engine::NavigationHistory& history = histories.front();
  std::vector<std::string> urls;
  for (const auto& item : history.entries) urls.push_back(item.url);
  ASSERT_GE(urls.size(), 2u);
  EXPECT_EQ(urls[urls.size() - 2], server.url("/one"));
  EXPECT_EQ(urls.back(), server.url("/two"));
  EXPECT_EQ(history.current_index, urls.size() - 2);

  // Forward after Back returns to the second page.
  ASSERT_TRUE(browser.wait([&] { return web_view->get_CanGoForward().value_or(false); }));
  const int before_forward = completed;
  go_forward_task(host, kView, target);
  ASSERT_TRUE(browser.wait([&] { return completed > before_forward; }));
  EXPECT_EQ(source(), server.url("/two"));
  go_back_task(host, kView, target);
  ASSERT_TRUE(browser.wait([&] { return completed > before_forward + 1; }));
  EXPECT_EQ(source(), server.url("/one"));

  // A gate that admits only the blank page refuses the navigation with event 21 and leaves the cell alone.
  const auto before = entry.native.cell->locked([](ViewCellState& state) { return state; });
  entry.gate.state = 0;
  kinds.clear();
  testing::internal::CaptureStderr();
  navigate_view_task(host, {kView, server.url("/two"), 9, target});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(kinds, std::vector<EngineEventKind>{EngineEventKind::NavigationSettled});
  const auto after = entry.native.cell->locked([](ViewCellState& state) { return state; });
  EXPECT_EQ(after.latest_epoch, before.latest_epoch);
  EXPECT_EQ(after.document, before.document);
  EXPECT_EQ(source(), server.url("/one"));
  (void)controller->Close();
}

// A fresh view's history read once its second page made it able to go back: this browser replaced the blank start
// with the first page, so the read finds no blank entry and both pages stay; the check runs once per view.
TEST(RealViewNavigation, TheBlankEntryCheckReadsAFreshViewsHistoryOnceAndLeavesItsPages) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/one", "<title>One</title>one");
  server.page("/two", "<title>Two</title>two");
  RealBrowser browser("blankcheck");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto web_view = *controller->get_CoreWebView2();
  // Each page read as far as its title before the next is asked for: asked for as soon as the address named the
  // first page, the second left nothing to go back to on busy cores.
  for (const auto& [path, title] : {std::pair{"/one", "One"}, std::pair{"/two", "Two"}}) {
    ASSERT_EQ(web_view->Navigate(server.url(path)), S_OK);
    ASSERT_TRUE(browser.wait([&] {
      return web_view->get_Source().value_or("") == server.url(path) &&
             web_view->get_DocumentTitle().value_or("") == title;
    })) << path;
  }
  ASSERT_TRUE(browser.wait([&] { return web_view->get_CanGoBack().value_or(false); }));
  EXPECT_EQ(agent_navigation_history(web_view), (HistoryFlags{1, 0}));
  EXPECT_EQ(agent_navigation_history(web_view), (HistoryFlags{1, 0}));
  std::optional<std::string> answer;
  ASSERT_EQ(web_view->CallDevToolsProtocolMethod(
                "Page.getNavigationHistory", "{}",
                [&](Hr hr, std::string text) { answer = hr.failed() ? std::string("failed") : std::move(text); }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return answer.has_value(); }));
  const auto read = read_navigation_history(*answer);
  ASSERT_TRUE(read) << *answer;
  ASSERT_EQ(read->entries.size(), 2u) << *answer;
  EXPECT_EQ(read->entries[0].url, server.url("/one"));
  EXPECT_EQ(read->current_index, 1u);
  (void)controller->Close();
}

}  // namespace view_navigation_x11_test
