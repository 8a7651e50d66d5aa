// The shell's small searches over hand-built tables: closed tabs, favicon origins, fresh space identifiers and the
// list filters.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {
namespace shell_lookups_test {

using core::Ulid;
using core::ids::ClosedSessionId;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

// The two profiles differ only in the second word of their identifier. Questions are mostly asked
// for kMine, with kOther's entries as the ones to be told apart.
const ProfileId kMine(Ulid{1, 1});
const ProfileId kOther(Ulid{1, 2});

TEST(ShellLookups, PickWindowAfterCloseTriesTheReferredWindowThenTheOrder) {
  // Windows 1..5: 1 closes; 2 is another profile's; 3 is a tab window; 4 is not ordinary; 5 and 6 pass.
  ShellWindows windows;
  // The stray 9 stands first, so a search that took each entry of the order to have a record would
  // trip before it met a candidate.
  windows.order = {9, 1, 2, 3, 4, 5, 6};  // 9 is named by the order but has no record
  for (const std::uint64_t n : {1, 2, 3, 4, 5, 6}) windows.records[n].profile = n == 2 ? kOther : kMine;
  const std::vector<std::uint64_t> tab_windows{3};
  const auto ordinary = [](std::uint64_t n) { return n != 4; };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> referred;
    std::vector<std::uint64_t> tab_windows;
    std::optional<std::uint64_t> picked;
  };
  // With no referred window the order is walked: 9 has no record, 1 is closing, 2 is kOther's, 3
  // is a tab window and 4 fails the predicate, so 5 is picked. A referred 6 wins although 5 stands
  // earlier, while a referred window that fails a check only sends the search back to the order.
  // The last row names 5 and 6 as tab windows too, which leaves nothing.
  const Case cases[] = {
      {"no referred window: the first in order that passes", std::nullopt, tab_windows, 5},
      {"the referred window first", 6, tab_windows, 6},
      {"a referred tab window fails: the order", 3, tab_windows, 5},
      {"a referred window of another profile fails", 2, tab_windows, 5},
      {"the closing window itself never passes", 1, tab_windows, 5},
      {"the only others are tab windows", std::nullopt, {3, 5, 6}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_window_after_close(windows, 1, kMine, c.referred, ordinary, c.tab_windows), c.picked) << c.name;
  }
  // Another profile's window never passes, even as the only other window.
  EXPECT_EQ(pick_window_after_close(windows, 1, kOther, std::nullopt, ordinary, tab_windows), 2u);
  // With 2 closing, kOther has no window left. The referred 5 belongs to kMine, so being referred
  // does not get it past the profile check.
  EXPECT_EQ(pick_window_after_close(windows, 2, kOther, 5, ordinary, tab_windows), std::nullopt);
}

core::BoundedClosedTab closed(ProfileId profile, std::optional<std::uint64_t> id, std::string url) {
  core::BoundedClosedTab entry;
  entry.profile = profile;
  entry.space = SpaceId(Ulid{2, 1});
  // The title must be built before url is moved into the entry on the next statement; the other
  // way round it would be made from a moved-from string.
  entry.title = "title of " + url;
  entry.url = std::move(url);
  if (id) entry.session_id = ClosedSessionId(Ulid{9, *id});
  return entry;
}

// Oldest first: twelve of mine with ids 1..12, each followed by one of another profile and one of mine without an
// id, neither of which may count toward the ten.
ClosedTabList twelve_and_noise() {
  ClosedTabList list;
  // Each round adds three entries, so the list has 36 and my tab with id n sits at position 3 * (n
  // - 1): id 4 is at 9. The other profile's ids run from 101 to 112, clear of mine. The list ends
  // with kOther's id 112 at 34 and my entry without an id at 35.
  for (std::uint64_t n = 1; n <= 12; ++n) {
    list.push_back(closed(kMine, n, "https://a.test/" + std::to_string(n)));
    list.push_back(closed(kOther, 100 + n, "https://b.test/"));
    list.push_back(closed(kMine, std::nullopt, "https://c.test/"));
  }
  return list;
}

