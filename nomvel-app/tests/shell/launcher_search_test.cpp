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

#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/search_merge.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/url/url.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace launcher_search_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// Tests fill `tables` first, then call start(), which moves them into `state`, the only thing
// compute_search reads here besides the raster cache. Tabs added after start() would not be found,
// and later changes have to go to `state.tables`.
struct Search : ::testing::Test {
  Search() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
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
    // A failure here leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(core::items_insert(tables.shell.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                              std::move(tab)}));
  }
  // Leaves `tables.shell` moved from, so it is called once, after the last add_tab. It also
  // installs a plain AppStorePort; a test that wants to see what is stored puts its own in
  // `state.ports.store` afterwards.
  void start() {
    state.tables = std::move(tables.shell);
    state.ports.store = std::make_shared<AppStorePort>();
  }
  // `newtab` tells which surface asks: true for the new-tab page, false for the launcher. The
  // command tests show that the same text can give different results on the two.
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

  // The order of these members matters: the host is built from `state` and the cache from the
  // host, and members are initialised in the order they are declared.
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
  // No tabs were added, so the web search is the front result. With a matching tab in the fixture,
  // front() could be another kind and the checks below would read the wrong result.
  const auto& web = words.results.front();
  EXPECT_EQ(web.title, "rust borrow checker");
  EXPECT_EQ(web.detail, "DuckDuckGo");
  const auto* open = std::get_if<ipc::search_action::OpenUrl>(&web.action);
  // get_if gives null when the action holds another alternative, so this has to stop the test
  // before the pointer is used.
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
  // The engine is read from the settings when a search is computed: the same kind of text that
  // showed "DuckDuckGo" under the settings' initial value shows "Bing" after this line.
  state.settings.search.engine = SearchEngine::Bing;
  const auto words = search("weather tomorrow");
  ASSERT_EQ(count_kind(words, "search"), 1u);
  EXPECT_EQ(words.results.front().detail, "Bing");
}

TEST_F(Search, TheTabsScopeNeedsWhiteSpaceAfterIt) {
  add_tab(1, "Morning news", "https://news.test/", 10);
  add_tab(2, "Recipes", "https://food.test/", 20);
  start();
  // The shortcut and the white space are taken off, and only "news" is matched: tab 1 fits, tab 2
  // does not. The scope also keeps web search and commands out, so the list of kinds is a single
  // "tab".
  const auto scoped = search("@tabs news");
  EXPECT_EQ(scoped.shortcut, SearchShortcutKind::tabs);
  EXPECT_EQ(scoped.searched, "news");
  EXPECT_EQ(kinds(scoped), std::vector<std::string>{"tab"});
  EXPECT_EQ(scoped.results.front().action, ipc::SearchAction(ipc::search_action::ActivateTab{item_id(1).to_string()}));

  // Without the space the whole text, "@" included, is an ordinary search. It matches no tab, and
  // the sum below accepts either a web search or an address, as long as there is exactly one.
  const auto ordinary = search("@tabsnews");
  EXPECT_EQ(ordinary.shortcut, SearchShortcutKind::none);
  EXPECT_EQ(ordinary.searched, "@tabsnews");
  EXPECT_EQ(count_kind(ordinary, "tab"), 0u);
  EXPECT_EQ(count_kind(ordinary, "search") + count_kind(ordinary, "url"), 1u);
}

