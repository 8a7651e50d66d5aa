// The tab commands against the real items table, a model stand-in that applies each change and a scripted engine.

#include "nomvel/app/shell/tabs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "recording_favicon_cache.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace tabs_test {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;


using test_support::ModelStandIn;

struct Tabs : ::testing::Test {
  Tabs() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    // Tests count on item 1 being window 1's active item from the start. The add helper inserts
    // into the items table and leaves the window alone, so a test that needs the active tab has to
    // add number 1 or set active_item itself.
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    // The profile and window go in before this move. From here on the tables live in state, and
    // fixture.shell is a moved-from object that tests should not read.
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    // The address is taken after the move, so the engine looks at the same items table that the
    // commands change.
    engine->items = &state.tables.items;
    // With tracking off, the shell counts as not yet started up and URL lists wait instead of
    // opening. Most tests need the started state.
    state.session_save.tracking = true;
  }
  // A live tab showing the address (none: a blank tab without a view).
  void add(std::uint64_t n, const char* address = nullptr) {
    // Items go to the root of space A's Today section in call order, which the neighbour and
    // duplicate tests rely on. The ASSERT below leaves only this helper when it fails; the test
    // body runs on.
    core::Tab tab;
    tab.view_open = address != nullptr;
    if (address) tab.url = url::parse(address);
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), tab}));
  }
  // Gives tests a writable tab, so they can set flags the engine would normally report. The cast
  // is defined because state itself is not const. The id must be in the table, as the pointer is
  // not checked, and std::get throws if the item is not a tab.
  core::Tab& tab(ItemId id) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, id))->kind);
  }
  core::Tab& tab(std::uint64_t n) { return tab(item_id(n)); }
  std::size_t tab_count() const { return state.tables.items.size(); }

  test_support::ShellTablesFixture fixture;
  // Kept under its concrete type so that tests can script answers and read calls;
  // state.ports.engine shares the same object.
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  ModelStandIn model;
  ShellState state;
};

TEST_F(Tabs, ClosingTheOnlyBlankTabKeepsItExceptInPrivate) {
  add(1);
  // Item 1 is blank and the only tab, so the close changes nothing and the item stays in the
  // table.
  EXPECT_EQ(close_tab(state, model, item_id(1)), answers::kUnchanged);
  EXPECT_EQ(tab_count(), 1u);

  // The same tab and the same call, with just the profile kind changed, so the different answer
  // can come only from the private profile.
  state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
  EXPECT_EQ(close_tab(state, model, item_id(1)), answers::kApplied);
  EXPECT_EQ(tab_count(), 0u);
  // The id is no longer in the table; closing an unknown item is rejected, not reported as
  // unchanged.
  EXPECT_EQ(close_tab(state, model, item_id(1)), (OperationAnswer{OperationOutcome::Rejected, OperationReason::InvalidScope}));
}

TEST_F(Tabs, ActivatingTheActiveLiveTabOnlyNotesActivity) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  EXPECT_EQ(activate_tab(state, model, item_id(1)), answers::kUnchanged);
  // The active tab with an open view needs no switch. It is noted as touched, and no commit
  // follows.
  EXPECT_EQ(model.touched, std::vector{item_id(1)});
  EXPECT_EQ(model.commits, 0);
  model.commit_flags = kNativeQueued;
  EXPECT_EQ(activate_tab(state, model, item_id(2)),
            (OperationAnswer{OperationOutcome::Deferred, OperationReason::NativeWorkPending}));
  EXPECT_EQ(model.activated, std::vector{item_id(2)});
}

