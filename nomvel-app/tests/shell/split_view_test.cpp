// The split view operations against the real items table and layout pass, a model stand-in and a recording engine.

#include "nomvel/app/shell/split_view.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace split_view_test {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;

// The answer when a window has no room for another pane.
constexpr OperationAnswer kNoLayout{OperationOutcome::Rejected, OperationReason::LayoutUnavailable};

// Waking a tab gives it a view at once.
struct WakeAtOnce : SplitViewHooks {
  // Notes the request first, so even an item that is not in the table is counted. The table hands
  // out a const pointer, hence the cast to set the flag in place; std::get throws if the item is
  // not a tab.
  std::uint8_t wake_item_view(ShellState& state, ItemId item) override {
    woken.push_back(item);
    const auto* found = core::items_get(state.tables.items, item);
    if (found) std::get<core::Tab>(const_cast<core::Item*>(found)->kind).view_open = true;
    return 0;
  }
  std::vector<ItemId> woken;
};

// Sets up one window of 1200 by 800 and ten tabs, more than the eight panes allowed, so that some
// are left over for the refusals.
struct SplitView : ::testing::Test {
  SplitView() {
    for (std::uint64_t n = 1; n <= 10; ++n) {
      fixture.add_tab(n, test_support::kSpaceA, n == 1);
      EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(n), *url::parse("https://a.test/")));
    }
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{test_support::kProfileA, "A"}));
    auto& w = fixture.add_window(1, test_support::kProfileA, 1);
    w.width = 1200;
    w.height = 800;
    fixture.shell.focused_window = 1;
    // The tables move from the fixture into the state. From here on the tests must use the state,
    // as the fixture's copy has been moved from.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // Taken only after the move, so that the engine looks at the table the operations change and
    // not at the emptied one.
    engine->items = &state.tables.items;
  }
  ShellWindowRecord& window() { return state.tables.windows.records.at(1); }
  // An unsplit window gives an empty list, not a list of its one shown tab.
  std::vector<ItemId> panes() {
    return window().split ? core::split_tree_leaves(*window().split) : std::vector<ItemId>{};
  }
  // Needs a split whose top node is a branch, so the tests establish that the window is split
  // before calling it.
  const core::SplitBranch& root() { return std::get<core::SplitBranch>(window().split->node); }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  test_support::ModelStandIn model;
  WakeAtOnce wake;
  ShellState state;
};

TEST_F(SplitView, AWindowHoldsAtMostEightPanes) {
  for (std::uint64_t n = 2; n <= 8; ++n) {
    EXPECT_EQ(split_with_tab(state, model, wake, item_id(n), core::SplitAxis::SideBySide), answers::kApplied) << n;
    // Tab 2 is already beside the others, so asking again changes nothing and must not add to the
    // counts checked at the end.
    if (n == 3) EXPECT_EQ(split_with_tab(state, model, wake, item_id(2), core::SplitAxis::SideBySide), answers::kUnchanged);
  }
  EXPECT_EQ(panes().size(), 8u);
  EXPECT_EQ(split_with_tab(state, model, wake, item_id(9), core::SplitAxis::SideBySide), kNoLayout);
  EXPECT_EQ(panes().size(), 8u);
  // Tab 3 is a pane already, yet in a full window it is refused like the new tab 9, while tab 1
  // counts as no change.
  EXPECT_EQ(split_with_tab(state, model, wake, item_id(3), core::SplitAxis::SideBySide), kNoLayout);
  EXPECT_EQ(split_with_tab(state, model, wake, item_id(1), core::SplitAxis::SideBySide), answers::kUnchanged);
  // Seven splits applied, for tabs 2 to 8. The refused and unchanged requests neither touched nor
  // woke a tab.
  EXPECT_EQ(model.touched.size(), 7u);
  EXPECT_EQ(wake.woken.size(), 7u);
}

