// The tab lifecycle against the real items table and split trees, the production tab model, the scripted engine and
// the manual clock; the areas around it are recorded.

#include "nomvel/app/shell/tab_lifecycle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_engine.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"
#include "tab_lifecycle_stand_in.hpp"

namespace nomvel::app {
namespace tab_lifecycle_test {

using core::ItemPlacement;
using core::ItemSection;
using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;

// The production tab model; the operations it leaves open are the stand-in's.
struct TabModelRig : test_support::ModelStandInOver<ShellTabModel> {
  using ModelStandInOver::ModelStandInOver;
};

// The window-raise events the shell asks for.
struct RaiseSink : ShellEventSink {
  void bring_forward(std::uint64_t window) override { raised.push_back(window); }
  std::vector<std::uint64_t> raised;
};

ItemPlacement today(core::ids::SpaceId space = kSpaceA) { return ItemPlacement::in_space(space, ItemSection::Today); }
ItemPlacement favorites() { return ItemPlacement::favorites(kSpaceA); }

// A regular profile A with its focused window 1 on space A and a profile B with space B, on the manual clock.
struct TabRig {
  TabRig() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileB, "B"}));
    fixture.add_window(1, kProfileA);
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    engine->items = &state.tables.items;
    state.actor_core = shared;
    state.session_save.tracking = true;
  }
  // A tab of space A (or another placement) showing "https://tN.test/" with a live view; `address` false: blank.
  void add(std::uint64_t n, ItemPlacement placement = today(), bool address = true,
           std::optional<ItemId> parent = std::nullopt) {
    core::Tab tab;
    if (address) {
      tab.url = url::parse("https://t" + std::to_string(n) + ".test/");
      tab.title = "T" + std::to_string(n);
      tab.view_open = true;
    }
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), parent, placement, tab}));
  }
  // Tabs of Today with addresses, one of them the window's active tab.
  void add_tabs(std::initializer_list<std::uint64_t> ns, std::uint64_t active) {
    for (const auto n : ns) add(n);
    set_active(active);
  }
  // Tabs 1 and 2 side by side.
  void split_first_two() {
    window().split = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                              core::SplitTree::leaf(item_id(2)));
  }
  void add_folder(std::uint64_t n, ItemPlacement placement = today()) {
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), std::nullopt, placement, core::Folder{}}));
  }
  void set_active(std::uint64_t n) { window().active_item = item_id(n); }
  ShellWindowRecord& window() { return state.tables.windows.records.at(1); }
  const core::Tab* tab(ItemId id) const { return core::items_tab(state.tables.items, id); }
  std::vector<ItemId> row(const ItemPlacement& placement) const {
    const auto ids = core::items_root_children(state.tables.items, placement);
    return {ids.begin(), ids.end()};
  }
  void make_private() { state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito; }
  TabLifecycle life() { return TabLifecycle{model, hooks}; }
  std::uint8_t close(std::uint64_t n) {
    TabLifecycle l = life();
    return close_shell_tab(state, l, item_id(n));
  }
  // Fills the table up to its bound with tabs of profile B's space.
  void fill_items_table(std::uint64_t from) {
    for (std::uint64_t n = from; state.tables.items.size() < core::kMaxItems; ++n) {
      add(n, ItemPlacement::in_space(kSpaceB, ItemSection::Pinned), false);
    }
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  test_support::TabLifecycleStandIn hooks;
  TabModelRig model{hooks};
  ShellState state;
};

struct TabLifecycleTest : ::testing::Test, TabRig {};

TEST_F(TabLifecycleTest, ClosingTheLastTabOfAWindow) {
  // The only blank tab of a regular window stays, also beside a Favorites tab; with an address it is replaced.
  add(1, today(), false);
  add(2, favorites());
  set_active(1);
  EXPECT_EQ(close_tab(state, model, item_id(1)), answers::kUnchanged);
  EXPECT_EQ(state.tables.items.size(), 2u);
  EXPECT_EQ(model.commits, 0);

  core::items_set_url(state.tables.items, item_id(1), *url::parse("https://t1.test/"));
  EXPECT_EQ(close_tab(state, model, item_id(1)), answers::kApplied);
  const auto today_tabs = row(today());
  ASSERT_EQ(today_tabs.size(), 1u);
  EXPECT_NE(today_tabs.front(), item_id(1));
  EXPECT_TRUE(is_blank_new_tab(state, today_tabs.front()));
  EXPECT_EQ(window().active_item, today_tabs.front());
}

