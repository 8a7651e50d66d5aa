/*
 * Drives the table that decides whether a window's web view is shown, against a fake WebView2
 * controller. The table keeps two reasons to hide a view for each window label, suspended and
 * minimized, and the view shows only when neither holds. Only minimizing lowers the memory target.
 * The tests change the reasons through the table and then read the results back from the
 * controller, so they check what the view was told and not the table's own record.
 */
#include "nomvel/desktop/webview_visibility.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/webview2/fake/world.hpp"

namespace nomvel::desktop {
namespace {

namespace wv = platform::webview2;

struct Visibility : wv::fake::FakeWorldTest {
  std::shared_ptr<wv::Controller> controller;
  WebViewVisibility table;
  std::vector<std::string> log;

  void SetUp() override {
    controller = open_view("/profiles/privileged", wv::HWND{7}).controller;
    ASSERT_TRUE(controller);
  }
  bool visible() { return controller->get_IsVisible().value_or(false); }
  wv::MemoryUsageTargetLevel level() {
    // The memory target belongs to the later ICoreWebView2_19 interface, hence the conversion.
    return (*(*controller->get_CoreWebView2())->as_WebView_19())->get_MemoryUsageTargetLevel().value();
  }
  bool suspend(bool suspended) {
    return table.set_suspended("browser-1", *controller, suspended,
                               [this](std::string_view l) { log.emplace_back(l); });
  }
};

TEST_F(Visibility, TheViewShowsOnlyWhenNeitherReasonHoldsAndMinimizingLowersItsMemoryTargetUntilRestored) {
  enum class Step { Suspend, Resume, Minimize, Restore };
  struct Case {
    Step step;
    bool visible;
    wv::MemoryUsageTargetLevel level;
  };
  using enum wv::MemoryUsageTargetLevel;
  // The rows build on each other. In the last three, suspending and resuming a minimized window
  // leaves it hidden at LOW, and only the restore shows it.
  const Case sequence[] = {
      {Step::Suspend, false, NORMAL}, {Step::Minimize, false, LOW}, {Step::Restore, false, NORMAL},
      {Step::Resume, true, NORMAL},   {Step::Minimize, false, LOW}, {Step::Minimize, false, LOW},
      {Step::Suspend, false, LOW},    {Step::Resume, false, LOW},   {Step::Restore, true, NORMAL},
  };
  int at = 0;
  for (const auto& c : sequence) {
    SCOPED_TRACE(at++);
    switch (c.step) {
      case Step::Suspend:
        EXPECT_TRUE(suspend(true));
        break;
      case Step::Resume:
        EXPECT_TRUE(suspend(false));
        break;
      case Step::Minimize:
        table.set_minimized("browser-1", *controller, true);
        break;
      case Step::Restore:
        table.set_minimized("browser-1", *controller, false);
        break;
    }
    EXPECT_EQ(visible(), c.visible);
    EXPECT_EQ(level(), c.level);
  }
  EXPECT_TRUE(log.empty());
}

TEST_F(Visibility, ARefusedVisibilityIsLoggedAndAForgottenWindowStartsWithoutReasons) {
  table.set_minimized("browser-1", *controller, true);
  world.fail_call("put_IsVisible", 2, wv::E_FAIL, wv::fake::FailAt::call);
  EXPECT_FALSE(suspend(true));
  EXPECT_EQ(log, std::vector<std::string>{std::string(kVisibilityRefused)});

  // Forgetting drops the minimized reason as well; otherwise the resume below would leave the view
  // hidden.
  table.forget("browser-1");
  EXPECT_TRUE(suspend(false));
  EXPECT_TRUE(visible());
}

}  // namespace
}  // namespace nomvel::desktop
