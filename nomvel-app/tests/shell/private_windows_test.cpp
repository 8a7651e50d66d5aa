// A window's private session through its command ids, with the program's dispatch: opening one makes a private
// profile with its own space and tab, the two sides swap keeping each one's active tab and split layout, and closing
// it leaves nothing of the private profile; refusals undo what they made.

#include "nomvel/app/shell/private_windows.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/work_pane.hpp"
#include "nomvel/core/split_tree.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace private_windows_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Window 1 shows tab 1 of three Today tabs of profile A, tabs 1 and 2 split side by side.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    add_tab(2);
    add_tab(3);
    window().active_item = item_id(1);
    core::SplitTree split = core::SplitTree::leaf(item_id(1));
    EXPECT_TRUE(core::split_tree_insert_beside(split, item_id(1), item_id(2), core::SplitAxis::SideBySide, false));
    window().split = std::move(split);
    EXPECT_TRUE(register_profile_policy(state, kProfileA));
  }
  // The command id's answer, as an operation reports it.
  ipc::OperationDisposition command(const std::string& id) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, text_command_message(kCommandIdKind, id));
    operation.attach(16, id);
    dispatch->handle_shell_message(state, std::move(operation));
    EXPECT_FALSE(sink->operations.empty());
    return sink->operations.empty() ? ipc::OperationDisposition{} : sink->operations.back();
  }
  void deliver_posted() {
    auto posted = shared->mailbox.with([](ShellMailbox& mailbox) { return mailbox.main.take_all(); });
    if (!posted) return;
    for (ShellMessage& message : *posted) dispatch->handle_shell_message(state, std::move(message));
  }
  bool shows_private() {
    const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window().profile);
    return profile != nullptr && profile->kind == core::ProfileKind::Incognito;
  }
  std::size_t private_profiles() const {
    return std::ranges::count_if(state.tables.profiles.profiles, [](const auto& entry) {
      return entry.second.kind == core::ProfileKind::Incognito;
    });
  }

  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

bool unchanged(const ipc::OperationDisposition& answer) {
  return answer.outcome == OperationOutcome::NoOp && answer.reason == OperationReason::StateUnchanged;
}
bool refused(const ipc::OperationDisposition& answer, OperationReason reason) {
  return answer.outcome == OperationOutcome::Rejected && answer.reason == reason;
}

