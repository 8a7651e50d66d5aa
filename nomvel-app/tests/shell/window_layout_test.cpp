// The focused window's layout pass and its geometry messages, against a recording engine and desktop.

#include "nomvel/app/shell/window_layout.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace window_layout_test {

using core::SplitRect;
using test_support::item_id;

// Every ordered comparison with this value is false, so a range check written without it in mind
// would let it through into the geometry.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the three kinds of events in separate lists in the order they arrive. The tests read the
// number of entries as the number of times the front-end was told.
struct LayoutSink : ShellEventSink {
  void window_layout(std::uint64_t, const WindowLayoutEvent& layout) override { events.push_back(layout); }
  void work_presentation(std::uint64_t, bool shown) override { work.push_back(shown); }
  void permission_prompt_placed(std::uint64_t, bool in_sidebar) override { prompts.push_back(in_sidebar); }
  std::vector<WindowLayoutEvent> events;
  std::vector<bool> work;
  std::vector<bool> prompts;
};

struct WindowLayout : ::testing::Test {
  // Builds the tables in the fixture and then moves them into the state, so the fixture's own
  // tables must not be used afterwards. No window is focused yet.
  WindowLayout() {
    for (std::uint64_t n = 1; n <= 3; ++n) {
      fixture.add_tab(n);
      // The address gives the tab a document. Without one it would count as still loading its
      // first and would get no pane.
      EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(n), *url::parse("https://a.test/")));
    }
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{test_support::kProfileA, "A"}));
    fixture.add_window(1, test_support::kProfileA, 1);
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // Points at the table inside the state, after the move, so the engine sees the changes a test
    // makes later.
    engine->items = &state.tables.items;
    state.ports.desktop_host = desktop;
    state.ports.events = sink;
  }
  ShellWindowRecord& window() { return state.tables.windows.records.at(1); }
  // Writes the focus and size straight into the tables without running a layout pass, so a test
  // still starts with an empty list of events.
  void focus() {
    state.tables.focused_window = 1;
    window().width = 1200;
    window().height = 800;
  }
  // Lays tab a out first and tab b after it, so split(1, 2) puts tab 1 on the left.
  void split(std::uint64_t a, std::uint64_t b) {
    core::SplitTree tree = core::SplitTree::leaf(item_id(a));
    EXPECT_TRUE(core::split_tree_insert_beside(tree, item_id(a), item_id(b), core::SplitAxis::SideBySide, false));
    window().split = std::move(tree);
  }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  std::shared_ptr<test_support::RecordingDesktop> desktop = std::make_shared<test_support::RecordingDesktop>();
  std::shared_ptr<LayoutSink> sink = std::make_shared<LayoutSink>();
  test_support::ModelStandIn model;
  ShellState state;
};

struct ClampCase {
  double in;
  double out;
};
// A width outside 56 to 460 moves to the nearest end, and a value that is no number becomes 56.
constexpr ClampCase kSidebarWidths[] = {{30, 56}, {500, 460}, {kNaN, 56}, {200, 200}, {56, 56}, {460, 460}};
// Unlike the width, an inset outside 0 to 64 is dropped to 0: 80 gives 0 and not 64.
constexpr ClampCase kCaptionInsets[] = {{80, 0}, {-1, 0}, {kNaN, 0}, {64, 64}, {12.5, 12.5}};

TEST_F(WindowLayout, SidebarWidthAndCaptionInsetAreHeldToTheirRanges) {
  for (const auto& c : kSidebarWidths) EXPECT_EQ(clamp_sidebar_width(c.in), c.out) << c.in;
  for (const auto& c : kCaptionInsets) EXPECT_EQ(clamp_caption_inset(c.in), c.out) << c.in;
  focus();
  set_sidebar_width(state, 30, true);
  // The stored width is the held one, so later layout code never meets the raw 30.
  EXPECT_EQ(window().chrome.sidebar_width, 56);
  EXPECT_EQ(engine->state_bytes, std::vector<std::uint8_t>{0});
  set_caption_inset(state, 80);
  EXPECT_EQ(window().chrome.caption_inset, 0);
}

struct CardCase {
  double sidebar;
  double width;
  double height;
  SplitRect frame;
};
// The card starts 8 in from the corner and is 16 wider than the sidebar, so 240 gives 256. In a
// window 200 wide it ends at the right edge, since 8 and 192 make 200. The height is 800 less 16,
// and a window too small for the margins gives zero and not a negative size.
constexpr CardCase kCards[] = {
    {240, 1200, 800, {8, 8, 256, 784}},
    {240, 200, 800, {8, 8, 192, 784}},
    {240, 4, 10, {8, 8, 0, 0}},
};