TEST_F(SplitView, SplittingWithAnAsleepTabWaitsForItsWake) {
  state.tabs.sleep_records[item_id(2)] = AsleepRecord{};
  EXPECT_EQ(split_with_tab(state, model, wake, item_id(2), core::SplitAxis::SideBySide),
            (OperationAnswer{OperationOutcome::Deferred, OperationReason::DiscardCompletionPending}));
  // The pane is laid out at once although the answer is deferred; only the wake is outstanding.
  EXPECT_EQ(panes(), (std::vector{item_id(1), item_id(2)}));
}

TEST_F(SplitView, ADroppedTabTakesTheZonesAxisAndSide) {
  struct Case {
    const char* name;
    core::SplitDropSide zone;
    core::SplitAxis axis;
    bool before;
  };
  static constexpr Case kCases[] = {
      {"top", core::SplitDropSide::Top, core::SplitAxis::Stacked, true},
      {"right", core::SplitDropSide::Right, core::SplitAxis::SideBySide, false},
  };
  for (const auto& c : kCases) {
    // The first case leaves a split with tab 4 in it. It is dropped, and the layout is projected
    // again, so that the search below sees a single pane.
    window().split.reset();
    static_cast<void>(project_window_layout(state));
    std::optional<core::SplitPoint> point;
    // Searches the window in steps of 10 for a point in the wanted zone, so the test does not
    // depend on the exact size of the zones.
    for (double x = 0; x < 1200 && !point; x += 10) {
      for (double y = 0; y < 800 && !point; y += 10) {
        const auto target = drop_target_at_point(state, {x, y});
        if (target && target->side == c.zone) point = core::SplitPoint{x, y};
      }
    }
    ASSERT_TRUE(point) << c.name;
    const auto hovers = engine->hovers.size();
    EXPECT_EQ(drop_tab(state, model, wake, item_id(4), point->x, point->y), answers::kApplied) << c.name;
    ASSERT_TRUE(window().split) << c.name;
    EXPECT_EQ(root().axis, c.axis) << c.name;
    // Top puts the dropped tab first, giving 4, 1; Right puts it second, giving 1, 4.
    EXPECT_EQ(panes(), c.before ? (std::vector{item_id(4), item_id(1)}) : (std::vector{item_id(1), item_id(4)}))
        << c.name;
    // The drop sends the engine exactly one more hover, and an empty one, which takes the
    // highlight away.
    ASSERT_EQ(engine->hovers.size(), hovers + 1) << c.name;
    EXPECT_EQ(engine->hovers.back(), std::nullopt) << c.name;
  }
  // A point outside the window hits no zone, so nothing is split.
  EXPECT_EQ(drop_tab(state, model, wake, item_id(4), -50, -50), answers::kUnchanged);
}

TEST_F(SplitView, LeavingOrEndingASplit) {
  EXPECT_EQ(unsplit(state, model), answers::kUnchanged);
  EXPECT_EQ(leave_split(state, model, item_id(2)), answers::kUnchanged);
  ASSERT_EQ(split_with_tab(state, model, wake, item_id(2), core::SplitAxis::SideBySide), answers::kApplied);
  EXPECT_EQ(leave_split(state, model, item_id(2)), answers::kApplied);
  EXPECT_FALSE(window().split);  // one tab left is no split
  // Split again up to three panes, because leaving three must keep a split of two, while leaving
  // two ends it.
  ASSERT_EQ(split_with_tab(state, model, wake, item_id(2), core::SplitAxis::SideBySide), answers::kApplied);
  ASSERT_EQ(split_with_tab(state, model, wake, item_id(3), core::SplitAxis::SideBySide), answers::kApplied);
  EXPECT_EQ(leave_split(state, model, item_id(3)), answers::kApplied);
  EXPECT_EQ(panes(), (std::vector{item_id(1), item_id(2)}));
  EXPECT_EQ(unsplit(state, model), answers::kApplied);
  EXPECT_FALSE(window().split);
}

