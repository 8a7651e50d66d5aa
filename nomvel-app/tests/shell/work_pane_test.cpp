// The Work pane through the program's dispatch: shown over the Work surface for an address or an existing tab,
// moved by generation, hidden, and ended with the space the window leaves.

#include "nomvel/app/shell/work_pane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/ipc/layout.hpp"
#include "program_shell_rig.hpp"

namespace nomvel::app {
namespace {
namespace work_pane_test {

using core::ids::ItemId;
using core::ids::SpaceId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

using test_support::kSpaceA2;
// Lies inside both window sizes that show it, 1200 by 800 and 1000 by 800, and is larger than the
// smallest pane of 480 by 320. Fitting therefore leaves it unchanged, and tests can compare a
// shown pane with it directly.
constexpr PaneRect kRect{10, 20, 500, 400};

// Window 1 (1200 by 800) shows Work over tab 1 of the Today tabs 1, 2 and 3 of space A; space A2 is the profile's
// other space.
struct Shell : test_support::ProgramShellRig {
  Shell() {
    add_tab(1);
    add_tab(2);
    add_tab(3);
    store_tool_view(state, 1, ToolView::Work);
  }
  // Null when there is no pane. Read it again after every message rather than keeping the pointer,
  // since a show, move or hide can replace or end what it points to.
  const WorkPaneState* pane() const { return focused_work_pane(state); }
  // Throws when window 1 has no pane entry, so call it only after a show or behind a contains
  // check. The entry outlasts a hide, which is why the count can still be read with no pane shown.
  std::uint32_t generation() const { return state.work_panes.at(1).generation; }
};

// Each case breaks one condition and leaves the rest valid, so the answer can be traced to that
// condition: kInvalidScope for the wrong place or tab, kInvalidInput for a bad size, rectangle or
// address.
TEST(WorkPane, AShowIsRefusedOutsideWorkForABadRectangleOrTargetAndChangesNothing) {
  struct Case {
    const char* name;
    // Plain function pointers, so the lambdas in the table capture nothing and reach the state
    // through the shell they are given. The preparation runs before the message is built and sent.
    void (*prepare)(Shell&);
    ShellMessage (*message)();
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"over a normal page", [](Shell& s) { store_tool_view(s.state, 1, ToolView::None); },
       [] { return show_work_pane_tab_message(item_id(2), kRect); }, answers::kInvalidScope},
      {"without a window", [](Shell& s) { s.state.tables.focused_window.reset(); },
       [] { return show_work_pane_url_message("https://a.test/", kRect); }, answers::kInvalidScope},
      {"a window 479 wide",
       [](Shell& s) {
         // One below the smallest pane width of 480, with a height that is ample, so the width
         // alone causes the refusal.
         s.window().width = 479;
         s.window().height = 800;
       },
       [] { return show_work_pane_url_message("https://a.test/", kRect); }, answers::kInvalidInput},
      {"a rectangle that is not finite", [](Shell&) {},
       [] { return show_work_pane_tab_message(item_id(2), {std::numeric_limits<double>::infinity(), 0, 500, 400}); },
       answers::kInvalidInput},
      {"an address that is not one", [](Shell&) {},
       [] { return show_work_pane_url_message("not an address", kRect); }, answers::kInvalidInput},
      {"a tab of another space",
       [](Shell& s) {
         // The tab does exist, which separates this case from the missing tab 8 although both get
         // the same answer. A failed assertion here leaves only the lambda, not the test around
         // it.
         ASSERT_TRUE(core::items_insert(s.state.tables.items,
                                        core::Item{item_id(9), std::nullopt,
                                                   core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today),
                                                   core::Tab{}}));
       },
       [] { return show_work_pane_tab_message(item_id(9), kRect); }, answers::kInvalidScope},
      {"a tab that does not exist", [](Shell&) {}, [] { return show_work_pane_tab_message(item_id(8), kRect); },
       answers::kInvalidScope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.prepare(shell);
    // Counted after the preparation, otherwise the tab 9 that one case inserts would look like a
    // tab opened by the refused show.
    const std::size_t items = shell.state.tables.items.size();
    EXPECT_EQ(shell.operate(c.message()), c.answer);
    EXPECT_EQ(shell.pane(), nullptr);
    EXPECT_EQ(shell.state.tables.items.size(), items);
    // The contains check comes first because generation() throws without an entry. An entry may
    // exist after a refusal, but its generation must still be 0.
    EXPECT_FALSE(shell.state.work_panes.contains(1) && shell.generation() != 0);
  }
}

// The pane is set in all four cases, even when the answer says the tab must first finish going to
// sleep. What differs is the work asked of the engine: nothing new, a created view or a
// restoration.
TEST(WorkPane, AnExistingTabIsMadeLiveOrWaitsForItsSleepToSettle) {
  struct Case {
    const char* name;
    void (*prepare)(Shell&);
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"live", [](Shell&) {}, answers::kNativePending},  // the layout that shows it is posted
      {"without a view", [](Shell& s) { s.tab(2).view_open = false; }, answers::kNativePending},
      {"asleep",
       [](Shell& s) {
         // A closed view alone means the tab needs a new view; together with a sleep record it
         // means the tab is asleep and is restored instead.
         s.tab(2).view_open = false;
         s.state.tabs.sleep_records[item_id(2)].generation = 5;
       },
       answers::kNativePending},
      {"being put to sleep", [](Shell& s) { s.state.view_lifecycle.pending_sleeps[item_id(2)].generation = 5; },
       answers::kWakePending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.admit_views();
    c.prepare(shell);
    EXPECT_EQ(shell.operate(show_work_pane_tab_message(item_id(2), kRect)), c.answer);
    ASSERT_NE(shell.pane(), nullptr);
    EXPECT_EQ(shell.pane()->item, item_id(2));
    // Read after the show, so this relies on the sleep record still being held while the
    // restoration is under way. If the show dropped the record, the asleep case would expect 0
    // restorations and fall into the check for a created view below.
    const bool asleep = shell.state.tabs.sleep_records.contains(item_id(2));
    EXPECT_EQ(shell.engine->restorations.size(), asleep ? 1u : 0u);
    // Only the case without a view gets in here. The live tab shares its answer but needs no new
    // view, so it is told apart by name, compared as text and not by pointer.
    if (c.answer == answers::kNativePending && !asleep && std::string_view(c.name) != "live") {
      EXPECT_TRUE(shell.live(2));
      ASSERT_FALSE(shell.engine->created.empty());
      EXPECT_EQ(shell.engine->created.back().first.item, item_id(2));
    }
  }
}

TEST(WorkPane, TheRectangleIsFittedIntoTheWindow) {
  struct Case {
    const char* name;
    PaneRect asked;
    PaneRect fitted;
  };
  // The size is settled before the position. In a window of 1000 by 800, a left edge of 900 with
  // width 480 would end at 1380, so it moves to 1000 - 480 = 520. A height of 100 grows to 320
  // first, and the top then moves from 700 to 800 - 320 = 480; placing it by the old height would
  // leave it at 700 and run past the bottom.
  const Case cases[] = {
      {"as asked", {10, 20, 500, 400}, {10, 20, 500, 400}},
      {"too narrow", {0, 0, 100, 400}, {0, 0, 480, 400}},
      {"past the right edge", {900, 0, 480, 400}, {520, 0, 480, 400}},
      {"too low and too far down", {0, 700, 600, 100}, {0, 480, 600, 320}},
      {"wider than the window", {-50, -10, 2000, 900}, {0, 0, 1000, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // Set before the show, because the rectangle is fitted to the size the window has at that
    // moment.
    shell.window().width = 1000;
    ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), c.asked)));
    ASSERT_NE(shell.pane(), nullptr);
    EXPECT_EQ(shell.pane()->rect, c.fitted);
  }
}

