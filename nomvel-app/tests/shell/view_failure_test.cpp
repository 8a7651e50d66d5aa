// View failure recovery against the real items table, the manual clock and a stand-in for view creation.

#include "nomvel/app/shell/view_failure.hpp"

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/view_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace view_failure_test {

using namespace std::chrono_literals;
using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Adds three tabs to the shared rig. The tests then tell the outcomes apart by whether a view is
// live, whether its tab carries the crash mark and which views the hooks were asked to create.
struct ViewFailure : test_support::ShellAreasFixture {
  ViewFailure() {
    for (std::uint64_t n = 1; n <= 3; ++n) add_tab(n);
  }
  bool crashed(std::uint64_t n) const { return state.projections.crashed_views.contains(item_id(n)); }
  // Puts tabs 1 and 2 side by side and leaves tab 3 out, so a test has both laid-out tabs and one
  // in the background.
  void split_one_and_two() {
    window().split = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                             core::SplitTree::leaf(item_id(2)));
  }
};

TEST_F(ViewFailure, TheShownTabIsRecreatedOnceInThirtySeconds) {
  take_renderer_gone(state, hooks, item_id(1));
  EXPECT_EQ(hooks.created, std::vector{item_id(1)});
  EXPECT_TRUE(live(1));
  // The mark stays although the view is live again: recreating the view does not by itself clear
  // it.
  EXPECT_TRUE(crashed(1));
  clock.advance(20s);
  take_renderer_gone(state, hooks, item_id(1));
  // Twenty seconds is under the limit of thirty, so the count stays at the one creation from
  // before and the tab is left without a view.
  EXPECT_EQ(hooks.created.size(), 1u);
  EXPECT_FALSE(live(1));
  EXPECT_TRUE(crashed(1));
  // Thirty seconds after the last end the guard lets it through again.
  hooks.created.clear();
  // The ends fall at 0, 20 and 50 seconds. The guard measures 50 less 20, so the refused attempt
  // counted as an end too, and exactly thirty seconds is enough.
  clock.advance(30s);
  take_renderer_gone(state, hooks, item_id(1));
  EXPECT_EQ(hooks.created, std::vector{item_id(1)});
}

TEST_F(ViewFailure, ABackgroundCrashOnlyEndsTheView) {
  // The mark is planted beforehand so that its absence afterwards shows that a background end
  // clears it.
  state.projections.crashed_views.insert(item_id(2));
  take_renderer_gone(state, hooks, item_id(2));
  EXPECT_FALSE(live(2));
  EXPECT_FALSE(crashed(2));
  EXPECT_TRUE(hooks.created.empty());
  take_renderer_gone(state, hooks, item_id(99));  // unknown
  // The unknown tab 99 adds nothing to this list, so an end for a tab that is not in the table has
  // no effect on the hooks.
  EXPECT_EQ(hooks.blocker_dropped, std::vector{item_id(2)});
}

TEST_F(ViewFailure, WhenAProfileEndsTheLaidOutTabThatDidNotFailTakesOver) {
  split_one_and_two();
  // A crash ten seconds ago keeps tab 1 inside the thirty-second guard, which leaves tab 2 as the
  // laid-out tab that may be recreated.
  state.view_lifecycle.crash_times[item_id(1)] = clock.now() - 10s;
  take_profile_views_end(state, hooks, kProfileA, test_support::item_ids({1, 2, 3}));
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(hooks.created, std::vector{item_id(2)});
  EXPECT_FALSE(live(1));
  EXPECT_FALSE(live(3));
  EXPECT_TRUE(crashed(1));
  EXPECT_FALSE(crashed(3));  // not laid out
  // Three views ended in one report, yet the change is committed once for the whole batch.
  EXPECT_EQ(hooks.commits, 1);
}

TEST_F(ViewFailure, AFailedSplitPaneLeavesTheTreeAndTheNextLiveTabIsShown) {
  split_one_and_two();
  ::testing::internal::CaptureStderr();
  handle_view_failure(state, hooks, item_id(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "view-create: native failure or presentation retirement\n");
  // The split is kept as a tree of a single leaf and is not reset, so code that reads it must cope
  // with one pane.
  ASSERT_TRUE(window().split.has_value());
  EXPECT_EQ(core::split_tree_leaves(*window().split), std::vector{item_id(2)});
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(hooks.activated, std::vector{item_id(2)});
  EXPECT_EQ(state.session_save.revision, 1u);
}

TEST_F(ViewFailure, AFailureDuringTheHttpsFallbackLoadsTheHttpAddressAgain) {
  ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(2)));
  // The fallback names the very tab that fails below, which is why the tab is recreated here and
  // not taken out of view.
  hooks.https_fallback = std::pair(item_id(2), std::string("http://t2.test/"));
  ::testing::internal::CaptureStderr();
  handle_view_failure(state, hooks, item_id(2));
  // The capture just keeps the failure line out of the test output; its text is checked in the
  // split pane test.
  static_cast<void>(::testing::internal::GetCapturedStderr());
  EXPECT_EQ(hooks.created, std::vector{item_id(2)});
  EXPECT_EQ(core::items_tab(state.tables.items, item_id(2))->url->href(), "http://t2.test/");
}

TEST_F(ViewFailure, EngineEventsReachTheirOwners) {
  using Kind = EngineEventKind;
  // The closing 7 is the memory figure that ends up in the table under the tab.
  EngineEvent report = EngineEvent::of<Kind::MemoryReport>(SleepReport{item_id(2), 1, kProfileA, 0, false, 7});
  EXPECT_TRUE(take_view_event(state, hooks, report));
  EXPECT_EQ(state.view_lifecycle.memory_use.at(item_id(2)), 7u);

  ViewReport commit;
  commit.view = item_id(2);
  // The serial of the commit becomes the generation of the presentation barrier, and the renderer
  // report below carries the same 3.
  commit.serial = 3;
  commit.text = "https://t2.test/";
  EngineEvent committed = EngineEvent::of<Kind::DocumentCommitted>(std::move(commit));
  EXPECT_TRUE(take_view_event(state, hooks, committed));
  EXPECT_EQ(state.chrome_presentation.presentation_barriers.at(item_id(2)).view_generation, 3u);

  ViewReport view;
  view.view = item_id(2);
  view.view_generation = 3;
  EngineEvent gone = EngineEvent::of<Kind::RendererGone>(view);
  EXPECT_TRUE(take_view_event(state, hooks, gone));
  EXPECT_FALSE(live(2));
  // With the view gone, a barrier left behind would belong to a view that no longer exists.
  EXPECT_FALSE(state.chrome_presentation.presentation_barriers.contains(item_id(2)));

  EngineEvent ended = EngineEvent::of<Kind::ProfileViewsEnded>(ProfileViewsReport{kProfileA, {item_id(3)}});
  EXPECT_TRUE(take_view_event(state, hooks, ended));
  EXPECT_FALSE(live(3));

  view.view = item_id(1);
  EngineEvent title = EngineEvent::of<Kind::TitleChanged>(view);
  // False tells the caller that the event was not taken here, unlike the four kinds above.
  EXPECT_FALSE(take_view_event(state, hooks, title));
}

}  // namespace view_failure_test
}  // namespace nomvel::app