TEST_F(WindowLayout, TheCardFrame) {
  for (const auto& c : kCards) {
    window().chrome.sidebar_width = c.sidebar;
    window().width = c.width;
    window().height = c.height;
    EXPECT_EQ(sidebar_card_frame(window()), c.frame) << c.width;
  }
  focus();
  show_sidebar_card(state, true, false);
  EXPECT_TRUE(engine->cards.empty());  // not card capable
  set_card_mode(state, true, false);
  show_sidebar_card(state, true, false);
  EXPECT_TRUE(window().chrome.card_shown);
  EXPECT_EQ(engine->cards.back(), std::pair(SplitRect{8, 8, 256, 784}, true));
  set_app_window_shown(state, model, false);
  // Hiding the window takes the card down as well, so it is not still marked as shown when the
  // window returns.
  EXPECT_FALSE(window().chrome.card_shown);
}

TEST_F(WindowLayout, APassPlacesTheSplitInTheContentFrame) {
  focus();
  split(1, 2);
  EXPECT_EQ(project_window_layout(state), LayoutResult::Accepted);
  ASSERT_EQ(sink->events.size(), 1u);
  const auto& event = sink->events[0];
  ASSERT_TRUE(event.content);
  ASSERT_EQ(event.placements.size(), 2u);
  EXPECT_EQ(event.placements[0].item, item_id(1));
  // The front-end and the engine get the same rectangles, otherwise the drawn frame and the page
  // would drift apart.
  EXPECT_EQ(engine->placed.back().first, event.placements);
  // The engine's stage lays the views out by the split they were laid out from.
  EXPECT_EQ(engine->laid_out.back(), (std::vector{item_id(1), item_id(2)}));
  EXPECT_EQ(desktop->chrome.back(), std::pair(std::uint64_t{1}, true));

  // The engine's answer decides the result of the pass: 1 comes out as not placed and 2 as
  // unsupported.
  engine->answers["layout"] = 1;
  EXPECT_EQ(project_window_layout(state), LayoutResult::NotPlaced);
  engine->answers["layout"] = 2;
  EXPECT_EQ(project_window_layout(state), LayoutResult::Unsupported);
  // The desktop is asked before the engine. The count taken next stays the same because its
  // refusal ends the pass.
  desktop->accept = false;
  const auto placed = engine->placed.size();
  EXPECT_EQ(project_window_layout(state), LayoutResult::NotPlaced);
  EXPECT_EQ(engine->placed.size(), placed);  // the engine is not called
}

// A video window's video takes the window above the band its controls are drawn in; the chrome keeps the whole
// window beneath it.
TEST_F(WindowLayout, AVideoWindowsPageLeavesTheBandAtItsFootToItsControls) {
  focus();
  window().width = 480;
  window().height = 322;
  // An entry for window 1 is what makes it a video window. Its content then starts at the left
  // edge and has the full width, so the sidebar takes no room.
  state.tab_windows.compact_parents[1] = 2;
  EXPECT_EQ(project_window_layout(state), LayoutResult::Accepted);
  ASSERT_EQ(sink->events.size(), 1u);
  ASSERT_TRUE(sink->events[0].content);
  EXPECT_EQ(*sink->events[0].content, (SplitRect{0, 0, 480, 322 - core::kBottomBandHeight}));
  // A normal window of the same size keeps its column beside the page.
  state.tab_windows.compact_parents.clear();
  EXPECT_EQ(project_window_layout(state), LayoutResult::Accepted);
  ASSERT_TRUE(sink->events.back().content);
  EXPECT_GT(sink->events.back().content->x, 0);
}