TEST_F(Search, AtMostThreeTabsShowMostRecentlyUsedFirst) {
  // The tabs are inserted oldest first, with tab n used at n ms, so the expected order 5, 4, 3 is
  // the reverse of insertion and cannot come from table order. Tabs 2 and 1 match as well but fall
  // beyond the three shown.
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
  // Every result is a command: the ">" scope leaves no room for a web search of "new".
  EXPECT_EQ(launcher.results.size(), count_kind(launcher, "command"));
  EXPECT_EQ(launcher.results.front().action, ipc::SearchAction(ipc::search_action::RunCommand{"tab.new"}));
  for (const auto& result : search("launcher").results) {
    EXPECT_NE(result.action, ipc::SearchAction(ipc::search_action::RunCommand{"launcher.toggle"}));
  }
  // The surface decides, not the text: "new tab" gives no command on the new-tab page but at least
  // one in the launcher, and even the explicit ">" scope does not bring commands to the page.
  EXPECT_EQ(count_kind(search("> new", true), "command"), 0u);
  EXPECT_EQ(count_kind(search("new tab", true), "command"), 0u);
  EXPECT_GT(count_kind(search("new tab"), "command"), 0u);
}

TEST_F(Search, WithoutAFocusedWindowNothingIsFound) {
  add_tab(1, "Morning news", "https://news.test/", 10);
  start();
  // Done after start(), so the matching tab is still in the items table and only the focused
  // window is missing. Not even a web search is offered then.
  state.tables.focused_window.reset();
  EXPECT_TRUE(search("news").results.empty());
}

TEST(SearchStoreJob, OnlyUnscopedOrHistorySearchesOfBoundedTextAskTheStore) {
  using Flags = SearchStoreJobFlags;
  // The limit is inclusive and counts bytes of the text left after the shortcut.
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
  // In the expected flags the first is set by the history setting or by "@history", which needs no
  // setting and works in a private profile too. The second is set for unscoped text in a regular
  // profile. When neither would be set there is no job at all, so a private window with history
  // off gives nullopt and not {false, false}.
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
  // Uses the shortcut and text that the search itself computed. History on in a regular profile
  // would give {true, true} for a shorter text, so the length alone is what refuses the job here.
  EXPECT_FALSE(search_store_job_flags(computed.shortcut, computed.searched, true, false));
}

TEST(OpenTabSearchHit, TheRecordNamesTheTabAndItsHostThenTheCallersOwnFields) {
  core::Tab page;
  page.title = "Say \"hi\"";
  // Chosen to show what the host field keeps: capitals are lowered and the port, path and query
  // are dropped, which leaves "docs.example.test". The quotes in the title above have to come out
  // escaped.
  page.url = *url::parse("https://Docs.Example.test:8443/guide?q=1");
  core::Tab blank;
  const std::string id = item_id(7).to_string();
  const std::string own = R"({"tag":"open_tab","id":")" + id + R"(","kind":"tab",)";
  struct Case {
    const char* name;
    const core::Tab* tab;
    std::vector<SearchHitField> extra;
    std::string expected;
  };
  // The record's own fields come first in a fixed order, then the caller's in the order given, all
  // as strings, even "true". For a repeated name the first value stays: "rank" is given as 1 and
  // then 2, and 1 is written. "kind" and "id" from the caller are dropped, so they cannot change
  // what the record points to.
  const Case cases[] = {
      {"a page", &page, {}, own + R"("title":"Say \"hi\"","host":"docs.example.test"})"},
      {"a tab without an address", &blank, {}, own + R"("title":"New Tab","host":""})"},
      {"the caller's fields follow in order",
       &page,
       {{"space", "S"}, {"active", "true"}},
       own + R"("title":"Say \"hi\"","host":"docs.example.test","space":"S","active":"true"})"},
      {"a field may not stand in for the record's own nor repeat",
       &blank,
       {{"kind", "note"}, {"id", "other"}, {"rank", "1"}, {"rank", "2"}},
       own + R"("title":"New Tab","host":"","rank":"1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_tab_search_hit(*c.tab, item_id(7), c.extra), c.expected);
  }
}

// ---- The current search ----

struct SearchSink : ShellEventSink {
  // Keeps each message in order, so a test can check both what was sent last and, by the count,
  // that nothing was sent.
  void search_results(Window, const ipc::SearchResults& results) override { sent.push_back(results); }
  std::vector<ipc::SearchResults> sent;
};