TEST_F(TabLifecycleTest, APrivateWindowOpensNoBlankTabAndLeavesItsEmptyPrivateScope) {
  make_private();
  window().set_aside.emplace().profile = kProfileB;
  add_tabs({1}, 1);
  EXPECT_EQ(close_tab(state, model, item_id(1)), answers::kApplied);
  EXPECT_EQ(state.tables.items.size(), 0u);
  EXPECT_FALSE(window().active_item);
  EXPECT_TRUE(state.tables.recently_closed.empty());
  EXPECT_EQ(model.regular_window_shown, 1);

  // A private scope with a tab left stays.
  add_tabs({2, 3}, 2);
  EXPECT_EQ(close_tab(state, model, item_id(2)), answers::kApplied);
  EXPECT_EQ(window().active_item, item_id(3));
  EXPECT_EQ(model.regular_window_shown, 1);
}

struct AfterCloseCase {
  const char* what;
  AfterClose rule;
  std::uint64_t closed;
  std::vector<std::optional<std::uint64_t>> used;  // last-active times of tabs 1 to 4
  std::uint64_t expected;
  bool closed_in_pinned = false;
};

TEST_F(TabLifecycleTest, TheTabAfterAClosedActiveTab) {
  const std::vector<std::optional<std::uint64_t>> unused(4);
  const AfterCloseCase cases[] = {
      {"next on the last selects the new last", AfterClose::Next, 4, unused, 3},
      {"next in the middle selects the follower", AfterClose::Next, 2, unused, 3},
      {"previous on the first selects the new first", AfterClose::Previous, 1, unused, 2},
      {"previous in the middle selects the one before", AfterClose::Previous, 3, unused, 2},
      {"next from outside Today starts at 0", AfterClose::Next, 4, unused, 1, true},
      {"previous from outside Today starts at 0", AfterClose::Previous, 4, unused, 1, true},
      {"recent takes the latest use", AfterClose::Recent, 2, {100, 900, 300, std::nullopt}, 3},
      {"recent ranks never used last", AfterClose::Recent, 1, {900, std::nullopt, std::nullopt, 5}, 4},
      {"recent breaks ties by the larger id", AfterClose::Recent, 4, {500, std::nullopt, 500, 900}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabRig rig;
    rig.state.settings.tabs.after_close = c.rule;
    for (std::uint64_t n = 1; n <= 4; ++n) {
      rig.add(n, n == c.closed && c.closed_in_pinned ? ItemPlacement::in_space(kSpaceA, ItemSection::Pinned) : today());
      if (c.used[n - 1]) core::items_set_last_active(rig.state.tables.items, item_id(n), *c.used[n - 1]);
    }
    rig.set_active(c.closed);
    EXPECT_NE(rig.close(c.closed), kNativeRefused);
    EXPECT_EQ(rig.window().active_item, item_id(c.expected));
    EXPECT_EQ(rig.state.tabs.activations, std::vector{item_id(c.expected)});
  }
}

TEST_F(TabLifecycleTest, AClosedFavoriteKeepsItsSlotUnderANewId) {
  add(1, favorites());
  add(2, favorites());
  add(3, favorites());
  add_tabs({4}, 2);
  close(2);
  const auto slots = row(favorites());
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0], item_id(1));
  EXPECT_EQ(slots[2], item_id(3));
  EXPECT_NE(slots[1], item_id(2));
  EXPECT_EQ(tab(slots[1])->url, url::parse("https://t2.test/"));
  EXPECT_EQ(tab(slots[1])->title, "T2");
  EXPECT_TRUE(state.tables.recently_closed.empty());
  EXPECT_EQ(window().active_item, item_id(4));
}

TEST_F(TabLifecycleTest, AFavoriteSlotTheFullTableRefusesIsGone) {
  // Today is empty, so the blank tab that follows takes the place the closed favorite freed.
  add(1, favorites());
  set_active(1);
  fill_items_table(100);
  close(1);
  EXPECT_TRUE(row(favorites()).empty());
  ASSERT_EQ(row(today()).size(), 1u);
  EXPECT_EQ(window().active_item, row(today()).front());
  EXPECT_EQ(state.tables.items.size(), core::kMaxItems);
}