TEST_F(Tabs, AnAsleepTabKeepsTheWishForItsWake) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  state.tabs.sleep_records[item_id(2)] = AsleepRecord{7, std::nullopt, false, true};
  // The tab has a sleep record, so the address is stored there as the wish and a wake is
  // requested.
  EXPECT_EQ(navigate_tab(state, model, item_id(2), "https://c.test/"), answers::kWakePending);
  const AsleepRecord& record = state.tabs.sleep_records.at(item_id(2));
  EXPECT_EQ(record.restore_url, "https://c.test/");
  EXPECT_TRUE(record.wake_requested);
  EXPECT_FALSE(record.reload_after_wake);
  // One restoration has been asked for, and it carries the 7 from the sleep record.
  EXPECT_EQ(engine->restorations, (std::vector{std::pair(item_id(2), std::uint64_t{7})}));
  EXPECT_EQ(tab(2).url->href(), "https://b.test/");  // the model waits for the wake

  // The record holds one wish, the newest. The reload sets its own flag and clears the stored
  // c.test address, so the earlier navigation is dropped rather than combined with the reload.
  EXPECT_EQ(reload_tab(state, model, item_id(2), false), answers::kWakePending);
  EXPECT_TRUE(state.tabs.sleep_records.at(item_id(2)).reload_after_wake);
  EXPECT_EQ(state.tabs.sleep_records.at(item_id(2)).restore_url, std::nullopt);
  // Activation is not reported as applied either while the tab still has its sleep record.
  EXPECT_EQ(activate_tab(state, model, item_id(2)), answers::kWakePending);
}

TEST_F(Tabs, HistoryNeedsTheFlagAndALiveView) {
  add(1, "https://a.test/");
  const OperationAnswer no_history{OperationOutcome::NoOp, OperationReason::HistoryUnavailable};
  // Neither history flag is set yet, so the live view alone is not enough.
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0), no_history);
  tab(1).can_go_back = true;
  // Now the flag is set and the view is closed, which gives the same answer; both conditions must
  // hold before the engine is called.
  tab(1).view_open = false;
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0), no_history);
  tab(1).view_open = true;
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0),
            (OperationAnswer{OperationOutcome::Deferred, OperationReason::NativeWorkPending}));
  EXPECT_EQ(engine->calls.back().first, "back");
  // Direction 0 reached the engine as "back". Direction 1 does not accept can_go_back as its
  // permission, so it still finds no history.
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 1), no_history);
}


TEST_F(Tabs, ReloadAnswersFromTheEngineByte) {
  add(1, "https://a.test/");
  // The scripted byte decides the answer, so the table pairs each byte with the answer it must
  // produce. int{} makes a failure print the byte as a number instead of a character.
  for (const auto& c : test_support::kEngineByteCases) {
    engine->answers["reload"] = c.byte;
    EXPECT_EQ(reload_tab(state, model, item_id(1), false), c.answer) << int{c.byte};
  }
  EXPECT_EQ(engine->calls.back().first, "reload");
  // The loop has covered the answers; this call is made just to see which engine method the last
  // argument selects.
  static_cast<void>(reload_tab(state, model, item_id(1), true));
  EXPECT_EQ(engine->calls.back().first, "hard_reload");
}

TEST_F(Tabs, UrlListsOpenAtMostSixteenPublicAddresses) {
  add(1, "https://a.test/");
  std::vector<std::string> entries;
  // Twenty entries, with the one at index 3 a local file address, so both the cap and the address
  // filter come into play.
  for (int n = 0; n < 20; ++n) entries.push_back(n == 3 ? "file:///etc/passwd" : "https://s" + std::to_string(n) + ".test/");
  open_url_list(state, model, entries);
  // The cap is applied before the filter: entries 0 to 15 are taken and index 3 drops out, leaving
  // 15. Entry 16 does not move up to fill the gap; filtering first would have opened 16.
  EXPECT_EQ(model.opened.size(), 15u);  // 16 taken, one not a public web address
  // Each opened tab is on its way to its address.
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, model.opened.back()).has_value());

  state.session_save.tracking = false;  // before bootstrap
  open_url_list(state, model, entries);
  open_url_list(state, model, {"https://late.test/"});
  // The size counts addresses, not lists. Two calls offered 21 entries, and the cap holds for
  // everything waiting together, so a later list adds nothing once it is full.
  EXPECT_EQ(state.tabs.pending_url_lists.size(), 16u);
  // Still the 15 from the first call, as waiting addresses open no tabs.
  EXPECT_EQ(model.opened.size(), 15u);
}

TEST_F(Tabs, SwitchToOpenActivatesTheTabThatShowsTheAddress) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  // Tab 2 already shows this address, so the request turns into an activation and no tab is
  // opened.
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false), answers::kApplied);
  EXPECT_EQ(model.activated, std::vector{item_id(2)});
  EXPECT_TRUE(model.opened.empty());
  // With the setting off, the same request opens a second tab on an address that is already shown.
  state.settings.tabs.switch_to_open = false;
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false), answers::kApplied);
  EXPECT_EQ(model.opened.size(), 1u);
}