// The generation ties a move to the pane it was meant for, so a late move cannot shift the pane
// that replaced it.
TEST(WorkPane, AMoveCountsOnlyForTheCurrentPanesGeneration) {
  Shell shell;
  shell.window().width = 1000;
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
  const std::uint32_t first = shell.generation();
  EXPECT_EQ(first, 1u);
  // Showing another tab replaces the pane without a hide in between and still counts up, here from
  // 1 to 2.
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(3), kRect)));
  EXPECT_EQ(shell.generation(), first + 1);
  EXPECT_EQ(shell.pane()->item, item_id(3));

  // A move meant for the earlier pane is dropped; the current one's is fitted; an invalid one is dropped.
  shell.send(place_work_pane_message(first, {0, 0, 600, 500}));
  EXPECT_EQ(shell.pane()->rect, kRect);
  shell.send(place_work_pane_message(first + 1, {900, 0, 480, 500}));
  EXPECT_EQ(shell.pane()->rect, (PaneRect{520, 0, 480, 500}));
  // Carries the current generation, so only the rectangle can be the reason it is dropped. A value
  // that is not a number compares false with everything and cannot be fitted, so the previous
  // rectangle stays.
  shell.send(place_work_pane_message(first + 1, {std::numeric_limits<double>::quiet_NaN(), 0, 480, 500}));
  EXPECT_EQ(shell.pane()->rect, (PaneRect{520, 0, 480, 500}));

  // The generation after the largest is 1.
  EXPECT_EQ(next_work_pane_generation(std::numeric_limits<std::uint32_t>::max()), 1u);
  // 0 is skipped on wrapping, which keeps it apart as the value of a window that has not had a
  // pane.
  EXPECT_EQ(next_work_pane_generation(0), 1u);
  // Two steps from wrapping. The hide takes the count to the largest value and the next show to 1,
  // which proves that a hide counts as well, so a move sent before it does not match the pane
  // shown afterwards.
  shell.state.work_panes.at(1).generation = std::numeric_limits<std::uint32_t>::max() - 1;
  EXPECT_EQ(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)), answers::kNativePending);
  EXPECT_EQ(shell.generation(), std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
  EXPECT_EQ(shell.generation(), 1u);
}

