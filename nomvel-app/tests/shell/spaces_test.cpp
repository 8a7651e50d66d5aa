// Spaces through the program's dispatch: space calls arrive as operations of kind 75 and switch, create, rename,
// reorder and delete spaces of the focused window's profile, move tabs between them and remember each space's tab.

#include "nomvel/app/shell/spaces.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/favicon_warm_up.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/space_command.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/spaces.hpp"
#include "program_shell_rig.hpp"

namespace nomvel::app {
namespace {
namespace spaces_test {

using core::ids::ItemId;
using core::ids::SpaceId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;
namespace sc = space_command;

using test_support::kSpaceA2;
// The rig supplies spaces A and A2; the third space is declared here because the fixture below
// inserts it itself.
const SpaceId kSpaceA3(core::Ulid{2, 4});

// Profile A with spaces A, A2 and A3 (in that order); window 1 shows tab 1 of the Today tabs 1, 2 and 3 of space A.
// The shell is bootstrapped and runs the program's dispatch.
struct Shell : test_support::ProgramShellRig {
  // The tabs go in one after the other, so the Today order is 1, 2, 3, which later checks of
  // neighbours and lists rely on. EXPECT is used because the fatal ASSERT macros return from the
  // function and cannot stand in a constructor.
  Shell() {
    add_tab(1);
    add_tab(2);
    add_tab(3);
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kSpaceA3, kProfileA, "A3", {}}));
  }
  // Packs the command into a message and runs it through the dispatch, so the encoding is
  // exercised too. The optional is empty when no answer came. A rejection is an answer as well:
  // ASSERT_TRUE on the result proves only that one arrived, and the checks after it prove the
  // effect.
  std::optional<OperationAnswer> call(SpaceCommand command) {
    return operate(space_command_message(std::move(command)));
  }
  // Writes the item straight into the table, past the dispatch, so nothing is activated or
  // switched by adding a tab. Without an address the tab has neither a URL nor an open view. A
  // failed ASSERT here leaves only this helper, and the calling test runs on.
  void add_tab_in(std::uint64_t n, core::ItemPlacement placement, std::string address = "") {
    core::Tab tab;
    if (!address.empty()) {
      tab.url = url::parse(address);
      tab.view_open = true;
    }
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), std::nullopt, placement, tab}));
  }
  // Lists the Today tabs in their shown order, so a comparison checks both membership and order.
  std::vector<ItemId> today(SpaceId space) const {
    return tabs_under_parent(state, core::ItemPlacement::in_space(space, core::ItemSection::Today));
  }
  // Read from the window record at each call, so the value is that after the latest message.
  std::optional<ItemId> active() { return window().active_item; }
  SpaceId space() { return window().active_space; }
  // Takes the plain number and hides the rig's version. The qualified call is needed, since an
  // unqualified name would find this method again.
  bool exists(std::uint64_t n) const { return ProgramShellRig::exists(item_id(n)); }
};

// A placement holds both space and section, so one comparison with these helpers shows that a tab
// reached the right space and the right section.
core::ItemPlacement today_of(SpaceId space) { return core::ItemPlacement::in_space(space, core::ItemSection::Today); }
core::ItemPlacement pinned_of(SpaceId space) {
  return core::ItemPlacement::in_space(space, core::ItemSection::Pinned);
}

