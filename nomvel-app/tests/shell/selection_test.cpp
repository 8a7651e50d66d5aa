/*
 * Checks how the shell picks a tab for a window, orders items by recency, merges and ranks
 * launcher entries, and moves same-origin addresses to the front. The fixtures fill the shell
 * tables or the settings port by hand, and the tests call free functions on them directly. The
 * ordering functions rearrange the vector they are given, so a test works on a copy when it needs
 * the input again. Three tests compare a 21-entry result with a 20-entry one, because the order
 * must not depend on the length of the list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/selection.hpp"
#include "shell/settings_port.hpp"
#include "shell/shell_fixture.hpp"

namespace selection_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
using namespace std::chrono_literals;
using nomvel::core::search::SearchScope;

// ---------------------------------------------------------------------------------------------------------------
// choose_tab_for_window

// Tab 2 (serial 9) beats tab 1 (serial 7); every other candidate outbids it but is not eligible.
struct ChooseTab : ::testing::Test, ShellTablesFixture {
  ChooseTab() {
    for (std::uint64_t n : {1, 2, 3, 4, 5, 6, 9}) add_tab(n);
    // Tab 7 lies in another space and tab 8 is not live, so their serials of 40 and 50 must not
    // win.
    add_tab(7, kSpaceB);
    add_tab(8, kSpaceA, /*live=*/false);
    // The second argument is the page's update serial, the number the choice maximises.
    add_page(1, 7);
    add_page(2, 9);
    // A serial of 0 does not qualify at all, as the test with nothing eligible shows.
    add_page(3, 0);
    add_page(4, 20);
    // Withholding the page rules out tab 4 despite its serial of 20.
    shell.pages[item_id(4)].withheld = 1;
    add_page(5, 21);
    // A retained address rules out tab 5 in the same way, despite serial 21.
    shell.pages[item_id(5)].retained_address = "https://a.example/";
    add_page(6, 30);
    add_page(7, 40);
    add_page(8, 50);
    add_page(9, 60);
    add_page(10, 70);  // no item at all
    add_window(1);
    shell.windows.order.push_back(77);  // a number without a record is skipped
    add_window(2, kProfileB, 6);        // the active item of a window of another profile
    // Tab 9 has serial 60 and would beat tab 2, but a leaf in another window's split counts as in
    // use, even across profiles.
    add_window(3, kProfileB).split = *nomvel::core::SplitTree::branch(
        nomvel::core::SplitAxis::SideBySide, 0.5, nomvel::core::SplitTree::leaf(item_id(7)),
        nomvel::core::SplitTree::leaf(item_id(9)));
  }
};

TEST_F(ChooseTab, TakesTheLargestSerialAmongEligibleRecords) {
  const auto chosen = choose_tab_for_window(shell, shell.windows.records.at(1));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->item, item_id(2));
  // The result points into the shell's own page table and is not a copy, so it is good only while
  // that record exists.
  EXPECT_EQ(chosen->page, &shell.pages.at(item_id(2)));

  shell.pages[item_id(2)].update_serial = 7;  // equal serials: the later in the table's order
  EXPECT_EQ(choose_tab_for_window(shell, shell.windows.records.at(1))->item, item_id(2));
  // Read as a signed number this would be -1 and lose to 7; tab 1 must win with it.
  shell.pages[item_id(1)].update_serial = ~std::uint64_t{0};  // unsigned
  EXPECT_EQ(choose_tab_for_window(shell, shell.windows.records.at(1))->item, item_id(1));
}

TEST_F(ChooseTab, ExcludedProfileOrNothingEligibleGivesNothing) {
  shell.excluded_profiles.insert(kProfileA);
  EXPECT_FALSE(choose_tab_for_window(shell, shell.windows.records.at(1)));
  // Lifting the exclusion makes the next empty answer depend on the tabs alone.
  shell.excluded_profiles.clear();
  shell.windows.records.at(1).active_item = item_id(2);
  // Window 2 held tab 6 until now. Giving it tab 1 would free tab 6 with serial 30, so the next
  // line puts tab 6 in window 1's own split. Tab 3 is in no window, and its serial of 0 keeps it
  // from being chosen.
  shell.windows.records.at(2).active_item = item_id(1);
  shell.windows.records.at(1).split = nomvel::core::SplitTree::leaf(item_id(6));
  EXPECT_FALSE(choose_tab_for_window(shell, shell.windows.records.at(1)));
}