// Whether the tab closes depends on the kind stored when the pane was shown: ExistingTab is left
// open, OpenedTab goes with the pane.
TEST(WorkPane, HidingClosesOnlyATabOpenedForThePane) {
  Shell shell;
  shell.admit_views();
  EXPECT_EQ(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)), answers::kUnchanged);

  // An existing tab stays open.
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
  EXPECT_EQ(shell.pane()->kind, WorkPaneKind::ExistingTab);
  // Answered by the layout the hidden pane leaves (posted).
  EXPECT_EQ(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)), answers::kNativePending);
  EXPECT_EQ(shell.pane(), nullptr);
  EXPECT_TRUE(shell.exists(item_id(2)));

  // A tab opened for an address gets its view and closes with the pane.
  ASSERT_TRUE(shell.operate(show_work_pane_url_message("https://pane.test/", kRect)));
  ASSERT_NE(shell.pane(), nullptr);
  EXPECT_EQ(shell.pane()->kind, WorkPaneKind::OpenedTab);
  // Copied out because the hide below ends the pane, and the id is needed afterwards to check that
  // the tab is gone.
  const ItemId opened = shell.pane()->item;
  ASSERT_TRUE(shell.exists(opened));
  EXPECT_EQ(core::items_get(shell.state.tables.items, opened)->placement,
            core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today));
  EXPECT_TRUE(shell.engine->has_view(opened));
  // The pane's tab joins the Today tabs without becoming the active one, so closing it later does
  // not change which tab is browsed.
  EXPECT_EQ(shell.window().active_item, item_id(1));
  EXPECT_TRUE(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)));
  EXPECT_FALSE(shell.exists(opened));
  EXPECT_EQ(shell.window().active_item, item_id(1));

  // "work.pane.close" hides it as well; a second hide finds nothing.
  ASSERT_TRUE(shell.operate(show_work_pane_url_message("https://pane.test/", kRect)));
  const ItemId again = shell.pane()->item;
  // Sent without an answer to look at, so the effect is read from the state: no pane and no tab.
  shell.send(text_command_message(kCommandIdKind, "work.pane.close"));
  EXPECT_EQ(shell.pane(), nullptr);
  EXPECT_FALSE(shell.exists(again));
  EXPECT_EQ(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)), answers::kUnchanged);
}

