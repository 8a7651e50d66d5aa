// Keeping and releasing essential sites against the shell's own items table, a recording favicon state and store.

#include "nomvel/app/shell/essentials.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data_ports.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace essentials_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;


// Plays the favicon state, the icon cache and the commit step. The set of known pairs is live
// state that the code under test both reads and extends, while the other containers just collect
// calls.
struct Hooks : EssentialSiteHooks {
  bool favicon_known(const ShellState&, ProfileId profile, std::string_view key) override {
    return known.contains({profile, std::string(key)});
  }
  void record_known_favicon(ShellState&, ProfileId profile, std::string_view key) override {
    known.insert({profile, std::string(key)});
  }
  bool cache_favicon(ShellState&, ProfileId, std::string_view key, std::span<const std::uint8_t> rgba) override {
    // Recorded before the answer is given, so an icon that the cache refuses still appears here.
    // The size stands for the pixels, whose content is not compared.
    cached.emplace_back(key, rgba.size());
    return cache_accepts;
  }
  void drop_item_side_state(ShellState&, ItemId item) override { dropped.push_back(item); }
  std::uint8_t commit_shell_changes(ShellState&) override {
    ++commits;
    return 0;
  }
  std::set<std::pair<ProfileId, std::string>> known;
  std::vector<std::pair<std::string, std::size_t>> cached;
  bool cache_accepts = true;
  std::vector<ItemId> dropped;
  int commits = 0;
};

// Two windows, of which the focused one decides the profile: window 1 browses as the named profile
// A, window 2 as the incognito profile B. Tests switch profile by changing focused_window.
struct Essentials : ::testing::Test {
  Essentials() {
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                      core::ProfileRecord{kProfileB, "B", core::ProfileKind::Incognito}));
    fixture.add_window(1, kProfileA);
    fixture.add_window(2, kProfileB);
    fixture.shell.focused_window = 1;
    // The tables are moved out once they are filled, so everything added through the fixture must
    // come before this line, and tests must read and change state.tables from here on.
    state.tables = std::move(fixture.shell);
    state.ports.store = store;
  }
  // Lists the root favorites of kSpaceA in table order; tiles kept in another space do not show up
  // here.
  std::vector<ItemId> essentials() const {
    const auto row = core::items_root_children(state.tables.items, core::ItemPlacement::favorites(kSpaceA));
    return {row.begin(), row.end()};
  }
  // The id must belong to a tab in the table, because the result is dereferenced unchecked.
  const core::Tab& tab(ItemId id) const { return *core::items_tab(state.tables.items, id); }

  test_support::ShellTablesFixture fixture;
  std::shared_ptr<test_support::DataStore> store = std::make_shared<test_support::DataStore>();
  Hooks hooks;
  ShellState state;
};