// ---------------------------------------------------------------------------------------------------------------
// Recency orders

struct Recency : ::testing::Test, ShellTablesFixture {
  Recency() {
    // Items 1 and 4 are priority; 2 and 6 have no instant; 3 and 5 share one; 1's latest instant is in its third map.
    shell.priority_items = {item_id(1), item_id(4)};
    shell.item_instants[0][item_id(1)] = at(1s);
    // The latest of an item's instants counts, so item 1 stands at 5s and not at 1s.
    shell.item_instants[2][item_id(1)] = at(5s);
    shell.item_instants[1][item_id(3)] = at(1s);
    shell.item_instants[0][item_id(5)] = at(1s);
  }
};

TEST_F(Recency, LeastRecentPutsPriorityFirstAndItemsWithoutInstantFirst) {
  auto items = item_ids({5, 1, 3, 2, 4});
  order_items_least_recent_first(shell, items);
  // Priority items 4 and 1 lead, 4 first as it has no instant. Item 2 has none either and heads
  // the rest; 3 and 5 tie at 1s and go by ascending id.
  EXPECT_EQ(items, item_ids({4, 1, 2, 3, 5}));
}

TEST_F(Recency, MostRecentPutsItemsWithoutInstantLastAndTiesByDescendingId) {
  auto items = item_ids({2, 3, 6, 5, 1});
  order_items_most_recent_first(shell, items);
  EXPECT_EQ(items, item_ids({1, 5, 3, 6, 2}));
}

