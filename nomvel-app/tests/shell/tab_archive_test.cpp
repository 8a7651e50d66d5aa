// Archiving idle tabs and applying committed addresses on the program's shell model over the real shell tables, with
// the wall clock set by the test.

#include "nomvel/app/shell/tab_archive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "program_shell_rig.hpp"

namespace nomvel::app {
namespace tab_archive_test {

using core::ids::ItemId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;
using test_support::kSpaceA2;
using namespace std::chrono_literals;

const core::ids::ProfileId kPrivate(core::Ulid{1, 9});
const core::ids::SpaceId kPrivateSpace(core::Ulid{2, 9});
constexpr std::uint64_t kNowMs = 1'800'000'000'000;
constexpr std::uint64_t kHourMs = 3'600'000;

struct Archive : ::testing::Test, test_support::ProgramShellRig {
  Archive() {
    clock.set_wall_now(platform::Clock::wall_time_point(std::chrono::milliseconds(kNowMs)));
    state.settings.tabs.archive = TabArchive::Week;
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles,
                                      core::ProfileRecord{kPrivate, "P", core::ProfileKind::Incognito}));
    EXPECT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kPrivateSpace, kPrivate, "P", {}}));
    add_tab(1);  // the window's active tab
  }
  // A web tab placed as given, last active `idle_ms` before now (none: never stamped).
  void place(std::uint64_t n, core::ItemPlacement placement, std::optional<std::uint64_t> idle_ms) {
    core::Tab tab;
    tab.view_open = true;
    tab.url = url::parse("https://t" + std::to_string(n) + ".test/");
    if (idle_ms) tab.last_active_ms = kNowMs - *idle_ms;
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), std::nullopt, placement, tab}));
  }
  void archive() {
    TabLifecycle life{model, model};
    archive_idle_tabs(state, life);
  }
  std::optional<std::uint64_t> stamp(std::uint64_t n) { return core::items_tab(state.tables.items, item_id(n))->last_active_ms; }
  std::size_t closed_records_of(const std::string& url) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        state.tables.recently_closed, [&](const core::BoundedClosedTab& record) { return record.url == url; }));
  }

  BrowserShellModel model{std::make_unique<test_support::ClosedOpener>()};
};

constexpr std::uint64_t kWeekMs = 7 * 24 * kHourMs;

TEST_F(Archive, OnlyIdleTodayTabsOfSavedProfilesAreClosed) {
  const auto today = core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today);
  place(2, today, std::nullopt);                                                           // never stamped
  place(3, today, 30 * 24 * kHourMs);                                                      // shown in a split pane
  place(4, core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Pinned), kWeekMs);    // Pinned
  place(5, core::ItemPlacement::favorites(kSpaceA), kWeekMs);                              // Favorites
  place(6, core::ItemPlacement::in_space(kPrivateSpace, core::ItemSection::Today), kWeekMs);  // private profile
  place(7, today, kWeekMs - kHourMs);                                                      // 6 days 23 hours
  place(8, today, kWeekMs);                                                                // exactly 7 days, here
  place(9, core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today), kWeekMs);    // another space
  place(10, today, kWeekMs);                                                               // playing sound
  tab(10).audible = true;
  window().split = core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                           core::SplitTree::leaf(item_id(3)));
  state.tables.recently_closed.clear();

  archive();
  struct Case {
    std::uint64_t tab;
    bool kept;
    std::optional<std::uint64_t> stamp;  // when kept
  };
  const Case cases[] = {
      {2, true, kNowMs},  {3, true, kNowMs},  {4, true, kNowMs - kWeekMs},  {5, true, kNowMs - kWeekMs},
      {6, true, kNowMs - kWeekMs},  {7, true, kNowMs - kWeekMs + kHourMs},  {8, false, std::nullopt},
      {9, false, std::nullopt},  {10, true, kNowMs - kWeekMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab);
    EXPECT_EQ(exists(item_id(c.tab)), c.kept);
    if (c.kept) EXPECT_EQ(stamp(c.tab), c.stamp);
  }
  // The tab of the window's active space went without a record, the other space's with one.
  EXPECT_EQ(closed_records_of("https://t8.test/"), 0u);
  EXPECT_EQ(closed_records_of("https://t9.test/"), 1u);
  EXPECT_EQ(window().active_item, item_id(1));

  // The pass that stamped tab 2 did not archive it; the next one does not either while it is fresh.
  archive();
  EXPECT_TRUE(exists(item_id(2)));
}

// What another window shows counts as much as the focused one: its active tab and the panes of its split are
// re-stamped, and a tab of its space that it does not show is archived.
TEST_F(Archive, TabsShownInAnyWindowAreKept) {
  const auto other_today = core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today);
  place(11, other_today, 30 * 24 * kHourMs);  // a pane of the other window's split
  place(12, other_today, 30 * 24 * kHourMs);  // the other window's active tab, its other pane
  place(13, other_today, 30 * 24 * kHourMs);  // shown nowhere
  ShellWindowRecord& other = state.tables.windows.records[2];
  other.profile = kProfileA;
  other.active_space = kSpaceA2;
  other.number = 2;
  other.active_item = item_id(12);
  other.split = core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(11)),
                                        core::SplitTree::leaf(item_id(12)));
  state.tables.windows.order.push_back(2);

  archive();
  for (const std::uint64_t shown : {11, 12}) {
    SCOPED_TRACE(shown);
    ASSERT_TRUE(exists(item_id(shown)));
    EXPECT_EQ(stamp(shown), kNowMs);
  }
  EXPECT_FALSE(exists(item_id(13)));
}

TEST_F(Archive, ThePeriodFollowsTheSetting) {
  struct Case {
    TabArchive archive;
    std::uint64_t idle_ms;
    bool closed;
  };
  const Case cases[] = {
      {TabArchive::Never, 365 * 24 * kHourMs, false}, {TabArchive::HalfDay, 12 * kHourMs, true},
      {TabArchive::HalfDay, 12 * kHourMs - 1, false}, {TabArchive::Day, 24 * kHourMs, true},
      {TabArchive::Day, 23 * kHourMs, false},         {static_cast<TabArchive>(9), 12 * kHourMs, true},
  };
  std::uint64_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    state.settings.tabs.archive = c.archive;
    place(n, core::ItemPlacement::in_space(kSpaceA2, core::ItemSection::Today), c.idle_ms);
    archive();
    EXPECT_EQ(exists(item_id(n)), !c.closed);
    ++n;
  }
}

TEST_F(Archive, ACommittedAddressIsTakenOnlyForWebAndExtensionPages) {
  struct Case {
    const char* address;
    bool taken;
  };
  const Case cases[] = {
      {"https://t1.test/#section", true},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/page.html", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not an address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string before(core::items_tab(state.tables.items, item_id(1))->url->href());
    EXPECT_EQ(apply_committed_address(state, model.favicon_cache(), item_id(1), c.address), c.taken);
    const std::string after(core::items_tab(state.tables.items, item_id(1))->url->href());
    EXPECT_EQ(after == before, !c.taken);
  }
}

}  // namespace tab_archive_test
}  // namespace nomvel::app