// The target is worked out from the current state on each call. The test therefore edits the state
// directly and expects the next read to follow, both when a condition is lost and when it returns.
TEST(WorkPane, ThePanesTabIsThePageTargetOnlyWhileWorkShowsIt) {
  Shell shell;
  // Used only for the hooks that the target query takes; the messages still go through the rig's
  // own dispatch.
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  TabLifecycleHooks& hooks = model;
  // With Work shown and no pane there is no target at all, not the browsed tab 1 hidden behind it.
  EXPECT_EQ(work_pane_target(shell.state, hooks), std::nullopt);
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
  EXPECT_EQ(work_pane_target(shell.state, hooks), item_id(2));
  shell.tab(2).view_open = false;
  EXPECT_EQ(work_pane_target(shell.state, hooks), std::nullopt);
  shell.tab(2).view_open = true;
  // Whether the tab can still show in the window is asked at each read, not only when the pane was shown.
  ASSERT_TRUE(core::items_move_to_root(shell.state.tables.items, item_id(2),
                                       core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today),
                                       std::nullopt));
  EXPECT_EQ(work_pane_target(shell.state, hooks), std::nullopt);
  ASSERT_TRUE(core::items_move_to_root(shell.state.tables.items, item_id(2),
                                       core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                       std::nullopt));
  EXPECT_EQ(work_pane_target(shell.state, hooks), item_id(2));
  // Without Work over it the browsed tab is the page in view, so the target becomes tab 1 and not
  // the pane's tab 2.
  store_tool_view(shell.state, 1, ToolView::None);
  EXPECT_EQ(work_pane_target(shell.state, hooks), item_id(1));
}

// The engine's last placement: the panes and the content frame.
std::vector<core::SplitPane> last_panes(const Shell& shell) {
  // Empty both when nothing was ever placed and when the last placement had no panes. A test that
  // expects empty should first have seen a pane placed, as the ones below do.
  return shell.engine->placed.empty() ? std::vector<core::SplitPane>{} : shell.engine->placed.back().first;
}
// The pane the chrome was last told of, in the rig's rectangle type; none when the last layout had no pane.
std::optional<ipc::WorkPaneLayout> told_pane(const Shell& shell) {
  // Guards back() on an empty list, but it also makes "never told" look like "told of no pane".
  // Check that layouts is not empty before relying on nullopt.
  if (shell.sink->layouts.empty()) return std::nullopt;
  return shell.sink->layouts.back().work_pane;
}

// The same rectangle has to reach two receivers: the engine, which places the view, and the
// chrome, which leaves a hole for it. Both are checked after the show, after a move and after the
// hide.
TEST(WorkPane, ThePanesTabIsPlacedInItsRectangleAndTheChromeToldOfTheHole) {
  Shell shell;
  const std::vector<core::SplitPane> shown{{item_id(2), kRect}};
  ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
  EXPECT_EQ(last_panes(shell), shown);
  // The content frame is the pane's rectangle too, not the whole window.
  EXPECT_EQ(shell.engine->placed.back().second, std::optional(kRect));
  const ipc::WorkPaneLayout told{item_id(2).to_string(), 10, 20, 500, 400, true, 1};
  EXPECT_EQ(told_pane(shell), told);
  // The chrome keeps the whole window for Work: it is laid out as without a page around it.
  ASSERT_FALSE(shell.desktop->chrome.empty());
  EXPECT_FALSE(shell.desktop->chrome.back().second);

  // A move of the current pane places the view anew and tells the chrome; a move that changes nothing tells nothing.
  shell.send(place_work_pane_message(1, {100, 50, 600, 500}));
  EXPECT_EQ(last_panes(shell), (std::vector<core::SplitPane>{{item_id(2), {100, 50, 600, 500}}}));
  ASSERT_TRUE(told_pane(shell));
  EXPECT_EQ(told_pane(shell)->x, 100);
  EXPECT_EQ(told_pane(shell)->width, 600);
  // Taken before the repeated move, so the same number serves twice: unchanged after the repeat,
  // and one higher after the forced projection.
  const std::size_t told_count = shell.sink->layouts.size();
  shell.send(place_work_pane_message(1, {100, 50, 600, 500}));
  EXPECT_EQ(shell.sink->layouts.size(), told_count);
  // A front-end that asks for everything again hears the hole again.
  forget_layout_projection(shell.state);
  static_cast<void>(project_window_layout(shell.state));
  ASSERT_EQ(shell.sink->layouts.size(), told_count + 1);
  EXPECT_EQ(shell.sink->layouts.back().work_pane, shell.sink->layouts[told_count - 1].work_pane);

  // The browsed tab behind Work is never placed with the pane.
  for (const auto& [panes, content] : shell.engine->placed) {
    EXPECT_TRUE(std::ranges::none_of(panes, [](const core::SplitPane& pane) { return pane.item == item_id(1); }));
  }

  // Hidden: nothing is placed over Work and the chrome hears the hole is gone.
  ASSERT_TRUE(shell.operate(ShellMessage(chrome_kind::kHideWorkPane)));
  EXPECT_EQ(last_panes(shell), std::vector<core::SplitPane>{});
  ASSERT_FALSE(shell.sink->layouts.empty());
  EXPECT_EQ(told_pane(shell), std::nullopt);
}