// A tab loading its first document keeps the page area but gets no pane until the document committed: placed
// while it loads, its view was shown once its first load settled, before the commit that holds it hidden until the
// chrome verified it, and taken away again by the next layout. A tab with a document keeps its pane meanwhile.
TEST_F(WindowLayout, ATabLoadingItsFirstDocumentGetsNoPaneUntilItCommits) {
  const struct {
    const char* name;
    bool split;
    // The panes expected before the commit: none when the loading tab is alone, and just its
    // neighbour when it shares a split.
    std::vector<core::ids::ItemId> while_loading;
  } cases[] = {{"alone", false, {}}, {"beside a page", true, {item_id(1)}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also puts the size back to 1200 by 800, so the resize to 1000 by 700 at the end is a real
    // change in both rows.
    focus();
    window().split.reset();
    if (c.split) split(1, 2);
    window().active_item = item_id(2);
    // The constructor gave this tab an address. It has to be cleared before navigating, or the tab
    // would count as having a document already.
    ASSERT_TRUE(core::items_reset_title_and_url(state.tables.items, item_id(2)));
    ASSERT_TRUE(core::items_navigate_tab(state.tables.items, item_id(2), "https://b.test/").has_value());
    // Looks at the newest event every time it is called, so the same helper serves before and
    // after the commit.
    const auto panes = [&] {
      std::vector<core::ids::ItemId> items;
      for (const core::SplitPane& pane : sink->events.back().placements) items.push_back(pane.item);
      return items;
    };
    static_cast<void>(project_window_layout(state));
    ASSERT_FALSE(sink->events.empty());
    EXPECT_TRUE(sink->events.back().content);
    EXPECT_EQ(panes(), c.while_loading);
    EXPECT_EQ(engine->placed.back().first, sink->events.back().placements);
    // The loading tab keeps its place in the tree the engine lays the window out by, hidden there.
    EXPECT_EQ(std::ranges::count(engine->laid_out.back(), item_id(2)), 1);

    // Setting the address stands for the commit. The resize that follows runs the pass, so no
    // direct call is needed.
    ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(2), *url::parse("https://b.test/")));
    window_resized(state, 1000, 700);
    EXPECT_EQ(std::ranges::count(panes(), item_id(2)), 1);
  }
}

TEST_F(WindowLayout, AHiddenWindowOrAModalPromptWithholdsTheContentFrame) {
  focus();
  set_app_window_shown(state, model, false);
  // Hiding runs a pass by itself, and the front-end still gets an event, one without content or
  // panes.
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].content, std::nullopt);
  EXPECT_TRUE(sink->events[0].placements.empty());
  EXPECT_FALSE(sink->events[0].app_window_shown);

  set_app_window_shown(state, model, true);
  EXPECT_TRUE(sink->events.back().content);
  // The flag is set directly and starts no pass, so the pass is run by hand. A prompt over the
  // page withholds the content, while one in the sidebar leaves the page free.
  state.window_layout.presentation_flags.prompt_shown = true;
  static_cast<void>(project_window_layout(state));
  EXPECT_EQ(sink->events.back().content, std::nullopt);
  state.window_layout.presentation_flags.prompt_in_sidebar = true;
  static_cast<void>(project_window_layout(state));
  EXPECT_TRUE(sink->events.back().content);
}

TEST_F(WindowLayout, AResizeBeforeAnyFocusIsKeptAndAppliedLater) {
  window_resized(state, 1000, 700);
  set_caption_inset(state, 20);
  // With no window focused, the size and the inset have nowhere to go and are held back in the
  // layout state.
  EXPECT_EQ(window().width, 0);
  EXPECT_EQ(project_window_layout(state), LayoutResult::NotPlaced);
  state.tables.focused_window = 1;
  // The first pass with a focused window applies what was held back, and then the pending size is
  // dropped so that it cannot overwrite a later one.
  static_cast<void>(project_window_layout(state));
  EXPECT_EQ(window().width, 1000);
  EXPECT_EQ(window().height, 700);
  EXPECT_EQ(window().chrome.caption_inset, 20);
  EXPECT_FALSE(state.window_layout.pending_window_size);
}

TEST_F(WindowLayout, ADividerDragPreviewsAndIsCancelledWhenTheSplitChanged) {
  focus();
  split(1, 2);
  static_cast<void>(project_window_layout(state));
  // This refers into the recorded events, so the two coordinates are worked out from it before any
  // further pass could add an event and move the list.
  const auto& panes = sink->events.back().placements;
  // The middle of the gap between the right edge of the first pane and the left edge of the
  // second, where the divider can be grabbed.
  const double divider_x = (panes[0].rect.x + panes[0].rect.width + panes[1].rect.x) / 2;
  const double y = panes[0].rect.y + 10;
  begin_split_divider_drag(state, {divider_x, y});
  ASSERT_TRUE(state.window_layout.divider_drag_state);
  drag_split_divider(state, {divider_x + 100, y});
  ASSERT_TRUE(state.window_layout.divider_drag_state->preview_ratio);
  // The split began with equal halves, so moving the divider to the right must raise the share of
  // the first pane.
  EXPECT_GT(*state.window_layout.divider_drag_state->preview_ratio, 0.5);
  ASSERT_EQ(engine->guides.size(), 1u);
  ASSERT_TRUE(engine->guides[0]);
  EXPECT_EQ(engine->guides[0]->width, 2);
  // The guide is 2 wide and centred on the pointer, so its left edge lies 1 before it, with 1 of
  // tolerance.
  EXPECT_NEAR(engine->guides[0]->x, divider_x + 100 - 1, 1.0);

  // The pair under the drag is now another one, and a ratio taken from the old panes must not be
  // applied to it. The next move therefore ends the drag and takes the guide away.
  split(1, 3);
  drag_split_divider(state, {divider_x + 150, y});
  EXPECT_FALSE(state.window_layout.divider_drag_state);
  ASSERT_EQ(engine->guides.size(), 2u);
  EXPECT_EQ(engine->guides[1], std::nullopt);
}

