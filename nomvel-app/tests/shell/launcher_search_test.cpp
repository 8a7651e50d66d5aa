// The immediate answer to typed text: which tabs, which single web search or address, which commands, and whether
// the stored sources are asked.

#include "nomvel/app/shell/launcher_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace launcher_search_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

struct Search : ::testing::Test {
  Search() {
    EXPECT_TRUE(core::profiles_insert(tables.shell.profiles, core::ProfileRecord{kProfileA, "A"}));
    tables.add_window(1, kProfileA);
    tables.shell.focused_window = 1;
  }
  // A Today tab used `used_ms` after the epoch.
  void add_tab(std::uint64_t n, std::string title, const std::string& url, std::uint64_t used_ms) {
    core::Tab tab;
    tab.title = std::move(title);
    tab.url = *url::parse(url);
    tab.last_active_ms = used_ms;
    ASSERT_TRUE(core::items_insert(tables.shell.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                              std::move(tab)}));
  }
  void start() {
    state.tables = std::move(tables.shell);
    state.ports.store = std::make_shared<AppStorePort>();
  }
  ComputedSearch search(std::string_view text, bool newtab = false) {
    return compute_search(state, cache, text, newtab);
  }
  static std::vector<std::string> kinds(const ComputedSearch& computed) {
    std::vector<std::string> out;
    for (const auto& result : computed.results) out.push_back(result.kind);
    return out;
  }
  static std::size_t count_kind(const ComputedSearch& computed, std::string_view kind) {
    return static_cast<std::size_t>(std::ranges::count(computed.results, kind, &ipc::SearchResult::kind));
  }

  test_support::ShellTablesFixture tables;
  ShellState state;
  ShellRasterHost host{state};
  RasterCache cache{host};
};

TEST_F(Search, WordsGiveOneWebSearchAndAnAddressOneOpenResult) {
  start();
  const auto words = search("rust borrow checker");
  EXPECT_EQ(words.shortcut, SearchShortcutKind::none);
  ASSERT_EQ(count_kind(words, "search"), 1u);
  EXPECT_EQ(count_kind(words, "url"), 0u);
  const auto& web = words.results.front();
  EXPECT_EQ(web.title, "rust borrow checker");
  EXPECT_EQ(web.detail, "DuckDuckGo");
  const auto* open = std::get_if<ipc::search_action::OpenUrl>(&web.action);
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->url.starts_with("https://duckduckgo.com/"));

  const auto address = search("example.com/path");
  EXPECT_EQ(count_kind(address, "search"), 0u);
  ASSERT_EQ(count_kind(address, "url"), 1u);
  const auto& url = address.results.front();
  // Resolved as the address field resolves a bare host.
  EXPECT_EQ(url.title, "Open http://example.com/path");
  EXPECT_EQ(url.detail, "New Tab");
  EXPECT_EQ(url.action, ipc::SearchAction(ipc::search_action::OpenUrl{"http://example.com/path"}));
}

TEST_F(Search, TheDefaultEnginesDisplayName) {
  using core::search::SearchEngine;
  const std::pair<SearchEngine, std::string_view> cases[] = {{SearchEngine::Google, "Google"},
                                                             {SearchEngine::DuckDuckGo, "DuckDuckGo"},
                                                             {SearchEngine::Bing, "Bing"},
                                                             {SearchEngine::Brave, "Brave Search"},
                                                             {SearchEngine::Custom, "Custom search"}};
  for (const auto& [engine, name] : cases) EXPECT_EQ(search_engine_display_name(engine), name);
  start();
  state.settings.search.engine = SearchEngine::Bing;
  const auto words = search("weather tomorrow");
  ASSERT_EQ(count_kind(words, "search"), 1u);
  EXPECT_EQ(words.results.front().detail, "Bing");
}

TEST_F(Search, TheTabsScopeNeedsWhiteSpaceAfterIt) {
  add_tab(1, "Morning news", "https://news.test/", 10);
  add_tab(2, "Recipes", "https://food.test/", 20);
  start();
  const auto scoped = search("@tabs news");
  EXPECT_EQ(scoped.shortcut, SearchShortcutKind::tabs);
  EXPECT_EQ(scoped.searched, "news");
  EXPECT_EQ(kinds(scoped), std::vector<std::string>{"tab"});
  EXPECT_EQ(scoped.results.front().action, ipc::SearchAction(ipc::search_action::ActivateTab{item_id(1).to_string()}));

  const auto ordinary = search("@tabsnews");
  EXPECT_EQ(ordinary.shortcut, SearchShortcutKind::none);
  EXPECT_EQ(ordinary.searched, "@tabsnews");
  EXPECT_EQ(count_kind(ordinary, "tab"), 0u);
  EXPECT_EQ(count_kind(ordinary, "search") + count_kind(ordinary, "url"), 1u);
}