TEST(ShellLookups, RecentClosedTabsAreTheNewestTenWithIdentifiersOfTheProfile) {
  const ClosedTabList list = twelve_and_noise();
  std::vector<ClosedTabKey> expected;
  // Newest first, ids 12 down to 3 make ten; 1 and 2 fall off the end. Had the noise used up
  // places, fewer of my ids would fit and the lists would differ.
  for (std::uint64_t n = 12; n >= 3; --n) expected.emplace_back(kMine, ClosedSessionId(Ulid{9, n}));
  EXPECT_EQ(recent_closed_tab_keys(list, kMine, true), expected);
  EXPECT_TRUE(recent_closed_tab_keys(list, kMine, false).empty());
  EXPECT_TRUE(recent_closed_tab_views(list, kMine, false).empty());

  const auto views = recent_closed_tab_views(list, kMine, true);
  ASSERT_EQ(views.size(), expected.size());
  // Views and keys must agree index by index: i = 0 is id 12 and i = 9 is id 3.
  for (std::size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(views[i].id, expected[i].second.to_string());
    EXPECT_EQ(views[i].url, "https://a.test/" + std::to_string(12 - i));
    EXPECT_EQ(views[i].title, "title of " + views[i].url);
    EXPECT_FALSE(views[i].icon.has_value());
  }
  // The whole list of the profile is not cut at ten.
  const auto all = closed_tab_views_of_profile(list, kMine);
  // Twelve and not twenty-four: my entries without an identifier are left out here as well, though
  // the cut at ten is gone.
  ASSERT_EQ(all.size(), 12u);
  EXPECT_EQ(all.front()->session_id, ClosedSessionId(Ulid{9, 12}));
  EXPECT_EQ(all.back()->session_id, ClosedSessionId(Ulid{9, 1}));
}

TEST(ShellLookups, FindClosedTabTakesTheNewestMatchOrExactlyTheNamedOne) {
  const ClosedTabList list = twelve_and_noise();
  struct Case {
    const char* name;
    ProfileId profile;
    std::optional<ClosedSessionId> id;
    std::optional<std::size_t> found;  // position in the list
  };
  // Identifier and profile must both match: id 104 is in the list, at position 10, but on an entry
  // of kOther, so asking for it as kMine finds nothing. Without an identifier the last entry of
  // the profile is taken, which for kMine is the one at 35 that has none.
  const Case cases[] = {
      {"no identifier: the newest, even one without", kMine, std::nullopt, list.size() - 1},
      {"a named older one", kMine, ClosedSessionId(Ulid{9, 4}), 9},
      {"unknown identifier", kMine, ClosedSessionId(Ulid{9, 99}), std::nullopt},
      {"another profile's identifier", kMine, ClosedSessionId(Ulid{9, 104}), std::nullopt},
      {"the other profile's newest", kOther, std::nullopt, list.size() - 2},
      {"a profile without entries", ProfileId(Ulid{1, 3}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The comparison is by address, so the result has to point into the list itself; an equal copy
    // would fail.
    const core::BoundedClosedTab* expected = c.found ? &list[*c.found] : nullptr;
    EXPECT_EQ(find_closed_tab(list, c.profile, c.id), expected) << c.name;
  }
}

TEST(ShellLookups, FaviconProbeOriginsAreNewUnknownHttpsOrigins) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<std::string> origins;
  };
  const Case cases[] = {
      {"plain http", {"http://a.test/x"}, {}},
      {"one origin, two paths", {"https://a.test/x", "https://a.test/y?q"}, {"https://a.test"}},
      {"a known origin of the profile", {"https://known.test/", "https://b.test:8443/"}, {"https://b.test:8443"}},
      {"not an address, then one", {"not a url", "data:text/plain,x", "https://c.test/"}, {"https://c.test"}},
  };
  const std::set<std::pair<ProfileId, std::string>> known_set{{kMine, "https://known.test"},
                                                              {kOther, "https://a.test"}};
  const KnownFaviconOrigin known = [&](ProfileId profile, std::string_view origin) {
    return known_set.contains({profile, std::string(origin)});
  };
  for (const Case& c : cases) {
    std::set<std::string> seen;
    EXPECT_EQ(favicon_probe_origins(c.texts, kMine, known, seen), c.origins) << c.name;
    // What was yielded is now seen: a second pass with the same set yields nothing.
    EXPECT_TRUE(favicon_probe_origins(c.texts, kMine, known, seen).empty()) << c.name;
  }

  // Only rows whose text is exactly "history" and whose flag is false count, which drops i.test,
  // j.test, k.test and l.test. Of the rest, known.test is already known and the second h.test row
  // repeats an origin, so h.test and m.test remain, in row order.
  const std::vector<HistoryOriginRow> rows{
      {"history", false, "https://h.test/1"},  {"History", false, "https://i.test/"},
      {"history ", false, "https://j.test/"},  {"bookmark", false, "https://k.test/"},
      {"history", true, "https://l.test/"},    {"history", false, "https://known.test/"},
      {"history", false, "https://h.test/2"},  {"history", false, "https://m.test/"},
  };
  std::set<std::string> seen;
  EXPECT_EQ(history_favicon_probe_origins(rows, kMine, known, seen),
            (std::vector<std::string>{"https://h.test", "https://m.test"}));
}