// Walks one window through three spaces: an empty one, one never shown before, and one with a
// remembered tab. Each return to a space must find the tab it was left with, and the memory must
// not keep a tab that was closed on leaving.
TEST(Spaces, SwitchingShowsEachSpacesRememberedTabAndClosesALeftBlankTab) {
  Shell shell;
  shell.state.session_save.tracking = true;

  // The active space: only the layout revision moves.
  const auto revision = shell.state.session_save.revision;
  // The answer speaks for the shown space and tab, not for the session: a revision r becomes
  // exactly r + 1 although nothing visible changed.
  EXPECT_EQ(shell.call(sc::Switch{kSpaceA}), answers::kUnchanged);
  EXPECT_EQ(shell.state.session_save.revision, revision + 1);
  EXPECT_EQ(shell.active(), item_id(1));

  // An empty space opens a blank tab; leaving it closes that tab, and space A shows the tab it was left with.
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA2}));
  EXPECT_EQ(shell.space(), kSpaceA2);
  const auto blank = shell.active();
  // The switch itself makes this tab, so its id is known only from the window. It must be present
  // before it is dereferenced below.
  ASSERT_TRUE(blank);
  EXPECT_EQ(shell.today(kSpaceA2), std::vector{*blank});
  EXPECT_TRUE(is_blank_new_tab(shell.state, *blank));
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA}));
  EXPECT_EQ(shell.active(), item_id(1));
  // The blank tab is gone from the table, not merely hidden. Its space must then lose its memory
  // entry too, or the entry would name an item that no longer exists.
  EXPECT_EQ(core::items_get(shell.state.tables.items, *blank), nullptr);
  EXPECT_FALSE(shell.state.space_memory.last_active.contains(kSpaceA2));

  // A space never shown before shows its first Pinned tab; returning shows the tab the space was left with.
  shell.add_tab_in(5, today_of(kSpaceA3), "https://t5.test/");
  // Added after the Today tab 5, so showing tab 6 first proves that the section decides and not
  // the order of insertion.
  shell.add_tab_in(6, pinned_of(kSpaceA3), "https://t6.test/");
  // Tab 3 is activated so that the later return to space A cannot pass by showing tab 1, the tab
  // the window started with.
  shell.send(item_command_message(parked_kind::kActivate, item_id(3)));
  ASSERT_EQ(shell.active(), item_id(3));
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA3}));
  EXPECT_EQ(shell.active(), item_id(6));
  // Tab 5 is not the one a first visit picks. Getting it back at the second visit therefore shows
  // that the remembered tab wins over the first Pinned one.
  shell.send(item_command_message(parked_kind::kActivate, item_id(5)));
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA}));
  EXPECT_EQ(shell.active(), item_id(3));
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA3}));
  EXPECT_EQ(shell.active(), item_id(5));
  // The last shown space is kept per profile, next to the last tab per space.
  EXPECT_EQ(shell.state.space_memory.last_space.at(kProfileA), kSpaceA3);
  // Leaving closes a blank tab only; the tabs of space A have addresses and outlive two
  // departures.
  EXPECT_TRUE(shell.exists(1) && shell.exists(2) && shell.exists(3));
}

// The space a switch shows has its stored icons read in one job before its tabs are drawn: the job waits in the
// store reader's icon slot and is asked for the target space's sites first.
TEST(Spaces, ASwitchWarmsTheIconsOfTheSpaceItShows) {
  Shell shell;
  // The test keeps its own share of the queue it hands to the shell, so it can look into the icon
  // slot after the switch.
  const auto lanes = std::make_shared<StoreReaderQueue>(shell.clock);
  shell.state.read_lanes = lanes;
  shell.add_tab_in(5, today_of(kSpaceA3), "https://warm.test/page");
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA3}));
  ASSERT_TRUE(shell.state.favicons.warm_up);
  EXPECT_EQ(shell.state.favicons.warm_up->space, kSpaceA3);
  ASSERT_FALSE(shell.state.favicons.warm_up->keys.empty());
  EXPECT_EQ(shell.state.favicons.warm_up->keys.front(), "https://warm.test");
  // The lanes are reachable only inside the callback, so the slot is reduced there to whether it
  // holds a job.
  EXPECT_EQ(lanes->lanes.with([](StoreReaderQueue::Lanes& l) { return static_cast<bool>(l.icon_batch_slot); }), true);

  // Switching back warms the space left before.
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA}));
  ASSERT_TRUE(shell.state.favicons.warm_up);
  // There is one warm-up record, and the second switch makes it name space A instead of A3.
  EXPECT_EQ(shell.state.favicons.warm_up->space, kSpaceA);
}

// A space with no tab, in a full items table, can show none: the window is left without an active tab and the tab
// it showed carries the pending-activation mark.
TEST(Spaces, ASwitchWhereNoTabCanOpenLeavesTheWindowWithoutOne) {
  Shell shell;
  // Starts at 10 to stay clear of the fixture's tabs 1 to 3 and runs until the table is full,
  // however many items it already held. The filler goes into A3, so A2 stays empty and would need
  // a new blank tab.
  for (std::uint64_t n = 10; shell.state.tables.items.size() < core::kMaxItems; ++n) {
    shell.add_tab_in(n, pinned_of(kSpaceA3));
  }
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA2}));
  // The switch is not undone when no tab can open: the space changes and only the active tab is
  // missing.
  EXPECT_EQ(shell.space(), kSpaceA2);
  EXPECT_FALSE(shell.active());
  EXPECT_TRUE(core::items_tab(shell.state.tables.items, item_id(1))->pending_activation);
  // Tab 2 was not on show when the window left space A, so it gets no mark.
  EXPECT_FALSE(core::items_tab(shell.state.tables.items, item_id(2))->pending_activation);
}