TEST_F(Tabs, LinksAndInputThatGiveNoUsableAddressAreInvalid) {
  add(1, "https://a.test/");
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "ftp://a.test/x"), answers::kInvalidInput);
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "javascript:alert(1)"), answers::kInvalidInput);
  // A local path is refused outright instead of being turned into a web address.
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "/etc/passwd"), answers::kInvalidInput);
  // Overlong input is refused too: 9,000 letters are more than the command accepts.
  EXPECT_EQ(navigate_tab(state, model, item_id(1), std::string(9'000, 'a')), answers::kInvalidInput);
  // None of the four refusals got as far as opening a tab.
  EXPECT_TRUE(model.opened.empty());
  // A link from a page is rejected while a tool view is shown. It is not parked, unlike a typed
  // navigation or a new tab.
  model.tool.shown = true;
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://b.test/"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::InvalidScope}));
  model.tool.shown = false;
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://b.test/"), answers::kApplied);
  // The accepted link is paired with its source tab in a split, with the source as the first of
  // the pair.
  ASSERT_EQ(model.splits.size(), 1u);
  EXPECT_EQ(model.splits[0].first, item_id(1));
}

TEST_F(Tabs, ClosingNeighbours) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3, "https://c.test/");
  // With true the command closes the tabs after the given one. Tab 3 is last, so there is nothing
  // to close.
  EXPECT_EQ(close_neighbour_tabs(state, model, item_id(3), true), answers::kUnchanged);
  // With false it closes all the others, on both sides: tabs 1 and 3 go and tab 2 stays.
  EXPECT_EQ(close_neighbour_tabs(state, model, item_id(2), false), answers::kApplied);
  EXPECT_EQ(model.activated, std::vector{item_id(2)});  // the kept tab first, as tab 1 was active
  EXPECT_EQ(model.closed, (std::vector{item_id(1), item_id(3)}));
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(2));
}

TEST_F(Tabs, AClosedTabLeavesNoCapturePresentationOrPreviewBehind) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3, "https://c.test/");
  // Each tab gets an entry in every per-tab store, so an entry that outlives its tab shows up
  // below.
  for (const std::uint64_t n : {1, 2, 3}) {
    const ItemId id = item_id(n);
    state.tabs.captures[id] = TabCapture{0, 4, true, 1, true, false};
    state.chrome_presentation.presented_views[id] = PresentedView{4, "https://a.test/"};
    state.chrome_presentation.presentation_barriers[id] = PresentationBarrier{"https://a.test/", {}, 5};
    state.chrome_presentation.deferred_activations[id] = DeferredActivation{item_id(1), true};
    // All three previews share the list under key 1, so a close has to take out single entries and
    // leave the rest of the list alone.
    state.tab_previews.store[1].push_back(PreviewEntry{id, nullptr, {}, n, "https://a.test/"});
    ASSERT_TRUE(admit_view_generation(state, id, 4));
  }
  // Tab 2 goes through the single close and tab 3 through the neighbour close, so both paths must
  // do the same cleaning up.
  EXPECT_EQ(close_tab(state, model, item_id(2)), answers::kApplied);
  EXPECT_EQ(close_neighbour_tabs(state, model, item_id(1), true), answers::kApplied);
  for (const std::uint64_t n : {2, 3}) {
    const ItemId id = item_id(n);
    EXPECT_FALSE(state.tabs.captures.contains(id)) << n;
    EXPECT_FALSE(state.chrome_presentation.presented_views.contains(id)) << n;
    EXPECT_FALSE(state.chrome_presentation.presentation_barriers.contains(id)) << n;
    EXPECT_FALSE(state.chrome_presentation.deferred_activations.contains(id)) << n;
    EXPECT_FALSE(state.intake.view_generations.contains(id)) << n;
  }
  // The tab that stays keeps its own.
  EXPECT_TRUE(state.tabs.captures.contains(item_id(1)));
  EXPECT_TRUE(state.chrome_presentation.presented_views.contains(item_id(1)));
  // Of the three previews just tab 1's is left, which shows that those of tabs 2 and 3 were
  // removed.
  ASSERT_EQ(state.tab_previews.store.at(1).size(), 1u);
  EXPECT_EQ(state.tab_previews.store.at(1).front().item, item_id(1));
}