TEST(PrivateWindows, WithoutASessionTheSideCommandsChangeNothing) {
  Shell shell;
  for (const char* id : {"window.showPrivate", "window.showRegular", "window.closePrivate"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(unchanged(shell.command(id)));
    EXPECT_EQ(shell.window().profile, kProfileA);
    EXPECT_FALSE(shell.window().set_aside);
    EXPECT_EQ(shell.private_profiles(), 0u);
  }
}

// One session per window: a second `window.newPrivate` opens another private tab; the sides swap with their own
// active tabs; showing the side already shown changes nothing; closing restores the regular side as it was.
TEST(PrivateWindows, ASessionOpensSwapsAndClosesRestoringTheRegularSide) {
  Shell shell;
  EXPECT_NE(shell.command("window.newPrivate").outcome, OperationOutcome::Rejected);
  ASSERT_TRUE(shell.shows_private());
  const ProfileId secret = shell.window().profile;
  const core::ProfileRecord* record = core::profiles_get(shell.state.tables.profiles, secret);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name, "Private");
  const core::Space* space = core::space_list_get(shell.state.tables.spaces, shell.window().active_space);
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->profile, secret);
  EXPECT_EQ(space->name, "Private");
  const core::ids::SpaceId private_space = space->id;
  EXPECT_NE(profile_policy(shell.state, secret), nullptr);
  EXPECT_FALSE(shell.window().split);
  const auto first_private = shell.window().active_item;
  ASSERT_TRUE(first_private);
  EXPECT_EQ(tabs_of_space(shell.state, private_space, true).size(), 1u);

  EXPECT_NE(shell.command("window.newPrivate").outcome, OperationOutcome::Rejected);
  EXPECT_EQ(tabs_of_space(shell.state, private_space, true).size(), 2u);
  EXPECT_EQ(shell.private_profiles(), 1u);
  const auto shown_private = shell.window().active_item;
  EXPECT_TRUE(unchanged(shell.command("window.showPrivate")));

  EXPECT_NE(shell.command("window.showRegular").outcome, OperationOutcome::Rejected);
  EXPECT_EQ(shell.window().profile, kProfileA);
  EXPECT_EQ(shell.window().active_item, item_id(1));
  ASSERT_TRUE(shell.window().split);
  EXPECT_EQ(core::split_tree_leaves(*shell.window().split), (std::vector{item_id(1), item_id(2)}));
  EXPECT_TRUE(unchanged(shell.command("window.showRegular")));

  // Back to the private side with its own active tab, by toggle; and the toggle goes back.
  EXPECT_NE(shell.command("window.togglePrivate").outcome, OperationOutcome::Rejected);
  EXPECT_EQ(shell.window().profile, secret);
  EXPECT_EQ(shell.window().active_item, shown_private);
  EXPECT_NE(shell.command("window.togglePrivate").outcome, OperationOutcome::Rejected);
  EXPECT_EQ(shell.window().profile, kProfileA);
  EXPECT_NE(shell.command("window.showPrivate").outcome, OperationOutcome::Rejected);
  EXPECT_TRUE(shell.shows_private());

  // Not while a tool view is in front.
  store_tool_view(shell.state, 1, ToolView::Settings);
  EXPECT_TRUE(unchanged(shell.command("window.closePrivate")));
  EXPECT_TRUE(shell.shows_private());
  store_tool_view(shell.state, 1, ToolView::None);
  // Closing from the private side: the regular side as it was, nothing of the private profile left.
  shell.command("window.closePrivate");
  EXPECT_EQ(shell.window().profile, kProfileA);
  EXPECT_EQ(shell.window().active_space, kSpaceA);
  EXPECT_EQ(shell.window().active_item, item_id(1));
  ASSERT_TRUE(shell.window().split);
  EXPECT_EQ(core::split_tree_leaves(*shell.window().split), (std::vector{item_id(1), item_id(2)}));
  EXPECT_FALSE(shell.window().set_aside);
  EXPECT_EQ(core::profiles_get(shell.state.tables.profiles, secret), nullptr);
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, private_space), nullptr);
  EXPECT_EQ(core::items_get(shell.state.tables.items, *first_private), nullptr);
  EXPECT_EQ(profile_policy(shell.state, secret), nullptr);
  ASSERT_FALSE(shell.engine->profile_erasures.empty());
  EXPECT_EQ(shell.engine->profile_erasures.back().first, secret);
  ASSERT_FALSE(shell.engine->released_profiles.empty());
  EXPECT_EQ(shell.engine->released_profiles.back(), secret);
  EXPECT_EQ(tabs_of_space(shell.state, kSpaceA).size(), 3u);
  EXPECT_TRUE(unchanged(shell.command("window.closePrivate")));
}

// Window 2 shows tab 3 of profile A beside window 1, and each has opened a private session of its own.
struct TwoWindows : Shell {
  TwoWindows() {
    auto& second = state.tables.windows.records[2];
    second.number = 2;
    second.profile = kProfileA;
    second.active_space = kSpaceA;
    second.active_item = item_id(3);
    state.tables.windows.order.push_back(2);
    for (const std::uint64_t n : {1u, 2u}) {
      EXPECT_NE(in_window(n, "window.newPrivate").outcome, OperationOutcome::Rejected);
      secret[n] = {record(n).profile, record(n).active_item};
      EXPECT_TRUE(secret[n].second);
    }
    EXPECT_NE(secret[1].first, secret[2].first);
    EXPECT_EQ(private_profiles(), 2u);
  }
  ShellWindowRecord& record(std::uint64_t n) { return state.tables.windows.records.at(n); }
  ipc::OperationDisposition in_window(std::uint64_t n, const std::string& id) {
    EXPECT_TRUE(switch_window_context(state, n));
    return command(id);
  }
  std::vector<ProfileId> erased() const {
    std::vector<ProfileId> profiles;
    for (const auto& erasure : engine->profile_erasures) profiles.push_back(erasure.first);
    return profiles;
  }
  // Per window: its private profile and the private tab it showed first.
  std::map<std::uint64_t, std::pair<ProfileId, std::optional<ItemId>>> secret;
};