TEST(Spaces, ASwitchAskedUnderAToolViewRunsOnceTheBrowserShowsAgain) {
  Shell shell;
  shell.add_tab_in(5, today_of(kSpaceA2), "https://t5.test/");
  // Puts the tool view over window 1 directly in the state, as if it had been opened before the
  // switch is asked for.
  store_tool_view(shell.state, 1, ToolView::Settings);
  // The switch is accepted but held: the space stays A and a pending return is recorded, whose
  // completion sets it going.
  EXPECT_EQ(shell.call(sc::Switch{kSpaceA2}), answers::kNativePending);
  EXPECT_EQ(shell.space(), kSpaceA);
  ASSERT_TRUE(shell.state.tool_views.pending_return);

  // Reports that the browser shows again. The message carries the revision of the pending return,
  // so it belongs to this request and not to another return.
  ShellMessage completed(kReturnCompletedKind);
  completed.set_byte(1, 1).set_word(8, shell.state.tool_views.pending_return->revision);
  shell.send(std::move(completed));
  EXPECT_EQ(focused_tool_surface(shell.state), ToolView::None);
  EXPECT_EQ(shell.space(), kSpaceA2);
  // The held request ran as a full switch, including the choice of the tab to show.
  EXPECT_EQ(shell.active(), item_id(5));
}

// Calls bring_tab_forward directly instead of through a message, so the test has to supply a
// lifecycle of its own; one model serves as both of its parts.
TEST(Spaces, BringingATabForwardSwitchesToItsSpaceOnlyWithinTheProfile) {
  Shell shell;
  shell.add_tab_in(5, today_of(kSpaceA2), "https://t5.test/");
  shell.add_tab_in(6, today_of(kSpaceA2), "https://t6.test/");
  shell.add_tab_in(7, today_of(kSpaceB), "https://t7.test/");
  BrowserShellModel model(std::make_unique<test_support::ClosedOpener>());
  TabLifecycle life{model, model};

  EXPECT_EQ(bring_tab_forward(shell.state, life, item_id(7)), answers::kInvalidScope);
  // An id that is in no table gets the same answer as the tab of another profile, and neither
  // moves the window.
  EXPECT_EQ(bring_tab_forward(shell.state, life, item_id(9)), answers::kInvalidScope);
  EXPECT_EQ(shell.space(), kSpaceA);
  // Tab 6 is the second Today tab of A2. A plain switch there would have no reason to pick it over
  // tab 5, so the result shows that the asked tab decides.
  const auto answer = bring_tab_forward(shell.state, life, item_id(6));
  EXPECT_NE(answer.outcome, ipc::OperationOutcome::Rejected);
  EXPECT_EQ(shell.space(), kSpaceA2);
  EXPECT_EQ(shell.active(), item_id(6));
  // Within the active space it is a plain activation.
  EXPECT_NE(bring_tab_forward(shell.state, life, item_id(5)).outcome, ipc::OperationOutcome::Rejected);
  EXPECT_EQ(shell.active(), item_id(5));
  // Activating a tab inside A2 leaves the memory of space A alone: it still holds tab 1, the tab
  // shown when the window left.
  EXPECT_EQ(shell.state.space_memory.last_active.at(kSpaceA), item_id(1));

  // Under a tool view the request waits for the browser to show again.
  store_tool_view(shell.state, 1, ToolView::History);
  // Tab 1 lies in space A while A2 is shown, so the held request has to carry both the change of
  // space and the tab.
  EXPECT_EQ(bring_tab_forward(shell.state, life, item_id(1)), answers::kNativePending);
  EXPECT_EQ(shell.space(), kSpaceA2);
  ASSERT_TRUE(shell.state.tool_views.pending_return);
  ShellMessage completed(kReturnCompletedKind);
  completed.set_byte(1, 1).set_word(8, shell.state.tool_views.pending_return->revision);
  shell.send(std::move(completed));
  EXPECT_EQ(shell.space(), kSpaceA);
  EXPECT_EQ(shell.active(), item_id(1));
}