TEST_F(Tabs, AFullItemsTableRefusesANewTabAndChangesNothing) {
  // Ids 1 to kMaxItems fill the table exactly, so one more tab is the first that cannot fit.
  for (std::uint64_t n = 1; n <= core::kMaxItems; ++n) add(n, "https://a.test/");
  // Switching to an open tab would need no new item; with it off, the request has to ask for one.
  state.settings.tabs.switch_to_open = false;
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::ItemLimitReached}));
  EXPECT_EQ(tab_count(), core::kMaxItems);
  // The refusal comes before the model is told anything, so there is no half-made tab to undo.
  EXPECT_EQ(model.commits, 0);
}

TEST_F(Tabs, StartUpPagesEndOnTheFirstAndReuseABlankActiveTab) {
  // Blank and active, so the first start-up page can load here. The other two of the three pages
  // need tabs of their own.
  add(1);
  state.settings.tabs.startup_pages = {"https://one.test/", "https://two.test/", "https://three.test/"};
  open_startup_pages(state, model);
  EXPECT_EQ(model.opened.size(), 2u);  // the blank tab took the first page
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value());
  // The window ends on the first page although two more tabs were opened for the other pages.
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(1));
}

TEST_F(Tabs, SleepOnlyATabThatNoWindowShows) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3);
  const OperationAnswer invalid_scope{OperationOutcome::Rejected, OperationReason::InvalidScope};
  EXPECT_EQ(sleep_tab(state, model, item_id(1)), invalid_scope);  // the active tab
  // Tab 3 is in the background, so it passes the visibility rule, but it is blank and has no
  // address to wake up with.
  EXPECT_EQ(sleep_tab(state, model, item_id(3)), answers::kInvalidInput);
  // The request is noted in sleep_requested and the answer is pending; the view is still open at
  // this point.
  EXPECT_EQ(sleep_tab(state, model, item_id(2)), answers::kWakePending);
  EXPECT_TRUE(state.tabs.sleep_requested.contains(item_id(2)));
  // Closing the view by hand plays the part of a sleep that has finished. Asking again then has
  // nothing left to do.
  tab(2).view_open = false;
  EXPECT_EQ(sleep_tab(state, model, item_id(2)), answers::kUnchanged);
}

TEST_F(Tabs, ReopenTakesTheNewestOfThisProfileIntoASpaceThatStillExists) {
  add(1, "https://a.test/");
  EXPECT_EQ(reopen_closed_tab(state, model), answers::kUnchanged);
  state.tables.recently_closed.push_back({test_support::kProfileB, test_support::kSpaceB, "https://b.test/", "B", 1.0, std::nullopt, std::nullopt});
  // The entry of profile B is skipped, not used up; it is still in the list at the end of the
  // test.
  EXPECT_EQ(reopen_closed_tab(state, model), answers::kUnchanged);  // nothing of this profile

  // This space id is in no table, so the entry points at a space that cannot take the tab. The tab
  // goes to space A instead, while its address and title are kept.
  const core::ids::SpaceId deleted(core::Ulid{2, 99});
  state.tables.recently_closed.push_back({kProfileA, deleted, "https://gone.test/", "Gone", 1.0, std::nullopt, std::nullopt});
  EXPECT_EQ(reopen_closed_tab(state, model), answers::kApplied);
  // The reopened tab gets an id that the test cannot know beforehand, so it is read from the
  // activation.
  ASSERT_EQ(model.activated.size(), 1u);
  const core::Item* reopened = core::items_get(state.tables.items, model.activated[0]);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->placement.space(), kSpaceA);
  EXPECT_EQ(tab(model.activated[0]).url->href(), "https://gone.test/");
  EXPECT_EQ(tab(model.activated[0]).title, "Gone");
  EXPECT_EQ(state.tables.recently_closed.size(), 1u);
}