// Adds a current search on top of the base fixture: window 1 has tab 1 with an address and a blank
// tab 2, which is the active one. Contexts for tab 2 therefore pass the check and those for tab 1
// do not. The tables are changed before start() moves them away.
struct CurrentSearchTest : Search {
  CurrentSearchTest() {
    add_tab(1, "Morning news", "https://news.test/", 10);
    core::Tab blank;
    EXPECT_TRUE(core::items_insert(tables.shell.items,
                                   core::Item{item_id(2), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceA, core::ItemSection::Today),
                                              std::move(blank)}));
    tables.shell.windows.records[1].active_item = item_id(2);
    start();
    state.ports.events = sink;
  }
  // The fields are the window, the session, the request and then the profile and space. Provider
  // answers are matched against "r1", the request.
  static ipc::SearchContext launcher() {
    return {"1", "launcher-session", "r1", kProfileA.to_string(), kSpaceA.to_string()};
  }
  // A new-tab page's session carries its tab's identifier after "newtab:", and `suffix` lets a
  // test append a serial such as ":17" or something malformed.
  static ipc::SearchContext newtab(std::uint64_t tab, std::string suffix = "") {
    return {"1", "newtab:" + item_id(tab).to_string() + suffix, "r1", kProfileA.to_string(), kSpaceA.to_string()};
  }
  static ipc::SearchResult provided(std::string kind, ipc::SearchAction action) {
    return {std::move(kind), "t", "d", std::nullopt, std::move(action)};
  }

  std::shared_ptr<SearchSink> sink = std::make_shared<SearchSink>();
};

