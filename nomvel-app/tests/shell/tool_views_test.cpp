// The tool views and the guarded return to browsing, with a desktop that keeps the return completions, a settings
// port and a stand-in for the layout step and the replay.

#include "nomvel/app/shell/tool_views.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "settings_port.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace tool_views_test {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;


struct ToolViews : test_support::ShellAreasFixture {
  ToolViews() {
    // Indexing creates window 2 beside the fixture's window 1. It shares the profile and space but
    // shows tab 2, so a test can move the focus to another window without changing anything else.
    auto& other = state.tables.windows.records[2];
    other.profile = kProfileA;
    other.active_space = kSpaceA;
    other.active_item = item_id(2);
    other.number = 2;
    state.tables.windows.order.push_back(2);
    state.ports.store = settings;
    for (std::uint64_t n = 1; n <= 3; ++n) add_tab(n);
  }
  // One hooks object fills both hook parameters, so signals, layout answers and replays end up in
  // the same record whichever parameter carried them.
  OperationAnswer open(ToolView view) { return open_tool_tab(state, hooks, hooks, view); }
  // The desktop's completion of the latest return, through the mailbox.
  void complete(bool applied) {
    // A fatal assertion in a helper leaves only the helper: the calling test carries on, so its
    // own checks must still detect that nothing was completed.
    ASSERT_FALSE(desktop->completions.empty());
    // The callback must run before the receive below, since it posts the message that is taken
    // there. It stays in the list, which lets a test complete the same return twice.
    desktop->completions.back()(applied);
    ShellMessage message = recv_shell_message(*shared);
    take_return_completion(state, hooks, message);
  }

  std::shared_ptr<test_support::SettingsPort> settings = std::make_shared<test_support::SettingsPort>();
};