TEST_F(Search, AtMostThreeTabsShowMostRecentlyUsedFirst) {
  for (std::uint64_t n = 1; n <= 5; ++n) {
    add_tab(n, "News " + std::to_string(n), "https://n" + std::to_string(n) + ".test/", n);
  }
  start();
  const auto computed = search("@tabs news");
  ASSERT_EQ(kinds(computed), (std::vector<std::string>{"tab", "tab", "tab"}));
  EXPECT_EQ(computed.results[0].title, "News 5");
  EXPECT_EQ(computed.results[1].title, "News 4");
  EXPECT_EQ(computed.results[2].title, "News 3");
  EXPECT_EQ(computed.results[0].detail, "n5.test");
}

TEST_F(Search, CommandsAreOfferedInTheLauncherOnlyAndNeverItsOwnToggle) {
  start();
  const auto launcher = search("> new");
  EXPECT_EQ(launcher.shortcut, SearchShortcutKind::commands);
  ASSERT_GE(count_kind(launcher, "command"), 1u);
  EXPECT_LE(count_kind(launcher, "command"), 2u);  // the merge's cap
  EXPECT_EQ(launcher.results.size(), count_kind(launcher, "command"));
  EXPECT_EQ(launcher.results.front().action, ipc::SearchAction(ipc::search_action::RunCommand{"tab.new"}));
  for (const auto& result : search("launcher").results) {
    EXPECT_NE(result.action, ipc::SearchAction(ipc::search_action::RunCommand{"launcher.toggle"}));
  }
  EXPECT_EQ(count_kind(search("> new", true), "command"), 0u);
  EXPECT_EQ(count_kind(search("new tab", true), "command"), 0u);
  EXPECT_GT(count_kind(search("new tab"), "command"), 0u);
}

TEST_F(Search, WithoutAFocusedWindowNothingIsFound) {
  add_tab(1, "Morning news", "https://news.test/", 10);
  start();
  state.tables.focused_window.reset();
  EXPECT_TRUE(search("news").results.empty());
}

TEST(SearchStoreJob, OnlyUnscopedOrHistorySearchesOfBoundedTextAskTheStore) {
  using Flags = SearchStoreJobFlags;
  const std::string at_limit(kSearchStoreTextMaxBytes, 'a');
  const std::string over_limit(kSearchStoreTextMaxBytes + 1, 'a');
  struct Case {
    const char* name;
    SearchShortcutKind shortcut;
    std::string searched;
    bool history_setting;
    bool private_profile;
    std::optional<Flags> expected;
  };
  const Case cases[] = {
      {"plain words", SearchShortcutKind::none, "words", false, false, Flags{false, true}},
      {"plain words, history on", SearchShortcutKind::none, "words", true, false, Flags{true, true}},
      {"private window", SearchShortcutKind::none, "words", false, true, std::nullopt},
      {"private window, history on", SearchShortcutKind::none, "words", true, true, Flags{true, false}},
      {"@history", SearchShortcutKind::history, "words", false, false, Flags{true, false}},
      {"@history in private", SearchShortcutKind::history, "words", false, true, Flags{true, false}},
      {"@tabs", SearchShortcutKind::tabs, "words", true, false, std::nullopt},
      {"@notes", SearchShortcutKind::notes, "words", true, false, std::nullopt},
      {"commands", SearchShortcutKind::commands, "words", true, false, std::nullopt},
      {"4,096 bytes", SearchShortcutKind::none, at_limit, false, false, Flags{false, true}},
      {"4,097 bytes", SearchShortcutKind::none, over_limit, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_store_job_flags(c.shortcut, c.searched, c.history_setting, c.private_profile), c.expected);
  }
}

TEST_F(Search, AnOversizedTextStillGetsItsImmediateResults) {
  add_tab(1, "aaaa", "https://a.test/", 1);
  start();
  const std::string long_text(kSearchStoreTextMaxBytes + 1, 'a');
  const auto computed = search(long_text);
  EXPECT_FALSE(computed.results.empty());
  EXPECT_FALSE(search_store_job_flags(computed.shortcut, computed.searched, true, false));
}

}  // namespace launcher_search_test
}  // namespace nomvel::app
