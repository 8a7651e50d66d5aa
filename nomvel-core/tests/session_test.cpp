/*
 * Covers the way a session is saved and brought back. restore_session turns a stored
 * BoundedSessionState into live tables and repairs or drops what it cannot accept,
 * snapshot_session goes from live tables to a stored state, and bound_session maps one stored
 * state to another that a second pass must leave alone. Most restore tests take base_state(), add
 * the items or entries under test and look at what survives. The small builders below turn plain
 * numbers into identifiers, so the same number names the same object throughout a test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/session.hpp"

namespace session_test {

using namespace nomvel::core;
using ids::ClosedSessionId;
using ids::ItemId;
using ids::ProfileId;
using ids::SpaceId;

// The first half of the Ulid differs for each kind of identifier, so a profile, space, item and
// closed session with the same number still have different bits.
ProfileId pid(std::uint64_t n) { return ProfileId(Ulid{1, n}); }
SpaceId sid(std::uint64_t n) { return SpaceId(Ulid{2, n}); }
ItemId iid(std::uint64_t n) { return ItemId(Ulid{3, n}); }
ClosedSessionId cid(std::uint64_t n) { return ClosedSessionId(Ulid{4, n}); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// First time value that is refused. The last accepted one is kTwoTo53 - 1, and the lower bound,
// 1000, is itself accepted.
constexpr std::uint64_t kTwoTo53 = 9'007'199'254'740'992ull;
const std::string kExtensionUrl = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/page.html";

BoundedPlacement pinned(std::uint64_t space) { return BoundedSpaceSection{sid(space), ItemSection::Pinned}; }
BoundedPlacement today(std::uint64_t space) { return BoundedSpaceSection{sid(space), ItemSection::Today}; }
// The space of a favorites placement is optional in the stored form. The builder always sets it;
// the row with an empty BoundedFavorites shows that an item without it is dropped.
BoundedPlacement favorites(std::uint64_t space) { return BoundedFavorites{sid(space), std::nullopt}; }

// The parent is only an identifier and brings no placement with it. The caller has to pass the
// parent's own placement as where, or restoring drops the child. The time 5000 lies inside the
// accepted range.
BoundedItem tab(std::uint64_t id, BoundedPlacement where, std::string url = "https://example.com/",
                std::optional<std::uint64_t> parent = std::nullopt) {
  return {iid(id), parent ? std::optional(iid(*parent)) : std::nullopt, where, BoundedTab{url, "T", 1.0, 5000}};
}
BoundedItem folder(std::uint64_t id, BoundedPlacement where, std::optional<std::uint64_t> parent = std::nullopt) {
  return {iid(id), parent ? std::optional(iid(*parent)) : std::nullopt, where, BoundedFolder{"F"}};
}
// Stores only which page it is. The title is filled in when the session is restored.
BoundedItem page(std::uint64_t id, BoundedPlacement where, InternalPage p,
                 std::optional<std::uint64_t> parent = std::nullopt) {
  return {iid(id), parent ? std::optional(iid(*parent)) : std::nullopt, where, BoundedBrowserTab{p}};
}

// The session number and the close time are separate arguments so that a test can give one without
// the other, a pairing that restoring refuses.
BoundedClosedTab closed(std::uint64_t profile, std::uint64_t space, std::string url = "https://example.org/",
                        std::optional<std::uint64_t> session = std::nullopt,
                        std::optional<std::uint64_t> at = std::nullopt) {
  BoundedClosedTab c;
  c.profile = pid(profile);
  c.space = sid(space);
  c.url = std::move(url);
  c.title = "closed";
  c.zoom = 1.0;
  if (session) c.session_id = cid(*session);
  c.closed_at_ms = at;
  return c;
}

// Profiles 1 (Default) and 2 (Named), 3 (Incognito); spaces 1 and 2 of profile 1, 3 of profile 2, 4 of profile 3.
BoundedSessionState base_state() {
  // Items, active space, active item, split and closed tabs stay empty here for the tests to add.
  BoundedSessionState s;
  s.profiles = {{pid(1), "Home", ProfileKind::Default},
                {pid(2), "Work", ProfileKind::Named},
                {pid(3), "Private", ProfileKind::Incognito}};
  // Space 4 belongs to the incognito profile, so it is stored but never restored. Tests use it for
  // things that must vanish with their space.
  s.spaces = {{sid(1), pid(1), "One", {}},
              {sid(2), pid(1), "Two", {}},
              {sid(3), pid(2), "Three", {}},
              {sid(4), pid(3), "Hidden", {}}};
  return s;
}

std::vector<ProfileId> profile_order(const RestoredSession& r) { return r.profiles.order; }

TEST(SessionRestore, ProfilesAreBoundedAndNeverIncognito) {
  BoundedSessionState s;
  std::vector<ProfileId> want;
  for (std::uint64_t n = 0; n < 70; ++n) {
    // Numbers 3, 13 and so on up to 63 are incognito. The limit of 64 counts stored entries, not
    // kept ones, so 64 minus 7 gives 57 profiles, and numbers 64 to 69 do not move up to fill the
    // gaps.
    const auto kind = n % 10 == 3 ? ProfileKind::Incognito : ProfileKind::Named;
    s.profiles.push_back({pid(n), "P", kind});
    if (n < 64 && kind != ProfileKind::Incognito) want.push_back(pid(n));
  }
  // Repeats the identifier of the first profile. The check on the name below shows that it does
  // not overwrite that entry.
  s.profiles.push_back({pid(0), "duplicate", ProfileKind::Named});
  const RestoredSession r = restore_session(s);
  EXPECT_EQ(profile_order(r), want);
  EXPECT_EQ(profiles_get(r.profiles, pid(0))->name, "P");
}

TEST(SessionRestore, NamesPassTheDisplayFilterWithFallbacks) {
  BoundedSessionState s;
  // The first name consists only of a control character and a direction mark, so nothing is left
  // and the fallback applies. The second loses its tab but keeps its leading spaces, since the
  // filter does not trim spaces.
  s.profiles = {{pid(1), "\x01\u200F", ProfileKind::Named}, {pid(2), "  Me\t", ProfileKind::Default}};
  SpaceLook bad_look;
  // Color 12 is not accepted. The space is kept and its color becomes 0, instead of the whole
  // space being refused.
  bad_look.color = 12;
  s.spaces = {{sid(1), pid(1), "", bad_look}, {sid(2), pid(2), " wide ", {}}};
  s.items = {{iid(1), std::nullopt, pinned(1), BoundedFolder{"\x7F"}},
             {iid(2), std::nullopt, pinned(1), BoundedTab{"https://example.com/", "\u202E", 1.0, std::nullopt}}};
  const RestoredSession r = restore_session(s);
  EXPECT_EQ(profiles_get(r.profiles, pid(1))->name, "Profile");
  EXPECT_EQ(profiles_get(r.profiles, pid(2))->name, "  Me");
  EXPECT_EQ(space_list_get(r.spaces, sid(1))->name, "Space");
  EXPECT_EQ(space_list_get(r.spaces, sid(1))->look.color, 0);
  EXPECT_EQ(space_list_get(r.spaces, sid(2))->name, " wide ");
  EXPECT_EQ(std::get<Folder>(items_get(r.items, iid(1))->kind).name, "Folder");
  EXPECT_EQ(items_tab(r.items, iid(2))->title, "Untitled");
}

// Space 4 goes because its profile is incognito and was not restored. The others keep their stored
// order.
TEST(SessionRestore, SpacesNeedARestoredProfile) {
  const RestoredSession r = restore_session(base_state());
  EXPECT_EQ(r.spaces.order(), (std::vector<SpaceId>{sid(1), sid(2), sid(3)}));
}

TEST(SessionRestore, TabFields) {
  struct Case {
    const char* name;
    BoundedTab stored;
    // When this is false the tab must be gone, and the zoom and time in the row are not looked at.
    bool kept;
    double zoom;
    std::optional<std::uint64_t> last_active_ms;
  };
  // A bad zoom or time is repaired and the tab stays, but a bad URL drops the whole tab. Finite
  // zooms are clamped to 0.3 through 3.0, so 5.0 gives 3.0. A zoom that is not finite becomes 1.0,
  // which is why minus infinity does not end at 0.3. A time outside its range is cleared, not
  // clamped.
  const Case cases[] = {
      {"plain", {"https://example.com/a", "A", 1.25, 5000}, true, 1.25, 5000},
      {"zoom too large", {"https://example.com/", "A", 5.0, std::nullopt}, true, 3.0, std::nullopt},
      {"zoom too small", {"https://example.com/", "A", 0.1, std::nullopt}, true, 0.3, std::nullopt},
      {"zoom NaN", {"https://example.com/", "A", kNaN, std::nullopt}, true, 1.0, std::nullopt},
      {"zoom infinite", {"https://example.com/", "A", -INFINITY, std::nullopt}, true, 1.0, std::nullopt},
      {"extension page", {kExtensionUrl, "A", 1.0, std::nullopt}, true, 1.0, std::nullopt},
      {"about:blank", {"about:blank", "A", 1.0, std::nullopt}, true, 1.0, std::nullopt},
      {"last active too early", {"https://example.com/", "A", 1.0, 999}, true, 1.0, std::nullopt},
      {"last active at the lower bound", {"https://example.com/", "A", 1.0, 1000}, true, 1.0, 1000},
      {"last active at 2^53", {"https://example.com/", "A", 1.0, kTwoTo53}, true, 1.0, std::nullopt},
      {"last active below 2^53", {"https://example.com/", "A", 1.0, kTwoTo53 - 1}, true, 1.0, kTwoTo53 - 1},
      {"file URL", {"file:///etc/passwd", "A", 1.0, std::nullopt}, false, 0, std::nullopt},
      {"internal host", {"http://ipc.localhost/x", "A", 1.0, std::nullopt}, false, 0, std::nullopt},
      {"credentials", {"https://u:p@example.com/", "A", 1.0, std::nullopt}, false, 0, std::nullopt},
      {"not a URL", {"example dot com", "A", 1.0, std::nullopt}, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedSessionState s = base_state();
    s.items = {{iid(1), std::nullopt, pinned(1), c.stored}};
    const RestoredSession r = restore_session(s);
    const Tab* t = items_tab(r.items, iid(1));
    // Checks presence and absence alike. The line after it skips the field checks for dropped
    // tabs, where t is null.
    ASSERT_EQ(t != nullptr, c.kept);
    if (!t) continue;
    EXPECT_EQ(t->zoom, c.zoom);
    EXPECT_EQ(t->last_active_ms, c.last_active_ms);
    EXPECT_EQ(t->title, "A");
    // Extension pages and about:blank are also restored as web content, unlike the browser's own
    // pages.
    EXPECT_TRUE(t->content.is_web());
    // A restored tab starts without an open view.
    EXPECT_FALSE(t->view_open);
  }
}

TEST(SessionRestore, ItemPlacementsParentsAndBrowserPages) {
  struct Case {
    const char* name;
    std::vector<BoundedItem> items;
    std::vector<ItemId> kept;
  };
  // Items are read once from front to back, so a parent has to come before its child and share its
  // placement. In the first row tab 2 is dropped because folder 1 has not been read yet; with the
  // order reversed both stay. A space holds one settings page at most, counted across its
  // sections, while an extensions page beside it is fine. These pages must also stand in a section
  // of a space and not in favorites or under a folder, and page source is never restored.
  const Case cases[] = {
      {"child before its parent", {tab(2, pinned(1), "https://example.com/", 1), folder(1, pinned(1))}, {iid(1)}},
      {"parent before its child", {folder(1, pinned(1)), tab(2, pinned(1), "https://example.com/", 1)},
       {iid(1), iid(2)}},
      {"child in another section than its parent", {folder(1, pinned(1)), tab(2, today(1), "https://a.com/", 1)},
       {iid(1)}},
      {"space not restored", {tab(1, pinned(4)), tab(2, favorites(9))}, {}},
      {"favorites without a space", {{iid(1), std::nullopt, BoundedFavorites{}, BoundedFolder{"F"}}}, {}},
      {"favorites of a restored space", {tab(1, favorites(2))}, {iid(1)}},
      {"duplicate id", {tab(1, pinned(1)), folder(1, today(1))}, {iid(1)}},
      {"two settings pages in one space",
       {page(1, pinned(1), InternalPage::Settings), page(2, today(1), InternalPage::Settings)}, {iid(1)}},
      {"settings pages in two spaces",
       {page(1, pinned(1), InternalPage::Settings), page(2, pinned(2), InternalPage::Settings)}, {iid(1), iid(2)}},
      {"settings and extensions in one space",
       {page(1, pinned(1), InternalPage::Settings), page(2, pinned(1), InternalPage::Extensions)}, {iid(1), iid(2)}},
      {"page source", {page(1, pinned(1), InternalPage::Source)}, {}},
      {"settings in favorites", {page(1, favorites(1), InternalPage::Settings)}, {}},
      {"settings under a folder", {folder(1, pinned(1)), page(2, pinned(1), InternalPage::Settings, 1)}, {iid(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedSessionState s = base_state();
    s.items = c.items;
    const RestoredSession r = restore_session(s);
    // The size check rules out extra items and the loop proves the expected ones are there, so
    // together they fix the exact set.
    EXPECT_EQ(r.items.size(), c.kept.size());
    for (const ItemId id : c.kept) EXPECT_NE(items_get(r.items, id), nullptr);
  }
}

TEST(SessionRestore, BrowserPageGetsItsDefaultTitle) {
  BoundedSessionState s = base_state();
  s.items = {page(1, pinned(1), InternalPage::Extensions)};
  const RestoredSession r = restore_session(s);
  const Tab* t = items_tab(r.items, iid(1));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->content, TabContent::internal(InternalPage::Extensions));
  EXPECT_EQ(t->title, "Extensions");
}

TEST(SessionRestore, ItemsBeyondTheLimitAreNotRead) {
  BoundedSessionState s = base_state();
  // Identifiers start at 1, so 1024 is the last folder read and 1025 the first one left out.
  for (std::uint64_t n = 1; n <= 1030; ++n) s.items.push_back(folder(n, pinned(1)));
  const RestoredSession r = restore_session(s);
  EXPECT_EQ(r.items.size(), 1024u);
  EXPECT_EQ(items_get(r.items, iid(1025)), nullptr);
}

TEST(SessionRestore, ActiveSpaceItemAndSplit) {
  // Makes a two-leaf tree with a ratio away from one half, so the comparison below would notice a
  // ratio that was reset. It is called again for the expected value, which gives an independent
  // tree to compare with.
  const auto split_of = [](std::uint64_t a, std::uint64_t b) {
    return *SplitTree::branch(SplitAxis::SideBySide, 0.4, SplitTree::leaf(iid(a)), SplitTree::leaf(iid(b)));
  };
  struct Case {
    const char* name;
    std::optional<std::uint64_t> active_space;
    std::optional<std::uint64_t> active_item;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> split;
    // What must remain after restoring; an empty value means the setting was cleared.
    std::optional<std::uint64_t> want_space;
    std::optional<std::uint64_t> want_item;
    bool want_split;
  };
  // Items: tabs 1, 2 in space 1 (2 in favorites), tab 3 in space 2, folder 4 and settings 5 in space 1.
  const Case cases[] = {
      {"all kept", 1, 2, std::pair{1, 2}, 1, 2, true},
      {"settings page may be active", 1, 5, std::nullopt, 1, 5, false},
      {"active item in another space", 1, 3, std::nullopt, 1, std::nullopt, false},
      {"active folder", 1, 4, std::nullopt, 1, std::nullopt, false},
      {"unknown active space", 9, 1, std::pair{1, 2}, std::nullopt, std::nullopt, false},
      {"no active space", std::nullopt, 1, std::pair{1, 2}, std::nullopt, std::nullopt, false},
      {"split over another space's tab", 1, 1, std::pair{1, 3}, 1, 1, false},
      {"split over the settings page", 1, 1, std::pair{1, 5}, 1, 1, false},
      {"split over a dropped item", 1, 1, std::pair{1, 6}, 1, 1, false},
  };
  // The active item and the split both depend on the active space: if that is unknown or unset,
  // all three are cleared even though tabs 1 and 2 are restored. The active item must be a tab or
  // page of that space, so a folder fails. A split needs web tabs of that space in both leaves.
  // One bad leaf removes the whole split but leaves the active item alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedSessionState s = base_state();
    // Favorites count as part of their space, so tab 2 may be active or split with tab 1. Item 6
    // is a page-source tab that restoring drops, which gives the split row a leaf that no longer
    // exists.
    s.items = {tab(1, pinned(1)), tab(2, favorites(1)), tab(3, pinned(2)), folder(4, today(1)),
               page(5, today(1), InternalPage::Settings), page(6, today(1), InternalPage::Source)};
    if (c.active_space) s.active_space = sid(*c.active_space);
    if (c.active_item) s.active_item = iid(*c.active_item);
    if (c.split) s.splits = split_of(c.split->first, c.split->second);
    const RestoredSession r = restore_session(s);
    EXPECT_EQ(r.active_space, c.want_space ? std::optional(sid(*c.want_space)) : std::nullopt);
    EXPECT_EQ(r.active_item, c.want_item ? std::optional(iid(*c.want_item)) : std::nullopt);
    EXPECT_EQ(r.split.has_value(), c.want_split);
    if (r.split && c.split) {
      EXPECT_TRUE(split_tree_equal(*r.split, split_of(c.split->first, c.split->second)));
    }
  }
}

TEST(SessionRestore, RecentlyClosedEntries) {
  struct Case {
    const char* name;
    BoundedClosedTab entry;
    bool kept;
  };
  // The space must belong to the entry's own profile: closed(2, 1) fails because space 1 is owned
  // by profile 1. Session and time must be given together or not at all. A time out of range drops
  // the whole entry here, whereas an open tab merely loses its last active time.
  const Case cases[] = {
      {"plain", closed(1, 1), true},
      {"with session and time", closed(1, 1, "https://example.org/", 1, 2000), true},
      {"extension page", closed(1, 1, kExtensionUrl), true},
      {"unknown profile", closed(9, 1), false},
      {"incognito profile", closed(3, 4), false},
      {"space of another profile", closed(2, 1), false},
      {"unknown space", closed(1, 9), false},
      {"session without time", closed(1, 1, "https://example.org/", 1, std::nullopt), false},
      {"time without session", closed(1, 1, "https://example.org/", std::nullopt, 2000), false},
      {"time too early", closed(1, 1, "https://example.org/", 1, 999), false},
      {"time at 2^53", closed(1, 1, "https://example.org/", 1, kTwoTo53), false},
      {"file URL", closed(1, 1, "file:///c/x"), false},
      {"internal host", closed(1, 1, "https://asset.localhost/x"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedSessionState s = base_state();
    s.recently_closed = {c.entry};
    EXPECT_EQ(restore_session(s).recently_closed.size(), c.kept ? 1u : 0u);
  }
}

TEST(SessionRestore, RecentlyClosedKeepsTheNewest32InOrder) {
  BoundedSessionState s = base_state();
  for (std::uint64_t n = 0; n < 40; ++n) {
    s.recently_closed.push_back(closed(1, 1, "https://example.org/" + std::to_string(n)));
  }
  const auto kept = restore_session(s).recently_closed;
  ASSERT_EQ(kept.size(), 32u);
  // New entries are at the back, so the 8 oldest of the 40 fall away: index 0 holds number 8 and
  // index 31 holds number 39.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].url, "https://example.org/" + std::to_string(i + 8));
}

TEST(SessionRestore, RecentlyClosedDropsOlderDuplicatesAndCleansFields) {
  BoundedSessionState s = base_state();
  // The first and third entries share session 7. The later one wins and keeps its place at the
  // end, and the entry without a session is untouched by this rule.
  s.recently_closed = {closed(1, 1, "https://a.example/", 7, 2000), closed(1, 1, "https://b.example/"),
                       closed(1, 2, "https://c.example/", 7, 3000)};
  // Out-of-range fields of a closed tab are repaired as for open tabs: zoom 9.0 becomes 3.0 and
  // the empty title becomes "Untitled".
  s.recently_closed[1].zoom = 9.0;
  s.recently_closed[1].title = "";
  const auto kept = restore_session(s).recently_closed;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].url, "https://b.example/");
  EXPECT_EQ(kept[0].zoom, 3.0);
  EXPECT_EQ(kept[0].title, "Untitled");
  EXPECT_EQ(kept[1].url, "https://c.example/");
}

TEST(SessionSnapshot, SavesItemsInPlacementAndTreeOrder) {
  ProfilesTable profiles;
  profiles_insert(profiles, {pid(1), "Home", ProfileKind::Default});
  profiles_insert(profiles, {pid(3), "Private", ProfileKind::Incognito});
  SpaceList spaces;
  space_list_insert(spaces, {sid(1), pid(1), "One", {}});
  space_list_insert(spaces, {sid(4), pid(3), "Hidden", {}});

  ItemsTable items;
  const auto at = [](ItemSection section) { return ItemPlacement::in_space(sid(1), section); };
  // Builds a live tab with only a URL and a title. The zoom keeps its default, which the saved
  // form below shows as 1.0.
  const auto web = [](std::string_view text) {
    Tab t;
    t.url = *nomvel::url::parse(text);
    t.title = "W";
    return t;
  };
  // The Today tab goes in first yet is saved after favorites and Pinned, so the expected order
  // cannot come from insertion order.
  ASSERT_TRUE(items_insert(items, {iid(1), std::nullopt, at(ItemSection::Today), web("https://today.example/")}));
  ASSERT_TRUE(items_insert(items, {iid(2), std::nullopt, at(ItemSection::Pinned), Folder{"F"}}));
  // Folder 2 holds folder 3 and tab 5, and folder 3 holds tab 4. Tab 5 must therefore be saved
  // after the nested tab 4.
  ASSERT_TRUE(items_insert(items, {iid(3), iid(2), at(ItemSection::Pinned), Folder{"G"}}));
  ASSERT_TRUE(items_insert(items, {iid(4), iid(3), at(ItemSection::Pinned), web("https://deep.example/")}));
  ASSERT_TRUE(items_insert(items, {iid(5), iid(2), at(ItemSection::Pinned), web("https://second.example/")}));
  ASSERT_TRUE(
      items_insert(items, {iid(6), std::nullopt, ItemPlacement::favorites(sid(1)), web("https://fav.example/")}));
  ASSERT_TRUE(items_insert_tab(items, iid(7), at(ItemSection::Today)));  // no URL: not saved
  // Neither the page-source tab nor the extension page inserted next is saved. The settings page
  // after them is.
  ASSERT_TRUE(items_insert_page_source(items, iid(8), at(ItemSection::Today), "src"));
  ASSERT_TRUE(items_insert_extension_page(items, iid(9), at(ItemSection::Today)));
  ASSERT_TRUE(
      items_insert(items, {iid(10), std::nullopt, at(ItemSection::Today), new_item_of_kind(InternalPage::Settings)}));
  // Lies in the space of the incognito profile, so it must not reach the stored state. The closed
  // tab of profile 3 below has to stay out for the same reason.
  ASSERT_TRUE(items_insert(items, {iid(11), std::nullopt, ItemPlacement::in_space(sid(4), ItemSection::Pinned),
                                   web("https://private.example/")}));

  const std::vector<BoundedClosedTab> closed_tabs = {closed(3, 4), closed(1, 1)};
  const BoundedSessionState s =
      snapshot_session(profiles, spaces, items, sid(1), iid(8), nullptr, closed_tabs);

  ASSERT_EQ(s.profiles.size(), 1u);
  EXPECT_EQ(s.profiles[0].id, pid(1));
  ASSERT_EQ(s.spaces.size(), 1u);
  std::vector<ItemId> order;
  for (const auto& item : s.items) order.push_back(item.id);
  // Favorites come first, then the Pinned tree with each folder ahead of its contents (2, 3, 4,
  // 5), then Today (1, 10). Parents have to precede their children because restoring drops a child
  // whose parent it has not read yet.
  EXPECT_EQ(order, (std::vector<ItemId>{iid(6), iid(2), iid(3), iid(4), iid(5), iid(1), iid(10)}));
  EXPECT_EQ(s.items[0].placement, favorites(1));
  // Index 3 is item 4, the tab two folders deep. It names its direct parent, folder 3, and not the
  // root of the tree.
  EXPECT_EQ(s.items[3].parent, iid(3));
  EXPECT_EQ(s.items[3].kind, (BoundedKind{BoundedTab{"https://deep.example/", "W", 1.0, std::nullopt}}));
  EXPECT_EQ(s.items[6].kind, (BoundedKind{BoundedBrowserTab{InternalPage::Settings}}));
  EXPECT_EQ(s.active_space, sid(1));
  EXPECT_FALSE(s.active_item);  // the page-source tab is not saved
  ASSERT_EQ(s.recently_closed.size(), 1u);
  EXPECT_EQ(s.recently_closed[0].profile, pid(1));

  // A split is saved only when each of its tabs is.
  const auto pair = [](std::uint64_t a, std::uint64_t b) {
    return *SplitTree::branch(SplitAxis::SideBySide, 0.5, SplitTree::leaf(iid(a)), SplitTree::leaf(iid(b)));
  };
  // Items 1 and 6 are both saved, one from Today and one from favorites. Item 7 has no URL and is
  // left out of the snapshot, so the second split is left out as well.
  const SplitTree saved = pair(1, 6);
  const SplitTree unsaved = pair(1, 7);
  EXPECT_TRUE(snapshot_session(profiles, spaces, items, sid(1), iid(1), &saved, {}).splits);
  EXPECT_FALSE(snapshot_session(profiles, spaces, items, sid(1), iid(1), &unsaved, {}).splits);
  // With a saved item as the active one the identifier is carried over, in contrast to the
  // page-source tab above.
  EXPECT_EQ(snapshot_session(profiles, spaces, items, sid(1), iid(1), nullptr, {}).active_item, iid(1));
}

TEST(SessionSnapshot, MovedFolderRestoresEveryItem) {
  ProfilesTable profiles;
  profiles_insert(profiles, {pid(1), "Home", ProfileKind::Default});
  SpaceList spaces;
  space_list_insert(spaces, {sid(1), pid(1), "One", {}});
  ItemsTable items;
  const auto at = [](ItemSection section) { return ItemPlacement::in_space(sid(1), section); };
  Tab web;
  web.url = *nomvel::url::parse("https://inside.example/");
  ASSERT_TRUE(items_insert(items, {iid(1), std::nullopt, at(ItemSection::Pinned), Folder{"F"}}));
  ASSERT_TRUE(items_insert(items, {iid(2), iid(1), at(ItemSection::Pinned), Folder{"G"}}));
  ASSERT_TRUE(items_insert(items, {iid(3), iid(2), at(ItemSection::Pinned), web}));
  // Only folder 1 is named, but folder 2 and tab 3 below it must take the new section too. If one
  // kept Pinned, its placement would differ from its parent's and restoring would drop it.
  ASSERT_TRUE(items_move_to_root(items, iid(1), at(ItemSection::Today), std::nullopt));

  const BoundedSessionState s = snapshot_session(profiles, spaces, items, sid(1), std::nullopt, nullptr, {});
  ASSERT_EQ(s.items.size(), 3u);
  const RestoredSession r = restore_session(s);
  EXPECT_EQ(r.items.size(), 3u);
  ASSERT_NE(items_get(r.items, iid(3)), nullptr);
  // Looks at the deepest item, so a move that updated only the direct children would fail here.
  EXPECT_EQ(items_get(r.items, iid(3))->placement, at(ItemSection::Today));
}

// Gathers many of the defects tested one by one above into a single state, so that repairs which
// affect each other are run together.
BoundedSessionState messy_state() {
  BoundedSessionState s = base_state();
  // The repeated identifier must not add a profile. The one after it has an empty name and no
  // spaces, and is kept under the fallback name.
  s.profiles.push_back({pid(1), "again", ProfileKind::Named});
  s.profiles.push_back({pid(4), "", ProfileKind::Named});  // no spaces
  s.spaces.push_back({sid(5), pid(9), "orphan", {}});
  // Items 2, 6, 7, 8 and 9 are to be dropped: a child ahead of its parent, a second settings page
  // in the same space, page source, a file URL and a tab in the incognito space. Item 4 stays,
  // with its title, zoom and time repaired.
  s.items = {tab(2, pinned(1), "https://example.com/", 1),  // before its parent
             folder(1, pinned(1)),
             tab(3, pinned(1), "HTTPS://Example.COM:443/a/../b", 1),
             {iid(4), std::nullopt, today(1), BoundedTab{"https://z.example/", "", 7.5, 12}},
             page(5, today(1), InternalPage::Settings),
             page(6, today(1), InternalPage::Settings),
             page(7, today(1), InternalPage::Source),
             tab(8, favorites(3), "file:///x"),
             tab(9, today(4)),
             tab(10, today(2)),
             tab(11, favorites(1))};
  s.active_space = sid(1);
  // Item 10 itself is valid but lives in space 2 while space 1 is active, so the active item has
  // to be cleared.
  s.active_item = iid(10);
  s.splits = *SplitTree::branch(SplitAxis::Stacked, 0.25, SplitTree::leaf(iid(3)), SplitTree::leaf(iid(4)));
  // The remainders run through profiles 1 to 3 and spaces 1 to 4, and the pairs repeat after 12
  // steps. Only 1 with 1, 1 with 2 and 2 with 3 belong together, at n = 0, 9 and 10 in each round,
  // so 9 of the 36 entries have a matching space. Session numbers repeat every 5 steps, which adds
  // duplicates.
  for (std::uint64_t n = 0; n < 36; ++n) {
    s.recently_closed.push_back(closed(1 + n % 3, 1 + n % 4, "https://c.example/", n % 5, 2000 + n));
  }
  // The newest entry, with neither session nor time, must still be last after bounding.
  s.recently_closed.push_back(closed(1, 1, "https://last.example/"));
  return s;
}

TEST(SessionBound, IsIdempotent) {
  // The second pass takes the first one's result. Equality means that the repaired values, the
  // item order and the split are already in the form the function produces.
  const BoundedSessionState once = bound_session(messy_state());
  const BoundedSessionState twice = bound_session(once);
  EXPECT_TRUE(once == twice);

  // What the first pass keeps, worked out by hand.
  std::vector<ItemId> order;
  for (const auto& item : once.items) order.push_back(item.id);
  // Favorites of space 1, its Pinned folder with tab 3, its Today items 4 and 5, and then item 10
  // of space 2. The items were stored in a different order, so bounding sorts as well as drops.
  EXPECT_EQ(order, (std::vector<ItemId>{iid(11), iid(1), iid(3), iid(4), iid(5), iid(10)}));
  // The URL is stored in normalized form: scheme and host in lower case, default port 443 removed
  // and "a/.." resolved, which leaves "/b".
  EXPECT_EQ(std::get<BoundedTab>(once.items[2].kind).url, "https://example.com/b");
  EXPECT_EQ(std::get<BoundedTab>(once.items[3].kind),
            (BoundedTab{"https://z.example/", "Untitled", 3.0, std::nullopt}));
  // Profiles 1, 2 and 4 remain. The spaces left are 1, 2 and 3, since 4 is incognito and 5 names a
  // profile that does not exist.
  EXPECT_EQ(once.profiles.size(), 3u);
  EXPECT_EQ(once.profiles[2].name, "Profile");
  EXPECT_EQ(once.spaces.size(), 3u);
  EXPECT_EQ(once.active_space, sid(1));
  EXPECT_FALSE(once.active_item);
  // Tabs 3 and 4 are in different sections but both in the active space, so the split survives
  // with its ratio unchanged.
  ASSERT_TRUE(once.splits);
  EXPECT_EQ(std::get<SplitBranch>(once.splits->node).ratio, 0.25);
  ASSERT_FALSE(once.recently_closed.empty());
  EXPECT_EQ(once.recently_closed.back().url, "https://last.example/");
}

TEST(SessionBound, EqualityComparesSplitRatiosAndOrder) {
  BoundedSessionState a = base_state();
  BoundedSessionState b = base_state();
  a.splits = *SplitTree::branch(SplitAxis::SideBySide, 0.5, SplitTree::leaf(iid(1)), SplitTree::leaf(iid(2)));
  b.splits = *SplitTree::branch(SplitAxis::SideBySide, 0.6, SplitTree::leaf(iid(1)), SplitTree::leaf(iid(2)));
  EXPECT_FALSE(a == b);
  // The clone is a separate tree, so equality has to compare the contents of the nodes and not
  // their addresses.
  b.splits = split_tree_clone(*a.splits);
  EXPECT_TRUE(a == b);
  // The same spaces in another order make the states unequal, so order is part of what is saved.
  std::swap(b.spaces[0], b.spaces[1]);
  EXPECT_FALSE(a == b);
}

}  // namespace