TEST_F(Tabs, RenamingTheProfileSavesTheSessionAndRefusesAnEmptyName) {
  test_support::RecordingFaviconCache cache;
  // A name of blanks and tabs counts as empty. The refusal leaves both the name and the save
  // revision as they were.
  EXPECT_EQ(rename_current_profile(state, cache, " \t"), answers::kInvalidInput);
  EXPECT_EQ(state.tables.profiles.profiles.at(kProfileA).name, "A");
  EXPECT_EQ(state.session_save.revision, 0u);
  EXPECT_EQ(rename_current_profile(state, cache, "Work"), answers::kApplied);
  EXPECT_EQ(state.tables.profiles.profiles.at(kProfileA).name, "Work");
  // A rename asks for a session save by raising the revision, here from 0 to 1.
  EXPECT_EQ(state.session_save.revision, 1u);

  // The current profile is found through the focused window, so without one there is nothing to
  // rename.
  state.tables.focused_window.reset();
  EXPECT_EQ(rename_current_profile(state, cache, "Other"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
  EXPECT_EQ(open_new_tab(state, model), (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
}


TEST_F(Tabs, ATabCommandWaitsBehindAToolViewUntilItsReplay) {
  add(1, "https://a.test/");
  model.tool.shown = true;
  // While a tool view is shown, the command is stored in the model and answered as pending instead
  // of being run.
  EXPECT_EQ(open_new_tab(state, model), answers::kNativePending);
  EXPECT_EQ(reopen_closed_tab(state, model), answers::kNativePending);
  const core::ids::ClosedSessionId id(core::Ulid{9, 9});
  EXPECT_EQ(reopen_closed_tab_by_id(state, model, id), answers::kNativePending);
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "https://b.test/"), answers::kNativePending);
  // Commands are parked in call order, so the indexes below match the four calls above.
  ASSERT_EQ(model.parked.size(), 4u);
  EXPECT_EQ(model.parked[0].kind, parked_kind::kNewTab);
  EXPECT_EQ(model.parked[1].text, "tab.reopen");
  // The parked text carries the session id after the equals sign, so the replay can find the same
  // entry; the plain reopen above has none.
  EXPECT_EQ(model.parked[2].text, "tab.reopen=" + id.to_string());
  EXPECT_EQ(model.parked[3], (ParkedTabCommand{parked_kind::kNavigate, item_id(1), "https://b.test/", false, {}}));
  EXPECT_TRUE(model.opened.empty());

  // The Work pane's own tab navigates behind the Work view; a replay never parks again.
  model.tool.work = true;
  // The navigated item must match the pane's item. Then the command applies at once, even though
  // the tool view is still shown.
  model.tool.work_pane_item = item_id(1);
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "https://b.test/"), answers::kApplied);
  // The tool view is still marked as shown here; the replaying flag alone lets the command
  // through. Without it a replayed command would be parked again and never finish.
  model.tool = {.shown = true, .work = false, .work_pane_item = std::nullopt, .replaying = true};
  EXPECT_EQ(open_new_tab(state, model), answers::kApplied);
  EXPECT_EQ(model.parked.size(), 4u);
}

TEST_F(Tabs, ClosingTheShownSettingsPageReturnsToBrowsingFirst) {
  add(1, "https://a.test/");
  ASSERT_TRUE(core::items_insert(state.tables.items,
                                 core::Item{item_id(2), std::nullopt,
                                            core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                            core::new_item_of_kind(core::InternalPage::Settings)}));
  // Makes the settings page the active item directly, without going through a command that would
  // be recorded in the model.
  state.tables.windows.records.at(1).active_item = item_id(2);
  model.tool.shown = true;
  // The close is parked with its item id, and nothing is closed until the replay below.
  EXPECT_EQ(close_tab(state, model, item_id(2)), answers::kNativePending);
  ASSERT_EQ(model.parked.size(), 1u);
  EXPECT_EQ(model.parked[0], (ParkedTabCommand{parked_kind::kClose, item_id(2), "", false, {}}));
  EXPECT_TRUE(model.closed.empty());
  model.tool.replaying = true;
  EXPECT_EQ(close_tab(state, model, item_id(2)), answers::kApplied);
  EXPECT_EQ(model.closed, std::vector{item_id(2)});

  // Navigating an internal page opens the address in a new tab; parked, that is an open-URL request.
  model.tool.replaying = false;
  ASSERT_TRUE(core::items_insert(state.tables.items,
                                 core::Item{item_id(3), std::nullopt,
                                            core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                            core::new_item_of_kind(core::InternalPage::Extensions)}));
  EXPECT_EQ(navigate_tab(state, model, item_id(3), "https://b.test/"), answers::kNativePending);
  // The parked command names no item and asks for a new tab, because the internal page itself
  // cannot take the address.
  EXPECT_EQ(model.parked.back(), (ParkedTabCommand{parked_kind::kOpenUrl, std::nullopt, "https://b.test/", true, {}}));
  model.tool.shown = false;
  EXPECT_EQ(navigate_tab(state, model, item_id(3), "https://b.test/"), answers::kApplied);
  EXPECT_EQ(model.opened.size(), 1u);
  // Activating an internal page makes it the view: the tool view is cleared.
  EXPECT_EQ(activate_tab(state, model, item_id(3)), answers::kApplied);
  // The count covers the whole test, so neither the close nor the opened address cleared the tool
  // views; the activation did.
  EXPECT_EQ(model.tool_views_cleared, 1);
}