// Mints the listed identifiers in turn; every one after the list is fresh.
FreshIdMint minting(std::vector<Ulid> ids) {
  // The counter advances in both branches, so a fresh identifier tells how many were minted before
  // it: after three listed ones the fourth call gives Ulid{7, 1003}.
  return [ids = std::move(ids), next = std::size_t{0}]() mutable {
    return next < ids.size() ? ids[next++] : Ulid{7, 1000 + next++};
  };
}

TEST(ShellLookups, SpacesTakeTheFirstFreshIdentifierTheTableAccepts) {
  const Ulid taken{7, 1};
  struct Case {
    const char* name;
    std::size_t collisions;
    bool created;
  };
  // Seven and eight collisions mark the limit: the eighth attempt is still made, a ninth is not.
  const Case cases[] = {
      {"no collision", 0, true},
      {"three collisions, the fourth attempt", 3, true},
      {"seven collisions, the last attempt", 7, true},
      {"eight collisions", 8, false},
  };
  for (const Case& c : cases) {
    for (const bool private_space : {false, true}) {
      core::SpaceList spaces;
      // The taken identifier belongs to a space of kMine while the new spaces go to kOther, so a
      // collision counts across the whole table and not per profile.
      ASSERT_TRUE(core::space_list_insert(spaces, core::Space{SpaceId(taken), kMine, "Taken", {}}));
      const auto mint = minting(std::vector<Ulid>(c.collisions, taken));
      const auto id = private_space ? create_private_space(spaces, kOther, mint)
                                    : create_space_with_fresh_id(spaces, "Work", kOther, core::SpaceLook{}, mint);
      ASSERT_EQ(id.has_value(), c.created) << c.name;
      EXPECT_EQ(spaces.size(), c.created ? 2u : 1u) << c.name;
      if (!id) continue;
      // The value proves which attempt was accepted: with seven collisions it must be 1007, the
      // first identifier after the listed ones.
      EXPECT_EQ(*id, SpaceId(Ulid{7, 1000 + c.collisions})) << c.name;
      const core::Space* space = core::space_list_get(spaces, *id);
      ASSERT_NE(space, nullptr) << c.name;
      EXPECT_EQ(space->profile, kOther) << c.name;
      EXPECT_EQ(space->name, private_space ? "Private" : "Work") << c.name;
    }
  }

  // A profile with its 24 spaces refuses every fresh identifier.
  core::SpaceList full;
  // No mint is passed here, so the identifiers come from the default one. The limit is per
  // profile: once kMine is full, kOther can still add a space to the same table.
  for (std::size_t n = 0; n < core::kMaxSpacesPerProfile; ++n) {
    ASSERT_TRUE(create_space_with_fresh_id(full, "S", kMine, core::SpaceLook{}).has_value());
  }
  EXPECT_FALSE(create_space_with_fresh_id(full, "S", kMine, core::SpaceLook{}).has_value());
  EXPECT_TRUE(create_space_with_fresh_id(full, "S", kOther, core::SpaceLook{}).has_value());
}