TEST_F(SplitView, ReleasingTheDividerWritesTheDraggedRatio) {
  EXPECT_EQ(release_divider(state, std::nullopt), answers::kUnchanged);
  ASSERT_EQ(split_with_tab(state, model, wake, item_id(2), core::SplitAxis::SideBySide), answers::kApplied);
  std::optional<core::SplitPoint> grab;
  // Tries each position along the middle height until a drag begins. A miss leaves the drag state
  // empty, so the state itself tells when the divider is found.
  for (double x = 0; x < 1200 && !grab; x += 1) {
    begin_split_divider_drag(state, {x, 400});
    if (state.window_layout.divider_drag_state) grab = core::SplitPoint{x, 400};
  }
  ASSERT_TRUE(grab);
  const auto revision = state.session_save.revision;
  // A move of 150 is an eighth of the 1200 wide window, so a divider near the middle ends well
  // past 0.55; the loose bound avoids tying the test to exact geometry.
  EXPECT_EQ(release_divider(state, core::SplitPoint{grab->x + 150, 400}), answers::kApplied);
  EXPECT_FALSE(state.window_layout.divider_drag_state);
  EXPECT_GT(root().ratio, 0.55);
  EXPECT_GT(state.session_save.revision, revision);
  ASSERT_FALSE(engine->guides.empty());
  // The last guide is empty: the drag line disappears when the divider is released.
  EXPECT_EQ(engine->guides.back(), std::nullopt);
}

TEST_F(SplitView, AWorkPresentationIsReleasedWhileAPromptIsShown) {
  state.window_layout.presentation_flags.prompt_shown = true;
  // While the prompt is up the item is handed back to the engine instead of taking the slot.
  present_work_item(state, model, item_id(1), true);
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
  EXPECT_EQ(engine->released, std::vector{item_id(1)});

  state.window_layout.presentation_flags.prompt_shown = false;
  present_work_item(state, model, item_id(1), true);
  ASSERT_TRUE(state.window_layout.work_presentation_slot);
  EXPECT_EQ(state.window_layout.work_presentation_slot->item, item_id(1));
  // Tab 2 is not on show, so it is released even though no prompt stands in the way.
  present_work_item(state, model, item_id(2), true);  // not a pane of the window
  EXPECT_EQ(engine->released.back(), item_id(2));
  present_work_item(state, model, item_id(1), false);
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
}

TEST(SplitShape, ComparesShapeAndChecksOnlyTheProposedRatios) {
  const auto a = item_id(1);
  const auto b = item_id(2);
  // Builds a split of the two tabs, with the second leaf being whichever one is not first, so a
  // single argument flips the order.
  const auto tree = [&](core::SplitAxis axis, double ratio, ItemId first) {
    return *core::SplitTree::branch(axis, ratio, core::SplitTree::leaf(first),
                                   core::SplitTree::leaf(first == a ? b : a));
  };
  // The current ratio of 0.99 lies beyond what is accepted for a proposal, yet it does not spoil
  // the match. The proposed 0.95 is still allowed and 0.96 is not.
  const auto current = tree(core::SplitAxis::SideBySide, 0.99, a);
  EXPECT_TRUE(same_split_shape(current, tree(core::SplitAxis::SideBySide, 0.95, a)));
  EXPECT_FALSE(same_split_shape(current, tree(core::SplitAxis::SideBySide, 0.96, a)));
  // NaN compares false with any number, so a check that only looks for values out of range would
  // let it through.
  EXPECT_FALSE(
      same_split_shape(current, tree(core::SplitAxis::SideBySide, std::numeric_limits<double>::quiet_NaN(), a)));
  // The ratio of 0.5 is acceptable here and in the next check, so only the axis, and then the
  // order of the tabs, can cause the mismatch.
  EXPECT_FALSE(same_split_shape(current, tree(core::SplitAxis::Stacked, 0.5, a)));
  EXPECT_FALSE(same_split_shape(current, tree(core::SplitAxis::SideBySide, 0.5, b)));
}

}  // namespace split_view_test
}  // namespace nomvel::app