TEST_F(Tabs, ANavigationEndsOnlyItsOwnNewTabSearchAndDismissesThePrompt) {
  add(1, "https://a.test/");
  // The search key names the tab it belongs to. Here that is tab 2, so the navigation in tab 1
  // leaves the search running.
  model.search_key = "newtab:" + item_id(2).to_string() + ":1";
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "https://b.test/"), answers::kApplied);
  EXPECT_EQ(model.searches_ended, 0);
  model.search_key = "newtab:" + item_id(1).to_string() + ":1";
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "https://c.test/"), answers::kApplied);
  EXPECT_EQ(model.searches_ended, 1);
  // The prompt is dismissed by both navigations, whether or not a search ended with them.
  EXPECT_EQ(model.prompts_dismissed, (std::vector{item_id(1), item_id(1)}));
}

TEST_F(Tabs, OpenUrlInBrowserReusesTheActiveTabUnlessANewOneIsAsked) {
  add(1, "https://a.test/");
  EXPECT_EQ(open_url_in_browser(state, model, "/etc/passwd", false), answers::kInvalidInput);
  EXPECT_EQ(open_url_in_browser(state, model, "https://b.test/", false), answers::kApplied);
  EXPECT_TRUE(model.opened.empty());
  // The active tab has taken the address itself, as a pending navigation.
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value());
  EXPECT_EQ(open_url_in_browser(state, model, "https://c.test/", true), answers::kApplied);
  EXPECT_EQ(model.opened.size(), 1u);

  // Behind a settings view a new tab waits as an open request, the active tab's navigation as a navigation; behind
  // Work everything waits as an open request.
  model.tool.shown = true;
  EXPECT_EQ(open_url_in_browser(state, model, "https://d.test/", true), answers::kNativePending);
  EXPECT_EQ(model.parked.back(), (ParkedTabCommand{parked_kind::kOpenUrl, std::nullopt, "https://d.test/", true, {}}));
  EXPECT_EQ(open_url_in_browser(state, model, "https://d.test/", false), answers::kNativePending);
  // The navigation is parked with the id of the tab that was active at that moment.
  EXPECT_EQ(model.parked.back(), (ParkedTabCommand{parked_kind::kNavigate, item_id(1), "https://d.test/", false, {}}));
  model.tool.work = true;
  EXPECT_EQ(open_url_in_browser(state, model, "https://d.test/", false), answers::kNativePending);
  // Behind Work no item is named, and the fourth field passes on that no new tab was asked for.
  EXPECT_EQ(model.parked.back(), (ParkedTabCommand{parked_kind::kOpenUrl, std::nullopt, "https://d.test/", false, {}}));

  state.tables.focused_window.reset();
  // Clearing the tool view makes sure that the rejection comes from the missing window and not
  // from parking.
  model.tool = {};
  EXPECT_EQ(open_url_in_browser(state, model, "https://d.test/", true),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
}

TEST_F(Tabs, APrivateLinkOpensThePrivateWindowFirst) {
  add(1, "https://a.test/");
  // The private window cannot open at once, so the answer is pending and the link is not opened in
  // any other window.
  model.private_window_opens = false;
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://b.test/", true), answers::kNativePending);
  EXPECT_TRUE(model.opened.empty());
  model.private_window_opens = true;
  // Empty facts mean that no private window was there before the request.
  model.private_facts = {};
  // A private window opened by this request takes the link in its active tab.
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://b.test/", true), answers::kApplied);
  EXPECT_TRUE(model.opened.empty());
  // Once it existed before, the link gets a tab of its own.
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://c.test/", true), answers::kApplied);
  EXPECT_EQ(model.opened.size(), 1u);
  // Links sent to the private window are not paired with their source tab in a split, unlike
  // ordinary links.
  EXPECT_TRUE(model.splits.empty());
}