TEST_F(ToolViews, SwitchedOffFeaturesAndTheSourceViewAreRefused) {
  const struct {
    const char* stored;
    bool failing;
    OperationAnswer answer;
  } cases[] = {
      {"false", false, {OperationOutcome::Rejected, OperationReason::FeatureDisabled}},
      // An unreadable setting counts as the value last read: off here, on in the last row.
      {"", true, {OperationOutcome::Rejected, OperationReason::FeatureDisabled}},
      {"False", false, answers::kNativePending},
      {"", false, answers::kNativePending},
      {"false", true, answers::kNativePending},
  };
  // The rows share one state and depend on their order. Row 1 reads "false" and row 2 fails to
  // read, so the feature stays off; rows 3 and 4 read values other than the exact text "false",
  // which count as on, and row 5 fails again, so its stored "false" is not seen and the feature
  // stays on.
  for (const auto& c : cases) {
    settings->values["tasks.enabled"] = c.stored;
    settings->failing = c.failing;
    EXPECT_EQ(open(ToolView::Tasks), c.answer) << c.stored << " " << c.failing;
  }
  EXPECT_EQ(open(ToolView::Source), (OperationAnswer{OperationOutcome::Rejected, OperationReason::UnsupportedCommand}));
  // Without a focused window there is nowhere to show a view, so even History, which has no switch
  // in these settings, is refused.
  state.tables.focused_window.reset();
  EXPECT_EQ(open(ToolView::History), (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
}

TEST_F(ToolViews, SwitchingShowsTheViewAndSignalsIt) {
  EXPECT_EQ(open(ToolView::History), answers::kNativePending);
  EXPECT_EQ(focused_tool_surface(state), ToolView::History);
  EXPECT_TRUE(state.projections.tool_view_windows.contains(1));
  EXPECT_EQ(hooks.ui_commands, std::vector<std::string>{"browser.history"});
  // A layout the engine does not take puts the old view back.
  hooks.layout_ok = false;
  EXPECT_EQ(open(ToolView::Downloads),
            (OperationAnswer{OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}));
  // The refused switch leaves History in place instead of falling back to browsing.
  EXPECT_EQ(focused_tool_surface(state), ToolView::History);
}

TEST_F(ToolViews, ASecondReturnWaitsForTheFirst) {
  ASSERT_EQ(open(ToolView::History), answers::kNativePending);
  EXPECT_EQ(open(ToolView::None), answers::kNativePending);
  EXPECT_EQ(open(ToolView::None), answers::kNativePending);
  // Both requests were answered as pending, but the desktop was asked once: the second joins the
  // return already under way.
  EXPECT_EQ(desktop->returns.size(), 1u);
  // A completion for another revision changes nothing.
  take_return_completion(state, hooks, ShellMessage(kReturnCompletedKind).set_byte(1, 1).set_word(8, 7));
  EXPECT_TRUE(state.tool_views.pending_return.has_value());
  EXPECT_EQ(focused_tool_surface(state), ToolView::History);
}

TEST_F(ToolViews, AReturnWhoseWindowMovedIsRefused) {
  ASSERT_EQ(open(ToolView::History), answers::kNativePending);
  state.tool_views.parked_command = ParkedTabCommand{parked_kind::kNewTab, std::nullopt, "", false, {}};
  ASSERT_EQ(begin_return_to_browsing(state, hooks, hooks), answers::kNativePending);
  // The return was begun with tab 1 in front. Putting tab 3 there makes the window differ from the
  // snapshot, so the return is refused although the desktop reports it as applied.
  state.tables.windows.records.at(1).active_item = item_id(3);
  hooks.ui_commands.clear();
  ::testing::internal::CaptureStderr();
  complete(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "browser: return to Browse refused (chrome applied=true, snapshot exact=false)\n");
  EXPECT_EQ(hooks.ui_commands, (std::vector<std::string>{"browser.history", "browser.return-failed"}));
  // The parked new-tab command is dropped with the refused return; if it stayed, a later,
  // unrelated return could replay it.
  EXPECT_FALSE(state.tool_views.parked_command.has_value());
  EXPECT_TRUE(hooks.replayed.empty());
  EXPECT_EQ(focused_tool_surface(state), ToolView::History);
}

TEST_F(ToolViews, AnExactReturnReplaysTheParkedCommandOnce) {
  ASSERT_EQ(open(ToolView::History), answers::kNativePending);
  const ParkedTabCommand close{parked_kind::kClose, item_id(2), "", false, {}};
  EXPECT_EQ(park_and_return(state, hooks, hooks, close), answers::kNativePending);
  hooks.ui_commands.clear();
  complete(true);
  ASSERT_EQ(hooks.replayed.size(), 1u);
  EXPECT_EQ(hooks.replayed[0], std::pair(close, true));
  // The replaying mark must be cleared once the command has run, so that later commands are not
  // taken for part of the replay.
  EXPECT_FALSE(state.tool_views.replaying);
  EXPECT_EQ(engine->state_bytes, std::vector<std::uint8_t>{1});
  EXPECT_EQ(focused_tool_surface(state), ToolView::None);
  EXPECT_EQ(hooks.ui_commands, std::vector<std::string>{"browser.return"});
  complete(true);  // a late repeat finds no pending return
  EXPECT_EQ(hooks.replayed.size(), 1u);
}

TEST_F(ToolViews, LeavingTheSettingsPageShowsTheMostRecentLiveTabOrANewOne) {
  add_tab(9, false, core::TabContent::internal(core::InternalPage::Settings));
  state.tables.windows.records.at(1).active_item = item_id(9);
  // Tab 3 is stamped at 5 s, tab 2 at 3 s and tab 1 not at all, so tab 3 is the most recent,
  // although it is neither first in order nor in front.
  state.tables.item_instants[0][item_id(3)] = MonotonicInstant{} + std::chrono::seconds(5);
  state.tables.item_instants[0][item_id(2)] = MonotonicInstant{} + std::chrono::seconds(3);
  EXPECT_EQ(focused_tool_surface(state), ToolView::Settings);
  // With this answer the return finishes inside open() itself, which is why the replay is checked
  // without a call to complete().
  desktop->return_byte = kPresentedNow;
  EXPECT_EQ(open(ToolView::None), answers::kNativePending);
  ASSERT_EQ(hooks.replayed.size(), 1u);
  EXPECT_EQ(hooks.replayed[0].first, (ParkedTabCommand{parked_kind::kActivate, item_id(3), "", false, {}}));

  // The instants stay as they were, so tab 3 is still the latest by time. Only the missing views
  // rule it out, and the return falls back to a new tab.
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(core::items_reset_view(state.tables.items, item_id(n)));
  EXPECT_EQ(open(ToolView::None), answers::kNativePending);
  ASSERT_EQ(hooks.replayed.size(), 2u);
  EXPECT_EQ(hooks.replayed[1].first.kind, parked_kind::kNewTab);
}

// The lookups the tool views and the split make over the shell's tables: a tool's page by section order, a tab
// without its view, a kept preview.
TEST_F(ToolViews, ShellLookupsFindTheToolPageBySectionAndTellMissingViewsAndPreviews) {
  add_tab(7, true, core::TabContent::internal(core::InternalPage::Extensions));
  core::Tab pinned;
  pinned.content = core::TabContent::internal(core::InternalPage::Extensions);
  // Tab 8 goes in directly to place it in Pinned, after tab 7 was added to Today. Both show the
  // same page, so the order of the sections passed in decides between them, not the order of
  // insertion.
  ASSERT_TRUE(core::items_insert(
      state.tables.items,
      core::Item{item_id(8), std::nullopt, core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Pinned), pinned}));
  using S = core::ItemSection;
  // The case table holds spans over these arrays, so they need names and must outlive the loop;
  // spans over temporaries would dangle.
  const std::array pinned_first{S::Pinned, S::Today}, today_first{S::Today, S::Pinned};
  const std::array today{S::Today};
  const core::ids::SpaceId elsewhere(core::Ulid{9, 9});
  const struct {
    const char* name;
    core::ids::SpaceId space;
    std::span<const S> sections;
    std::optional<core::InternalPage> page;
    std::optional<ItemId> found;
  } cases[] = {
      {"pinned before today", kSpaceA, pinned_first, core::InternalPage::Extensions, item_id(8)},
      {"today before pinned", kSpaceA, today_first, core::InternalPage::Extensions, item_id(7)},
      {"a web page: the first one of the section", kSpaceA, today, std::nullopt, item_id(1)},
      {"a page no tab shows", kSpaceA, pinned_first, core::InternalPage::Settings, std::nullopt},
      {"another space", elsewhere, pinned_first, core::InternalPage::Extensions, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_tool_item_in_space(state, c.space, c.sections, c.page), c.found) << c.name;
  }

  add_tab(4, false);
  const ItemId live[] = {item_id(1), item_id(2)}, one_asleep[] = {item_id(1), item_id(4)},
               unknown[] = {item_id(1), item_id(99)};
  EXPECT_FALSE(split_has_item_without_view(live, state.tables.items));
  EXPECT_TRUE(split_has_item_without_view(one_asleep, state.tables.items));
  EXPECT_FALSE(split_has_item_without_view(unknown, state.tables.items)) << "an item that is no tab does not count";

  // A kept preview matches only when the tab, the address and the number 5 all agree; each refusal
  // below changes exactly one of the three.
  const PreviewEntry kept{item_id(1), nullptr, {}, 5, "https://t1.test/"};
  EXPECT_TRUE(matches_pending_preview(kept, item_id(1), "https://t1.test/", 5));
  EXPECT_FALSE(matches_pending_preview(kept, item_id(2), "https://t1.test/", 5));
  EXPECT_FALSE(matches_pending_preview(kept, item_id(1), "https://t1.test/other", 5));
  EXPECT_FALSE(matches_pending_preview(kept, item_id(1), "https://t1.test/", 6));
}

TEST_F(ToolViews, SignalsAreNotRepeated) {
  signal_tool_view(state, hooks);
  resignal_tool_view_if_changed(state, hooks);
  EXPECT_EQ(hooks.ui_commands, std::vector<std::string>{"browser.return"});
  // Window 2 shows no tool view either, yet the signal is sent again: a change of focused window
  // counts even when the view stays the same. Losing the focus counts once more, and the repeat
  // after it adds nothing, which makes three signals from five calls.
  state.tables.focused_window = 2;
  resignal_tool_view_if_changed(state, hooks);
  state.tables.focused_window.reset();
  resignal_tool_view_if_changed(state, hooks);
  resignal_tool_view_if_changed(state, hooks);
  EXPECT_EQ(hooks.ui_commands, (std::vector<std::string>{"browser.return", "browser.return", "browser.return"}));
}

TEST_F(ToolViews, ExtensionsOpenAsAPageAndAreUndoneWhenTheEngineRefuses) {
  hooks.commit_flags = kNativeRefused;
  // The page is opened as a real tab, so a refusal has to remove that tab and put tab 1 back in
  // front; the count and the active item check both halves.
  const std::size_t before = state.tables.items.size();
  EXPECT_EQ(open(ToolView::Extensions),
            (OperationAnswer{OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}));
  EXPECT_EQ(state.tables.items.size(), before);
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(1));
  // The unsupported flag alone does not undo the page: with the queued flag beside it, the tab is
  // kept and shown.
  hooks.commit_flags = kNativeQueued | kNativeUnsupported;
  EXPECT_EQ(open(ToolView::Extensions), answers::kNativePending);
  EXPECT_EQ(focused_tool_surface(state), ToolView::Extensions);
  // The refusal applies even though the page is already in front from the step before.
  hooks.deleting = true;
  EXPECT_EQ(open(ToolView::Extensions), (OperationAnswer{OperationOutcome::Rejected, OperationReason::InvalidScope}));
}

}  // namespace tool_views_test
}  // namespace nomvel::app
