// View failure recovery against the real items table, the manual clock and a stand-in for view creation.

#include "nomvel/app/shell/view_failure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_areas_stand_in.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace view_failure_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

struct ViewFailure : ::testing::Test {
  ViewFailure() {
    clock.advance(1h);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    auto& window = fixture.add_window(1, kProfileA, 1);
    window.width = 1200;
    window.height = 800;
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    state.ports.desktop_host = std::make_shared<test_support::RecordingDesktop>();
    state.actor_core = shared;
    for (std::uint64_t n = 1; n <= 3; ++n) add(n);
  }
  void add(std::uint64_t n) {
    core::Tab tab;
    tab.view_open = true;
    tab.url = url::parse("https://t" + std::to_string(n) + ".test/");
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), tab}));
  }
  bool live(std::uint64_t n) const { return core::items_tab(state.tables.items, item_id(n))->view_open; }
  bool crashed(std::uint64_t n) const { return state.projections.crashed_views.contains(item_id(n)); }
  ShellWindowRecord& window() { return state.tables.windows.records.at(1); }
  void split_one_and_two() {
    window().split = core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                             core::SplitTree::leaf(item_id(2)));
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  test_support::ShellAreasStandIn hooks;
  ShellState state;
};

TEST_F(ViewFailure, TheShownTabIsRecreatedOnceInThirtySeconds) {
  take_renderer_gone(state, hooks, item_id(1));
  EXPECT_EQ(hooks.created, std::vector{item_id(1)});
  EXPECT_TRUE(live(1));
  EXPECT_TRUE(crashed(1));
  clock.advance(20s);
  take_renderer_gone(state, hooks, item_id(1));
  EXPECT_EQ(hooks.created.size(), 1u);
  EXPECT_FALSE(live(1));
  EXPECT_TRUE(crashed(1));
  // Thirty seconds after the last end the guard lets it through again.
  hooks.created.clear();
  clock.advance(30s);
  take_renderer_gone(state, hooks, item_id(1));
  EXPECT_EQ(hooks.created, std::vector{item_id(1)});
}

TEST_F(ViewFailure, ABackgroundCrashOnlyEndsTheView) {
  state.projections.crashed_views.insert(item_id(2));
  take_renderer_gone(state, hooks, item_id(2));
  EXPECT_FALSE(live(2));
  EXPECT_FALSE(crashed(2));
  EXPECT_TRUE(hooks.created.empty());
  take_renderer_gone(state, hooks, item_id(99));  // unknown
  EXPECT_EQ(hooks.blocker_dropped, std::vector{item_id(2)});
}

TEST_F(ViewFailure, WhenAProfileEndsTheLaidOutTabThatDidNotFailTakesOver) {
  split_one_and_two();
  state.view_lifecycle.crash_times[item_id(1)] = clock.now() - 10s;
  take_profile_views_end(state, hooks, kProfileA, test_support::item_ids({1, 2, 3}));
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(hooks.created, std::vector{item_id(2)});
  EXPECT_FALSE(live(1));
  EXPECT_FALSE(live(3));
  EXPECT_TRUE(crashed(1));
  EXPECT_FALSE(crashed(3));  // not laid out
  EXPECT_EQ(hooks.commits, 1);
}

TEST_F(ViewFailure, AFailedSplitPaneLeavesTheTreeAndTheNextLiveTabIsShown) {
  split_one_and_two();
  ::testing::internal::CaptureStderr();
  handle_view_failure(state, hooks, item_id(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "view-create: native failure or presentation retirement\n");
  ASSERT_TRUE(window().split.has_value());
  EXPECT_EQ(core::split_tree_leaves(*window().split), std::vector{item_id(2)});
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(hooks.activated, std::vector{item_id(2)});
  EXPECT_EQ(state.session_save.revision, 1u);
}

TEST_F(ViewFailure, AFailureDuringTheHttpsFallbackLoadsTheHttpAddressAgain) {
  ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(2)));
  hooks.https_fallback = std::pair(item_id(2), std::string("http://t2.test/"));
  ::testing::internal::CaptureStderr();
  handle_view_failure(state, hooks, item_id(2));
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(hooks.created, std::vector{item_id(2)});
  EXPECT_EQ(core::items_tab(state.tables.items, item_id(2))->url->href(), "http://t2.test/");
}

}  // namespace view_failure_test
}  // namespace nomvel::app