TEST_F(Tabs, UrlListsLeaveThePrivateWindowAndWaitBehindAToolView) {
  add(1, "https://a.test/");
  model.private_facts = {true, true};
  model.tool.shown = true;
  open_url_list(state, model, {"https://b.test/"});
  // The regular window is brought up even though the list itself has to wait.
  EXPECT_EQ(model.regular_window_shown, 1);
  // The list is parked whole, as one command, not as one command for each address.
  ASSERT_EQ(model.parked.size(), 1u);
  EXPECT_EQ(model.parked[0].kind, parked_kind::kUrlList);
  EXPECT_EQ(model.parked[0].list, std::vector<std::string>{"https://b.test/"});
  EXPECT_TRUE(model.opened.empty());
}

// One menu action byte and the answer expected when it is run on tab 2.
struct MenuCase {
  std::uint8_t action;
  OperationAnswer answer;
};
// The rows run in order on the same state, so an action that changed the active item or the tab
// order would affect those after it. The last row is a byte that the command does not accept.
constexpr MenuCase kMenuCases[] = {
    {tab_menu_action::kNewWindow, answers::kApplied},
    {tab_menu_action::kVideoWindow, answers::kApplied},
    {tab_menu_action::kBookmark, answers::kApplied},
    {tab_menu_action::kCloseBelow, answers::kUnchanged},  // the last tab
    {tab_menu_action::kSleep, answers::kInvalidScope},    // the active, visible tab
    {7, answers::kInvalidInput},
};

TEST_F(Tabs, MenuActions) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  state.tables.windows.records.at(1).active_item = item_id(2);
  for (const auto& c : kMenuCases) EXPECT_EQ(run_tab_menu_action(state, model, item_id(2), c.action), c.answer) << int{c.action};
  // Both window actions detach the tab; the flag is false for a plain window and true for the
  // video window.
  EXPECT_EQ(model.detached, (std::vector{std::pair(item_id(2), false), std::pair(item_id(2), true)}));
  EXPECT_EQ(model.bookmarked, std::vector{item_id(2)});
  // The action is valid but item 99 does not exist, so the item is checked as well as the action.
  EXPECT_EQ(run_tab_menu_action(state, model, item_id(99), tab_menu_action::kBookmark), answers::kInvalidScope);

  // A duplicate lands right after its source.
  EXPECT_EQ(run_tab_menu_action(state, model, item_id(1), tab_menu_action::kDuplicate), answers::kApplied);
  ASSERT_EQ(model.opened.size(), 1u);
  const auto order = core::items_root_children(state.tables.items,
                                               core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today));
  // Tab 2 moves back one place: the copy goes between 1 and 2, not to the end of the section.
  EXPECT_EQ(std::vector(order.begin(), order.end()), (std::vector{item_id(1), model.opened[0], item_id(2)}));
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, model.opened[0]).has_value());
  add(3);
  // Tab 3 is blank and has no address to copy, so nothing is opened.
  EXPECT_EQ(run_tab_menu_action(state, model, item_id(3), tab_menu_action::kDuplicate),
            (OperationAnswer{OperationOutcome::NoOp, OperationReason::InvalidInput}));

  // A busy tab stays awake; an idle background tab is put to sleep through the view reconciliation.
  model.busy = item_id(1);
  EXPECT_EQ(run_tab_menu_action(state, model, item_id(1), tab_menu_action::kSleep), answers::kInvalidScope);
  model.busy.reset();
  EXPECT_EQ(run_tab_menu_action(state, model, item_id(1), tab_menu_action::kSleep), answers::kWakePending);
  // One reconciliation in the whole test: the refused sleep of the busy tab did not cause any.
  EXPECT_EQ(model.reconciles, 1);
}

