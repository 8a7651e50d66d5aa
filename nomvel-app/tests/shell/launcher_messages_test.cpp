// A search and the run of a chosen result through the production dispatch: the search message, the provider's end,
// the stored visits read on the reader's search slot (run here by hand), and the run as a front-end operation.

#include "nomvel/app/shell/launcher_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/launcher_search.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/utf8.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace launcher_messages_test {

using test_support::item_id;
using test_support::kProfileA;
using test_support::kSpaceA;

// The searches the front-end is shown, beside the rig's tab projections and operation answers.
struct SearchSink : test_support::TabViewSink {
  void search_results(std::uint64_t, const ipc::SearchResults& results) override { searches.push_back(results); }
  std::vector<ipc::SearchResults> searches;
};

// The profile's stored visits as the store answers a search, and the searches it recorded.
struct VisitsStore : AppStorePort {
  std::vector<HistoryPageVisit> search_history_records(core::ids::ProfileId, std::string_view,
                                                       std::uint32_t) override {
    return visits;
  }
  bool record_search_query(core::ids::ProfileId, std::string query, std::string) override {
    recorded.push_back(std::move(query));
    return true;
  }
  std::vector<HistoryPageVisit> visits{{0, "https://stored.test/page", "Stored page", 1}};
  std::vector<std::string> recorded;
};

struct SearchRig : test_support::ShellAreasRig {
  SearchRig() {
    add_tab(2);
    state.ports.events = shown;
    state.ports.store = store;
    state.read_lanes = std::make_shared<StoreReaderQueue>(clock);
  }
  // The new-tab page's context for a blank active tab 1, or the launcher's.
  ipc::SearchContext context(bool newtab, std::string request = "q") const {
    const std::string session = newtab ? std::string(ipc::kNewTabSessionPrefix) + item_id(1).to_string() + ":7"
                                       : std::string("launcher-1");
    return {"1", session, std::move(request), kProfileA.to_string(), kSpaceA.to_string()};
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void search(const ipc::SearchContext& context, std::string text) {
    send(search_request_message(context, std::move(text)));
    send(search_answer_message(true, context, context.request_id, {}));
  }
  // The waiting search job, run as the reader would.
  std::optional<ShellMessage> read_search_slot() {
    StoreReadJob job = state.read_lanes->lanes.recover(
        [](StoreReaderQueue::Lanes& lanes, bool) { return std::exchange(lanes.search_slot, StoreReadJob{}); });
    if (!job) return std::nullopt;
    return job(*store).result;
  }
  ipc::OperationDisposition run(const ipc::SearchContext& context, ipc::SearchAction action, bool background,
                                std::optional<std::string> seed_tab = std::nullopt) {
    ShellMessage operation(kShellOperation);
    operation.attach(8, search_run_message(context, std::move(action), background, std::move(seed_tab)));
    operation.attach(16, std::string("00000000000000b1"));
    send(std::move(operation));
    return shown->operations.empty() ? ipc::OperationDisposition{} : shown->operations.back();
  }
  const ipc::SearchResult* shown_result(std::string_view kind) const {
    if (shown->searches.empty()) return nullptr;
    const auto& results = shown->searches.back().results;
    const auto found = std::ranges::find(results, kind, &ipc::SearchResult::kind);
    return found == results.end() ? nullptr : &*found;
  }
  // The addresses the engine was asked to load, by tab: a new view or a navigation.
  std::vector<std::pair<core::ids::ItemId, std::string>> loads() const {
    std::vector<std::pair<core::ids::ItemId, std::string>> out;
    for (const auto& [request, owner] : engine->created) out.emplace_back(request.item, request.url.href());
    for (const auto& request : engine->navigations) out.emplace_back(request.item, request.url.href());
    return out;
  }
  std::size_t tab_count() const { return tabs_of_space(state, kSpaceA, true).size(); }

  std::shared_ptr<SearchSink> shown = std::make_shared<SearchSink>();
  std::shared_ptr<VisitsStore> store = std::make_shared<VisitsStore>();
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};
struct Searching : ::testing::Test, SearchRig {};

TEST_F(Searching, AStoredVisitJoinsOnlyTheSearchThatAskedForIt) {
  add_tab_showing(1, "");
  window().active_item = item_id(1);
  const auto first = context(false, "first");
  search(first, "stored");
  auto stale = read_search_slot();
  ASSERT_TRUE(stale);
  ASSERT_TRUE(shown->searches.back().pending);  // the store has not answered
  const auto second = context(false, "second");
  search(second, "stored");
  auto current = read_search_slot();
  ASSERT_TRUE(current);

  // The first search's answer comes after the second began: dropped, the second still waits.
  send(std::move(*stale));
  EXPECT_EQ(shown_result("history"), nullptr);
  EXPECT_TRUE(shown->searches.back().pending);
  send(std::move(*current));
  const ipc::SearchResult* visit = shown_result("history");
  ASSERT_NE(visit, nullptr);
  EXPECT_EQ(shown->searches.back().context, second);
  EXPECT_FALSE(shown->searches.back().pending);
  EXPECT_EQ(visit->title, "Stored page");
  EXPECT_EQ(visit->action, ipc::SearchAction(ipc::search_action::OpenUrl{"https://stored.test/page"}));
  EXPECT_TRUE(state.dispatch.pending_reads.empty());
}

// A search computed again finds what changed in the window since (a tab opened), keeps what the provider added, as
// the provider is not asked again, and waits for the store's new answer, not the earlier one. A search that has
// moved on to another text is not computed again.
TEST_F(Searching, ASearchComputedAgainKeepsTheProvidersAnswerAndTakesOnlyTheStoresNewOne) {
  add_tab_showing(1, "");
  window().active_item = item_id(1);
  const auto searched = context(false, "r");
  send(search_request_message(searched, "stored"));
  auto earlier = read_search_slot();
  ASSERT_TRUE(earlier);
  const ipc::SearchResult suggestion{"suggestion", "stored things", "", std::nullopt,
                                     ipc::search_action::OpenUrl{"https://suggest.test/stored"}};
  send(search_answer_message(false, searched, "r", {suggestion}));
  EXPECT_EQ(shown_result("tab"), nullptr);

  add_tab_showing(3, "https://stored.example/");
  send(search_recompute_message("stored"));
  const ipc::SearchResult* tab = shown_result("tab");
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->action, ipc::SearchAction(ipc::search_action::ActivateTab{item_id(3).to_string()}));
  EXPECT_NE(shown_result("suggestion"), nullptr);
  EXPECT_TRUE(shown->searches.back().pending);