TEST_F(WindowLayout, SuppressionAndThePromptsPlaceRunAPassOnlyWhenTheyChange) {
  focus();
  set_layout_suppressed(state, true);
  // Repeating the same value runs no pass, which the count of 1 below confirms.
  set_layout_suppressed(state, true);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].content, std::nullopt);
  set_layout_suppressed(state, false);
  EXPECT_TRUE(sink->events.back().content);
  state.window_layout.presentation_flags.prompt_shown = true;
  set_prompt_in_sidebar(state, true);
  EXPECT_TRUE(sink->events.back().content);
  set_prompt_in_sidebar(state, false);
  EXPECT_EQ(sink->events.back().content, std::nullopt);
  // Two passes from the suppression and two from the prompt's place. Setting the shown flag
  // directly and the repeated call added none.
  EXPECT_EQ(sink->events.size(), 4u);

  show_sidebar_resize_guide(state, true, 100);
  show_sidebar_resize_guide(state, false, 100);
  // Showing gives the frame and hiding gives an empty value, so the engine hears of both.
  EXPECT_EQ(engine->guides, (std::vector<std::optional<SplitRect>>{SplitRect{106, 8, 2, 784}, std::nullopt}));
}

TEST_F(WindowLayout, TheResizeGuideFrame) {
  focus();
  EXPECT_EQ(sidebar_resize_guide_frame(false, 100, window()), std::nullopt);
  // The guide stands 6 to the right of the width, so 100 gives 106. A width of 1000 is first held
  // to 460 and gives 466.
  EXPECT_EQ(sidebar_resize_guide_frame(true, 100, window()), (SplitRect{106, 8, 2, 784}));
  EXPECT_EQ(sidebar_resize_guide_frame(true, 1000, window()), (SplitRect{466, 8, 2, 784}));
  window().chrome.card_capable = true;
  // A card-capable window adds another 16, so 100 gives 122. A value that is no number counts as
  // the smallest width of 56 and gives 78.
  EXPECT_EQ(sidebar_resize_guide_frame(true, 100, window()), (SplitRect{122, 8, 2, 784}));
  EXPECT_EQ(sidebar_resize_guide_frame(true, kNaN, window()), (SplitRect{78, 8, 2, 784}));
}

TEST_F(WindowLayout, TheWorkPaneTabFillsTheWindowWhileItCanBePresented) {
  focus();
  // Gives tab 2 of window 1 the Work pane although tab 1 is the active one, so the pane found
  // below must come from the slot.
  state.window_layout.work_presentation_slot = WorkPresentationSlot{item_id(2), 1, false};
  state.projections.tool_view_windows.insert(1);  // the Work view covers the browser
  EXPECT_EQ(project_window_layout(state), LayoutResult::Accepted);
  ASSERT_TRUE(sink->events.back().content);
  // The frame is the whole window, without the sidebar column or the margins a normal page has.
  EXPECT_EQ(*sink->events.back().content, (SplitRect{0, 0, 1200, 800}));
  ASSERT_EQ(sink->events.back().placements.size(), 1u);
  EXPECT_EQ(sink->events.back().placements[0].item, item_id(2));
  EXPECT_TRUE(sink->events.back().work_presentation);
  static_cast<void>(project_window_layout(state));
  EXPECT_EQ(sink->work, std::vector{true});  // told once

  // The tab's view ended: the slot is emptied, the engine lets it go and the front-end hears it.
  core::Item item = *core::items_get(state.tables.items, item_id(2));
  std::get<core::Tab>(item.kind).view_open = false;
  static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item_id(2)}));
  ASSERT_TRUE(core::items_insert(state.tables.items, item));
  static_cast<void>(project_window_layout(state));
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
  EXPECT_EQ(engine->released, std::vector{item_id(2)});
  EXPECT_EQ(sink->work, (std::vector{true, false}));
  // With the slot empty the tool view still covers the browser, so there is no ordinary content to
  // fall back to.
  EXPECT_EQ(sink->events.back().content, std::nullopt);

  // An engine that cannot present it releases the slot without a word to the front-end.
  engine->can_present = false;
  state.window_layout.work_presentation_slot = WorkPresentationSlot{item_id(3), 1, false};
  static_cast<void>(project_window_layout(state));
  EXPECT_FALSE(state.window_layout.work_presentation_slot);
  // The two entries are the ones from before, so this release added no event.
  EXPECT_EQ(sink->work.size(), 2u);
}