// The spaces stand in the order A, A2, A3. A step beyond either end does not wrap: from A3 a step
// of 1 stays at A3 instead of going round to A.
TEST(Spaces, StepsMoveOneSpaceAndStopAtEitherEnd) {
  struct Case {
    const char* name;
    SpaceId from;
    std::int8_t step;
    OperationAnswer answer;
    SpaceId shown;
  };
  const Case cases[] = {
      {"next", kSpaceA, 1, answers::kApplied, kSpaceA2},
      {"previous", kSpaceA3, -1, answers::kApplied, kSpaceA2},
      {"next at the last", kSpaceA3, 1, answers::kUnchanged, kSpaceA3},
      {"previous at the first", kSpaceA, -1, answers::kUnchanged, kSpaceA},
      {"no direction", kSpaceA2, 0, answers::kUnchanged, kSpaceA2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    // A2 and A3 get a tab with an address each, so that a step shows an existing tab and opens no
    // blank one.
    shell.add_tab_in(5, today_of(kSpaceA2), "https://t5.test/");
    shell.add_tab_in(6, today_of(kSpaceA3), "https://t6.test/");
    shell.window().active_space = c.from;
    // The starting point is written into the window directly, so the active tab must be chosen to
    // lie in the starting space: tab 1 for A, 5 for A2, 6 for A3.
    shell.window().active_item = c.from == kSpaceA ? item_id(1) : c.from == kSpaceA2 ? item_id(5) : item_id(6);
    const auto answer = shell.call(sc::Step{c.step});
    ASSERT_TRUE(answer);
    // For a case that moves, anything but a no-op passes here; the shown space below is what
    // proves the move. Where nothing moves, the whole answer is compared.
    EXPECT_EQ(answer->outcome == ipc::OperationOutcome::NoOp, c.answer == answers::kUnchanged);
    if (c.answer == answers::kUnchanged) EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(shell.space(), c.shown);
  }
}

TEST(Spaces, CreatingNamesBlankSpacesByTheirCountAndStopsAtTheProfilesLimit) {
  Shell shell;
  // The name is fine and the look is not, so the look alone causes the refusal. The count of 3
  // then shows that nothing was created before the check.
  EXPECT_EQ(shell.call(sc::Create{core::SpaceLook{std::nullopt, std::nullopt, 10}, "Work"}), answers::kInvalidInput);
  EXPECT_EQ(core::space_list_of_profile(shell.state.tables.spaces, kProfileA).size(), 3u);

  // A blank name is the count after the new space; the window switches to the new space.
  ASSERT_TRUE(shell.call(sc::Create{{}, "   "}));
  auto spaces = core::space_list_of_profile(shell.state.tables.spaces, kProfileA);
  ASSERT_EQ(spaces.size(), 4u);
  // Three spaces existed and the new one makes four, hence "Space 4". A name of blanks only counts
  // as empty.
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, spaces.back())->name, "Space 4");
  EXPECT_EQ(shell.space(), spaces.back());
  ASSERT_TRUE(shell.call(sc::Create{{}, "  Reading  "}));
  // The list is a snapshot taken by value, so it has to be fetched again after a create.
  spaces = core::space_list_of_profile(shell.state.tables.spaces, kProfileA);
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, spaces.back())->name, "Reading");

  while (core::space_list_of_profile(shell.state.tables.spaces, kProfileA).size() < core::kMaxSpacesPerProfile) {
    ASSERT_TRUE(shell.call(sc::Create{{}, ""}));
  }
  // Remembered because a refused create must also leave the window where it is, not only the list.
  const SpaceId shown = shell.space();
  EXPECT_EQ(shell.call(sc::Create{{}, ""}), answers::kItemLimit);
  EXPECT_EQ(core::space_list_of_profile(shell.state.tables.spaces, kProfileA).size(), core::kMaxSpacesPerProfile);
  EXPECT_EQ(shell.space(), shown);
}