// Unlike a hide, these changes keep the pane: the chrome still hears its tab, marked as not
// presented, instead of hearing that there is no pane.
TEST(WorkPane, APaneWhoseTabCannotShowThereIsToldAsNotPresentedAndPlacesNothing) {
  struct Case {
    const char* name;
    void (*after_show)(Shell&);
  };
  const Case cases[] = {
      {"its view ended", [](Shell& s) { s.tab(2).view_open = false; }},
      {"moved to the other space",
       [](Shell& s) {
         ASSERT_TRUE(core::items_move_to_root(s.state.tables.items, item_id(2),
                                              core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today),
                                              std::nullopt));
       }},
      {"the window hidden", [](Shell& s) { s.state.window_layout.presentation_flags.app_window_shown = false; }},
      {"a prompt over the page", [](Shell& s) { s.state.window_layout.presentation_flags.prompt_shown = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    ASSERT_TRUE(shell.operate(show_work_pane_tab_message(item_id(2), kRect)));
    // Proves the pane was placed before the change, so the empty placement checked below is the
    // result of that change.
    ASSERT_EQ(last_panes(shell), (std::vector<core::SplitPane>{{item_id(2), kRect}}));
    c.after_show(shell);
    // The cases write to the state without sending a message, so the layout has to be projected by
    // hand for the engine and the chrome to hear of it.
    static_cast<void>(project_window_layout(shell.state));
    EXPECT_EQ(last_panes(shell), std::vector<core::SplitPane>{});
    ASSERT_TRUE(told_pane(shell));
    EXPECT_FALSE(told_pane(shell)->presented);
    EXPECT_EQ(told_pane(shell)->tab, item_id(2).to_string());
  }
}

// Both ways of leaving use a tab opened for an address, because its closing shows that the pane
// was ended as by a hide and not merely left undrawn. Each block has a shell of its own.
TEST(WorkPane, LeavingTheSpaceOrTheWorkSurfaceEndsThePane) {
  {
    Shell shell;
    ASSERT_TRUE(shell.operate(show_work_pane_url_message("https://pane.test/", kRect)));
    const ItemId opened = shell.pane()->item;
    // Work is taken away first, so the switch happens from the normal page; the pane must end with
    // its space even then.
    store_tool_view(shell.state, 1, ToolView::None);
    ASSERT_TRUE(shell.operate(space_command_message(space_command::Switch{kSpaceA2})));
    EXPECT_EQ(shell.pane(), nullptr);
    EXPECT_FALSE(shell.exists(opened));
    EXPECT_EQ(shell.window().active_space, kSpaceA2);
  }
  {
    // Another tool view in place of Work ends the pane too.
    Shell shell;
    ASSERT_TRUE(shell.operate(show_work_pane_url_message("https://pane.test/", kRect)));
    const ItemId opened = shell.pane()->item;
    ShellMessage settings(kOpenToolTabKind);
    // The message carries the tool view as a single byte at a fixed place, hence the cast from the
    // enum.
    settings.set_byte(kToolViewAt, static_cast<std::uint8_t>(ToolView::Settings));
    shell.send(std::move(settings));
    EXPECT_EQ(shell.pane(), nullptr);
    EXPECT_FALSE(shell.exists(opened));
  }
}

}  // namespace work_pane_test
}  // namespace
}  // namespace nomvel::app