  send(std::move(*earlier));
  EXPECT_EQ(shown_result("history"), nullptr);
  auto again = read_search_slot();
  ASSERT_TRUE(again);
  send(std::move(*again));
  EXPECT_NE(shown_result("history"), nullptr);
  EXPECT_NE(shown_result("suggestion"), nullptr);

  const std::size_t sent = shown->searches.size();
  send(search_recompute_message("other"));
  EXPECT_EQ(shown->searches.size(), sent);
}

TEST_F(Searching, ATextOverTheStoreLimitIsAnsweredAtOnceWithoutAStoredSearch) {
  struct Case {
    std::size_t after_shortcut;
    bool stored;
  };
  for (const Case c : {Case{kSearchStoreTextMaxBytes, true}, Case{kSearchStoreTextMaxBytes + 1, false}}) {
    SCOPED_TRACE(c.after_shortcut);
    const std::size_t shown_before = shown->searches.size();
    send(search_request_message(context(false, "r" + std::to_string(c.after_shortcut)),
                                "@history " + std::string(c.after_shortcut, 's')));
    EXPECT_EQ(shown->searches.size(), shown_before + 1);
    EXPECT_EQ(read_search_slot().has_value(), c.stored);
  }
}

TEST_F(Searching, TheFirstTabOrVisitThatExtendsTheTypedHostIsTheCompletion) {
  struct Case {
    std::string text;
    std::optional<std::string> before_store;  // the immediate answer's completion
    std::optional<std::string> after_store;
  };
  const Case cases[] = {
      {"t2", "t2.test", "t2.test"},        // the open tab, before any visit
      {"stor", std::nullopt, "stored.test"},  // only the stored visit extends it
      {"@history stor", std::nullopt, std::nullopt},  // no completion under a shortcut
      {"stored.test", std::nullopt, std::nullopt},    // nothing longer than what was typed
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto searched = context(false, "c" + std::to_string(n++));
    send(search_request_message(searched, c.text));
    ASSERT_FALSE(shown->searches.empty());
    EXPECT_EQ(shown->searches.back().completion, c.before_store);
    if (auto answer = read_search_slot()) send(std::move(*answer));
    EXPECT_EQ(shown->searches.back().completion, c.after_store);
  }
}

