/*
 * Drives a table of items through free functions and checks both what a call returns and what the
 * table shows afterwards. Items are folders or tabs that stand at the top of a placement or inside
 * a folder, and the first tests cover inserting, moving and removing them. The later ones follow
 * single tabs: a navigation opens the view if needed and leaves a pending serial, which a commit,
 * an accepted blocked report or an explicit take ends. Failures, page requests, audio and
 * activation marks build on that state. Many setters are called twice, because the second call
 * must report that nothing changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/items.hpp"

namespace items_test {

using namespace nomvel::core;
using namespace std::chrono_literals;
using ids::ItemId;
using ids::SpaceId;

// Item ids and space ids differ in their first word, 4 against 5, so no item shares a value with a
// space. Among items, the order follows n.
ItemId id(std::uint64_t n) { return ItemId(Ulid{4, n}); }
const SpaceId kSpace1(Ulid{5, 1});
const SpaceId kSpace2(Ulid{5, 2});
// The placements use the space ids, so they have to stay below them: globals in one file are
// initialised in the order of their declaration.
const ItemPlacement kPinned = ItemPlacement::in_space(kSpace1, ItemSection::Pinned);
const ItemPlacement kToday = ItemPlacement::in_space(kSpace1, ItemSection::Today);
const ItemPlacement kFavorites = ItemPlacement::favorites(kSpace1);
const ItemPlacement kOtherSpace = ItemPlacement::in_space(kSpace2, ItemSection::Pinned);

// Dereferences the result of the parse without a check, so it may be given only texts known to
// parse.
nomvel::url::Url url(std::string_view text) { return *nomvel::url::parse(text); }

std::vector<ItemId> ids_of(const std::vector<std::uint64_t>& ns) {
  std::vector<ItemId> out;
  for (auto n : ns) out.push_back(id(n));
  return out;
}
// Copies the span, so the result can be compared with a vector and does not depend on the table
// afterwards.
std::vector<ItemId> list(std::span<const ItemId> s) { return {s.begin(), s.end()}; }

// The placement has to be the parent's own; giving a different one is how the tests provoke a
// refusal.
Item folder(std::uint64_t n, const ItemPlacement& placement, std::optional<std::uint64_t> parent = std::nullopt) {
  return Item{id(n), parent ? std::optional(id(*parent)) : std::nullopt, placement, Folder{"F"}};
}
Item tab(std::uint64_t n, const ItemPlacement& placement, std::optional<std::uint64_t> parent = std::nullopt,
         Tab fields = {}) {
  return Item{id(n), parent ? std::optional(id(*parent)) : std::nullopt, placement, std::move(fields)};
}

TEST(PageTitles, Rule) {
  const std::string six_hundred(600, 'x');
  // The fourth row holds U+202E and U+2069, invisible controls of text direction, which are
  // dropped like ASCII controls. Its literal is split so that "b" and "c" are not read as further
  // hex digits of the escapes before them.
  const struct {
    std::string text;
    std::string title;
  } cases[] = {
      {"", "Untitled"},
      {"\x01\x1F\x7F", "Untitled"},
      {"  Docs \n", "  Docs "},  // no trimming; the line feed is a control
      {"a\xE2\x80\xAE" "b\xE2\x81\xA9" "c", "abc"},
      {six_hundred, std::string(512, 'x')},
      {"\x01" + six_hundred, std::string(512, 'x')},  // dropped characters do not count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(page_title_or_untitled(c.text), c.title);
  }

  std::string e512;
  // 512 two-byte characters make 1,024 bytes and still pass, while one more letter fails: the
  // limit counts characters, not bytes.
  for (int i = 0; i < 512; ++i) e512 += "\xC3\xA9";
  // This check judges a title and repairs nothing. The empty text and "a\tb" fail here, although
  // the function above would turn both into usable titles.
  const struct {
    std::string text;
    bool valid;
  } checks[] = {
      {"", false}, {"a", true}, {e512, true}, {e512 + "a", false}, {"a\tb", false}, {"\xE2\x80\x8F", false},
      {"a\xFF", false},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_page_title(c.text), c.valid);
  }
}

TEST(ItemsInsert, LimitsAndParents) {
  ItemsTable t;
  ASSERT_TRUE(items_insert(t, folder(1, kPinned)));
  ASSERT_TRUE(items_insert(t, tab(2, kPinned)));
  ASSERT_TRUE(items_insert(t, folder(3, kToday)));
  const struct {
    const char* name;
    Item item;
  } refused[] = {
      {"duplicate id", tab(1, kPinned)},
      {"under a tab", tab(10, kPinned, 2)},
      {"under a missing folder", tab(10, kPinned, 99)},
      {"under a folder of another section", tab(10, kPinned, 3)},
      {"under a folder of the favourites row", tab(10, kFavorites, 1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(items_insert(t, c.item));
    // A refused insert must leave no trace: the new id is unknown, the size is still 3, and the
    // tab named as parent has gained no children.
    EXPECT_EQ(items_get(t, id(10)), nullptr);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_TRUE(items_children(t, id(2)).empty());
  }
  // Item 1 was the target of the duplicate insert and keeps its place in the order.
  EXPECT_EQ(list(items_root_children(t, kPinned)), ids_of({1, 2}));

  // A chain of folders: folder 100 + k has k ancestors. The 64th ancestor is the last one allowed.
  ItemsTable chain;
  ASSERT_TRUE(items_insert(chain, folder(100, kPinned)));
  for (std::uint64_t k = 1; k <= 64; ++k) ASSERT_TRUE(items_insert(chain, folder(100 + k, kPinned, 100 + k - 1)));
  // Folder 164 already has 64 ancestors, folders 100 to 163, so a tab inside it would have 65.
  // Inside folder 163 the same tab has exactly 64, and the refused attempt has not used up its id.
  EXPECT_FALSE(items_insert(chain, tab(1, kPinned, 164)));
  EXPECT_TRUE(items_children(chain, id(164)).empty());
  EXPECT_TRUE(items_insert(chain, tab(1, kPinned, 163)));

  ItemsTable full;
  for (std::uint64_t n = 0; n < 1024; ++n) ASSERT_TRUE(items_insert_tab(full, id(n), kPinned));
  // Ids 0 to 1023 fill the table with 1,024 items, so this one is the 1,025th and is refused.
  EXPECT_FALSE(items_insert_tab(full, id(1024), kPinned));
  EXPECT_EQ(full.size(), 1024u);
  EXPECT_EQ(items_root_children(full, kPinned).size(), 1024u);
}

TEST(ItemsInsert, KindsOfTab) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  EXPECT_EQ(*items_tab(t, id(1)), Tab{});
  EXPECT_EQ(items_tab(t, id(1))->title, "New Tab");

  EXPECT_EQ(new_item_of_kind(InternalPage::Settings).title, "Settings");
  EXPECT_EQ(new_item_of_kind(InternalPage::Extensions).title, "Extensions");
  EXPECT_EQ(new_item_of_kind(InternalPage::Source).title, "Page Source");
  EXPECT_EQ(new_item_of_kind(InternalPage::Source).content.internal_page(), InternalPage::Source);

  ASSERT_TRUE(items_insert_page_source(t, id(2), kPinned, "\x01"));
  // The given title consists of one control character, so the rule for page titles leaves nothing
  // of it and the fallback is stored.
  EXPECT_EQ(items_tab(t, id(2))->title, "Untitled");
  EXPECT_EQ(items_tab(t, id(2))->content, TabContent::internal(InternalPage::Source));

  ASSERT_TRUE(items_insert_extension_page(t, id(3), kToday));
  EXPECT_EQ(items_tab(t, id(3))->title, "Extension");
  EXPECT_EQ(items_tab(t, id(3))->content, TabContent::extension_owned());

  // File URLs and URLs with a user name and password are refused before anything is stored, which
  // is why id 4 is still free for the third call.
  EXPECT_FALSE(items_open_url_tab(t, id(4), kPinned, url("file:///etc/hosts"), "x"));
  EXPECT_FALSE(items_open_url_tab(t, id(4), kPinned, url("https://user:pw@example.com/"), "x"));
  ASSERT_TRUE(items_open_url_tab(t, id(4), kPinned, url("https://example.com/a"), "Example"));
  EXPECT_EQ(items_tab(t, id(4))->url, url("https://example.com/a"));
  EXPECT_EQ(items_tab(t, id(4))->title, "Example");
  // Giving a tab a URL does not open its view; that takes a separate call to items_open_view.
  EXPECT_FALSE(items_tab(t, id(4))->view_open);

  ASSERT_TRUE(items_insert(t, Item{id(5), std::nullopt, kPinned, new_item_of_kind(InternalPage::Settings)}));
  // Item 0 is inserted last and into another section, yet comes first in the list of settings
  // tabs, so that list does not follow the order of insertion.
  ASSERT_TRUE(items_insert(t, Item{id(0), std::nullopt, kToday, new_item_of_kind(InternalPage::Settings)}));
  EXPECT_EQ(items_settings_tabs(t), ids_of({0, 5}));
  EXPECT_EQ(list(items_root_children(t, kPinned)), ids_of({1, 2, 4, 5}));
  EXPECT_EQ(items_tab(t, id(99)), nullptr);
}

// Pinned: 1 (web), 2 (folder holding 3), 4 (settings), 5 (extension page). Today: 6. Other space: 7.
class ItemsMove : public ::testing::Test {
 protected:
  // The order matters: folder 2 has to exist before tab 3 can go into it. If an ASSERT fails here,
  // GoogleTest skips the body of the test.
  void SetUp() override {
    ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
    ASSERT_TRUE(items_insert(t, folder(2, kPinned)));
    ASSERT_TRUE(items_insert(t, tab(3, kPinned, 2)));
    ASSERT_TRUE(items_insert(t, Item{id(4), std::nullopt, kPinned, new_item_of_kind(InternalPage::Settings)}));
    ASSERT_TRUE(items_insert_extension_page(t, id(5), kPinned));
    ASSERT_TRUE(items_insert_tab(t, id(6), kToday));
    ASSERT_TRUE(items_insert_tab(t, id(7), kOtherSpace));
  }
  ItemsTable t;
};

TEST_F(ItemsMove, ToRoot) {
  // Without an anchor the item goes to the end; with one it goes directly before it, so moving 1
  // before 5 turns {1, 2, 4, 5} into {2, 4, 1, 5}. The anchor must itself be at the top level of
  // the target. A settings page may change section within its space but may not enter the
  // favourites or another space, and an extension page can only be reordered within its section.
  const struct {
    const char* name;
    std::uint64_t item;
    ItemPlacement target;
    std::optional<std::uint64_t> anchor;
    bool moved;
    std::vector<std::uint64_t> pinned;  // the top level of Pinned afterwards
    std::vector<std::uint64_t> today;   // the top level of Today afterwards
  } cases[] = {
      {"child to the end", 3, kPinned, std::nullopt, true, {1, 2, 4, 5, 3}, {6}},
      {"child before an anchor", 3, kToday, 6, true, {1, 2, 4, 5}, {3, 6}},
      {"before itself at the top", 1, kPinned, 1, true, {1, 2, 4, 5}, {6}},
      {"before itself inside a folder", 3, kPinned, 3, false, {1, 2, 4, 5}, {6}},
      {"before itself in another section", 1, kToday, 1, false, {1, 2, 4, 5}, {6}},
      {"anchor inside a folder", 1, kPinned, 3, false, {1, 2, 4, 5}, {6}},
      {"anchor missing", 1, kPinned, 99, false, {1, 2, 4, 5}, {6}},
      {"anchor in another section", 1, kPinned, 6, false, {1, 2, 4, 5}, {6}},
      {"missing item", 99, kPinned, std::nullopt, false, {1, 2, 4, 5}, {6}},
      {"web tab reordered", 1, kPinned, 5, true, {2, 4, 1, 5}, {6}},
      {"internal page to another section", 4, kToday, std::nullopt, true, {1, 2, 5}, {6, 4}},
      {"internal page to favourites", 4, kFavorites, std::nullopt, false, {1, 2, 4, 5}, {6}},
      {"internal page to another space", 4, kOtherSpace, std::nullopt, false, {1, 2, 4, 5}, {6}},
      {"extension page to another section", 5, kToday, std::nullopt, false, {1, 2, 4, 5}, {6}},
      {"extension page reordered", 5, kPinned, 1, true, {5, 1, 2, 4}, {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of the table, so the expected lists always start from the
    // layout made in SetUp.
    ItemsTable copy = t;
    const auto anchor = c.anchor ? std::optional(id(*c.anchor)) : std::nullopt;
    EXPECT_EQ(items_move_to_root(copy, id(c.item), c.target, anchor), c.moved);
    EXPECT_EQ(list(items_root_children(copy, kPinned)), ids_of(c.pinned));
    EXPECT_EQ(list(items_root_children(copy, kToday)), ids_of(c.today));
    // A move to the top level clears the parent and takes on the target placement. Both have to
    // change together, or an item lifted out of a folder would still point at it.
    if (c.moved) {
      EXPECT_EQ(items_get(copy, id(c.item))->parent, std::nullopt);
      EXPECT_EQ(items_get(copy, id(c.item))->placement, c.target);
    }
  }
}

TEST_F(ItemsMove, UnderParentKeys) {
  ASSERT_TRUE(items_insert_tab(t, id(8), kFavorites));
  const struct {
    const char* name;
    // The first field says whether there is a key at all, the second is the kind of parent, and
    // the third a raw value: an item id for a folder, a space id for the other kinds. A key that
    // fits nothing gives an empty list, not an error.
    ItemParentKey key;
    std::vector<std::uint64_t> items;
  } cases[] = {
      {"folder", {true, kParentFolder, id(2).value()}, {3}},
      {"favourites", {true, kParentFavorites, kSpace1.value()}, {8}},
      {"pinned", {true, kParentPinned, kSpace1.value()}, {1, 2, 4, 5}},
      {"today", {true, kParentToday, kSpace1.value()}, {6}},
      {"another space", {true, kParentPinned, kSpace2.value()}, {7}},
      {"absent key", {false, kParentPinned, kSpace1.value()}, {}},
      {"unknown kind", {true, 4, kSpace1.value()}, {}},
      {"a tab is no folder", {true, kParentFolder, id(1).value()}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list(items_under_parent(t, c.key)), ids_of(c.items)) << c.name;
  }
}

TEST_F(ItemsMove, FolderTakesItsDescendantsAlong) {
  ASSERT_TRUE(items_insert(t, folder(8, kPinned, 2)));
  ASSERT_TRUE(items_insert(t, tab(9, kPinned, 8)));
  // The anchor 7 puts the folder ahead of the tab already there, which is why the new order is {2,
  // 7}.
  ASSERT_TRUE(items_move_to_root(t, id(2), kOtherSpace, id(7)));
  EXPECT_EQ(list(items_root_children(t, kOtherSpace)), ids_of({2, 7}));
  EXPECT_EQ(list(items_children(t, id(2))), ids_of({3, 8}));
  EXPECT_EQ(items_get(t, id(3))->parent, id(2));
  // Item 9 lies two levels down, in folder 8 inside folder 2, so the placement has to be carried
  // through the whole subtree. The parent links inside it stay as they were.
  for (std::uint64_t n : {3, 8, 9}) EXPECT_EQ(items_get(t, id(n))->placement, kOtherSpace) << n;
  // The moved folder takes children of its new placement only.
  EXPECT_FALSE(items_insert(t, tab(10, kPinned, 2)));
  EXPECT_TRUE(items_insert(t, tab(10, kOtherSpace, 2)));
}

// Pinned: 1 (folder) holding 2 (tab with a view and a pending navigation), 3 (folder holding 4, a tab without
// view), then 5 (tab with a view) at the top.
class ItemsRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(items_insert(t, folder(1, kPinned)));
    ASSERT_TRUE(items_insert(t, tab(2, kPinned, 1)));
    ASSERT_TRUE(items_insert(t, folder(3, kPinned, 1)));
    ASSERT_TRUE(items_insert(t, tab(4, kPinned, 3)));
    ASSERT_TRUE(items_insert_tab(t, id(5), kPinned));
    // Navigating does two things this fixture relies on: it opens the tab's view and leaves a
    // pending navigation. Tab 4 gets neither.
    ASSERT_TRUE(items_navigate_tab(t, id(2), "https://a.example/"));
    ASSERT_TRUE(items_navigate_tab(t, id(5), "https://b.example/"));
  }
  ItemsTable t;
};

TEST_F(ItemsRemove, SubtreeClosesOnlyTabsWithViews) {
  // Four items go, but only tab 2 has a view to close. Folders and tab 4 produce no request.
  EXPECT_EQ(items_remove_subtree(t, id(1)), (std::vector<CloseViewRequest>{{id(2)}}));
  for (std::uint64_t n : {1, 2, 3, 4}) EXPECT_EQ(items_get(t, id(n)), nullptr) << n;
  EXPECT_TRUE(items_children(t, id(1)).empty());
  EXPECT_TRUE(items_children(t, id(3)).empty());
  EXPECT_EQ(items_pending_navigation_serial(t, id(2)), std::nullopt);
  EXPECT_EQ(list(items_root_children(t, kPinned)), ids_of({5}));
  // The pending navigation of tab 5, which lies outside the removed subtree, must survive.
  EXPECT_TRUE(items_pending_navigation_serial(t, id(5)));
  EXPECT_TRUE(items_remove_subtree(t, id(1)).empty());
  EXPECT_EQ(t.size(), 1u);
}

TEST_F(ItemsRemove, ManyLiftsSurvivingChildren) {
  // The repeated id must not matter: the second mention of 1 finds the folder already handled and
  // adds nothing to the result.
  const std::vector<ItemId> gone = ids_of({1, 5, 1});
  EXPECT_EQ(items_remove_many(t, gone), (std::vector<CloseViewRequest>{{id(5)}}));
  // Unlike the removal of a subtree, this takes away just the items named. The children of folder
  // 1 move up to the top level in their old order, and tab 2 keeps its view, so no close request
  // is made for it.
  EXPECT_EQ(list(items_root_children(t, kPinned)), ids_of({2, 3}));
  EXPECT_EQ(items_get(t, id(2))->parent, std::nullopt);
  EXPECT_EQ(items_get(t, id(4))->parent, id(3));
  EXPECT_EQ(list(items_children(t, id(3))), ids_of({4}));

  // The list names folder 3 before the tab inside it. Tab 4 must still be found and removed after
  // its folder, and since it has no view, the only close request is for tab 2.
  const std::vector<ItemId> both = ids_of({3, 4, 2});
  EXPECT_EQ(items_remove_many(t, both), (std::vector<CloseViewRequest>{{id(2)}}));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(items_root_children(t, kPinned).empty());
}

TEST(ItemsNavigation, SerialsAndRequests) {
  // The table starts with its serial at the largest value so that the very first navigation has to
  // wrap.
  ItemsTable t(UINT64_MAX);
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_insert(t, Item{id(2), std::nullopt, kPinned, new_item_of_kind(InternalPage::Settings)}));

  // Text that must be neither loaded nor searched gives nothing and changes nothing.
  EXPECT_EQ(items_navigate_tab(t, id(1), "/etc/passwd"), std::nullopt);
  EXPECT_EQ(t.navigation_serial(), UINT64_MAX);

  // The first navigation creates the view; the serial wraps past its largest value to 1.
  const auto first = items_navigate_tab(t, id(1), "https://a.example/");
  // The serial after the largest is 1, so the wrap passes over 0. A refused address before this
  // took no serial, or the result would be 2.
  EXPECT_EQ(first, TabLoadRequest(CreateViewRequest{id(1), url("https://a.example/"), 1}));
  EXPECT_TRUE(items_tab(t, id(1))->view_open);
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), 1u);

  const auto second = items_navigate_tab(t, id(1), "https://b.example/");
  // The view is open by now, so the same call asks for a navigation instead of a new view.
  EXPECT_EQ(second, TabLoadRequest(NavigateRequest{id(1), url("https://b.example/"), 2}));
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), 2u);
  // Serial 1 belongs to the navigation that the second one replaced. Taking it must fail and leave
  // serial 2 pending, or a late answer to the first load would end the newer one.
  EXPECT_FALSE(items_take_pending_navigation(t, id(1), 1));
  EXPECT_TRUE(items_take_pending_navigation(t, id(1), 2));
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), std::nullopt);

  // A settings tab cannot be navigated, and trying it uses up no serial.
  EXPECT_EQ(items_navigate_tab(t, id(2), "https://a.example/"), std::nullopt);
  EXPECT_EQ(t.navigation_serial(), 2u);

  // A tab that already has a URL opens its view on it, without a serial, once.
  ItemsTable u;
  ASSERT_TRUE(items_open_url_tab(u, id(3), kPinned, url("https://c.example/"), "C"));
  EXPECT_EQ(items_open_view(u, id(3)), (CreateViewRequest{id(3), url("https://c.example/"), std::nullopt}));
  // The view is already open, so a second call asks for nothing.
  EXPECT_EQ(items_open_view(u, id(3)), std::nullopt);
  EXPECT_EQ(items_web_tabs_with_views(u), ids_of({3}));
}

TEST(ItemsNavigation, Commits) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_insert_extension_page(t, id(2), kPinned));
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://a.example/"));
  ASSERT_TRUE(items_record_blocked_navigation(t, id(1), TabBlockReason::Badware, url("https://a.example/"),
                                              std::nullopt, false));

  // The blank page standing in for a blocked navigation is not a commit.
  EXPECT_FALSE(items_set_url(t, id(1), url("about:blank")));
  EXPECT_EQ(items_tab(t, id(1))->url, std::nullopt);
  ASSERT_TRUE(items_tab(t, id(1))->failure);

  // A real commit clears the failure, the pending navigation and every request but a password offer.
  ASSERT_TRUE(items_set_page_request(t, id(1), SavePasswordRequest{"a.example", 7}));
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://b.example/"));
  EXPECT_TRUE(items_set_url(t, id(1), url("https://b.example/")));
  const Tab* tab = items_tab(t, id(1));
  EXPECT_EQ(tab->url, url("https://b.example/"));
  EXPECT_EQ(tab->failure, std::nullopt);
  EXPECT_EQ(tab->page_request, PageRequest(SavePasswordRequest{"a.example", 7}));
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), std::nullopt);

  // A popup request does not outlive the commit that follows, in contrast to the password offer
  // above, which was still there after its commit.
  ASSERT_TRUE(items_set_page_request(t, id(1), PopupRequest{std::nullopt}));
  EXPECT_TRUE(items_set_url(t, id(1), url("https://c.example/")));
  EXPECT_EQ(items_tab(t, id(1))->page_request, std::nullopt);

  // A navigation to "about:blank" itself commits even after a blocked page.
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://d.example/"));
  ASSERT_TRUE(items_record_blocked_navigation(t, id(1), TabBlockReason::FilterLists, url("https://d.example/"),
                                              std::nullopt, true));
  ASSERT_TRUE(items_navigate_tab(t, id(1), ""));  // blank address text loads "about:blank"
  EXPECT_TRUE(items_set_url(t, id(1), url("about:blank")));

  // An extension id has 32 letters, so 32 times "a" gives a URL of valid form.
  const std::string extension_url = "chrome-extension://" + std::string(32, 'a') + "/page.html";
  // The refused texts are a file URL, a script URL and one that does not parse. The last row is
  // refused for its target instead: item 2 is an extension page and takes no address, however
  // ordinary.
  const struct {
    std::string text;
    std::uint64_t item;
    bool committed;
  } texts[] = {
      {"https://e.example/x", 1, true},    {extension_url, 1, true},   {"file:///etc/hosts", 1, false},
      {"javascript:alert(1)", 1, false},   {"not a url", 1, false},    {"https://e.example/", 2, false},
  };
  for (const auto& c : texts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(items_navigate_to_url_text(t, id(c.item), c.text), c.committed);
    if (c.committed) {
      EXPECT_EQ(items_tab(t, id(c.item))->url, url(c.text));
    }
  }
}

TEST(ItemsNavigation, BlockedReports) {
  enum Setup { Fresh, Navigated, NavigatedTwice, NavigatedHttp, NoPending };
  // A serial, where given while a navigation is pending, decides alone: in the second row the URL
  // fits, but serial 1 is refused because 2 is pending. Without a serial the URL decides, and the
  // https form of a pending http URL counts as the same. Two situations accept any URL: the
  // pending navigation is the one that created the view, or nothing is pending, when even serial 9
  // is accepted.
  const struct {
    const char* name;
    Setup setup;
    std::string reported;
    std::optional<std::uint64_t> serial;
    bool applies;
  } cases[] = {
      {"matching serial", Navigated, "https://z.example/", 1, true},
      {"stale serial", NavigatedTwice, "https://b.example/", 1, false},
      {"same URL", NavigatedTwice, "https://b.example/", std::nullopt, true},
      {"https form of the pending URL", NavigatedHttp, "https://h.example/", std::nullopt, true},
      {"the view-creating navigation", Navigated, "https://z.example/", std::nullopt, true},
      {"another URL", NavigatedTwice, "https://z.example/", std::nullopt, false},
      {"no pending navigation", NoPending, "https://z.example/", 9, true},
      {"no earlier URL and no view", Fresh, "https://z.example/", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemsTable t;
    ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
    // Each table is new, so this first navigation gets serial 1 and the second one, where there is
    // one, gets 2. The NoPending setup then takes serial 1 away, which leaves an open view with
    // nothing pending.
    if (c.setup == Navigated || c.setup == NavigatedTwice || c.setup == NoPending) {
      ASSERT_TRUE(items_navigate_tab(t, id(1), "https://a.example/"));
    }
    if (c.setup == NavigatedTwice) {
      ASSERT_TRUE(items_navigate_tab(t, id(1), "https://b.example/"));
    }
    if (c.setup == NavigatedHttp) {
      ASSERT_TRUE(items_navigate_tab(t, id(1), "http://h.example/"));
    }
    if (c.setup == NoPending) {
      ASSERT_TRUE(items_take_pending_navigation(t, id(1), 1));
    }
    // Kept for the refused cases, where the pending navigation must come through unchanged.
    const auto pending_before = items_pending_navigation_serial(t, id(1));

    EXPECT_EQ(items_record_blocked_navigation(t, id(1), TabBlockReason::FilterLists, url(c.reported), c.serial, true),
              c.applies);
    const Tab* tab = items_tab(t, id(1));
    if (!c.applies) {
      EXPECT_EQ(tab->failure, std::nullopt);
      EXPECT_EQ(items_pending_navigation_serial(t, id(1)), pending_before);
      continue;
    }
    // An accepted report stores the reported URL, not the one that was pending, and ends the
    // pending navigation.
    EXPECT_EQ(tab->failure, (TabFailureRecord{url(c.reported), TabFailureKind::Blocked, 1, true, true}));
    EXPECT_EQ(items_pending_navigation_serial(t, id(1)), std::nullopt);
  }
}

TEST(ItemsFailures, EngineReports) {
  enum Setup { Loading, Blank, Idle };
  const std::optional<std::string> none;
  const struct {
    const char* name;
    Setup setup;
    TabFailureKind reason;
    std::optional<std::string> given;
    bool flag;
    std::optional<TabFailureRecord> stored;
  } cases[] = {
      {"blocked while loading", Loading, TabFailureKind::Blocked, none, true,
       TabFailureRecord{url("https://a.example/"), TabFailureKind::Blocked, 0, true, false}},
      {"offline while loading, flagged", Loading, TabFailureKind::Offline, "https://x.example/", true,
       TabFailureRecord{url("https://x.example/"), TabFailureKind::Offline, 0, true, false}},
      {"certificate while loading", Loading, TabFailureKind::CertificateRefused, none, false,
       TabFailureRecord{url("https://a.example/"), TabFailureKind::CertificateRefused, 0, true, false}},
      {"timed out while loading", Loading, TabFailureKind::TimedOut, none, false,
       TabFailureRecord{url("https://a.example/"), TabFailureKind::TimedOut, 0, false, false}},
      {"blocked without earlier URL", Idle, TabFailureKind::Blocked, "https://x.example/", true,
       TabFailureRecord{url("https://x.example/"), TabFailureKind::Blocked, 0, true, false}},
      {"offline without view or earlier URL", Idle, TabFailureKind::Offline, "https://x.example/", true, std::nullopt},
      {"unflagged without earlier URL", Idle, TabFailureKind::Blocked, "https://x.example/", false, std::nullopt},
      {"blank view, flagged", Blank, TabFailureKind::Offline, "https://x.example/", true,
       TabFailureRecord{url("https://x.example/"), TabFailureKind::Offline, 0, true, false}},
      {"blank view without any URL", Blank, TabFailureKind::Offline, none, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ItemsTable t;
    ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
    if (c.setup == Loading) {
      ASSERT_TRUE(items_navigate_tab(t, id(1), "https://a.example/"));
    }
    if (c.setup == Blank) {
      ASSERT_TRUE(items_open_blank_view(t, id(1)));
    }
    const auto given = c.given ? std::optional(url(*c.given)) : std::nullopt;
    // The call must report true in exactly the cases where a record is stored.
    EXPECT_EQ(items_record_engine_failure(t, id(1), c.reason, 0, given, c.flag), c.stored.has_value());
    EXPECT_EQ(items_tab(t, id(1))->failure, c.stored);
  }

  // A covering failure survives the next navigation; any other is dropped by it.
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_set_failure(t, id(1), url("https://a.example/"), TabFailureKind::HostNotFound, 0));
  // Repeating a failure that is already recorded is no change.
  EXPECT_FALSE(items_set_failure(t, id(1), url("https://a.example/"), TabFailureKind::HostNotFound, 0));
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://b.example/"));
  EXPECT_EQ(items_tab(t, id(1))->failure, std::nullopt);
  // Blocked with the flag gives a covering failure, so it is still there after the next navigation
  // and has to be cleared explicitly.
  ASSERT_TRUE(items_record_engine_failure(t, id(1), TabFailureKind::Blocked, 0, std::nullopt, true));
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://c.example/"));
  ASSERT_TRUE(items_tab(t, id(1))->failure);
  EXPECT_TRUE(items_clear_failure(t, id(1)));
  EXPECT_FALSE(items_clear_failure(t, id(1)));
}

TEST(ItemsPageRequests, Precedence) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_insert(t, Item{id(2), std::nullopt, kPinned, new_item_of_kind(InternalPage::Settings)}));
  // A settings tab takes no page requests.
  EXPECT_FALSE(items_set_page_request(t, id(2), UnresponsiveRequest{}));

  const HttpAuthRequest auth{1, "a.example", false, false, false};
  ASSERT_TRUE(items_set_page_request(t, id(1), PopupRequest{url("https://p.example/")}));
  ASSERT_TRUE(items_set_page_request(t, id(1), auth));
  EXPECT_EQ(items_tab(t, id(1))->page_request_serial, 2u);
  // A sign-in request replaced the popup, but a download request may not replace the sign-in. The
  // refusal also leaves the request serial at 2, so the serial counts requests that were stored.
  EXPECT_FALSE(items_set_page_request(t, id(1), DownloadRequest{5, "f.zip", "a.example", false, true}));
  // Clearing a popup must not remove a request of another kind that has since taken its place.
  EXPECT_FALSE(items_clear_popup_request(t, id(1)));
  EXPECT_EQ(items_tab(t, id(1))->page_request, PageRequest(auth));
  EXPECT_EQ(items_tab(t, id(1))->page_request_serial, 2u);

  const HttpAuthRequest retry{2, "a.example", false, false, true};
  // A newer sign-in request does replace the older one and counts as a new request, hence serial
  // 3.
  ASSERT_TRUE(items_set_page_request(t, id(1), retry));
  EXPECT_EQ(items_tab(t, id(1))->page_request_serial, 3u);
  // Taking hands the request over and empties the slot, so the second call finds nothing.
  EXPECT_EQ(items_take_page_request(t, id(1)), PageRequest(retry));
  EXPECT_EQ(items_take_page_request(t, id(1)), std::nullopt);

  ASSERT_TRUE(items_set_page_request(t, id(1), PopupRequest{std::nullopt}));
  EXPECT_TRUE(items_clear_popup_request(t, id(1)));
  EXPECT_EQ(items_tab(t, id(1))->page_request, std::nullopt);
}

TEST(ItemsTabState, TitlesHistoryAndAudio) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_insert(t, folder(2, kPinned)));
  EXPECT_TRUE(items_set_title(t, id(1), ""));
  EXPECT_EQ(items_tab(t, id(1))->title, "Untitled");
  // The new text differs, but it cleans up to "Untitled", which the tab already has. The
  // comparison is made on the resulting title, not on the input.
  EXPECT_FALSE(items_set_title(t, id(1), "\x01"));
  EXPECT_FALSE(items_set_title(t, id(2), "Folder"));
  EXPECT_TRUE(items_set_history_availability(t, id(1), true, false));
  EXPECT_FALSE(items_set_history_availability(t, id(1), true, false));
  EXPECT_TRUE(items_set_muted(t, id(1), true));
  EXPECT_FALSE(items_set_muted(t, id(1), true));

  const MonotonicInstant t0{};
  EXPECT_FALSE(items_set_audible(t, id(1), true, t0));  // no view yet
  ASSERT_TRUE(items_open_blank_view(t, id(1)));
  EXPECT_TRUE(items_set_audible(t, id(1), true, t0));
  EXPECT_FALSE(items_set_audible(t, id(1), true, t0));
  // Silence changes nothing visible yet, so the call returns false and just notes the time of the
  // stop.
  EXPECT_FALSE(items_set_audible(t, id(1), false, t0 + 1s));  // the indicator lingers
  EXPECT_EQ(items_tab(t, id(1))->audio_stopped_at, t0 + 1s);
  // The sound stopped at t0 + 1 s and the indicator lasts two seconds from there. At 2,999 ms one
  // millisecond is still missing; at 3 s the indicator expires.
  EXPECT_FALSE(items_expire_audio_indicator(t, id(1), t0 + 2999ms));
  EXPECT_TRUE(items_expire_audio_indicator(t, id(1), t0 + 3s));
  EXPECT_FALSE(items_clear_audio(t, id(1)));
  ASSERT_TRUE(items_set_audible(t, id(1), true, t0));
  EXPECT_TRUE(items_clear_audio(t, id(1)));

  const TabAvailabilityReport sleeping{TabAvailabilityKind::Sleeping, 3, 1};
  EXPECT_TRUE(items_set_availability(t, id(1), sleeping));
  EXPECT_FALSE(items_set_availability(t, id(1), sleeping));
  // Only the last number differs from the stored report, and that is enough to count as a change.
  EXPECT_TRUE(items_set_availability(t, id(1), TabAvailabilityReport{TabAvailabilityKind::Sleeping, 3, 2}));

  ASSERT_TRUE(items_navigate_to_url_text(t, id(1), "https://a.example/"));
  // A tab without a URL is back in its new state, title included, so the second reset further down
  // has nothing to do.
  EXPECT_TRUE(items_reset_title_and_url(t, id(1)));
  EXPECT_EQ(items_tab(t, id(1))->title, "New Tab");
  EXPECT_EQ(items_tab(t, id(1))->url, std::nullopt);
  EXPECT_FALSE(items_reset_title_and_url(t, id(1)));
}

// A change of a window's active tab marks the tab left as pending activation and clears the tab entered; a valid
// time stamps both; a folder or a missing item takes no mark.
TEST(ItemsTabState, ActivationMarks) {
  struct Step {
    const char* name;
    std::optional<std::uint64_t> previous;
    std::uint64_t entered;
    std::optional<std::uint64_t> at_ms;
    bool changed;
    std::vector<std::uint64_t> marked;  // tabs 1 to 3 carrying the mark afterwards
    std::vector<std::optional<std::uint64_t>> last_active;  // of tabs 1 to 3
  };
  // The steps build on each other: each starts from the marks and times left by the one before, so
  // they cannot be reordered or run alone. In the last step tab 2 is entered while it carries no
  // mark, and the new time 7'000 is what makes it a change.
  const std::vector<Step> steps = {
      {"the first tab entered, no time", std::nullopt, 1, std::nullopt, false, {},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"1 left for 2", 1, 2, 5'000, true, {1}, {5'000, 5'000, std::nullopt}},
      {"2 left for 3", 2, 3, 6'000, true, {1, 2}, {5'000, 6'000, 6'000}},
      {"3 entered again changes nothing", 3, 3, 6'000, false, {1, 2}, {5'000, 6'000, 6'000}},
      {"back to 1 without a time", 3, 1, std::nullopt, true, {2, 3}, {5'000, 6'000, 6'000}},
      {"a folder left keeps no mark", 4, 2, std::nullopt, true, {3}, {5'000, 6'000, 6'000}},
      {"a missing tab left, 2 re-entered", 9, 2, 7'000, true, {3}, {5'000, 7'000, 6'000}},
  };
  ItemsTable t;
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(items_insert_tab(t, id(n), kToday));
  ASSERT_TRUE(items_insert(t, folder(4, kToday)));
  for (const Step& step : steps) {
    const auto previous = step.previous ? std::optional(id(*step.previous)) : std::nullopt;
    EXPECT_EQ(items_mark_activation(t, previous, id(step.entered), step.at_ms), step.changed) << step.name;
    for (std::uint64_t n = 1; n <= 3; ++n) {
      const Tab* found = items_tab(t, id(n));
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->pending_activation, std::ranges::find(step.marked, n) != step.marked.end())
          << step.name << ", tab " << n;
      // Without a time the old stamps stay. The step back to tab 1 marks 3 and clears 1, yet
      // leaves 5'000 and 6'000 in place.
      EXPECT_EQ(found->last_active_ms, step.last_active[n - 1]) << step.name << ", tab " << n;
    }
  }
  // The steps end with tab 1 unmarked, so the first call here is a real change and the second is
  // not.
  EXPECT_TRUE(items_set_pending_activation(t, id(1), true));
  EXPECT_FALSE(items_set_pending_activation(t, id(1), true));
  EXPECT_FALSE(items_set_pending_activation(t, id(4), true));
  EXPECT_TRUE(items_set_pending_activation(t, id(1), false));
}

TEST(ItemsViews, OpenAndReset) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_insert_extension_page(t, id(2), kPinned));
  // Each way of opening a view is bound to its kind of tab: a web tab refuses the extension one,
  // and an extension page refuses the blank one.
  EXPECT_FALSE(items_open_extension_view(t, id(1)));
  EXPECT_FALSE(items_open_blank_view(t, id(2)));
  EXPECT_TRUE(items_open_extension_view(t, id(2)));
  EXPECT_FALSE(items_open_extension_view(t, id(2)));
  // The extension page has an open view by now, but this list covers web tabs alone.
  EXPECT_TRUE(items_web_tabs_with_views(t).empty());

  // Resetting the view forgets the navigation and the live state, and a failure that stood in for the page.
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://a.example/"));
  ASSERT_TRUE(items_set_audible(t, id(1), true, MonotonicInstant{}));
  ASSERT_TRUE(items_record_engine_failure(t, id(1), TabFailureKind::Blocked, 0, std::nullopt, true));
  // The caller gets the request to close the view, and the tab is already marked as closed. That
  // is why the second reset returns an empty list.
  EXPECT_EQ(items_reset_web_tab_view(t, id(1)), (std::vector<CloseViewRequest>{{id(1)}}));
  const Tab* tab = items_tab(t, id(1));
  EXPECT_FALSE(tab->view_open);
  EXPECT_FALSE(tab->audible);
  EXPECT_EQ(tab->failure, std::nullopt);
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), std::nullopt);
  EXPECT_TRUE(items_reset_web_tab_view(t, id(1)).empty());
  EXPECT_FALSE(items_reset_view(t, id(1)));

  // A failure that did not cover the page stays.
  ASSERT_TRUE(items_open_blank_view(t, id(1)));
  // Set directly as an offline failure, this record does not cover the page, so resetting the view
  // leaves it in place while opened_blank is cleared.
  ASSERT_TRUE(items_set_failure(t, id(1), url("https://a.example/"), TabFailureKind::Offline, 0));
  EXPECT_TRUE(items_reset_view(t, id(1)));
  EXPECT_FALSE(items_tab(t, id(1))->opened_blank);
  EXPECT_TRUE(items_tab(t, id(1))->failure);
  EXPECT_TRUE(items_reset_view(t, id(2)));
}

TEST(ItemsViews, ResetTabPageRecordsTheLostPage) {
  ItemsTable t;
  ASSERT_TRUE(items_insert_tab(t, id(1), kPinned));
  ASSERT_TRUE(items_navigate_tab(t, id(1), "https://lost.example/page"));
  EXPECT_TRUE(items_reset_tab_page(t, id(1)));
  const Tab* tab = items_tab(t, id(1));
  // The tab has no URL of its own yet, so the lost address comes from the pending navigation, and
  // the title becomes its host name.
  EXPECT_EQ(tab->failure, (TabFailureRecord{url("https://lost.example/page"), TabFailureKind::Other, 0, false, false}));
  EXPECT_EQ(tab->title, "lost.example");
  EXPECT_FALSE(tab->view_open);
  EXPECT_EQ(items_pending_navigation_serial(t, id(1)), std::nullopt);

  // A failure already there is kept; a tab with its own URL keeps its title.
  ASSERT_TRUE(items_open_url_tab(t, id(2), kPinned, url("https://own.example/"), "Own"));
  ASSERT_TRUE(items_open_view(t, id(2)));
  ASSERT_TRUE(items_set_failure(t, id(2), url("https://x.example/"), TabFailureKind::Offline, 0));
  EXPECT_TRUE(items_reset_tab_page(t, id(2)));
  EXPECT_EQ(items_tab(t, id(2))->failure->reason, TabFailureKind::Offline);
  EXPECT_EQ(items_tab(t, id(2))->title, "Own");

  ASSERT_TRUE(items_open_url_tab(t, id(3), kPinned, url("https://own.example/"), "Own"));
  // Tab 3 never opened a view and has nothing pending. The reset still succeeds and takes the
  // tab's own URL for the failure.
  EXPECT_TRUE(items_reset_tab_page(t, id(3)));
  EXPECT_EQ(items_tab(t, id(3))->failure->url, url("https://own.example/"));
  EXPECT_EQ(items_tab(t, id(3))->title, "Own");

  // The browser's own pages get no failure.
  ASSERT_TRUE(items_insert(t, Item{id(4), std::nullopt, kPinned, new_item_of_kind(InternalPage::Settings)}));
  EXPECT_FALSE(items_reset_tab_page(t, id(4)));
  EXPECT_EQ(items_tab(t, id(4))->failure, std::nullopt);
}

}  // namespace