TEST_F(Recency, IdentifiersCompareAsUnsigned128BitNumbers) {
  // A signed comparison of the first word would put high below low, and comparing the second word
  // first would do the same. Neither item has an instant, so the id alone decides.
  const ItemId high(nomvel::core::Ulid{0x8000'0000'0000'0000, 0});
  const ItemId low(nomvel::core::Ulid{1, ~std::uint64_t{0}});
  std::vector<ItemId> items{high, low};
  order_items_least_recent_first(shell, items);
  EXPECT_EQ(items, (std::vector<ItemId>{low, high}));
  order_items_most_recent_first(shell, items);
  EXPECT_EQ(items, (std::vector<ItemId>{high, low}));
}

TEST_F(Recency, InsertionAndMergeSortsAgree) {
  // 21 items with many ties and some without instants: sorting all 21 (merge sort) and then dropping the extra item
  // must give the 20-item sort (insertion sort), the comparison being total.
  std::vector<ItemId> items;
  for (std::uint64_t n = 0; n < 21; ++n) {
    // 8 and 21 share no factor, so the ids are 100 to 120, each once, in shuffled order: 100, 108,
    // 116, 103 and so on.
    items.push_back(item_id(100 + (n * 8) % 21));
    // Every fourth item gets no instant. The others share five possible times spread over the
    // three maps, which produces the ties.
    if (n % 4 != 0) shell.item_instants[n % 3][items.back()] = at(std::chrono::seconds(n % 5));
    if (n % 6 == 0) shell.priority_items.insert(items.back());
  }
  // The last item, n = 20, is id 113, since 160 % 21 is 13.
  const ItemId extra = items.back();
  for (auto order : {&order_items_least_recent_first, &order_items_most_recent_first}) {
    auto all = items;
    order(shell, all);
    auto twenty = std::vector<ItemId>(items.begin(), items.end() - 1);
    order(shell, twenty);
    std::erase(all, extra);
    EXPECT_EQ(all, twenty);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Suggestions and launcher

LauncherItem labelled(std::string id, std::string source = "history") {
  // Only the id and the source vary, the id to recognise an entry in the result and the source to
  // rank it.
  return LauncherItem{1, std::move(id), std::move(source), "", "", std::nullopt};
}

std::vector<std::string> ids_of(const std::vector<LauncherItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Bookmarks are sorted by descending score first, then merged with history by comparing the two
// heads, a tie going to the bookmark. In the interleaved case 50 beats 40, 40 beats 30, and b30
// precedes h30. History is taken in the order given: b20 beats h10, and h90 waits behind h10
// despite its higher score.
TEST(MergeScoredSuggestions, BookmarksGoBeforeHistoryTheyDoNotTrail) {
  const struct {
    const char* name;
    std::vector<ScoredSuggestion> bookmarks;
    std::vector<ScoredSuggestion> history;
    std::vector<std::string> merged;
  } cases[] = {
      {"interleaved", {{30, labelled("b30")}, {50, labelled("b50")}}, {{40, labelled("h40")}, {30, labelled("h30")}},
       {"b50", "h40", "b30", "h30"}},
      {"no history", {{10, labelled("b10")}, {50, labelled("b50a")}, {50, labelled("b50b")}}, {},
       {"b50a", "b50b", "b10"}},
      {"history not sorted", {{20, labelled("b20")}}, {{10, labelled("h10")}, {90, labelled("h90")}},
       {"b20", "h10", "h90"}},
      {"no bookmarks", {}, {{1, labelled("h1")}, {2, labelled("h2")}}, {"h1", "h2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(merge_scored_suggestions(c.bookmarks, c.history)), c.merged) << c.name;
}

TEST(MergeScoredSuggestions, EqualScoresKeepTheirOrderPastTwentyEntries) {
  std::vector<ScoredSuggestion> bookmarks;
  // Scores cycle through 0, 1 and 2, seven entries each. Entry 20 scores 2, so it comes seventh in
  // the full result and not last.
  for (int n = 0; n < 21; ++n) bookmarks.push_back({static_cast<std::uint16_t>(n % 3), labelled(std::to_string(n))});
  const auto all = ids_of(merge_scored_suggestions(bookmarks, {}));
  bookmarks.pop_back();
  auto twenty = ids_of(merge_scored_suggestions(bookmarks, {}));
  auto without_extra = all;
  std::erase(without_extra, "20");
  EXPECT_EQ(without_extra, twenty);
  EXPECT_EQ(twenty.front(), "2");  // score 2 first, earliest first
}

struct Launcher : ::testing::Test {
  std::vector<std::string> offered(SearchScope scope, std::string_view text,
                                   std::optional<std::string_view> context = std::nullopt) {
    // The entry already in the list shows that commands are appended after existing results, which
    // must stay in front. Only the added ids are returned.
    std::vector<LauncherItem> results{labelled("kept")};
    offer_launcher_commands(LauncherQuery{scope, text}, context, settings, results);
    EXPECT_EQ(results.front().id, "kept");
    return ids_of(std::vector<LauncherItem>(results.begin() + 1, results.end()));
  }
  SettingsPort settings;
};

TEST_F(Launcher, OffersAtMostThreeMatchingCommandsInTableOrder) {
  using V = std::vector<std::string>;
  // Empty text filters nothing out, so the first three commands on offer come back. The notes
  // scope gives none even for "note", which matches three under the commands scope.
  const struct {
    const char* name;
    SearchScope scope;
    const char* text;
    std::optional<std::string_view> context;
    V commands;
  } cases[] = {
      {"bare scope", SearchScope::Commands, "", std::nullopt, {"browser.settings", "tab.new", "window.new"}},
      {"no scope", SearchScope::All, "", std::nullopt, {"browser.settings", "tab.new", "window.new"}},
      {"label substring", SearchScope::Commands, "note", std::nullopt, {"note.new", "tool.notes", "browser.notes"}},
      {"tabs scope", SearchScope::Tabs, "", std::nullopt, {}},
      {"history scope", SearchScope::History, "", std::nullopt, {}},
      {"notes scope", SearchScope::Notes, "note", std::nullopt, {}},
      {"new-tab context", SearchScope::Commands, "", "newtab:blank", {}},
      {"other context", SearchScope::Commands, "new tab", "https://a.example/", {"tab.new"}},
      {"launcher toggle", SearchScope::Commands, "launcher", std::nullopt, {}},
      {"group 8", SearchScope::Commands, "(alternate)", std::nullopt, {}},
      {"group 10", SearchScope::Commands, "pane", std::nullopt, {}},
      {"no match", SearchScope::Commands, "zzz", std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(offered(c.scope, c.text, c.context), c.commands) << c.name;
}

TEST_F(Launcher, CommandItemsCarryIdLabelAndWindowsAccelerator) {
  std::vector<LauncherItem> results;
  // The text is lower case while the labels are "New Note" and "New Tab", so matching ignores
  // case. Both calls fill the same vector, one command each.
  offer_launcher_commands(LauncherQuery{SearchScope::Commands, "new note"}, std::nullopt, settings, results);
  offer_launcher_commands(LauncherQuery{SearchScope::Commands, "new tab"}, std::nullopt, settings, results);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], (LauncherItem{3, "note.new", "command", "New Note", "", std::nullopt}));
  EXPECT_EQ(results[1], (LauncherItem{3, "tab.new", "command", "New Tab", "CmdOrCtrl+T", std::nullopt}));
}

TEST_F(Launcher, SwitchedOffFeatureHidesItsCommandsAndIsReadOnce) {
  settings.values["notes.enabled"] = "false";
  EXPECT_EQ(offered(SearchScope::Commands, "note"), std::vector<std::string>{});
  // One read serves the whole call, although three commands matching "note" depend on this
  // setting.
  EXPECT_EQ(settings.reads, std::vector<std::string>{"notes.enabled"});
  // The value is compared exactly: "False" with a capital does not switch the feature off.
  settings.values["notes.enabled"] = "False";
  EXPECT_EQ(offered(SearchScope::Commands, "new note"), std::vector<std::string>{"note.new"});
}

TEST(LauncherOrder, RanksBySourceAndKeepsEqualRanksInOrder) {
  std::vector<LauncherItem> items{labelled("t", "tab"), labelled("n", "note"), labelled("c", "command"),
                                  labelled("u", "url"), labelled("b", "bookmark"), labelled("h", "history"),
                                  labelled("s", "search_history"), labelled("x", "")};
  order_launcher_items_by_source(items);
  // An empty source ranks ahead of tab. Bookmark, history and search_history keep their input
  // order between tab and note, and command comes last.
  EXPECT_EQ(ids_of(items), (std::vector<std::string>{"u", "x", "t", "b", "h", "s", "n", "c"}));

  std::vector<LauncherItem> many;
  // Even numbers are tabs and odd ones commands, so entry 20 ends the group of tabs in the middle
  // of the longer list.
  for (int n = 0; n < 21; ++n) many.push_back(labelled(std::to_string(n), n % 2 ? "command" : "tab"));
  auto twenty = std::vector<LauncherItem>(many.begin(), many.end() - 1);
  order_launcher_items_by_source(many);
  order_launcher_items_by_source(twenty);
  auto all = ids_of(many);
  std::erase(all, "20");
  EXPECT_EQ(all, ids_of(twenty));
  EXPECT_EQ(all.front(), "0");
}

// ---------------------------------------------------------------------------------------------------------------
// Origins

TEST(SameOriginFirst, MatchingAddressesMoveFrontStably) {
  const struct {
    const char* name;
    std::vector<std::string> urls;
    const char* origin;
    std::vector<std::string> ordered;
  } cases[] = {
      {"one match last", {"https://b.example/1", "https://c.example/2", "https://a.example/x"}, "https://a.example",
       {"https://a.example/x", "https://b.example/1", "https://c.example/2"}},
      {"port and scheme count",
       {"http://a.example/", "https://a.example:8443/", "https://a.example:443/p", "not a url", "data:text/plain,a"},
       "https://a.example",
       {"https://a.example:443/p", "http://a.example/", "https://a.example:8443/", "not a url", "data:text/plain,a"}},
      {"byte for byte", {"https://A.example/"}, "https://A.example", {"https://A.example/"}},
      {"opaque origin never matches", {"file:///x", "data:,a"}, "null", {"file:///x", "data:,a"}},
  };
  for (const auto& c : cases) {
    auto urls = c.urls;
    order_urls_same_origin_first(urls, c.origin);
    EXPECT_EQ(urls, c.ordered) << c.name;
  }
}

}  // namespace selection_test
