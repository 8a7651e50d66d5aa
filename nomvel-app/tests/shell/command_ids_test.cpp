// Browser command ids against the real items table and the real tab commands, with stand-ins for the model and the
// neighbouring shell areas.

#include "nomvel/app/shell/command_ids.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace command_ids_test {

using core::ids::ItemId;
using core::ids::SpaceId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Both spaces belong to profile A and follow kSpaceA in its strip, so C is position 2 and D is
// position 3 in the cases below.
const SpaceId kSpaceC(core::Ulid{2, 3});
const SpaceId kSpaceD(core::Ulid{2, 4});

// Gives each test three tabs and two extra spaces, runs ids through the parser and reads the
// effects back from the model, the hooks, the engine and the desktop, which record what they were
// asked to do.
struct CommandIds : test_support::ShellAreasFixture {
  CommandIds() {
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kSpaceC, kProfileA, "C", {}}));
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kSpaceD, kProfileA, "D", {}}));
    for (std::uint64_t n = 1; n <= 3; ++n) add_tab(n);
  }
  OperationAnswer run(std::string_view id) { return parse_shell_command_id(state, context, id); }
  // A covering tool view is recorded twice, in the tool view state and in the projected set of
  // covered windows. Both are set together here so that they agree about window 1.
  void cover(ToolView view) {
    state.tool_views.window = 1;
    state.tool_views.value = view;
    state.projections.tool_view_windows.insert(1);
  }

  test_support::ModelStandIn model;
  // One recorder, hooks, fills three places of the context, so effects on different neighbouring
  // areas all show up in it. The model is declared first because members are initialised in
  // declaration order and the context is built from it.
  CommandContext context{model, hooks, hooks, hooks};
};

// Two kinds of miss are told apart. Position 5 is a valid id with only three tabs open, so nothing
// changes, while 0, 9 and text that is not a number are not command ids at all and come back
// unsupported.
TEST_F(CommandIds, NumberedIdsTakeOnlyTheirRange) {
  const struct {
    const char* id;
    OperationAnswer answer;
    std::optional<std::uint64_t> activated;
  } cases[] = {
      {"tab.select.+2", answers::kApplied, 2},
      {"tab.select.3", answers::kApplied, 3},
      {"tab.select.1", answers::kUnchanged, std::nullopt},  // already active
      {"tab.select.5", answers::kUnchanged, std::nullopt},
      {"tab.select.9", answers::kUnsupported, std::nullopt},
      {"tab.select.0", answers::kUnsupported, std::nullopt},
      {"tab.select.", answers::kUnsupported, std::nullopt},
      {"tab.select.+", answers::kUnsupported, std::nullopt},
      {"tab.select.-1", answers::kUnsupported, std::nullopt},
      {"tab.select.18446744073709551617", answers::kUnsupported, std::nullopt},  // 2^64 + 1 does not wrap to 1
      {"tab.select.last", answers::kApplied, 3},
  };
  for (const auto& c : cases) {
    // Each case starts from tab 1 active and an empty record, because "tab.select.1" is unchanged
    // only while tab 1 is the active one.
    window().active_item = item_id(1);
    model.activated.clear();
    EXPECT_EQ(run(c.id), c.answer) << c.id;
    EXPECT_EQ(model.activated, c.activated ? std::vector{item_id(*c.activated)} : std::vector<ItemId>{}) << c.id;
  }
}