TEST_F(TabLifecycleTest, TheClosedListKeepsTheNewest32AndTellsSubscribedExtensions) {
  set_extension_data_subscription(state, kProfileA, {false, false, true});
  for (std::uint64_t n = 1; n <= 33; ++n) add(n);
  add_tabs({99}, 99);
  for (std::uint64_t n = 1; n <= 33; ++n) close(n);
  const auto& closed = state.tables.recently_closed;
  ASSERT_EQ(closed.size(), core::kSessionMaxClosedTabs);
  EXPECT_EQ(closed.front().url, "https://t2.test/");
  EXPECT_EQ(closed.back().url, "https://t33.test/");
  EXPECT_EQ(closed.back().closed_at_ms, static_cast<std::uint64_t>(clock.wall_now_ms()));
  EXPECT_EQ(state.tabs.closed_places.size(), core::kSessionMaxClosedTabs);
  ASSERT_EQ(engine->data_changes.size(), 33u);
  EXPECT_EQ(engine->data_changes.back().second.kind, ExtensionChangeKind::closed_tabs);

  // The newest comes back.
  EXPECT_EQ(reopen_closed_tab(state, model), answers::kApplied);
  EXPECT_EQ(closed.size(), 31u);
  EXPECT_EQ(tab(*window().active_item)->url, url::parse("https://t33.test/"));
}

struct RecordCase {
  const char* what;
  ItemPlacement placement;
  bool in_folder;
  bool address;
  bool private_profile;
  bool recorded;
  std::optional<std::uint32_t> position;
};