// Deletes the shown space with tabs in Favorites, Pinned and Today, then checks what has to go
// with it: the tabs, its recently closed entries and its places in the space memory.
TEST(Spaces, DeletingTheActiveSpaceShowsItsNeighbourAndClosesEveryTabOfIt) {
  // The space after, or the one before when it is the last.
  struct Case {
    const char* name;
    SpaceId deleted;
    SpaceId shown;
  };
  // With the order A, A2, A3, deleting A shows the space after it and deleting A3 the space before
  // it. Both lead to A2, so tab 8 there is the expected tab in either case.
  const Case cases[] = {{"first", kSpaceA, kSpaceA2}, {"last", kSpaceA3, kSpaceA2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.add_tab_in(5, core::ItemPlacement::favorites(c.deleted), "https://t5.test/");
    shell.add_tab_in(6, pinned_of(c.deleted), "https://t6.test/");
    shell.add_tab_in(7, today_of(c.deleted), "https://t7.test/");
    shell.add_tab_in(8, today_of(kSpaceA2), "https://t8.test/");
    // Space and tab are set together so that the window is consistent: tab 7 is a Today tab of the
    // space about to be deleted.
    shell.window().active_space = c.deleted;
    shell.window().active_item = item_id(7);
    // One closed tab from the deleted space and one from a space that stays, so the check can tell
    // selective removal from emptying the list.
    const std::pair<SpaceId, const char*> closed_tabs[] = {{c.deleted, "https://gone.test/"},
                                                           {kSpaceA2, "https://kept.test/"}};
    for (const auto& [space, address] : closed_tabs) {
      core::BoundedClosedTab closed;
      closed.profile = kProfileA;
      closed.space = space;
      closed.url = address;
      shell.state.tables.recently_closed.push_back(closed);
    }
    // Seeded by hand, so that the later check for a missing entry has something to miss.
    shell.state.space_memory.last_active[c.deleted] = item_id(7);

    ASSERT_TRUE(shell.call(sc::Delete{c.deleted}));
    EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, c.deleted), nullptr);
    EXPECT_EQ(shell.space(), c.shown);
    EXPECT_EQ(shell.active(), item_id(8));
    for (const std::uint64_t n : {5, 6, 7}) EXPECT_FALSE(shell.exists(n)) << n;
    // Only space A also holds the fixture's tabs 1 to 3; when A3 is deleted they belong to a space
    // that stays.
    if (c.deleted == kSpaceA) {
      for (const std::uint64_t n : {1, 2, 3}) EXPECT_FALSE(shell.exists(n)) << n;
    }
    EXPECT_TRUE(shell.exists(8));
    ASSERT_EQ(shell.state.tables.recently_closed.size(), 1u);
    EXPECT_EQ(shell.state.tables.recently_closed[0].url, "https://kept.test/");
    EXPECT_FALSE(shell.state.space_memory.last_active.contains(c.deleted));
    // A profile that still remembered the deleted space would later be sent to a space that does
    // not exist.
    for (const auto& [profile, space] : shell.state.space_memory.last_space) EXPECT_NE(space, c.deleted);
  }
}

TEST(Spaces, ADeleteIsRefusedForTheOnlySpaceAndForASpaceAnotherWindowShows) {
  {
    Shell shell;
    // Removed from the table directly, which leaves A as the last space of its profile without
    // going through the operation under test.
    ASSERT_TRUE(core::space_list_delete(shell.state.tables.spaces, kSpaceA2));
    ASSERT_TRUE(core::space_list_delete(shell.state.tables.spaces, kSpaceA3));
    EXPECT_EQ(shell.call(sc::Delete{kSpaceA}), answers::kInvalidInput);
    EXPECT_TRUE(core::space_list_get(shell.state.tables.spaces, kSpaceA));
    EXPECT_TRUE(shell.exists(1));
  }
  {
    Shell shell;
    // The second window is assembled by hand with its record, its number and its place in the
    // window order. The focused window shows A, so the refusal to delete A2 can come only from
    // this other window.
    ShellWindowRecord& other = shell.state.tables.windows.records[2];
    other.profile = kProfileA;
    other.active_space = kSpaceA2;
    other.number = 2;
    shell.state.tables.windows.order.push_back(2);
    EXPECT_EQ(shell.call(sc::Delete{kSpaceA2}), answers::kInvalidScope);
    EXPECT_TRUE(core::space_list_get(shell.state.tables.spaces, kSpaceA2));
  }
  {
    // Deleting the space the window shows is refused while the window shows Work.
    Shell shell;
    store_tool_view(shell.state, 1, ToolView::Work);
    // Refused outright, whereas a switch asked for under the Settings view is kept until the
    // browser returns.
    EXPECT_EQ(shell.call(sc::Delete{kSpaceA}), answers::kInvalidScope);
    EXPECT_EQ(shell.space(), kSpaceA);
    EXPECT_TRUE(shell.exists(1));
  }
}

