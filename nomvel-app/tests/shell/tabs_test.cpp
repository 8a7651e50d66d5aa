// The tab commands against the real items table, a model stand-in that applies each change and a scripted engine.

#include "nomvel/app/shell/tabs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.hpp"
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

constexpr OperationAnswer kApplied{OperationOutcome::Applied, OperationReason::MutationApplied};
constexpr OperationAnswer kUnchanged{OperationOutcome::NoOp, OperationReason::StateUnchanged};
constexpr OperationAnswer kWakePending{OperationOutcome::Deferred, OperationReason::DiscardCompletionPending};
constexpr OperationAnswer kInvalidInput{OperationOutcome::Rejected, OperationReason::InvalidInput};

// Applies every model change to the shell's own tables and records what the view side was asked.
struct ModelStandIn : ShellModel {
  ShellWindowRecord& window(ShellState& state) { return state.tables.windows.records.at(*state.tables.focused_window); }
  bool item_fits_scope(const ShellState& state, ItemId item) override {
    const core::Item* found = core::items_get(state.tables.items, item);
    const auto& w = state.tables.windows.records.at(*state.tables.focused_window);
    return found != nullptr && found->placement.space() == w.active_space && item_profile(state.tables, item) == w.profile;
  }
  std::uint8_t commit_shell_changes(ShellState&) override {
    ++commits;
    return commit_flags;
  }
  void activate_item(ShellState& state, ItemId item) override {
    window(state).active_item = item;
    activated.push_back(item);
  }
  std::uint8_t close_shell_tab(ShellState& state, ItemId item) override {
    static_cast<void>(core::items_remove_many(state.tables.items, std::vector{item}));
    if (window(state).active_item == item) window(state).active_item.reset();
    closed.push_back(item);
    return commit_flags;
  }
  std::optional<ItemId> open_new_tab_item(ShellState& state, bool) override {
    const ItemId id = item_id(next_id++);
    if (!core::items_insert_tab(state.tables.items, id,
                                core::ItemPlacement::in_space(window(state).active_space, core::ItemSection::Today))) {
      return std::nullopt;
    }
    opened.push_back(id);
    return id;
  }
  std::optional<ItemId> open_item_beside(ShellState& state, ItemId, const url::Url& url) override {
    auto id = open_new_tab_item(state, true);
    if (id) static_cast<void>(core::items_set_url(state.tables.items, *id, url));
    return id;
  }
  void split_with(ShellState&, ItemId active, ItemId other) override { splits.emplace_back(active, other); }
  void touch_tab(ShellState&, ItemId item) override { touched.push_back(item); }

  std::uint8_t commit_flags = 0;
  int commits = 0;
  std::uint64_t next_id = 100;
  std::vector<ItemId> activated, closed, opened, touched;
  std::vector<std::pair<ItemId, ItemId>> splits;
};

struct Tabs : ::testing::Test {
  Tabs() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    fixture.add_window(1, kProfileA, 1);
    fixture.shell.focused_window = 1;
    state.tables = std::move(fixture.shell);
    state.ports.engine = engine;
    state.session_save.tracking = true;
  }
  // A live tab showing the address (none: a blank tab without a view).
  void add(std::uint64_t n, const char* address = nullptr) {
    core::Tab tab;
    tab.view_open = address != nullptr;
    if (address) tab.url = url::parse(address);
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today), tab}));
  }
  core::Tab& tab(ItemId id) {
    return std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, id))->kind);
  }
  core::Tab& tab(std::uint64_t n) { return tab(item_id(n)); }
  std::size_t tab_count() const { return state.tables.items.size(); }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  ModelStandIn model;
  ShellState state;
};

TEST_F(Tabs, ClosingTheOnlyBlankTabKeepsItExceptInPrivate) {
  add(1);
  EXPECT_EQ(close_tab(state, model, item_id(1)), kUnchanged);
  EXPECT_EQ(tab_count(), 1u);

  state.tables.profiles.profiles.at(kProfileA).kind = core::ProfileKind::Incognito;
  EXPECT_EQ(close_tab(state, model, item_id(1)), kApplied);
  EXPECT_EQ(tab_count(), 0u);
  EXPECT_EQ(close_tab(state, model, item_id(1)), (OperationAnswer{OperationOutcome::Rejected, OperationReason::InvalidScope}));
}