TEST(PrivateWindows, EachWindowSwapsAndClosesItsOwnSessionWhicheverWasOpenedLast) {
  TwoWindows shell;
  // Ctrl+Shift+P in window 2, 1, 2: each window shows the side of its own that it did not.
  struct Step {
    std::uint64_t window;
    bool private_shown[2];  // windows 1 and 2 afterwards
  };
  const Step steps[] = {{2, {true, false}}, {1, {false, false}}, {2, {false, true}}};
  const std::optional<ItemId> regular_item[] = {item_id(1), item_id(3)};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.window);
    EXPECT_NE(shell.in_window(step.window, "window.togglePrivate").outcome, OperationOutcome::Rejected);
    for (const std::uint64_t n : {1u, 2u}) {
      SCOPED_TRACE(n);
      const bool shown = step.private_shown[n - 1];
      EXPECT_EQ(shell.record(n).profile, shown ? shell.secret[n].first : kProfileA);
      EXPECT_EQ(shell.record(n).active_item, shown ? shell.secret[n].second : regular_item[n - 1]);
    }
  }

  // Closing window 2's session erases its profile alone; window 1's is then closed from its regular side.
  EXPECT_NE(shell.in_window(2, "window.closePrivate").outcome, OperationOutcome::NoOp);
  EXPECT_EQ(shell.record(2).profile, kProfileA);
  EXPECT_EQ(shell.record(2).active_item, item_id(3));
  EXPECT_EQ(shell.erased(), std::vector{shell.secret[2].first});
  EXPECT_NE(core::profiles_get(shell.state.tables.profiles, shell.secret[1].first), nullptr);
  EXPECT_TRUE(unchanged(shell.in_window(2, "window.closePrivate")));
  EXPECT_NE(shell.in_window(1, "window.closePrivate").outcome, OperationOutcome::NoOp);
  EXPECT_TRUE(unchanged(shell.in_window(1, "window.showPrivate")));
  EXPECT_EQ(shell.record(1).active_item, item_id(1));
  EXPECT_EQ(shell.private_profiles(), 0u);
  EXPECT_EQ(shell.erased(), (std::vector{shell.secret[2].first, shell.secret[1].first}));
}

// A window closed while another has the focus takes its own session with it and leaves the focused one's alone.
TEST(PrivateWindows, AClosedWindowEndsItsOwnSessionAndNotTheFocusedWindows) {
  TwoWindows shell;
  ASSERT_TRUE(switch_window_context(shell.state, 1));
  ShellMessage closed(kWindowClosedKind);
  closed.set_word(8, 2);
  shell.dispatch->handle_shell_message(shell.state, std::move(closed));
  EXPECT_FALSE(shell.state.tables.windows.records.contains(2));
  EXPECT_EQ(shell.erased(), std::vector{shell.secret[2].first});
  EXPECT_EQ(core::profiles_get(shell.state.tables.profiles, shell.secret[2].first), nullptr);
  EXPECT_EQ(shell.record(1).profile, shell.secret[1].first);
  EXPECT_EQ(shell.record(1).active_item, shell.secret[1].second);
  EXPECT_EQ(shell.private_profiles(), 1u);
}

// Each side, once shown, is laid out again with its own views only: none of the regular side's while the private
// side shows (its new tab has no view yet), and the regular side's split whole again once it is back.
// The chrome learns of the private session through the profile list, sent again only when what it shows changes:
// the session beginning, its number of tabs, the side shown, the session ending.
TEST(PrivateWindows, TheProfileListIsSentAgainOnlyWhenThePrivateSessionShowsOtherwise) {
  Shell shell;
  shell.state.session_save.tracking = true;
  // The tabs are counted while the private side is shown; without a session there is no count.
  struct Step {
    const char* id;
    bool sent;
    bool is_private;
    std::optional<std::uint32_t> private_tabs;
  };
  const Step steps[] = {
      {"window.newPrivate", true, true, 1u},
      {"window.newPrivate", true, true, 2u},
      {"tab.next", false, true, 2u},
      {"window.showRegular", true, false, std::nullopt},
      {"window.showPrivate", true, true, 2u},
      {"window.closePrivate", true, false, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.id);
    const std::size_t before = shell.sink->profile_views.size();
    static_cast<void>(shell.command(step.id));
    if (!step.sent) {
      EXPECT_EQ(shell.sink->profile_views.size(), before);
      continue;
    }
    ASSERT_EQ(shell.sink->profile_views.size(), before + 1);
    const ipc::ProfilesView& view = shell.sink->profile_views.back();
    EXPECT_EQ(view.is_private, step.is_private);
    if (step.is_private || std::string_view(step.id) == "window.closePrivate") {
      EXPECT_EQ(view.private_tabs, step.private_tabs);
    }
  }
}

TEST(PrivateWindows, TheSideShownIsPresentedAgainWithItsOwnViewsOnly) {
  Shell shell;
  const auto panes = [&]() -> std::optional<std::vector<ItemId>> {
    if (shell.engine->placed.empty()) return std::nullopt;
    std::vector<ItemId> items;
    for (const core::SplitPane& pane : shell.engine->placed.back().first) items.push_back(pane.item);
    shell.engine->placed.clear();
    return items;
  };
  const std::vector<ItemId> regular{item_id(1), item_id(2)};
  for (const char* id : {"window.newPrivate", "window.showRegular", "window.showPrivate", "window.closePrivate"}) {
    SCOPED_TRACE(id);
    shell.command(id);
    const auto placed = panes();
    ASSERT_TRUE(placed);
    EXPECT_EQ(*placed, shell.shows_private() ? std::vector<ItemId>{} : regular);
  }
  EXPECT_FALSE(shell.window().set_aside);
}