TEST_F(TabLifecycleTest, WhichClosedTabsAreRecordedAndWhere) {
  const ItemPlacement pinned = ItemPlacement::in_space(kSpaceA, ItemSection::Pinned);
  const RecordCase cases[] = {
      {"directly in Today", today(), false, true, false, true, 2},
      {"in a folder of Today", today(), true, true, false, true, std::nullopt},
      {"in Pinned", pinned, false, true, false, true, std::nullopt},
      {"without an address", today(), false, false, false, false, std::nullopt},
      {"of a private profile", today(), false, true, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabRig rig;
    if (c.private_profile) rig.make_private();
    rig.add(1);
    rig.add(2);
    std::optional<ItemId> parent;
    if (c.in_folder) {
      rig.add_folder(3, c.placement);
      parent = item_id(3);
    }
    rig.add(5, c.placement, c.address, parent);
    rig.set_active(2);
    const auto record = record_closed_tab(rig.state, item_id(5), 42);
    ASSERT_EQ(record.has_value(), c.recorded);
    if (!record) continue;
    EXPECT_EQ(record->position, c.position);
    EXPECT_EQ(record->record.closed_at_ms, 42u);
    rig.close(5);
    ASSERT_EQ(rig.state.tables.recently_closed.size(), 1u);
    EXPECT_EQ(rig.state.tabs.closed_places.size(), c.position ? 1u : 0u);
  }
}

TEST_F(TabLifecycleTest, AClosedTabLeavesNoRecordsAndItsWindowKeepsNoTraceOfIt) {
  add_tabs({1, 2}, 1);
  split_first_two();
  state.tabs.captures[item_id(1)] = TabCapture{};
  state.tables.pages[item_id(1)].update_serial = 3;
  state.tabs.presented_tab = item_id(1);
  state.tabs.openers[item_id(1)] = OpenerEntry{item_id(2)};
  close(1);
  EXPECT_FALSE(state.tabs.captures.contains(item_id(1)));
  EXPECT_FALSE(state.tables.pages.contains(item_id(1)));
  EXPECT_FALSE(state.tabs.presented_tab);
  EXPECT_TRUE(state.tabs.openers.empty());
  ASSERT_TRUE(window().split);
  EXPECT_EQ(core::split_tree_leaves(*window().split), std::vector{item_id(2)});
  EXPECT_EQ(engine->calls, (std::vector<std::pair<std::string, ItemId>>{{"close_view", item_id(1)}}));
  EXPECT_EQ(engine->restoration_erasures, std::vector{item_id(1)});
  EXPECT_EQ(hooks.media_forgotten, std::vector{item_id(1)});
  EXPECT_EQ(hooks.icons_forgotten, std::vector{item_id(1)});
  EXPECT_EQ(window().active_item, item_id(2));
}

TEST_F(TabLifecycleTest, ClosingTheWorkPanesTabReleasesThePane) {
  add_tabs({1, 2}, 2);
  model.tool.work_pane_item = item_id(1);
  close(1);
  EXPECT_EQ(hooks.work_pane_releases, 1);
  close(2);
  EXPECT_EQ(hooks.work_pane_releases, 1);
}

TEST_F(TabLifecycleTest, ATabOfAnotherSpaceClosesWithoutTouchingTheFocusedWindow) {
  add_tabs({1}, 1);
  add(7, today(kSpaceB));
  add(8, today(kSpaceB));
  auto& other = state.tables.windows.records[2];
  other.profile = kProfileB;
  other.active_space = kSpaceB;
  other.active_item = item_id(7);
  other.number = 2;
  state.tables.windows.order.push_back(2);
  state.tab_windows.item_windows[item_id(7)] = 2;
  ASSERT_TRUE(core::items_set_pending_activation(state.tables.items, item_id(8), true));
  TabLifecycle l = life();
  EXPECT_EQ(close_shell_tab(state, l, item_id(7)), 0u);
  EXPECT_NE(core::items_get(state.tables.items, item_id(7)), nullptr);
  close_any_tab(state, l, item_id(7));
  EXPECT_EQ(core::items_get(state.tables.items, item_id(7)), nullptr);
  EXPECT_EQ(other.active_item, item_id(8));
  EXPECT_FALSE(tab(item_id(8))->pending_activation) << "the other window's new active tab is entered";
  EXPECT_EQ(window().active_item, item_id(1));
  EXPECT_TRUE(state.tables.recently_closed.empty());
}

struct MarkStep {
  const char* what;
  bool close;  // else activate
  std::uint64_t tab;
  std::uint64_t active_after;
  std::vector<std::uint64_t> marked;  // of tabs 1, 2, 3 and 7
};

// The tab a window leaves carries the pending-activation mark until it is entered again; a refused activation and a
// closed tab's successor (entered with no tab left behind) mark nothing new.
TEST_F(TabLifecycleTest, TheTabLeftCarriesThePendingActivationMarkUntilItIsEnteredAgain) {
  add_tabs({1, 2, 3}, 1);
  add(7, today(kSpaceB));
  const MarkStep steps[] = {
      {"2 entered", false, 2, 2, {1}},
      {"3 entered", false, 3, 3, {1, 2}},
      {"1 entered again", false, 1, 1, {2, 3}},
      {"1 entered once more", false, 1, 1, {2, 3}},
      {"a tab of another space is refused", false, 7, 1, {2, 3}},
      {"1 closed: 2 follows", true, 1, 2, {3}},
  };
  for (const auto& step : steps) {
    TabLifecycle l = life();
    if (step.close) {
      close_shell_tab(state, l, item_id(step.tab));
    } else {
      static_cast<void>(activate_shell_tab(state, l, item_id(step.tab)));
    }
    EXPECT_EQ(window().active_item, item_id(step.active_after)) << step.what;
    for (const std::uint64_t n : {1, 2, 3, 7}) {
      const core::Tab* found = tab(item_id(n));
      if (found == nullptr) continue;
      EXPECT_EQ(found->pending_activation, std::ranges::find(step.marked, n) != step.marked.end())
          << step.what << ", tab " << n;
    }
  }
}

struct PipCase {
  const char* what;
  bool split_group;
  bool automatic_pip;
  bool previous_handed_over;
};

TEST_F(TabLifecycleTest, LeavingATabHandsItsVideoOverOnlyOutsideItsSplitGroup) {
  const PipCase cases[] = {
      {"beside it in the same split group", true, true, false},
      {"elsewhere with the setting on", false, true, true},
      {"elsewhere with the setting off", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabRig rig;
    rig.add_tabs({1, 2}, 1);
    rig.state.settings.tabs.automatic_pip = c.automatic_pip;
    if (c.split_group) {
      rig.split_first_two();
    }
    rig.model.activate_item(rig.state, item_id(2));
    std::vector<std::pair<ItemId, bool>> expected;
    if (c.previous_handed_over) expected.emplace_back(item_id(1), true);
    expected.emplace_back(item_id(2), false);
    EXPECT_EQ(rig.engine->pip_calls, expected);
    EXPECT_EQ(rig.window().active_item, item_id(2));
    const auto now = static_cast<std::uint64_t>(rig.clock.wall_now_ms());
    EXPECT_EQ(rig.tab(item_id(1))->last_active_ms, now);
    EXPECT_EQ(rig.tab(item_id(2))->last_active_ms, now);
  }
}

TEST_F(TabLifecycleTest, ActivationIsRefusedOutsideTheActiveSpaceAndWithdrawsAnotherPresentedView) {
  add(1);
  add(2);
  add(7, today(kSpaceB));
  set_active(1);
  state.tabs.presented_tab = item_id(1);
  TabLifecycle l = life();
  EXPECT_FALSE(activate_shell_tab(state, l, item_id(7)));
  EXPECT_EQ(state.tabs.presented_tab, item_id(1));
  hooks.deleting = kProfileA;
  EXPECT_FALSE(activate_shell_tab(state, l, item_id(2)));
  hooks.deleting.reset();
  EXPECT_TRUE(activate_shell_tab(state, l, item_id(2)));
  EXPECT_FALSE(state.tabs.presented_tab);
  EXPECT_EQ(engine->calls, (std::vector<std::pair<std::string, ItemId>>{{"withdraw", item_id(1)}}));
}

TEST_F(TabLifecycleTest, ANewBlankTabGoesAfterTheActiveOneWhenAskedAndNothingOpensInAFullTable) {
  add_tabs({1, 2, 3}, 1);
  const auto opened = model.open_new_tab_item(state, true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(row(today()), (std::vector{item_id(1), *opened, item_id(2), item_id(3)}));
  EXPECT_EQ(window().active_item, opened);
  EXPECT_EQ(tab(*opened)->title, core::kNewTabTitle);

  fill_items_table(100);
  const auto before = state.tabs.activations;
  EXPECT_FALSE(model.open_new_tab_item(state, false));
  EXPECT_EQ(window().active_item, opened);
  EXPECT_EQ(state.tabs.activations, before);
}

engine::EngineEvent page_opens(std::uint64_t opener, std::uint64_t opened, int* answered) {
  ViewReport report;
  report.view = item_id(opener);
  report.new_item = item_id(opened);
  report.flags[0] = 1;
  report.record = EngineRecord::of(engine::OpenedViewReply{[answered] { ++*answered; }});
  return EngineEvent::of<EngineEventKind::OpenedViewAdoption>(std::move(report));
}

engine::EngineEvent view_event(EngineEventKind kind, std::uint64_t view) {
  ViewReport report;
  report.view = item_id(view);
  return *EngineEvent::make(kind, std::move(report));
}

TEST_F(TabLifecycleTest, APageOpensATabBesideItselfUnlessSixtyFourViewsLive) {
  add_tabs({1, 2}, 1);
  TabLifecycle l = life();
  int answered = 0;
  auto event = page_opens(1, 50, &answered);
  EXPECT_TRUE(take_tab_engine_event(state, l, event));
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(row(today()), (std::vector{item_id(1), item_id(50), item_id(2)}));
  EXPECT_TRUE(tab(item_id(50))->view_open) << "the engine's view is the tab's";
  EXPECT_EQ(state.tabs.openers.at(item_id(50)).opener, item_id(1));
  EXPECT_TRUE(state.tabs.openers.at(item_id(50)).flag);
  EXPECT_TRUE(state.tabs.page_openers.contains(item_id(1)));

  // The same id again gets no tab and no answer.
  auto again = page_opens(1, 50, &answered);
  take_tab_engine_event(state, l, again);
  EXPECT_EQ(answered, 1);
  // One view short of 64 a page still opens a tab, whose view makes 64; then none opens.
  for (std::uint64_t n = 100; core::items_web_tabs_with_views(state.tables.items).size() + 1 < kMaxPageOpenedLiveViews;
       ++n) {
    add(n);
  }
  auto last = page_opens(1, 51, &answered);
  take_tab_engine_event(state, l, last);
  EXPECT_EQ(answered, 2);
  ASSERT_NE(core::items_get(state.tables.items, item_id(51)), nullptr);
  auto crowded = page_opens(1, 52, &answered);
  take_tab_engine_event(state, l, crowded);
  EXPECT_EQ(answered, 2);
  EXPECT_EQ(core::items_get(state.tables.items, item_id(52)), nullptr);
}

TEST_F(TabLifecycleTest, APageOpenedTabThatClosesItselfHandsTheWindowBackToItsOpener) {
  add_tabs({1, 2, 3}, 2);
  TabLifecycle l = life();
  int answered = 0;
  auto event = page_opens(1, 50, &answered);
  take_tab_engine_event(state, l, event);
  EXPECT_TRUE(activate_shell_tab(state, l, item_id(50)));
  auto closing = view_event(EngineEventKind::ViewCloseRequested, 50);
  EXPECT_TRUE(take_tab_engine_event(state, l, closing));
  EXPECT_EQ(core::items_get(state.tables.items, item_id(50)), nullptr);
  EXPECT_EQ(window().active_item, item_id(1));

  // Without an opener entry an ordinary page stays; a running extension's page may close itself.
  auto ordinary = view_event(EngineEventKind::ViewCloseRequested, 3);
  take_tab_engine_event(state, l, ordinary);
  EXPECT_NE(core::items_get(state.tables.items, item_id(3)), nullptr);
  const std::string extension(32, 'a');
  core::items_set_url(state.tables.items, item_id(3), *url::parse("chrome-extension://" + extension + "/page.html"));
  take_tab_engine_event(state, l, ordinary);
  EXPECT_NE(core::items_get(state.tables.items, item_id(3)), nullptr);
  hooks.running_extension = extension;
  take_tab_engine_event(state, l, ordinary);
  EXPECT_EQ(core::items_get(state.tables.items, item_id(3)), nullptr);
}

TEST_F(TabLifecycleTest, APageAsksForFocusOrANewTab) {
  auto sink = std::make_shared<RaiseSink>();
  state.ports.events = sink;
  add_tabs({1}, 1);
  add(7, today(kSpaceB));
  TabLifecycle l = life();
  auto focus = view_event(EngineEventKind::ViewFocusRequested, 1);
  take_tab_engine_event(state, l, focus);
  EXPECT_EQ(hooks.brought, std::vector{item_id(1)});
  model.tool.shown = true;
  auto covered = view_event(EngineEventKind::ViewFocusRequested, 1);
  take_tab_engine_event(state, l, covered);
  EXPECT_EQ(hooks.parked, std::vector{EngineEventKind::ViewFocusRequested});
  auto other_profile = view_event(EngineEventKind::ViewFocusRequested, 7);
  take_tab_engine_event(state, l, other_profile);
  EXPECT_EQ(sink->raised, (std::vector<std::uint64_t>{1, 1}));

  model.tool.shown = false;
  ViewReport link;
  link.view = item_id(1);
  link.text = "https://link.test/";
  auto opening = EngineEvent::of<EngineEventKind::NewTabRequested>(std::move(link));
  take_tab_engine_event(state, l, opening);
  ASSERT_EQ(row(today()).size(), 2u);
  EXPECT_EQ(window().active_item, row(today()).back());
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, row(today()).back()));
  // The link's tab has its view started with the commit.
  EXPECT_EQ(model.view_starts, std::vector{row(today()).back()});
}

struct ExternalCase {
  const char* what;
  const char* address;
  bool private_profile = false;
  bool being_deleted = false;
  bool window_of_other_profile = false;
  core::ids::SpaceId space = kSpaceA;
  bool opened = false;
};

TEST_F(TabLifecycleTest, ExternalAddressesOpenOnlyPublicWebPagesOfAShownRegularProfile) {
  const ExternalCase cases[] = {
      {"an https page", "https://a.test/x", false, false, false, kSpaceA, true},
      {"an http page", "http://a.test/", false, false, false, kSpaceA, true},
      {"a file", "file:///etc/passwd"},
      {"an address with credentials", "https://user:secret@a.test/"},
      {"the blank page", "about:blank"},
      {"not an address", "a b"},
      {"a private profile", "https://a.test/", true},
      {"a profile being deleted", "https://a.test/", false, true},
      {"a window of another profile", "https://a.test/", false, false, true},
      {"a space of another profile", "https://a.test/", false, false, false, kSpaceB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabRig rig;
    rig.add_tabs({1, 2}, 1);
    if (c.private_profile) rig.make_private();
    if (c.being_deleted) rig.hooks.deleting = kProfileA;
    if (c.window_of_other_profile) rig.window().profile = kProfileB;
    TabLifecycle l = rig.life();
    const auto opened = open_external_url_tab(rig.state, l, {kProfileA, c.space, c.address, item_id(1), true});
    EXPECT_EQ(opened.has_value(), c.opened);
    EXPECT_EQ(rig.state.tables.items.size(), c.opened ? 3u : 2u);
    if (!opened) continue;
    EXPECT_EQ(rig.row(today()), (std::vector{item_id(1), *opened, item_id(2)}));
    EXPECT_EQ(rig.window().active_item, opened);
    EXPECT_EQ(rig.hooks.views_created, std::vector{*opened});
  }
}

TEST_F(TabLifecycleTest, AnExternalTabWhoseViewTheEngineRefusesIsClosedAgain) {
  add_tabs({1}, 1);
  hooks.view_accepted = false;
  TabLifecycle l = life();
  EXPECT_FALSE(open_external_url_tab(state, l, {kProfileA, kSpaceA, "https://a.test/", std::nullopt, false}));
  EXPECT_EQ(row(today()), std::vector{item_id(1)});
  EXPECT_EQ(window().active_item, item_id(1));
}

struct OpenAddressCase {
  const char* what;
  std::optional<core::ids::SpaceId> space;
  const char* address;
  bool in_front = false;
  bool opened = false;
};

TEST_F(TabLifecycleTest, AWaitingSenderIsAnsweredTheOpenedTabOrTheRefusal) {
  const OpenAddressCase cases[] = {
      {"in front, in the named Space", kSpaceA, "https://a.test/x", true, true},
      {"behind", kSpaceA, "http://a.test/", false, true},
      {"no Space named: the window's", std::nullopt, "https://a.test/", false, true},
      {"the blank page", kSpaceA, "about:blank", true, true},
      {"a file", kSpaceA, "file:///etc/passwd"},
      {"a script", kSpaceA, "javascript:alert(1)"},
      {"data", kSpaceA, "data:text/html,<b>x</b>"},
      {"the program's own page", kSpaceA, "https://nomvel-app.localhost/"},
      {"a Space of another profile", kSpaceB, "https://a.test/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TabRig rig;
    rig.add_tabs({1}, 1);
    TabLifecycle l = rig.life();
    auto ends = base::make_reply<OpenAddressAnswer>(rig.clock);
    ShellMessage message =
        open_address_message({kProfileA, c.space, c.address, std::nullopt, c.in_front, true}, std::move(ends.sender));
    take_open_address_message(rig.state, l, message);
    const auto answer = ends.receiver.try_recv();
    ASSERT_TRUE(answer);
    if (!c.opened) {
      EXPECT_EQ(*answer, std::unexpected(std::string(kOpenAddressRefused)));
      EXPECT_EQ(rig.row(today()), std::vector{item_id(1)});
      continue;
    }
    ASSERT_TRUE(*answer) << answer->error();
    const auto opened = core::parse_canonical_ulid(**answer);
    ASSERT_TRUE(opened);
    const ItemId tab(*opened);
    EXPECT_EQ(rig.row(today()), (std::vector{item_id(1), tab}));
    EXPECT_EQ(rig.window().active_item, c.in_front ? tab : item_id(1));
    EXPECT_EQ(rig.hooks.views_created, std::vector{tab});
    EXPECT_EQ(rig.hooks.view_addresses, std::vector<std::string>{c.address});
  }
}

TEST_F(TabLifecycleTest, AnOpenRequestThatCarriesNoAddressIsAnsweredTheRefusal) {
  add_tabs({1}, 1);
  TabLifecycle l = life();
  auto ends = base::make_reply<OpenAddressAnswer>(clock);
  ShellMessage bare(kOpenExternalUrlKind);
  bare.attach(kExternalUrlReplyAt, std::move(ends.sender));
  take_open_address_message(state, l, bare);
  const auto answer = ends.receiver.try_recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, OpenAddressAnswer(std::unexpected(std::string(kOpenAddressRefused))));
  EXPECT_EQ(row(today()), std::vector{item_id(1)});
}

TEST_F(TabLifecycleTest, TheEngineClosesOnlyAnExtensionPageOfItsProfile) {
  add_tabs({1}, 1);
  ASSERT_TRUE(core::items_insert_extension_page(state.tables.items, item_id(2), today()));
  TabLifecycle l = life();
  close_item_for_engine(state, l, kProfileB, item_id(2));
  close_item_for_engine(state, l, kProfileA, item_id(1));
  EXPECT_EQ(state.tables.items.size(), 2u);
  close_item_for_engine(state, l, kProfileA, item_id(2));
  EXPECT_EQ(row(today()), std::vector{item_id(1)});
}

TEST_F(TabLifecycleTest, ThePurgeCoversAWholeFullFolder) {
  add_folder(1);
  for (std::uint64_t n = 2; state.tables.items.size() < core::kMaxItems; ++n) add(n, today(), true, item_id(1));
  purge_tab_state(state, item_id(1));
  EXPECT_EQ(engine->restoration_erasures.size(), kMaxPurgedItems);
  EXPECT_EQ(engine->restoration_erasures.front(), item_id(1));
}

TEST_F(TabLifecycleTest, TheProfileScopeOfAnItemFallsBackToTheWindowAndThenThePrimaryProfile) {
  add(1);
  add(7, today(kSpaceB));
  state.tables.profiles.profiles.at(kProfileB).kind = core::ProfileKind::Incognito;
  EXPECT_EQ(profile_scope_of_item(state, item_id(1)), (ProfileScope{core::ProfileKind::Named, kProfileA}));
  EXPECT_EQ(profile_scope_of_item(state, item_id(7)), (ProfileScope{core::ProfileKind::Incognito, kProfileB}));
  window().profile = kProfileB;
  EXPECT_EQ(profile_scope_of_item(state, item_id(50)), (ProfileScope{core::ProfileKind::Incognito, kProfileB}));
  state.tables.focused_window.reset();
  EXPECT_EQ(profile_scope_of_item(state, item_id(50)), (ProfileScope{core::ProfileKind::Named, kProfileA}));
  state.tables.profiles = {};
  EXPECT_FALSE(profile_scope_of_item(state, item_id(50)));
}

TEST_F(TabLifecycleTest, ExtensionsAreOfferedOnlyTheProfilesOwnTabsInTheBrowserWindow) {
  add_tabs({1, 2, 3}, 1);
  add(7, today(kSpaceB));
  model.tool.work_pane_item = item_id(2);
  state.tab_windows.item_windows[item_id(3)] = 5;
  state.tab_windows.records[5] = PendingTabWindow{};
  TabLifecycle l = life();
  EXPECT_TRUE(extension_visible_tab(state, l, item_id(1), kProfileA));
  EXPECT_FALSE(extension_visible_tab(state, l, item_id(2), kProfileA));
  EXPECT_FALSE(extension_visible_tab(state, l, item_id(3), kProfileA));
  EXPECT_FALSE(extension_visible_tab(state, l, item_id(7), kProfileA));
  EXPECT_FALSE(extension_visible_tab(state, l, item_id(50), kProfileA));
  hooks.deleting = kProfileA;
  EXPECT_FALSE(extension_visible_tab(state, l, item_id(1), kProfileA));
}

TEST_F(TabLifecycleTest, TheWallClockIsTrustedFromOneSecondAfterTheEpoch) {
  using std::chrono::milliseconds;
  clock.set_wall_now(platform::Clock::wall_time_point{milliseconds(999)});
  EXPECT_FALSE(unix_now_ms(state));
  clock.set_wall_now(platform::Clock::wall_time_point{milliseconds(1000)});
  EXPECT_EQ(unix_now_ms(state), 1000u);
  // Without a valid clock a close records no time and an activation stamps none.
  clock.set_wall_now(platform::Clock::wall_time_point{milliseconds(-5)});
  add_tabs({1, 2}, 1);
  close(1);
  ASSERT_EQ(state.tables.recently_closed.size(), 1u);
  EXPECT_FALSE(state.tables.recently_closed.front().closed_at_ms);
  EXPECT_FALSE(tab(item_id(2))->last_active_ms);
}

}  // namespace tab_lifecycle_test
}  // namespace nomvel::app