TEST_F(Tabs, ActivatingTheActiveLiveTabOnlyNotesActivity) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  EXPECT_EQ(activate_tab(state, model, item_id(1)), kUnchanged);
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
  EXPECT_EQ(navigate_tab(state, model, item_id(2), "https://c.test/"), kWakePending);
  const AsleepRecord& record = state.tabs.sleep_records.at(item_id(2));
  EXPECT_EQ(record.restore_url, "https://c.test/");
  EXPECT_TRUE(record.wake_requested);
  EXPECT_FALSE(record.reload_after_wake);
  EXPECT_EQ(engine->restorations, (std::vector{std::pair(item_id(2), std::uint64_t{7})}));
  EXPECT_EQ(tab(2).url->href(), "https://b.test/");  // the model waits for the wake

  EXPECT_EQ(reload_tab(state, model, item_id(2), false), kWakePending);
  EXPECT_TRUE(state.tabs.sleep_records.at(item_id(2)).reload_after_wake);
  EXPECT_EQ(state.tabs.sleep_records.at(item_id(2)).restore_url, std::nullopt);
  EXPECT_EQ(activate_tab(state, model, item_id(2)), kWakePending);
}

TEST_F(Tabs, HistoryNeedsTheFlagAndALiveView) {
  add(1, "https://a.test/");
  const OperationAnswer no_history{OperationOutcome::NoOp, OperationReason::HistoryUnavailable};
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0), no_history);
  tab(1).can_go_back = true;
  tab(1).view_open = false;
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0), no_history);
  tab(1).view_open = true;
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 0),
            (OperationAnswer{OperationOutcome::Deferred, OperationReason::NativeWorkPending}));
  EXPECT_EQ(engine->calls.back().first, "back");
  EXPECT_EQ(navigate_tab_history(state, model, item_id(1), 1), no_history);
}


TEST_F(Tabs, ReloadAnswersFromTheEngineByte) {
  add(1, "https://a.test/");
  for (const auto& c : test_support::kEngineByteCases) {
    engine->byte = c.byte;
    EXPECT_EQ(reload_tab(state, model, item_id(1), false), c.answer) << int{c.byte};
  }
  EXPECT_EQ(engine->calls.back().first, "reload");
  static_cast<void>(reload_tab(state, model, item_id(1), true));
  EXPECT_EQ(engine->calls.back().first, "hard_reload");
}

TEST_F(Tabs, UrlListsOpenAtMostSixteenPublicAddresses) {
  add(1, "https://a.test/");
  std::vector<std::string> entries;
  for (int n = 0; n < 20; ++n) entries.push_back(n == 3 ? "file:///etc/passwd" : "https://s" + std::to_string(n) + ".test/");
  open_url_list(state, model, entries);
  EXPECT_EQ(model.opened.size(), 15u);  // 16 taken, one not a public web address
  // Each opened tab is on its way to its address.
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, model.opened.back()).has_value());

  state.session_save.tracking = false;  // before bootstrap
  open_url_list(state, model, entries);
  open_url_list(state, model, {"https://late.test/"});
  EXPECT_EQ(state.tabs.pending_url_lists.size(), 16u);
  EXPECT_EQ(model.opened.size(), 15u);
}

TEST_F(Tabs, SwitchToOpenActivatesTheTabThatShowsTheAddress) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false), kApplied);
  EXPECT_EQ(model.activated, std::vector{item_id(2)});
  EXPECT_TRUE(model.opened.empty());
  state.settings.tabs.switch_to_open = false;
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false), kApplied);
  EXPECT_EQ(model.opened.size(), 1u);
}

