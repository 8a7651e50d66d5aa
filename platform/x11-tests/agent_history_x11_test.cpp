// An agent view's own history record on the real browser: it learns each landed entry from a fresh history read,
// steps back only to the entry it recorded before the current one ("Page.navigateToHistoryEntry" with that id),
// waits for the view to get there (a page served from the back-forward cache fires no load event), verifies the
// landing with another read and only then commits the step.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nomvel/engine/agent_history.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "real_view.hpp"

namespace agent_history_x11_test {

using namespace nomvel::platform;
using namespace nomvel::platform::real_view;
using namespace nomvel::engine;

constexpr std::uint64_t kGeneration = 3;

struct RealAgentHistory : RealView {
  LoopbackServer server;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  SharedAgentHistory history = std::make_shared<BorrowCell<AgentHistoryState>>();
  std::shared_ptr<int> failed = std::make_shared<int>(0);
  std::shared_ptr<int> woken = std::make_shared<int>(0);

  AgentHistoryCallbacks callbacks() const {
    return {std::make_shared<const std::function<void()>>([f = failed] { ++*f; }),
            std::make_shared<const std::function<void()>>([w = woken] { ++*w; })};
  }
  // Records the landing of a navigation to `url` as the agent context does once it committed.
  void record_landing(const std::string& url) {
    const int before = *woken;
    history->try_borrow_mut()->calls_pending += 1;
    ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.getNavigationHistory", "{}",
                                               [this, url, cb = callbacks()](Hr hr, std::string answer) {
                                                 record_history_answer(history, url, kGeneration, cb, hr, answer);
                                               }),
              S_OK);
    ASSERT_TRUE(wait([&] { return *woken > before; }));
  }
  void TearDown() override {
    view.reset();
    if (controller) (void)controller->Close();
    controller.reset();
    RealView::TearDown();
  }
};

TEST_F(RealAgentHistory, ABackStepGoesToTheRecordedEntryAndCommitsOnlyOnceItsLandingIsVerified) {
  ASSERT_TRUE(server.listening());
  server.page("/a", "<!doctype html><title>A</title>a");
  server.page("/b", "<!doctype html><title>B</title>b");
  controller = create_view(container(host(0, 0, 800, 600), 0, 0, 800, 600));
  ASSERT_TRUE(controller);
  view = *controller->get_CoreWebView2();
  history->try_borrow_mut()->generation = kGeneration;

  ASSERT_TRUE(navigate_and_wait(*view, server.url("/a")));
  record_landing(server.url("/a"));
  ASSERT_TRUE(navigate_and_wait(*view, server.url("/b")));
  record_landing(server.url("/b"));
  std::int64_t a = 0, b = 0;
  {
    const auto record = history->try_borrow();
    ASSERT_EQ(record->entries.size(), 2u);
    EXPECT_EQ(record->entries[0].url, server.url("/a"));
    EXPECT_EQ(record->entries[1].url, server.url("/b"));
    EXPECT_EQ(record->current, std::optional<std::size_t>(1));
    EXPECT_FALSE(record->failed);
    a = record->entries[0].id;
    b = record->entries[1].id;
  }

  history->try_borrow_mut()->back_step = {kAgentBackStepRequested, kGeneration, b, a};
  const HistoryStepCheck check{history, view, b, a, kGeneration, [] { return true; }, callbacks()};
  EXPECT_FALSE(commit_history_back_step(history, kGeneration, a)) << "nothing is committed before the landing";
  const int before = *woken;
  bool landed = false;
  const auto token = view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
    landed = true;
    return S_OK;
  });
  history->try_borrow_mut()->calls_pending += 1;
  ASSERT_EQ(view->CallDevToolsProtocolMethod("Page.getNavigationHistory", "{}",
                                             [check](Hr hr, std::string answer) {
                                               verify_history_step_answer(check, hr, answer);
                                             }),
            S_OK);
  // The step's own call answers once the browser took it; the view then lands on the recorded entry.
  ASSERT_TRUE(wait([&] { return *woken > before; }));
  ASSERT_TRUE(wait([&] { return landed; })) << "the view reports the frame's navigation, cached page or not";
  if (token) (void)view->remove_NavigationCompleted(*token);
  EXPECT_EQ(view->get_Source().value_or(""), server.url("/a"));
  EXPECT_EQ(*failed, 0);
  EXPECT_EQ(history->try_borrow()->calls_pending, 1u) << "the proving read's own count, taken by the caller";
  history->try_borrow_mut()->calls_pending = 0;

  ASSERT_TRUE(request_history_landing_check(check));
  ASSERT_TRUE(wait([&] { return history->try_borrow()->calls_pending == 0; }));
  EXPECT_TRUE(history->try_borrow()->landing_verified);
  EXPECT_TRUE(commit_history_back_step(history, kGeneration, a));
  const auto record = history->try_borrow();
  EXPECT_EQ(record->current, std::optional<std::size_t>(0));
  EXPECT_EQ(record->back_step.state, 0);
  EXPECT_FALSE(record->failed);
  EXPECT_EQ(evaluate(*view, "location.pathname"), "\"/a\"");
}

}  // namespace agent_history_x11_test