// The same split holds for spaces: position 4 is valid but empty, and 10 is outside the range. One
// leading plus is accepted, as in "+3", but a second one is not.
TEST_F(CommandIds, SpacesAreSelectedByPosition) {
  const struct {
    const char* id;
    OperationAnswer answer;
    std::optional<SpaceId> shown;
  } cases[] = {
      {"space.select.+3", answers::kApplied, kSpaceD}, {"space.select.2", answers::kApplied, kSpaceC},
      {"space.select.4", answers::kUnchanged, std::nullopt}, {"space.select.10", answers::kUnsupported, std::nullopt},
      {"space.select.+", answers::kUnsupported, std::nullopt}, {"space.select.-", answers::kUnsupported, std::nullopt},
      {"space.select.++1", answers::kUnsupported, std::nullopt},
  };
  for (const auto& c : cases) {
    hooks.spaces_shown.clear();
    EXPECT_EQ(run(c.id), c.answer) << c.id;
    EXPECT_EQ(hooks.spaces_shown, c.shown ? std::vector{*c.shown} : std::vector<SpaceId>{}) << c.id;
  }
  // Stepping back from the first space wraps to the last one, D.
  window().active_space = kSpaceA;
  EXPECT_EQ(run("space.previous"), answers::kApplied);
  EXPECT_EQ(hooks.spaces_shown.back(), kSpaceD);
}

TEST_F(CommandIds, SteppingWrapsAroundTheStrip) {
  // The tests set the active tab by hand before each step, so the expected tab follows from the
  // strip 1, 2, 3 alone: next after 3 is 1, and above 1 is 3.
  window().active_item = item_id(3);
  EXPECT_EQ(run("tab.next"), answers::kApplied);
  EXPECT_EQ(model.activated.back(), item_id(1));
  window().active_item = item_id(1);
  EXPECT_EQ(run("tab.above"), answers::kApplied);
  EXPECT_EQ(model.activated.back(), item_id(3));
  // With one tab left, wrapping would land on the tab that is already active, so both directions
  // report no change. Without an active tab there is nothing to step from, which is a missing
  // target instead.
  static_cast<void>(core::items_remove_many(state.tables.items, test_support::item_ids({2, 3})));
  window().active_item = item_id(1);
  EXPECT_EQ(run("tab.next"), answers::kUnchanged);
  EXPECT_EQ(run("tab.above"), answers::kUnchanged);
  window().active_item.reset();
  EXPECT_EQ(run("tab.next"), answers::kNoTarget);
}

TEST_F(CommandIds, IdsAreExactText) {
  // Case and surrounding spaces are significant, also after a number. "theme.dark" is refused on
  // this path although the launcher accepts it.
  for (const char* id : {"Tab.new", "TAB.NEW", " tab.new", "tab.new ", "nav.hardreload", "theme.dark", "tab.select.1 "}) {
    EXPECT_EQ(run(id), answers::kUnsupported) << '"' << id << '"';
  }
  // A refused id must leave no side effect, so none of the near misses of "tab.new" may have
  // opened a tab.
  EXPECT_TRUE(model.opened.empty());
  EXPECT_EQ(run("url.focus"), answers::kApplied);
  EXPECT_EQ(hooks.ui_commands, std::vector<std::string>{"url.focus"});
}

TEST_F(CommandIds, ReopenByIdNeedsTwentySixCrockfordDigits) {
  const std::string good(26, 'z');
  const struct {
    std::string id;
    bool invalid;
  } cases[] = {
      {"tab.reopen=" + std::string(25, '0'), true},
      {"tab.reopen=" + std::string(27, '0'), true},
      {"tab.reopen=" + std::string(25, '0') + "I", true},
      {"tab.reopen=" + std::string(25, '0') + "l", true},
      {"tab.reopen=" + std::string(25, '0') + "O", true},
      {"tab.reopen=" + std::string(25, '0') + "u", true},
      {"tab.reopen=01kd" + std::string(22, 'z'), false},
  };
  for (const auto& c : cases) {
    // Only the invalid input answer is compared, as a well-formed id can still be answered in
    // other ways.
    EXPECT_EQ(run(c.id) == answers::kInvalidInput, c.invalid) << c.id;
  }
}