TEST_F(CurrentSearchTest, AContextChecksOnlyForTheFocusedWindowsProfileSpaceAndBlankActiveTab) {
  struct Case {
    const char* name;
    ipc::SearchContext context;
    bool checks;
  };
  // Takes the context by value, so each case differs from a passing one in a single field and can
  // fail for that reason only.
  auto with = [](ipc::SearchContext c, auto change) {
    change(c);
    return c;
  };
  const Case cases[] = {
      {"the launcher", launcher(), true},
      {"another window", with(launcher(), [](auto& c) { c.window_id = "2"; }), false},
      {"another profile", with(launcher(), [](auto& c) { c.profile_id = test_support::kProfileB.to_string(); }), false},
      {"another space", with(launcher(), [](auto& c) { c.space_id = test_support::kSpaceB.to_string(); }), false},
      {"the blank active tab's page", newtab(2), true},
      {"with the page's serial", newtab(2, ":17"), true},
      {"a serial of 21 digits", newtab(2, ":123456789012345678901"), false},
      {"a bad suffix", newtab(2, "x"), false},
      {"a tab that is not the active one", newtab(1), false},
      {"a short identifier", with(newtab(2), [](auto& c) { c.session_id.pop_back(); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_search_context(state, c.context), c.checks);
  }
  // The active tab got an address: its new-tab page no longer searches.
  ASSERT_TRUE(core::items_set_url(state.tables.items, item_id(2), *url::parse("https://x.test/")));
  EXPECT_FALSE(check_search_context(state, newtab(2)));
  start_search(state, cache, newtab(2), "news");
  EXPECT_TRUE(sink->sent.empty());
  EXPECT_FALSE(state.launcher_search.current);
}

TEST_F(CurrentSearchTest, AStartedSearchIsSentWithItsShortcutAndStaysPendingForProviders) {
  // A tabs search asks nothing of the store, as the flag cases above show, yet it stays pending,
  // since the provider's answer is still to come. The query is sent back as typed, shortcut
  // included, while the shortcut also goes in its own field.
  start_search(state, cache, launcher(), "@tabs news");
  ASSERT_EQ(sink->sent.size(), 1u);
  const auto& sent = sink->sent.back();
  EXPECT_EQ(sent.shortcut, "@tabs");
  EXPECT_TRUE(sent.pending);
  EXPECT_EQ(sent.context, launcher());
  EXPECT_EQ(sent.query, "@tabs news");
  ASSERT_EQ(sent.results.size(), 1u);
  EXPECT_EQ(sent.results.front().kind, "tab");

  // White space alone is still answered with a message: without a new one, back() would be the
  // pending "@tabs" search and the checks below would fail.
  start_search(state, cache, launcher(), "   ");
  EXPECT_FALSE(sink->sent.back().pending);  // nothing to wait for
  EXPECT_FALSE(sink->sent.back().shortcut);
}

TEST_F(CurrentSearchTest, AProviderAddsOnlyFittingResultsOfItsFirstSixForTheCurrentSearch) {
  using namespace ipc::search_action;
  start_search(state, cache, launcher(), "zebra");
  const std::size_t before = sink->sent.size();
  // The cut to six comes before the filtering. Of the first six entries four are dropped and two
  // stay, and the seventh does not move up into a freed place although it would fit by itself.
  std::vector<ipc::SearchResult> answer{
      provided("suggestion", OpenUrl{"https://zebra.test/a"}),
      provided("suggestion", RunCommand{"browser.settings"}),  // a command from outside: dropped
      provided("command", RunCommand{"tab.new"}),              // also
      provided("suggestion", OpenUrl{"javascript:alert(1)"}),  // not public web
      provided("note", OpenNote{"01J0000000000000000000000A"}),
      provided("suggestion", OpenUrl{"https://user:pw@zebra.test/"}),  // not public web
      provided("suggestion", OpenUrl{"https://zebra.test/seventh"}),  // beyond the first 6
  };
  // Another request id, or another context, changes nothing.
  merge_search_answer(state, cache, launcher(), "r2", answer);
  // The first call has the right context with a wrong request id. This one has a context and id
  // that agree with each other but not with the current search, so comparing just those two would
  // not be enough.
  auto other = launcher();
  other.request_id = "r2";
  merge_search_answer(state, cache, other, "r2", answer);
  EXPECT_EQ(sink->sent.size(), before);

  merge_search_answer(state, cache, launcher(), "r1", answer);
  ASSERT_EQ(sink->sent.size(), before + 1);
  std::vector<std::string> actions;
  // The key puts the action's kind before its value, as in "url:" or "note:", so one list of
  // strings can be searched for all kinds.
  for (const auto& result : sink->sent.back().results) actions.push_back(search_action_key(result.action));
  EXPECT_NE(std::ranges::find(actions, "url:https://zebra.test/a"), actions.end());
  EXPECT_NE(std::ranges::find(actions, "note:01J0000000000000000000000A"), actions.end());
  for (const auto& key : actions) {
    // Commands the launcher finds by itself would have this prefix too; the check works because
    // "zebra" matches none of them.
    EXPECT_FALSE(key.starts_with("command:")) << key;
    EXPECT_NE(key, "url:https://zebra.test/seventh");
    EXPECT_NE(key, "url:javascript:alert(1)");
    EXPECT_NE(key, "url:https://user:pw@zebra.test/");
  }
  // Merged results do not end the wait; only the provider's end with the matching request id does,
  // as the next lines show.
  EXPECT_TRUE(sink->sent.back().pending);

  end_search_answer(state, launcher(), "r2");
  EXPECT_TRUE(state.launcher_search.current->pending);
  end_search_answer(state, launcher(), "r1");
  EXPECT_FALSE(sink->sent.back().pending);
  // The end sends the results once more with `pending` cleared. The message before it is the
  // merged answer, and nothing may be lost or reordered between the two.
  EXPECT_EQ(sink->sent.back().results, sink->sent[sink->sent.size() - 2].results);
}

// Keeps the search queries it is asked to record.
struct QueryStore : AppStorePort {
  // Each entry is the profile, the query and the address, in that order.
  bool record_search_query(core::ids::ProfileId profile, std::string query, std::string url) override {
    recorded.push_back({profile.to_string(), std::move(query), std::move(url)});
    return true;
  }
  std::vector<std::vector<std::string>> recorded;
};

TEST_F(CurrentSearchTest, OnlyACurrentResultRunsAndOnlyAWebSearchOfARegularProfileIsRecorded) {
  auto store = std::make_shared<QueryStore>();
  state.ports.store = store;
  start_search(state, cache, launcher(), "morning news");
  // A reference into the current search, and the iterators and `chosen` below point into it as
  // well. No search may be started or cancelled before their last use.
  const auto& results = state.launcher_search.current->computed.results;
  // "morning news" matches the title of tab 1, so this one search holds both a web search and a
  // tab to choose from.
  const auto web = std::ranges::find(results, std::string("search"), &ipc::SearchResult::kind);
  const auto tab = std::ranges::find(results, std::string("tab"), &ipc::SearchResult::kind);
  ASSERT_NE(web, results.end());
  ASSERT_NE(tab, results.end());

  // Not among the results, another context, or a context that no longer checks: nothing runs.
  EXPECT_EQ(chosen_search_result(state, launcher(), ipc::search_action::OpenUrl{"https://elsewhere.test/"}), nullptr);
  auto other = launcher();
  other.request_id = "r2";
  EXPECT_EQ(chosen_search_result(state, other, web->action), nullptr);
  const ipc::SearchResult* chosen = chosen_search_result(state, launcher(), web->action);
  ASSERT_NE(chosen, nullptr);

  EXPECT_FALSE(record_chosen_search(state, *tab));  // a tab is no search
  EXPECT_TRUE(record_chosen_search(state, *chosen));
  ASSERT_EQ(store->recorded.size(), 1u);
  // What is recorded is the text that was searched for, with the address of the chosen result,
  // under the profile of the search.
  EXPECT_EQ(store->recorded.front(),
            (std::vector<std::string>{kProfileA.to_string(), "morning news",
                                      std::get<ipc::search_action::OpenUrl>(web->action).url}));

  // The same search in a private profile records nothing.
  ASSERT_TRUE(core::profiles_remove(state.tables.profiles, kProfileA));
  // The same identifier goes back in with another kind, so the search and its context stay as they
  // were and the profile's kind is the only reason for the refusal.
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles,
                                    core::ProfileRecord{kProfileA, "P", core::ProfileKind::Incognito}));
  EXPECT_FALSE(record_chosen_search(state, *chosen));
  EXPECT_EQ(store->recorded.size(), 1u);

  // The context is checked again when a result is chosen, not only when the search starts. It
  // names space A, so once the window shows space B the same context and action that were accepted
  // above give null.
  state.tables.windows.records[1].active_space = test_support::kSpaceB;
  EXPECT_EQ(chosen_search_result(state, launcher(), web->action), nullptr);
}

TEST_F(CurrentSearchTest, ACancelForgetsOnlyTheSearchOfThatContext) {
  start_search(state, cache, newtab(2), "news");
  ASSERT_TRUE(state.launcher_search.current);
  // The match is by session, not by request: the current search belongs to the new-tab page's
  // session, so the launcher's cancel leaves it alone.
  cancel_search(state, "launcher-session");
  EXPECT_TRUE(state.launcher_search.current);
  cancel_search(state, newtab(2).session_id);
  EXPECT_FALSE(state.launcher_search.current);
  // A late provider answer finds no search.
  const std::size_t sent = sink->sent.size();
  // Context and request id are those of the cancelled search, so only its absence can make this
  // call do nothing.
  merge_search_answer(state, cache, newtab(2), "r1",
                      {provided("suggestion", ipc::search_action::OpenUrl{"https://a.test/"})});
  EXPECT_EQ(sink->sent.size(), sent);
}

}  // namespace launcher_search_test
}  // namespace nomvel::app