TEST_F(Tabs, EssentialTabsMoveBeforeTheirAnchor) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3, "https://c.test/");
  // Reads the row again at each call, so every check sees the order after the latest move.
  const auto essentials = [&] {
    const auto row = core::items_root_children(state.tables.items, core::ItemPlacement::favorites(kSpaceA));
    return std::vector(row.begin(), row.end());
  };
  EXPECT_EQ(set_tab_essential(state, model, item_id(2), true, std::nullopt), answers::kApplied);
  // Tab 3 goes in front of its anchor, tab 2, giving 3, 2 rather than the order in which they were
  // added.
  EXPECT_EQ(set_tab_essential(state, model, item_id(3), true, item_id(2)), answers::kApplied);
  EXPECT_EQ(essentials(), (std::vector{item_id(3), item_id(2)}));
  // An unknown anchor refuses the whole move; tab 1 is not put at the end of the row instead.
  EXPECT_EQ(set_tab_essential(state, model, item_id(1), true, item_id(99)), answers::kInvalidScope);
  EXPECT_EQ(set_tab_essential(state, model, item_id(3), false, std::nullopt), answers::kApplied);
  EXPECT_EQ(essentials(), std::vector{item_id(2)});
  // Four calls and three commits: the refused one made none.
  EXPECT_EQ(model.commits, 3);
}

struct CaptureCase {
  TabCapture capture;
  std::uint64_t token;
  std::uint8_t engine_byte;
  OperationAnswer answer;
};
// The second field of a capture is its token, which must equal the token given. When the request
// reaches the engine, byte 0 means it was accepted and 1 that it was turned down.
const CaptureCase kCaptureCases[] = {
    {{0, 5, true, 0}, 5, 0, answers::kNativePending},
    {{1, 5, false, 0}, 5, 1, {OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}},
    {{1, 5, false, 0}, 6, 0, answers::kInvalidScope},  // another capture's token
    {{0, 5, false, 0}, 5, 0, answers::kInvalidScope},  // kind 0 needs its flag
    {{kNoCapture, 5, true, 0}, 5, 0, answers::kInvalidScope},
};

TEST_F(Tabs, StoppingACaptureNeedsItsToken) {
  add(1, "https://a.test/");
  // No capture is recorded for the tab yet, so no token can match.
  EXPECT_EQ(stop_tab_capture(state, model, item_id(1), 5), answers::kInvalidScope);
  for (const auto& c : kCaptureCases) {
    state.tabs.captures[item_id(1)] = c.capture;
    // Rows that expect an invalid scope script byte 0, which would give a pending answer if the
    // engine were asked. Their result shows that the capture is checked first.
    engine->answers["stop_capture"] = c.engine_byte;
    EXPECT_EQ(stop_tab_capture(state, model, item_id(1), c.token), c.answer) << int{c.capture.kind} << c.token;
  }
}

TEST_F(Tabs, ReopenByIdRestoresTheEssentialPlaceAndClosesTheBlankTab) {
  add(1);  // the space's only, blank tab
  const core::ids::ClosedSessionId first(core::Ulid{9, 1});
  const core::ids::ClosedSessionId second(core::Ulid{9, 2});
  state.tables.recently_closed.push_back({kProfileA, kSpaceA, "https://one.test/", "One", 1.0, first, std::nullopt});
  state.tables.recently_closed.push_back({kProfileA, kSpaceA, "https://two.test/", "Two", 1.0, second, std::nullopt});
  // Only the first session has a remembered place. Item 50 in it is not in the table, and the
  // reopen has to work without it.
  state.tabs.closed_places[first] = ClosedTabPlace{item_id(50), true, 0};
  // An unknown session id changes nothing, and both entries stay available for the calls that
  // follow.
  EXPECT_EQ(reopen_closed_tab_by_id(state, model, core::ids::ClosedSessionId(core::Ulid{9, 3})), answers::kUnchanged);
  // This is the older of the two entries, so the id decides and not the age.
  EXPECT_EQ(reopen_closed_tab_by_id(state, model, first), answers::kApplied);
  ASSERT_EQ(model.restored.size(), 1u);
  const ItemId reopened = model.restored[0];
  EXPECT_EQ(tab(reopened).url->href(), "https://one.test/");
  EXPECT_EQ(core::items_get(state.tables.items, reopened)->placement, core::ItemPlacement::favorites(kSpaceA));
  // The blank tab is closed now that the space has another tab; as the only one it would have been
  // kept.
  EXPECT_EQ(model.closed, std::vector{item_id(1)});
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, reopened);
  // The remembered place is used up together with its entry, while the second entry stays.
  EXPECT_TRUE(state.tabs.closed_places.empty());
  ASSERT_EQ(state.tables.recently_closed.size(), 1u);
  EXPECT_EQ(state.tables.recently_closed[0].session_id, second);
}

}  // namespace tabs_test
}  // namespace nomvel::app