TEST_F(CommandIds, TheTargetFollowsWhatCoversTheWindow) {
  // Back is expected to act on the item in the work pane, so that is the tab given somewhere to go
  // back to.
  tab(2).can_go_back = true;
  cover(ToolView::Work);
  model.tool.work_pane_item = item_id(2);
  EXPECT_EQ(run("nav.back"), answers::kNativePending);
  EXPECT_EQ(engine->calls.back(), std::pair(std::string("back"), item_id(2)));
  // Closing over the work view ends the transient view and leaves the tab alone; the check at the
  // end of the test confirms that no tab was closed under either cover.
  EXPECT_EQ(run("tab.close"), answers::kApplied);
  EXPECT_EQ(hooks.calls.back().first, "end_transient");

  // Settings offers no page to navigate, so back and reload find no target rather than falling
  // through to the tab beneath.
  cover(ToolView::Settings);
  EXPECT_EQ(run("nav.back"), answers::kNoTarget);
  EXPECT_EQ(run("nav.reload"), answers::kNoTarget);

  // Over history, close becomes a return request to the desktop, and the answer stays pending.
  cover(ToolView::History);
  EXPECT_EQ(run("tab.close"), answers::kNativePending);
  EXPECT_EQ(desktop->returns.size(), 1u);
  EXPECT_TRUE(model.closed.empty());
}

TEST_F(CommandIds, ThemeCommandsComeOnlyFromTheLauncher) {
  // An accepted theme command does two things: it writes the appearance setting and passes the id
  // on as a UI command.
  EXPECT_EQ(run_command_search_result(state, context, "theme.dark"), answers::kApplied);
  EXPECT_EQ(hooks.settings_written, (std::vector<std::pair<std::string, std::string>>{{"appearance", "dark"}}));
  EXPECT_EQ(hooks.ui_commands, std::vector<std::string>{"theme.dark"});
  // The launcher knows the theme prefix, so a bad value after it is invalid input, not an
  // unsupported id. None of these may write a setting, hence the count still at one below.
  for (const char* id : {"theme.", "theme.blue", "theme.Dark"}) {
    EXPECT_EQ(run_command_search_result(state, context, id), answers::kInvalidInput) << id;
  }
  EXPECT_EQ(hooks.settings_written.size(), 1u);
  EXPECT_EQ(run_command_search_result(state, context, "split.choose"), answers::kApplied);
  EXPECT_EQ(hooks.ui_commands.back(), "split.choose");
  // Ordinary command ids work from the launcher too, alongside those that only it accepts.
  EXPECT_EQ(run_command_search_result(state, context, "tab.select.2"), answers::kApplied);
  EXPECT_EQ(theme_value_of_command("theme."), "");
}

TEST_F(CommandIds, TheRouterRunsOnlyItsKinds) {
  const struct {
    std::uint8_t kind;
    bool blocked;
    OperationAnswer answer;
  } cases[] = {
      {50, false, answers::kApplied},
      {50, true, {OperationOutcome::Rejected, OperationReason::NativeWorkPending}},
      {127, false, answers::kUnsupported},
      {140, false, answers::kUnsupported},
      {132, false, answers::kApplied},
  };
  for (const auto& c : cases) {
    // The blocked set is replaced for each case, so a block on kind 50 does not carry over to the
    // next one.
    hooks.blocked_kinds = c.blocked ? std::set{c.kind} : std::set<std::uint8_t>{};
    ShellMessage inner(c.kind);
    EXPECT_EQ(run_operation_command(state, context, inner), c.answer) << int{c.kind};
  }
  // Kind 50 appears once although it was sent twice: the blocked attempt is rejected before it
  // runs, and the unsupported kinds 127 and 140 never reach the hooks.
  EXPECT_EQ(hooks.ran_kinds, (std::vector<std::uint8_t>{50, 132}));
  // Kind 132 ran a moment ago, so its rejection now comes from the missing focused window alone.
  state.tables.focused_window.reset();
  ShellMessage inner(132);
  EXPECT_EQ(run_operation_command(state, context, inner),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
}

}  // namespace command_ids_test
}  // namespace nomvel::app
