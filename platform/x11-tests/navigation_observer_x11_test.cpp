// The engine's navigation observer on the real browser: a redirected navigation binds, follows and commits the
// document the engine requested, under one epoch.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace navigation_observer_x11_test {

using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

// Keeps the epoch of each task the observer hands over, in order, so the case can check both how
// often a task came and for which navigation.
struct RecordingBodies final : NavigationTaskBodies {
  std::vector<std::uint64_t> rearmed;
  std::vector<std::uint64_t> completed;
  void presentation_rearm(EngineHost&, PresentationRearmTask task) override { rearmed.push_back(task.epoch); }
  void load_completed(EngineHost&, LoadCompletedTask task) override { completed.push_back(task.epoch); }
  void navigation_ended(EngineHost&, NavigationEndedTask) override {}
};

TEST(RealNavigationObserver, ARedirectGoesFromRequestedThroughStartedToCommittedWithOneEpoch) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  // Must be listening before the navigation below; it answers /start with a redirect to /landed,
  // so the requested and the committed URL differ.
  LoopbackServer server;
  server.redirect("/start", "/landed");
  server.page("/landed", "<title>Landed</title>landed");
  RealBrowser browser("observer");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  // The gate task needs a host on this thread; no other case of this binary installs one.
  ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());

  auto bodies = std::make_shared<RecordingBodies>();
  // All of the observer's fields are filled in before it is subscribed, as events may use them
  // from then on.
  auto observer = std::make_shared<NavigationObserver>();
  observer->view_key = ViewKey{0x0B5E'0002, 1};
  observer->cell = new_view_cell();
  observer->target = std::make_shared<ViewEventTarget>();
  observer->target->flag = std::make_shared<std::atomic<bool>>(true);
  observer->target->events = [](EngineEvent, std::optional<ViewLiveFlag>) {};
  observer->tasks = bodies;
  // A handle of the case's own to the same cell, through which it reads the state the observer
  // writes.
  const auto cell = observer->cell;
  // Subscribed ahead of the recording handlers below, which are meant to read the phase after the
  // observer has dealt with the event.
  ASSERT_TRUE(subscribe_navigation_observer(*view, observer));

  // The cell's phase as each native event left it.
  std::vector<std::string> phases;
  // Notes the event's name with the phase as a number, such as "started 1", or "none" while the
  // cell has no document.
  const auto record = [&phases, cell](std::string name) {
    phases.push_back(name + " " + cell->locked([](ViewCellState& state) {
      return state.document ? std::to_string(static_cast<int>(state.document->phase)) : std::string("none");
    }));
  };
  ASSERT_TRUE(view->add_NavigationStarting([&](WebView&, NavigationStartingEventArgs& args) {
    record(args.get_IsRedirected().value_or(false) ? "redirected" : "started");
    return S_OK;
  }));
  ASSERT_TRUE(view->add_ContentLoading([&](WebView&, ContentLoadingEventArgs&) {
    record("loading");
    return S_OK;
  }));

  // The epoch is opened before Navigate, with the same URL, so the document is already in
  // Requested when the first NavigationStarting arrives and can be bound to it.
  const auto epoch = begin_navigation_epoch(*cell, server.url("/start"), 5);
  ASSERT_TRUE(epoch.has_value());
  ASSERT_EQ(cell->locked([](ViewCellState& state) { return state.document->phase; }), DocumentPhase::Requested);
  ASSERT_EQ(view->Navigate(server.url("/start")), S_OK);
  // Completion is the last step awaited; by then the redirect and the commit have left their
  // entries in `phases`.
  ASSERT_TRUE(browser.wait([&] { return !bodies->completed.empty(); }));

  // The redirect raises NavigationStarting a second time and leaves the phase at 1; it moves to 2
  // with ContentLoading.
  EXPECT_EQ(phases, (std::vector<std::string>{"started 1", "redirected 1", "loading 2"}));
  // Copies the document out under the lock, so the checks below look at one snapshot.
  const auto document = cell->locked([](ViewCellState& state) { return state.document; });
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->epoch, *epoch);
  // The URL has followed the redirect to /landed, while the epoch is still the one opened for
  // /start.
  EXPECT_EQ(document->url, server.url("/landed"));
  EXPECT_EQ(document->phase, DocumentPhase::Committed);
  EXPECT_EQ(cell->locked([](ViewCellState& state) { return state.latest_epoch; }), epoch);
  // One entry in each list: the redirect neither repeated a task nor brought in another epoch.
  EXPECT_EQ(bodies->rearmed, (std::vector<std::uint64_t>{*epoch}));
  EXPECT_EQ(bodies->completed, (std::vector<std::uint64_t>{*epoch}));
  (void)controller->Close();
}

}  // namespace navigation_observer_x11_test