TEST(Spaces, MovingTheActiveTabShowsTheNextTabOfTheOldSpaceAndTheMovedTabOnceThere) {
  Shell shell;
  shell.add_tab_in(5, core::ItemPlacement::favorites(kSpaceA), "https://t5.test/");
  // Tab 2 stands between 1 and 3, so the successor tells the next tab from the previous one.
  shell.send(item_command_message(parked_kind::kActivate, item_id(2)));
  ASSERT_EQ(shell.active(), item_id(2));

  ASSERT_TRUE(shell.call(sc::MoveActiveTab{kSpaceA2}));
  EXPECT_EQ(shell.active(), item_id(3));  // "next" by default
  EXPECT_EQ(shell.today(kSpaceA), (std::vector{item_id(1), item_id(3)}));
  // The moved tab keeps its section: a Today tab of A becomes a Today tab of A2.
  EXPECT_EQ(core::items_get(shell.state.tables.items, item_id(2))->placement, today_of(kSpaceA2));
  // The moved tab waits to be entered again; the successor shown in its place has no mark.
  EXPECT_TRUE(core::items_tab(shell.state.tables.items, item_id(2))->pending_activation);
  EXPECT_FALSE(core::items_tab(shell.state.tables.items, item_id(3))->pending_activation);
  // Entering A2 shows the moved tab and clears the mark that the move had left on it.
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA2}));
  EXPECT_EQ(shell.active(), item_id(2));
  EXPECT_FALSE(core::items_tab(shell.state.tables.items, item_id(2))->pending_activation);

  // Back in A: a Favorites tab goes to the other space's Favorites; a tab of another space cannot be moved from
  // here, and moving a tab to its own space changes nothing.
  ASSERT_TRUE(shell.call(sc::Switch{kSpaceA}));
  EXPECT_EQ(shell.active(), item_id(3));
  ASSERT_TRUE(shell.call(sc::MoveTab{item_id(5), kSpaceA3}));
  EXPECT_EQ(core::items_get(shell.state.tables.items, item_id(5))->placement, core::ItemPlacement::favorites(kSpaceA3));
  // Tab 5 was not the active tab, so moving it away leaves the shown tab as it is.
  EXPECT_EQ(shell.active(), item_id(3));
  // Tab 2 now lies in A2 while the window shows A. Being in the same profile is not enough to move
  // it from here.
  EXPECT_EQ(shell.call(sc::MoveTab{item_id(2), kSpaceA3}), answers::kInvalidScope);
  EXPECT_EQ(shell.call(sc::MoveTab{item_id(1), kSpaceA}), answers::kUnchanged);
  // With no active tab there is nothing to move, which is answered as no change and not as an
  // error.
  shell.window().active_item.reset();
  EXPECT_EQ(shell.call(sc::MoveActiveTab{kSpaceA2}), answers::kUnchanged);
}

TEST(Spaces, RenamingAndReorderingAnswerWhetherAnythingChanged) {
  Shell shell;
  const core::SpaceLook look{std::nullopt, core::SpaceIconSymbol{3}, 4};
  // The name is stored trimmed, as "Mail". The next call therefore compares equal in both name and
  // look and reports no change.
  EXPECT_EQ(shell.call(sc::Update{look, kSpaceA2, " Mail "}), answers::kApplied);
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, kSpaceA2)->name, "Mail");
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, kSpaceA2)->look, look);
  EXPECT_EQ(shell.call(sc::Update{look, kSpaceA2, "Mail"}), answers::kUnchanged);
  // A blank name is refused here, while a create turns it into a counted name.
  EXPECT_EQ(shell.call(sc::Update{look, kSpaceA2, "  "}), answers::kInvalidInput);
  EXPECT_EQ(shell.call(sc::Update{core::SpaceLook{std::nullopt, core::SpaceIconSymbol{20}, 0}, kSpaceA2, "Post"}),
            answers::kInvalidInput);
  // The update with the refused look also carried the name "Post". The old name shows that the two
  // are applied together or not at all.
  EXPECT_EQ(core::space_list_get(shell.state.tables.spaces, kSpaceA2)->name, "Mail");

  // Before another space, or after the profile's last one.
  EXPECT_EQ(shell.call(sc::Reorder{std::nullopt, kSpaceA}), answers::kApplied);
  EXPECT_EQ(core::space_list_of_profile(shell.state.tables.spaces, kProfileA),
            (std::vector{kSpaceA2, kSpaceA3, kSpaceA}));
  EXPECT_EQ(shell.call(sc::Reorder{std::nullopt, kSpaceA}), answers::kUnchanged);
  EXPECT_EQ(shell.call(sc::Reorder{kSpaceA3, kSpaceA}), answers::kApplied);
  EXPECT_EQ(core::space_list_of_profile(shell.state.tables.spaces, kProfileA),
            (std::vector{kSpaceA2, kSpaceA, kSpaceA3}));
}