TEST_F(WindowLayout, ATransientTabIsLaidOverTheToolView) {
  focus();
  state.projections.tool_view_windows.insert(1);
  // The floating frame becomes the content as it stands. The tab is named as the overlay and gets
  // no pane, since it is no part of the split.
  state.window_layout.transient_tab = TransientTab{1, item_id(3), SplitRect{100, 100, 600, 400}};
  static_cast<void>(project_window_layout(state));
  const auto& event = sink->events.back();
  EXPECT_EQ(event.content, (SplitRect{100, 100, 600, 400}));
  EXPECT_EQ(event.overlay_item, item_id(3).to_string());
  EXPECT_TRUE(event.placements.empty());
  // Too small a window for a floating frame: no overlay.
  window().width = 400;
  static_cast<void>(project_window_layout(state));
  EXPECT_EQ(sink->events.back().content, std::nullopt);
  EXPECT_EQ(sink->events.back().overlay_item, std::nullopt);
}

TEST_F(WindowLayout, APageWaitsForItsProfilesContentPolicy) {
  focus();
  state.window_layout.profiles_without_content_policy.insert(test_support::kProfileA);
  static_cast<void>(project_window_layout(state));
  EXPECT_EQ(sink->events.back().content, std::nullopt);
  // The desktop is still called while the page waits, but with false, and the page returns once
  // the profile is no longer in the set.
  EXPECT_EQ(desktop->chrome.back(), std::pair(std::uint64_t{1}, false));
  state.window_layout.profiles_without_content_policy.clear();
  static_cast<void>(project_window_layout(state));
  EXPECT_TRUE(sink->events.back().content);
}

TEST_F(WindowLayout, APromptIsEmittedAgainWhenItsPlacementChanged) {
  focus();
  state.window_layout.presentation_flags.prompt_shown = true;
  static_cast<void>(project_window_layout(state));
  static_cast<void>(project_window_layout(state));
  state.window_layout.presentation_flags.prompt_in_sidebar = true;
  static_cast<void>(project_window_layout(state));
  // Three passes give two events: the second pass found the placement unchanged and stayed silent,
  // and the third found it moved into the sidebar.
  EXPECT_EQ(sink->prompts, (std::vector{false, true}));
}

TEST_F(WindowLayout, HidingTheWindowLooksAtTheActiveTabAndThePromptAgain) {
  focus();
  set_app_window_shown(state, model, false);
  EXPECT_EQ(model.touched, std::vector{item_id(1)});
  EXPECT_EQ(model.prompt_rechecks, 1);
  set_app_window_shown(state, model, true);
  // Showing the window again asks for no further check, so the count stays at the one from hiding.
  EXPECT_EQ(model.prompt_rechecks, 1);
}

TEST_F(WindowLayout, TheDropTargetIsThePaneUnderThePointer) {
  focus();
  split(1, 2);
  static_cast<void>(project_window_layout(state));
  // This one is a copy, so later passes that add events cannot disturb it.
  const auto panes = sink->events.back().placements;
  // Five in from the left edge and halfway down, so the left side is clearly the nearest one.
  const core::SplitPoint right_pane_left_edge{panes[1].rect.x + 5, panes[1].rect.y + panes[1].rect.height / 2};
  const auto target = drop_target_at_point(state, right_pane_left_edge);
  ASSERT_TRUE(target);
  EXPECT_EQ(target->item, item_id(2));
  EXPECT_EQ(target->side, core::SplitDropSide::Left);
  EXPECT_EQ(drop_target_at_point(state, {-10, -10}), std::nullopt);

  take_drop_pointer(state, kDropPointerOver, right_pane_left_edge);
  // This report is not a pointer over the window, so the hover mark is taken away even though the
  // point still lies in a pane.
  take_drop_pointer(state, 2, right_pane_left_edge);
  ASSERT_EQ(engine->hovers.size(), 2u);
  EXPECT_EQ(engine->hovers[0], target);
  EXPECT_EQ(engine->hovers[1], std::nullopt);

  state.projections.tool_view_windows.insert(1);
  // The same point gave a pane before. While the tool view covers the browser there is no pane to
  // drop on.
  EXPECT_EQ(drop_target_at_point(state, right_pane_left_edge), std::nullopt);
}

}  // namespace window_layout_test
}  // namespace nomvel::app