TEST(ShellLookups, ListFiltersKeepOrderAndExactMatchesOnly) {
  const std::vector<std::string> candidates{"ads", "Ads", "trackers", "ads ", "social"};
  const std::vector<std::string> listed{"ads", "social", "track"};
  // Case and trailing spaces count, and a listed "track" does not remove "trackers". The result
  // holds string views, so the candidates must outlive it.
  EXPECT_EQ(unlisted_candidates(candidates, listed), (std::vector<std::string_view>{"Ads", "trackers", "ads "}));
  EXPECT_EQ(unlisted_candidates(candidates, {}).size(), candidates.size());

  core::ProfilesTable profiles;
  const ProfileId retired(Ulid{1, 9});
  for (const ProfileId id : {kMine, kOther, retired}) ASSERT_TRUE(core::profiles_insert(profiles, {id, "p"}));
  core::SpaceList spaces;
  const SpaceId a(Ulid{3, 1}), b(Ulid{3, 2}), c(Ulid{3, 3}), d(Ulid{3, 4}), missing(Ulid{3, 5});
  ASSERT_TRUE(core::space_list_insert(spaces, {a, kMine, "a", {}}));
  ASSERT_TRUE(core::space_list_insert(spaces, {b, retired, "b", {}}));
  ASSERT_TRUE(core::space_list_insert(spaces, {c, ProfileId(Ulid{1, 8}), "c", {}}));  // no such profile
  ASSERT_TRUE(core::space_list_insert(spaces, {d, kOther, "d", {}}));
  // The result keeps this order, not the one in which the spaces were inserted. The identifier
  // missing has no space, c names a profile the table lacks, and b's profile is in the table but
  // is ruled out by the predicate, which leaves d and a.
  const std::vector<SpaceId> order{d, missing, c, b, a};
  EXPECT_EQ(live_profile_space_ids(order, spaces, profiles, [&](ProfileId p) { return p == retired; }),
            (std::vector<SpaceId>{d, a}));
}

TEST(ShellLookups, OpenTabSummaryOfKnownItemsOnly) {
  core::ItemsTable items;
  const ItemId page(Ulid{4, 1}), blank(Ulid{4, 2});
  const auto placement = core::ItemPlacement::in_space(SpaceId(Ulid{2, 1}), core::ItemSection::Today);
  ASSERT_TRUE(core::items_insert_tab(items, page, placement));
  ASSERT_TRUE(core::items_insert_tab(items, blank, placement));
  ASSERT_TRUE(core::items_set_title(items, page, "Page"));
  const auto url = url::parse("https://a.test/p");
  // The parse result is tested first, since the second operand dereferences it.
  ASSERT_TRUE(url && core::items_set_url(items, page, *url));

  EXPECT_EQ(open_tab_summary(page, items), (OpenTabSummary{page, "Page", std::string(url->href())}));
  // A tab without a URL still has a summary, just with no address; an item the table does not hold
  // has no summary at all. Callers can tell the two apart.
  const auto without = open_tab_summary(blank, items);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->address.has_value());
  EXPECT_FALSE(open_tab_summary(ItemId(Ulid{4, 3}), items).has_value());
}

}  // namespace shell_lookups_test
}  // namespace nomvel::app