TEST(Spaces, CallsOutsideARegularBootstrappedWindowOrItsProfileChangeNothing) {
  // The calls ask for real changes in spaces and tabs that exist, so an untouched state afterwards
  // shows the refusal and not a call without effect.
  const std::vector<SpaceCommand> calls = {
      sc::Create{{}, "New"},       sc::Update{{}, kSpaceA2, "New"},  sc::Delete{kSpaceA2},
      sc::Reorder{kSpaceA, kSpaceA3}, sc::Switch{kSpaceA2},         sc::Step{1},
      sc::MoveTab{item_id(1), kSpaceA2}, sc::MoveActiveTab{kSpaceA2},
  };
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing; what they change
    // reaches them through the shell argument.
    void (*prepare)(Shell&);
    OperationAnswer answer;
  };
  const Case cases[] = {
      {"before the bootstrap", [](Shell& shell) { shell.state.dispatch.bootstrapped = false; },
       answers::kNoFocusedWindow},
      {"private window",
       [](Shell& shell) {
         // The window shows the private side of its profile's window.
         ASSERT_TRUE(core::profiles_insert(shell.state.tables.profiles,
                                           core::ProfileRecord{kProfileB, "P", core::ProfileKind::Incognito}));
         // Only the profile changes; the window keeps space A and tab 1, which the checks below
         // still expect.
         shell.window().profile = kProfileB;
       },
       answers::kInvalidScope},
  };
  for (const Case& c : cases) {
    for (const SpaceCommand& call : calls) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(space_command_number(call)));
      // A fresh shell for each pair of case and call, so that no call sees the traces of an
      // earlier one.
      Shell shell;
      c.prepare(shell);
      // A copy taken before the call; the order is compared with it afterwards, which covers
      // creation, deletion and reordering at once.
      const auto spaces = shell.state.tables.spaces.order();
      EXPECT_EQ(shell.call(call), c.answer);
      EXPECT_EQ(shell.state.tables.spaces.order(), spaces);
      EXPECT_EQ(shell.space(), kSpaceA);
      EXPECT_EQ(shell.active(), item_id(1));
      EXPECT_EQ(shell.today(kSpaceA), (std::vector{item_id(1), item_id(2), item_id(3)}));
    }
  }
  // A space of another profile is out of scope for every call that names one.
  const std::vector<SpaceCommand> foreign = {sc::Update{{}, kSpaceB, "x"}, sc::Delete{kSpaceB},
                                             sc::Reorder{std::nullopt, kSpaceB}, sc::Reorder{kSpaceB, kSpaceA},
                                             sc::Switch{kSpaceB}, sc::MoveTab{item_id(1), kSpaceB},
                                             sc::MoveActiveTab{kSpaceB}};
  // Reorder stands in the list twice, because the foreign space can be the one moved or the one it
  // should go before. The placement check shows that a refused move has not already taken tab 1
  // out of its space.
  for (const SpaceCommand& call : foreign) {
    SCOPED_TRACE(space_command_number(call));
    Shell shell;
    EXPECT_EQ(shell.call(call), answers::kInvalidScope);
    EXPECT_EQ(shell.space(), kSpaceA);
    EXPECT_EQ(core::items_get(shell.state.tables.items, item_id(1))->placement, today_of(kSpaceA));
  }
}

