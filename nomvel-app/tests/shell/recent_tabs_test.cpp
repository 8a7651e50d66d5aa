// The recent order of a window's tabs, the keyboard command that jumps back to the previous tab and the tab switcher
// session, against the real items table with commits that run the recent-tabs step as the shell's commit does.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace recent_tabs_test {

using namespace test_support;
namespace act = ipc::tab_switcher_action;

// Every commit brings the recent order up to date, as the shell's commit does.
struct CommittingModel : ModelStandIn {
  std::uint8_t commit_shell_changes(ShellState& state) override {
    update_recent_tabs(state, *this, *hooks);
    return ModelStandIn::commit_shell_changes(state);
  }
  std::uint8_t close_shell_tab(ShellState& state, ItemId item) override {
    const auto flags = ModelStandIn::close_shell_tab(state, item);
    update_recent_tabs(state, *this, *hooks);
    return flags;
  }
  TabWindowHooks* hooks = nullptr;
};

// Tabs 1, 2 and 3 of window 1, visited 3, 2, 1: the recent order is 1 (active), 2, 3.
struct RecentTabs : ShellAreasFixture {
  RecentTabs() {
    model.hooks = &hooks;
    for (std::uint64_t n : {1, 2, 3}) add_tab(n);
    visit({3, 2, 1});
  }
  void visit(std::initializer_list<std::uint64_t> tabs) {
    for (const auto n : tabs) {
      window().active_item = item_id(n);
      update_recent_tabs(state, model, hooks);
    }
  }
  std::vector<ItemId> order() { return state.recent_tabs.orders[1]; }
  void open(std::uint64_t session, bool keyboard, bool reverse = false) {
    ShellMessage message(kTabSwitcherOpenKind);
    message.set_word(8, session).set_byte(16, reverse ? 1 : 0).set_byte(17, keyboard ? 1 : 0);
    take_tab_switcher_message(state, model, hooks, message);
  }
  void shown(std::uint64_t session) {
    ShellMessage message(kTabSwitcherShownKind);
    message.set_word(8, session);
    take_tab_switcher_message(state, model, hooks, message);
  }
  void act(std::uint64_t session, ipc::TabSwitcherAction action) {
    ShellMessage message(kTabSwitcherActionKind);
    message.set_word(8, session).attach(16, std::move(action));
    take_tab_switcher_message(state, model, hooks, message);
  }
  // The last switcher event: its state, or none for the switcher's end.
  const std::optional<ipc::TabSwitcherState>& last_event() {
    EXPECT_FALSE(sink->switchers.empty());
    return sink->switchers.back().second;
  }
  std::vector<std::string> shown_ids() {
    std::vector<std::string> out;
    for (const auto& entry : last_event()->entries) out.push_back(entry.tab_id);
    return out;
  }

  CommittingModel model;
};

TEST_F(RecentTabs, TheKeyboardCommandJumpsToThePreviousTabOrTheLeastRecentOne) {
  struct Case {
    bool reverse;
    std::uint64_t activated;
    std::initializer_list<std::uint64_t> order_after;
  };
  static constexpr Case kCases[] = {{false, 2, {2, 1, 3}}, {true, 3, {3, 1, 2}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.reverse);
    visit({3, 2, 1});
    ASSERT_EQ(order(), item_ids({1, 2, 3}));
    EXPECT_EQ(switch_to_recent_tab(state, model, c.reverse), OperationAnswer{});
    EXPECT_EQ(window().active_item, item_id(c.activated));
    EXPECT_EQ(order(), item_ids(c.order_after));
    // A commit that leaves the same tab active does not reorder the list.
    static_cast<void>(model.commit_shell_changes(state));
    EXPECT_EQ(order(), item_ids(c.order_after));
  }
}

TEST_F(RecentTabs, WithOneTabTheKeyboardCommandChangesNothing) {
  static_cast<void>(core::items_remove_many(state.tables.items, item_ids({2, 3})));
  update_recent_tabs(state, model, hooks);
  EXPECT_EQ(switch_to_recent_tab(state, model, false),
            (OperationAnswer{ipc::OperationOutcome::NoOp, ipc::OperationReason::StateUnchanged}));
  EXPECT_TRUE(model.activated.empty());
}

TEST_F(RecentTabs, AWebTabWithNeitherViewNorAddressIsLeftOutAndOtherTabsOfTheSpaceFollowInStripOrder) {
  add_tab(4);
  add_tab_showing(5, "", false);
  add_tab(6, false, core::TabContent::internal(core::InternalPage::Settings));
  EXPECT_EQ(recent_tab_list(state, model), item_ids({1, 2, 3, 4, 6}));
}

TEST_F(RecentTabs, AKeyboardSwitcherIsProjectedOnlyOnceItsOwnSessionIsShown) {
  open(7, true);
  EXPECT_TRUE(sink->switchers.empty());
  shown(8);
  EXPECT_TRUE(sink->switchers.empty());
  shown(7);
  ASSERT_TRUE(last_event().has_value());
  EXPECT_EQ(last_event()->session_id, "7");
  EXPECT_EQ(last_event()->window_id, "1");
  EXPECT_EQ(last_event()->selected, 1U);
  EXPECT_TRUE(last_event()->keyboard);
  EXPECT_EQ(shown_ids(), (std::vector{item_id(1).to_string(), item_id(2).to_string(), item_id(3).to_string()}));
  EXPECT_TRUE(last_event()->entries[0].active);
  EXPECT_EQ(hooks.panel_profiles, std::vector{kProfileA});
  // Shown, it asks for a fresh picture of the window's active tab.
  ASSERT_EQ(state.tab_previews.queue.size(), 1U);
  EXPECT_EQ(state.tab_previews.queue.front().item, item_id(1));
}