TEST_F(Searching, AChosenResultOpensWhereItsSurfaceAndFlagSay) {
  enum class Loads { ThatTab, NewTab, Nothing };
  struct Case {
    const char* name;
    bool newtab;
    bool background;
    std::string text;
    std::string kind;  // the result chosen
    Loads loads;
    std::size_t tabs;    // tabs of the space after the run
    bool new_tab_shown;  // else the shown tab is `active`
    std::uint64_t active;
    std::optional<std::string> seed = std::nullopt;  // the tab whose address the launcher edits
  };
  const Case cases[] = {
      {"new-tab page: that tab navigates", true, false, "example.org", "url", Loads::ThatTab, 2, false, 1},
      {"new-tab page: the flag is ignored", true, true, "example.org", "url", Loads::ThatTab, 2, false, 1},
      {"launcher, behind: a new tab, not shown", false, true, "example.org", "url", Loads::NewTab, 3, false, 1},
      {"launcher: a new tab, shown", false, false, "example.org", "url", Loads::NewTab, 3, true, 0},
      {"launcher: an open tab is shown", false, false, "t2", "tab", Loads::Nothing, 2, false, 2},
      {"launcher editing a tab: that tab navigates", false, false, "example.org", "url", Loads::ThatTab, 2, false, 1,
       item_id(2).to_string()},
      {"launcher editing a tab, behind: a new tab all the same", false, true, "example.org", "url", Loads::NewTab, 3,
       false, 1, item_id(2).to_string()},
      {"launcher editing a tab that is gone: a new tab", false, false, "example.org", "url", Loads::NewTab, 3, true, 0,
       item_id(9).to_string()},
      {"launcher editing a tab, in lower case: a new tab", false, false, "example.org", "url", Loads::NewTab, 3, true,
       0, core::utf8::ascii_lower(item_id(2).to_string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchRig rig;
    rig.admit_views();
    rig.add_tab_showing(1, "");
    rig.window().active_item = item_id(1);
    const auto searched = rig.context(c.newtab);
    rig.search(searched, c.text);
    const ipc::SearchResult* chosen = rig.shown_result(c.kind);
    ASSERT_NE(chosen, nullptr);
    const ipc::SearchAction action = chosen->action;
    const auto answer = rig.run(searched, action, c.background, c.seed);
    EXPECT_NE(answer.outcome, ipc::OperationOutcome::Rejected) << static_cast<int>(answer.reason);
    EXPECT_EQ(rig.tab_count(), c.tabs);
    const auto loads = rig.loads();
    const auto* open = std::get_if<ipc::search_action::OpenUrl>(&action);
    switch (c.loads) {
      case Loads::ThatTab:
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads.front(), std::pair(c.seed ? item_id(2) : item_id(1), open->url));
        break;
      case Loads::NewTab:
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_NE(loads.front().first, item_id(1));
        EXPECT_NE(loads.front().first, item_id(2));
        // The new tab's view opens at the address's https form.
        EXPECT_EQ(open->url, "http://example.org/");
        EXPECT_EQ(loads.front().second, "https://example.org/");
        break;
      case Loads::Nothing:
        EXPECT_TRUE(loads.empty());
        break;
    }
    if (c.new_tab_shown) {
      ASSERT_FALSE(loads.empty());
      EXPECT_EQ(rig.window().active_item, loads.front().first);
    } else {
      EXPECT_EQ(rig.window().active_item, item_id(c.active));
    }
  }
}

TEST_F(Searching, ARunOutsideTheCurrentSearchIsOutOfScopeAndAWebSearchIsRecorded) {
  admit_views();
  add_tab_showing(1, "");
  window().active_item = item_id(1);
  const auto searched = context(false);
  search(searched, "rust borrow checker");
  const ipc::SearchResult* web = shown_result("search");
  ASSERT_NE(web, nullptr);
  const ipc::SearchAction action = web->action;
  // Another context, another action, and a plain message outside an operation change nothing.
  EXPECT_EQ(run(context(false, "other"), action, false).reason, ipc::OperationReason::InvalidScope);
  EXPECT_EQ(run(searched, ipc::search_action::OpenUrl{"https://elsewhere.test/"}, false).reason,
            ipc::OperationReason::InvalidScope);
  const auto operations = shown->operations.size();
  send(search_run_message(searched, action, false));
  EXPECT_EQ(shown->operations.size(), operations);
  EXPECT_TRUE(store->recorded.empty());
  EXPECT_TRUE(loads().empty());

  EXPECT_NE(run(searched, action, false).outcome, ipc::OperationOutcome::Rejected);
  EXPECT_EQ(store->recorded, std::vector<std::string>{"rust borrow checker"});
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(loads().front().second, std::get<ipc::search_action::OpenUrl>(action).url);
  // The run ended the search.
  EXPECT_EQ(run(searched, action, false).reason, ipc::OperationReason::InvalidScope);
}

}  // namespace launcher_messages_test
}  // namespace nomvel::app