TEST_F(Tabs, LinksAndInputThatGiveNoUsableAddressAreInvalid) {
  add(1, "https://a.test/");
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "ftp://a.test/x"), kInvalidInput);
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "javascript:alert(1)"), kInvalidInput);
  EXPECT_EQ(navigate_tab(state, model, item_id(1), "/etc/passwd"), kInvalidInput);
  EXPECT_EQ(navigate_tab(state, model, item_id(1), std::string(9'000, 'a')), kInvalidInput);
  EXPECT_TRUE(model.opened.empty());
  EXPECT_EQ(open_link_from_tab(state, model, item_id(1), "https://b.test/"), kApplied);
  ASSERT_EQ(model.splits.size(), 1u);
  EXPECT_EQ(model.splits[0].first, item_id(1));
}

TEST_F(Tabs, ClosingNeighbours) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3, "https://c.test/");
  EXPECT_EQ(close_neighbour_tabs(state, model, item_id(3), true), kUnchanged);
  EXPECT_EQ(close_neighbour_tabs(state, model, item_id(2), false), kApplied);
  EXPECT_EQ(model.activated, std::vector{item_id(2)});  // the kept tab first, as tab 1 was active
  EXPECT_EQ(model.closed, (std::vector{item_id(1), item_id(3)}));
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(2));
}

TEST_F(Tabs, AFullItemsTableRefusesANewTabAndChangesNothing) {
  for (std::uint64_t n = 1; n <= core::kMaxItems; ++n) add(n, "https://a.test/");
  state.settings.tabs.switch_to_open = false;
  EXPECT_EQ(open_url_tab(state, model, *url::parse("https://b.test/"), false),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::ItemLimitReached}));
  EXPECT_EQ(tab_count(), core::kMaxItems);
  EXPECT_EQ(model.commits, 0);
}

TEST_F(Tabs, StartUpPagesEndOnTheFirstAndReuseABlankActiveTab) {
  add(1);
  state.settings.tabs.startup_pages = {"https://one.test/", "https://two.test/", "https://three.test/"};
  open_startup_pages(state, model);
  EXPECT_EQ(model.opened.size(), 2u);  // the blank tab took the first page
  EXPECT_TRUE(core::items_pending_navigation_serial(state.tables.items, item_id(1)).has_value());
  EXPECT_EQ(state.tables.windows.records.at(1).active_item, item_id(1));
}

TEST_F(Tabs, SleepOnlyATabThatNoWindowShows) {
  add(1, "https://a.test/");
  add(2, "https://b.test/");
  add(3);
  const OperationAnswer invalid_scope{OperationOutcome::Rejected, OperationReason::InvalidScope};
  EXPECT_EQ(sleep_tab(state, model, item_id(1)), invalid_scope);  // the active tab
  EXPECT_EQ(sleep_tab(state, model, item_id(3)), kInvalidInput);
  EXPECT_EQ(sleep_tab(state, model, item_id(2)), kWakePending);
  EXPECT_TRUE(state.tabs.sleep_requested.contains(item_id(2)));
  tab(2).view_open = false;
  EXPECT_EQ(sleep_tab(state, model, item_id(2)), kUnchanged);
}

TEST_F(Tabs, ReopenTakesTheNewestOfThisProfileIntoASpaceThatStillExists) {
  add(1, "https://a.test/");
  EXPECT_EQ(reopen_closed_tab(state, model), kUnchanged);
  state.tables.recently_closed.push_back({test_support::kProfileB, test_support::kSpaceB, "https://b.test/", "B", 1.0, std::nullopt, std::nullopt});
  EXPECT_EQ(reopen_closed_tab(state, model), kUnchanged);  // nothing of this profile

  const core::ids::SpaceId deleted(core::Ulid{2, 99});
  state.tables.recently_closed.push_back({kProfileA, deleted, "https://gone.test/", "Gone", 1.0, std::nullopt, std::nullopt});
  EXPECT_EQ(reopen_closed_tab(state, model), kApplied);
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
  EXPECT_EQ(rename_current_profile(state, cache, " \t"), kInvalidInput);
  EXPECT_EQ(state.tables.profiles.profiles.at(kProfileA).name, "A");
  EXPECT_EQ(state.session_save.revision, 0u);
  EXPECT_EQ(rename_current_profile(state, cache, "Work"), kApplied);
  EXPECT_EQ(state.tables.profiles.profiles.at(kProfileA).name, "Work");
  EXPECT_EQ(state.session_save.revision, 1u);

  state.tables.focused_window.reset();
  EXPECT_EQ(rename_current_profile(state, cache, "Other"),
            (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
  EXPECT_EQ(open_new_tab(state, model), (OperationAnswer{OperationOutcome::Rejected, OperationReason::NoFocusedWindow}));
}

}  // namespace tabs_test
}  // namespace nomvel::app