TEST_F(Essentials, KeepingASiteAddsItsTileOnceWithItsIcon) {
  EXPECT_EQ(keep_essential_site(state, hooks, "gmail"), answers::kApplied);
  ASSERT_EQ(essentials().size(), 1u);
  const core::Tab& kept = tab(essentials()[0]);
  EXPECT_EQ(kept.title, "Gmail");
  EXPECT_EQ(kept.url->href(), "https://mail.google.com/");
  // 4,096 bytes are 32 by 32 pixels of four bytes each. The key is the origin without the trailing
  // slash that the tab's address has.
  EXPECT_EQ(hooks.cached, (std::vector<std::pair<std::string, std::size_t>>{{"https://mail.google.com", 4'096}}));
  ASSERT_EQ(store->icons.size(), 1u);
  EXPECT_EQ(store->icons[0].key, "https://mail.google.com");
  EXPECT_EQ(store->icons[0].media_type, "application/x-nomvel-rgba32");
  EXPECT_EQ(store->icons[0].bytes, 4'096u);
  EXPECT_EQ(hooks.commits, 1);

  // Keeping the same site again changes nothing, and the commit count staying at 1 shows that an
  // unchanged answer saves nothing either.
  EXPECT_EQ(keep_essential_site(state, hooks, "gmail"), answers::kUnchanged);
  EXPECT_EQ(essentials().size(), 1u);
  EXPECT_EQ(hooks.commits, 1);
  // A second site's icon is offered; a pair the favicon state knows is not offered again.
  hooks.known.insert({kProfileA, "https://github.com"});
  EXPECT_EQ(keep_essential_site(state, hooks, "github"), answers::kApplied);
  EXPECT_EQ(hooks.cached.size(), 1u);
  EXPECT_EQ(store->icons.size(), 1u);
}

// The id is checked before the window: "Gmail" without a focused window still answers invalid
// input, while the valid "gmail" gets as far as the missing window. Ids match exactly, so a
// capital letter or a trailing space is enough to refuse one. Keeping and releasing share these
// answers.
TEST_F(Essentials, UnknownIdsAndAMissingWindowAreRefused) {
  const struct {
    const char* id;
    bool window;
    OperationAnswer answer;
  } cases[] = {
      {"Gmail", true, answers::kInvalidInput}, {"", true, answers::kInvalidInput}, {"gmail ", true, answers::kInvalidInput},
      {"gmail", false, answers::kNoFocusedWindow}, {"Gmail", false, answers::kInvalidInput},
  };
  for (const auto& c : cases) {
    if (c.window) {
      state.tables.focused_window = 1;
    } else {
      state.tables.focused_window.reset();
    }
    EXPECT_EQ(keep_essential_site(state, hooks, c.id), c.answer) << c.id;
    EXPECT_EQ(release_essential_site(state, hooks, c.id), c.answer) << c.id;
  }
  EXPECT_EQ(state.tables.items.size(), 0u);
  EXPECT_EQ(hooks.commits, 0);
}

TEST_F(Essentials, AnIncognitoProfileSeedsTheCacheButStoresNothing) {
  state.tables.focused_window = 2;
  EXPECT_EQ(keep_essential_site(state, hooks, "slack"), answers::kApplied);
  EXPECT_EQ(hooks.cached.size(), 1u);
  // The pair is remembered even for the incognito profile; it is just the store that receives
  // nothing.
  EXPECT_TRUE(hooks.known.contains({kProfileB, "https://app.slack.com"}));
  EXPECT_TRUE(store->icons.empty());

  // An icon the cache refuses is neither recorded nor stored.
  state.tables.focused_window = 1;
  hooks.cache_accepts = false;
  // Slack was already kept from window 2, yet this answers applied and not unchanged, so that tile
  // does not count for window 1. The tile is added even though its icon is refused.
  EXPECT_EQ(keep_essential_site(state, hooks, "slack"), answers::kApplied);
  EXPECT_FALSE(hooks.known.contains({kProfileA, "https://app.slack.com"}));
  EXPECT_TRUE(store->icons.empty());
}

TEST_F(Essentials, OnlyAClosedEssentialIsReleased) {
  EXPECT_EQ(release_essential_site(state, hooks, "notion"), answers::kUnchanged);
  ASSERT_EQ(keep_essential_site(state, hooks, "notion"), answers::kApplied);
  const ItemId kept = essentials().at(0);
  // The table hands out const items, and no real view is opened here, so the test sets the flag on
  // the stored tab directly.
  std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, kept))->kind).view_open = true;
  EXPECT_EQ(release_essential_site(state, hooks, "notion"), answers::kInvalidInput);
  EXPECT_EQ(essentials().size(), 1u);
  EXPECT_TRUE(hooks.dropped.empty());

  std::get<core::Tab>(const_cast<core::Item*>(core::items_get(state.tables.items, kept))->kind).view_open = false;
  EXPECT_EQ(release_essential_site(state, hooks, "notion"), answers::kApplied);
  EXPECT_TRUE(essentials().empty());
  EXPECT_EQ(hooks.dropped, std::vector{kept});
  // One commit for the keep and one for the successful release; the unchanged and the refused
  // release add none.
  EXPECT_EQ(hooks.commits, 2);
}

// Guards the catalog as data: ids are unique, lookups return the catalog's own entry, and the
// start addresses are already in the form that the parser writes back. A new or removed entry must
// also change the count at the end.
TEST(EssentialSiteCatalog, EachEntryOpensItsOwnPublicStartPage) {
  std::set<std::string_view> ids;
  core::ItemsTable table;
  const auto space = core::ItemPlacement::favorites(kSpaceA);
  std::uint64_t n = 0;
  for (const EssentialSite& site : essential_site_catalog()) {
    EXPECT_TRUE(ids.insert(site.id).second) << site.id;
    EXPECT_EQ(find_essential_site(site.id), &site);
    const auto url = url::parse(site.start_url);
    ASSERT_TRUE(url) << site.id;
    EXPECT_EQ(url->href(), site.start_url) << site.id;
    // All entries go into one table under increasing item ids, which shows that the table admits
    // each address and title as a tab.
    EXPECT_TRUE(core::items_open_url_tab(table, item_id(++n), space, *url, site.title)) << site.id;
    const auto icon = essential_site_icon(site);
    // Row 16, column 16 is pixel 528, and its alpha byte is at 528 * 4 + 3 = 2115. Index 3 below
    // is the alpha of the first pixel.
    EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 255) << site.id;  // the middle is opaque
    EXPECT_EQ(icon[3], 0) << site.id;                          // the corner is clear
  }
  EXPECT_EQ(ids.size(), 12u);
}

TEST(FindItemByUrl, TheFirstListedItemWithExactlyThatAddress) {
  core::ItemsTable table;
  const auto space = core::ItemPlacement::favorites(kSpaceA);
  ASSERT_TRUE(core::items_open_url_tab(table, item_id(1), space, *url::parse("https://a.example/x"), "one"));
  ASSERT_TRUE(core::items_open_url_tab(table, item_id(2), space, *url::parse("https://a.example/x"), "two"));
  ASSERT_TRUE(core::items_insert_tab(table, item_id(3), space));  // no address
  // The order of this list decides, not that of the table: item 9 is not in the table and item 3
  // has no address, so both are passed over, and item 2 is met before item 1.
  const std::vector<ItemId> listed{item_id(9), item_id(3), item_id(2), item_id(1)};
  EXPECT_EQ(find_item_by_url(listed, table, "https://a.example/x"), item_id(2));
  // The text is compared as given, without parsing, so a capital in the host is enough to miss.
  EXPECT_EQ(find_item_by_url(listed, table, "https://A.example/x"), std::nullopt);
  EXPECT_EQ(find_item_by_url({}, table, "https://a.example/x"), std::nullopt);
}

}  // namespace essentials_test
}  // namespace nomvel::app