TEST_F(RecentTabs, AnEmptyKeyboardSwitcherEndsAtOnce) {
  state.tables.focused_window.reset();
  open(3, false);
  ASSERT_EQ(sink->switchers.size(), 1U);
  EXPECT_FALSE(last_event().has_value());
  EXPECT_FALSE(state.recent_tabs.session.has_value());
}

TEST_F(RecentTabs, StepWrapsBothWaysAndSelectTakesOnlyAListedIndex) {
  struct Case {
    ipc::TabSwitcherAction action;
    std::uint32_t selected;
  };
  open(1, false);
  ASSERT_EQ(last_event()->selected, 0U);
  const Case cases[] = {{act::Step{true}, 2}, {act::Step{false}, 0}, {act::Select{2}, 2},
                        {act::Step{false}, 0}, {act::Select{3}, 0}};
  for (const auto& c : cases) {
    act(1, c.action);
    ASSERT_TRUE(last_event().has_value());
    EXPECT_EQ(last_event()->selected, c.selected);
  }
}

TEST_F(RecentTabs, ClosingTheSelectedTabKeepsTheSwitcherWithTheIndexClamped) {
  open(1, false);
  act(1, act::Select{2});
  act(1, act::Close{});
  EXPECT_EQ(model.closed, item_ids({3}));
  ASSERT_TRUE(last_event().has_value());
  EXPECT_EQ(last_event()->selected, 1U);
  EXPECT_EQ(shown_ids(), (std::vector{item_id(1).to_string(), item_id(2).to_string()}));
  // Closing by id an entry that is not listed closes nothing.
  act(1, act::CloseTab{item_id(9).to_string()});
  EXPECT_EQ(model.closed, item_ids({3}));
  EXPECT_TRUE(state.recent_tabs.session.has_value());
}

TEST_F(RecentTabs, AFocusChangeMakesTheNextActionCloseTheSwitcherWithoutActing) {
  open(1, false);
  state.tables.windows.records[2] =
      ShellWindowRecord{kProfileA, kSpaceA, item_id(2), std::nullopt, 2, 0, 0, {}, std::nullopt};
  state.tables.windows.order.push_back(2);
  state.tables.focused_window = 2;
  act(1, act::Commit{});
  EXPECT_FALSE(last_event().has_value());
  EXPECT_FALSE(state.recent_tabs.session.has_value());
  EXPECT_TRUE(model.activated.empty());
}

TEST_F(RecentTabs, EndingActionsCloseTheSwitcher) {
  struct Case {
    ipc::TabSwitcherAction action;
    std::vector<ItemId> activated;
    std::size_t opened;
  };
  const Case cases[] = {{act::Commit{}, item_ids({2}), 0},
                        {act::Cancel{}, {}, 0},
                        {act::Activate{item_id(3).to_string()}, item_ids({3}), 0},
                        {act::Activate{"not an id"}, {}, 0},
                        {act::NewTab{}, {}, 1}};
  for (const auto& c : cases) {
    visit({3, 2, 1});
    model.activated.clear();
    model.opened.clear();
    open(4, false);
    act(4, act::Step{false});
    act(4, c.action);
    EXPECT_FALSE(last_event().has_value());
    EXPECT_FALSE(state.recent_tabs.session.has_value());
    EXPECT_EQ(model.activated, c.activated);
    EXPECT_EQ(model.opened.size(), c.opened);
  }
}

TEST_F(RecentTabs, AClosedTabLeavesTheOrderAndTheOpenSwitcherKeepsItsSelectionOnTheSameTab) {
  open(1, false);
  act(1, act::Select{2});
  static_cast<void>(core::items_remove_many(state.tables.items, item_ids({2})));
  update_recent_tabs(state, model, hooks);
  EXPECT_EQ(order(), item_ids({1, 3}));
  EXPECT_EQ(last_event()->selected, 1U);
  EXPECT_EQ(shown_ids(), (std::vector{item_id(1).to_string(), item_id(3).to_string()}));
  // A window that is gone loses its order.
  state.tables.windows.records.erase(1);
  state.tables.focused_window.reset();
  update_recent_tabs(state, model, hooks);
  EXPECT_FALSE(state.recent_tabs.orders.contains(1));
  EXPECT_FALSE(last_event().has_value());
}


// What the extensions were told and not yet sent, and the activations last reported, forget windows and tabs that
// are gone; a report for a window without a recorded activation, or for an unchanged one, sends nothing.
TEST_F(RecentTabs, ActivationRecordsForgetGoneWindowsAndTabsAndOnlyAChangeIsReported) {
  report_focused_activation(state);  // tab 1 is the one last recorded
  EXPECT_TRUE(engine->activation_reports.empty());
  window().active_item.reset();
  report_focused_activation(state);  // nothing to report: only the (empty) queue is flushed
  EXPECT_TRUE(engine->activation_reports.empty());
  window().active_item = item_id(2);
  report_focused_activation(state);
  ASSERT_EQ(engine->activation_reports.size(), 1u);
  EXPECT_EQ(engine->activation_reports[0], (std::vector<TabActivation>{{1, item_id(2)}}));

  auto& recent = state.recent_tabs;
  recent.reported_activations[9] = item_id(1);  // window 9 does not exist
  recent.activation_queue = {{9, item_id(1)}, {1, item_id(3)}, {1, item_id(1)}};
  static_cast<void>(core::items_remove_many(state.tables.items, item_ids({3})));
  update_recent_tabs(state, model, hooks);
  EXPECT_EQ(recent.reported_activations, (std::map<std::uint64_t, ItemId>{{1, item_id(2)}}));
  EXPECT_EQ(recent.activation_queue, (std::vector<TabActivation>{{1, item_id(1)}}));
}

}  // namespace recent_tabs_test
}  // namespace nomvel::app