TEST(Spaces, TheWorkSideIsToldTheWindowsOwnTodayTabsOfItsActiveSpace) {
  Shell shell;
  shell.add_tab_in(5, pinned_of(kSpaceA), "https://t5.test/");
  // Without an address, so its entry in the answer has a title but no address field.
  shell.add_tab_in(6, today_of(kSpaceA));
  // Being in a window of its own takes tab 3 out of the answer, although it still belongs to Today
  // of space A.
  shell.state.tab_windows.item_windows[item_id(3)] = 7;  // in a window of its own
  // Sends the question with a reply channel attached and looks for the answer without waiting, so
  // it must be there once send returns. The text "none" keeps a missing reply apart from an empty
  // list.
  const auto ask = [&](core::ids::ProfileId profile) {
    auto [sender, receiver] = base::make_reply<ShellBytes>(shell.clock);
    ShellMessage message(kActiveSpaceTabsKind);
    // The profile id travels as two words, the high half first and the low half 8 further on.
    message.set_word(kActiveSpaceTabsProfileAt, profile.value().hi);
    message.set_word(kActiveSpaceTabsProfileAt + 8, profile.value().lo);
    message.attach(*shell_reply_at(kActiveSpaceTabsKind), std::move(sender));
    shell.send(std::move(message));
    const auto bytes = receiver.try_recv();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("none");
  };
  EXPECT_EQ(ask(kProfileA), "[{\"tab\":\"" + item_id(1).to_string() +
                                "\",\"title\":\"New Tab\",\"address\":\"https://t1.test/\"},{\"tab\":\"" +
                                item_id(2).to_string() +
                                "\",\"title\":\"New Tab\",\"address\":\"https://t2.test/\"},{\"tab\":\"" +
                                item_id(6).to_string() + "\",\"title\":\"New Tab\"}]");
  // The profile that the window does not show gets an empty list, which is still a reply.
  EXPECT_EQ(ask(kProfileB), "[]");
  // The two lists differ on purpose: this one puts the Pinned tab 5 first and leaves out 3 and 6,
  // while the Today list keeps both of them.
  EXPECT_EQ(first_space_tabs(shell.state, kSpaceA), (std::vector{item_id(5), item_id(1), item_id(2)}));
  EXPECT_EQ(today_tabs(shell.state, kSpaceA), (std::vector{item_id(1), item_id(2), item_id(3), item_id(6)}));
}

// A Work run asks for tabs by their items: it hears of its own profile's tabs only, wherever they are shown, in the
// order asked and each once; another profile's tab is as unknown as an item that is not there.
TEST(Spaces, TabsAskedByItemAreTheAskingProfilesOwnInTheOrderAsked) {
  Shell shell;
  shell.add_tab_in(7, today_of(kSpaceB), "https://t7.test/");
  shell.state.tab_windows.item_windows[item_id(3)] = 7;  // in a window of its own
  // Builds the expected entry from the table. It dereferences the tab and its URL, so it may be
  // used only for items that exist and have an address.
  const auto record = [&](std::uint64_t n) {
    const core::Tab* tab = core::items_tab(shell.state.tables.items, item_id(n));
    return OpenTabRecord{item_id(n), tab->title, std::string(tab->url->href())};
  };
  const auto ask = [&](core::ids::ProfileId profile, std::optional<std::vector<ItemId>> items) {
    auto [sender, receiver] = base::make_reply<ShellBytes>(shell.clock);
    ShellMessage message(kTabsByItemKind);
    message.set_word(kTabsByItemProfileAt, profile.value().hi).set_word(kTabsByItemProfileAt + 8, profile.value().lo);
    // Without a list nothing is attached, which lets the last check send a question that names no
    // items.
    if (items) message.attach(kTabsByItemListAt, std::move(*items));
    message.attach(*shell_reply_at(kTabsByItemKind), std::move(sender));
    shell.send(std::move(message));
    const auto bytes = receiver.try_recv();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("none");
  };
  // For profile A the list runs: 3 is taken, 7 belongs to B, 99 does not exist, 1 is taken and the
  // second 3 is a repeat. That leaves 3, 1, in the order asked and not in tab order.
  const std::vector<ItemId> asked = {item_id(3), item_id(7), item_id(99), item_id(1), item_id(3)};
  EXPECT_EQ(answer_tabs_by_item(shell.state, kProfileA, asked), (std::vector{record(3), record(1)}));
  EXPECT_EQ(answer_tabs_by_item(shell.state, kProfileB, asked), std::vector{record(7)});
  EXPECT_EQ(ask(kProfileA, asked), active_space_tabs_json({record(3), record(1)}));
  // A question without a list is answered like one that finds nothing, and not left without a
  // reply.
  EXPECT_EQ(ask(kProfileA, std::nullopt), "[]");
}

}  // namespace spaces_test
}  // namespace
}  // namespace nomvel::app