// The window's Work pane showed a private tab: once the session is closed it shows none, under a new generation.
TEST(PrivateWindows, ClosingTheSessionReleasesAWorkPaneOfAPrivateTab) {
  Shell shell;
  shell.command("window.newPrivate");
  const auto secret_tab = shell.window().active_item;
  ASSERT_TRUE(secret_tab);
  shell.state.work_panes[1] = WorkPaneState{WorkPaneKind::ExistingTab, *secret_tab, core::SplitRect{0, 0, 300, 400}, 5};
  shell.command("window.closePrivate");
  ASSERT_FALSE(shell.window().set_aside);
  EXPECT_EQ(shell.state.work_panes[1].kind, WorkPaneKind::None);
  EXPECT_EQ(shell.state.work_panes[1].generation, 6u);
}

TEST(PrivateWindows, ClosingTheLastPrivateTabEndsTheSession) {
  Shell shell;
  shell.command("window.newPrivate");
  ASSERT_TRUE(shell.shows_private());
  const ProfileId secret = shell.window().profile;
  const auto tab = shell.window().active_item;
  ASSERT_TRUE(tab);
  shell.dispatch->handle_shell_message(shell.state, item_command_message(parked_kind::kClose, *tab));
  EXPECT_EQ(shell.window().profile, kProfileA);
  EXPECT_EQ(shell.window().active_item, item_id(1));
  EXPECT_FALSE(shell.window().set_aside);
  EXPECT_EQ(core::profiles_get(shell.state.tables.profiles, secret), nullptr);
  EXPECT_EQ(shell.private_profiles(), 0u);
}

// Neither a full registry nor a full policy table leaves a private profile behind.
TEST(PrivateWindows, AProfileThatCannotBeMadeOrPolicedLeavesNothingBehind) {
  struct Case {
    const char* name;
    void (*fill)(Shell&);
    OperationReason reason;
  };
  const Case cases[] = {
      // The registry holds at most 64 profiles: the 65th is refused at its making.
      {"a full registry",
       [](Shell& shell) {
         for (std::uint64_t n = 1; shell.state.tables.profiles.order.size() < core::kMaxProfiles; ++n) {
           ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles, {ProfileId(core::Ulid{5, n}), "P"}));
         }
       },
       OperationReason::ItemLimitReached},
      // The policy table holds 64 profiles: the private one made beside 63 others gets no entry.
      {"a full policy table",
       [](Shell& shell) {
         for (std::uint64_t n = 1; n < kMaxPolicyProfiles; ++n) {
           ASSERT_TRUE(register_profile_policy(shell.state, ProfileId(core::Ulid{6, n})));
         }
       },
       OperationReason::InvalidScope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    c.fill(shell);
    const auto profiles = shell.state.tables.profiles.order;
    const std::size_t spaces = shell.state.tables.spaces.size();
    EXPECT_TRUE(refused(shell.command("window.newPrivate"), c.reason));
    EXPECT_EQ(shell.state.tables.profiles.order, profiles);
    EXPECT_EQ(shell.state.tables.spaces.size(), spaces);
    EXPECT_EQ(shell.private_profiles(), 0u);
    EXPECT_EQ(shell.window().profile, kProfileA);
    EXPECT_FALSE(shell.window().set_aside);
  }
}

// Behind a tool view the command waits: the shell returns to browsing and runs it there.
TEST(PrivateWindows, ANewPrivateWindowBehindAToolViewReturnsToBrowsingAndReplaysTheCommand) {
  Shell shell;
  store_tool_view(shell.state, 1, ToolView::Settings);
  const auto answer = shell.command("window.newPrivate");
  EXPECT_NE(answer.outcome, OperationOutcome::Rejected);
  EXPECT_FALSE(shell.shows_private());
  ASSERT_EQ(shell.desktop->completions.size(), 1u);
  shell.desktop->completions[0](true);
  shell.deliver_posted();
  EXPECT_EQ(focused_tool_surface(shell.state), ToolView::None);
  EXPECT_TRUE(shell.shows_private());
  EXPECT_EQ(shell.private_profiles(), 1u);
}

}  // namespace private_windows_test
}  // namespace
}  // namespace nomvel::app
