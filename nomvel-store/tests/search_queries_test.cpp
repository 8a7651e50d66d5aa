// Remembered search queries and address suggestions, run by their handlers on real profile database files.
#include "nomvel/store/hub/search_queries.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/store/hub/history.hpp"
#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace search_queries_test {

using test_support::ProfileHubTest;

// Seconds in a day, the unit of `visited_at` and of the ages given to visit().
constexpr std::int64_t kDay = 86'400;

// Queries are recorded and suggested through the handlers, while history is planted and rows are
// checked with plain SQL on db(). The tables keep their rows for the whole test, so a loop over
// cases clears the table it counts or ranks before each case.
class SearchQueries : public ProfileHubTest {
 protected:
  // Nothing comes back from recording, so a test learns whether the query was kept from the table
  // or from suggest().
  void record(std::string_view query, std::string_view url = "https://search.example/?q=1") {
    run_record_search_query(hub(), profile_, query, url, clock_);
  }
  std::vector<SuggestionEntry> suggest(std::string_view text, std::uint32_t limit = 10) {
    return run_history_suggestions(hub(), profile_, text, limit, clock_);
  }
  // Each row reads `key=query@count`, joined by '|' in key order, as in `a=A@1|b=b@2`. An empty
  // table gives an empty string, because group_concat over no rows is NULL and coalesce replaces
  // it.
  std::string rows() {
    return text(db(),
                "SELECT coalesce(group_concat(query_key || '=' || query || '@' || use_count, '|'), '') "
                "FROM (SELECT * FROM search_queries ORDER BY query_key)");
  }
  // `visits` visits of `url` titled `title`, the latest `age` seconds ago, one second apart.
  void visit(std::string_view url, std::string_view title, int visits, std::int64_t age) {
    // Counts down so that the latest visit is inserted last: 3 visits at age 60 are stored at
    // now-62, now-61 and now-60. The values are formatted straight into the SQL text, so neither
    // `url` nor `title` may hold a single quote.
    for (int i = visits - 1; i >= 0; --i) {
      run(db(), fmt::format("INSERT INTO history (url, title, visited_at) VALUES ('{}', '{}', {})", url, title,
                            unix_seconds() - age - i));
    }
  }
  // Drops labels and times but keeps the order, for tests that are only about which entries come
  // first.
  static std::vector<std::string> urls(const std::vector<SuggestionEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.url);
    return out;
  }
};

// ---- record_search_query ----

TEST_F(SearchQueries, SpellingsOfOneQueryShareOneRow) {
  record("Rust Borrow CHECKER", "https://search.example/?q=first");
  // Moves the clock so that `last_used` can tell the second recording from the first.
  set_unix_seconds(unix_seconds() + 10);
  // The ideographic space and the tab are trimmed and the case is folded, so this hits the first
  // row: its count becomes 2, and query, url and time are all taken from this call.
  record("\u3000 rust borrow checker \t", "https://search.example/?q=second");
  EXPECT_EQ(rows(), "rust borrow checker=rust borrow checker@2");
  EXPECT_EQ(text(db(), "SELECT url FROM search_queries"), "https://search.example/?q=second");
  EXPECT_EQ(scalar(db(), "SELECT last_used FROM search_queries"), unix_seconds());

  // Full lower-casing: a capital sigma that ends a word takes its final form in the key; the query keeps its
  // spelling.
  run(db(), "DELETE FROM search_queries");
  record("ΟΔΟΣ");
  EXPECT_EQ(rows(), "οδος=ΟΔΟΣ@1");
  EXPECT_EQ(search_query_key(" ΟΔΟΣ "), "οδος");
}

TEST_F(SearchQueries, UseCountsStopAtOneMillion) {
  record("q");
  // Starts one below the limit: the next recording reaches 1,000,000 and the one after leaves the
  // count there, yet still replaces the spelling `q` with `Q`.
  run(db(), "UPDATE search_queries SET use_count = 999999");
  record("q");
  record("Q");
  EXPECT_EQ(rows(), "q=Q@1000000");
}

TEST_F(SearchQueries, TheCapacityEvictsTheOldestThenTheGreatestKey) {
  const std::int64_t now = unix_seconds();
  // 1,023 queries of this second and one older.
  run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
                        "INSERT INTO search_queries (query_key, query, url, last_used, use_count) "
                        "SELECT printf('k%04d', i), printf('k%04d', i), 'https://s.example/', {}, 1 FROM n",
                        now));
  // With this row the table holds exactly 1,024. Its count of 9 is the highest and its key the
  // smallest, so only its age can make it the one to go. The insert names no columns and relies on
  // their order in the table.
  run(db(), fmt::format("INSERT INTO search_queries VALUES ('a-old', 'a-old', 'https://s.example/', {}, 9)", now - 1));
  // The 1,025th row. Its key sorts after k1023, but the eviction looks at age first and takes
  // `a-old`.
  record("k5000");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries"), 1'024);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries WHERE query_key = 'a-old'"), 0);
  // Within one second the greatest key goes first: here the one just recorded.
  record("k9999");
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries"), 1'024);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries WHERE query_key = 'k9999'"), 0);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries WHERE query_key = 'k5000'"), 1);
}

TEST_F(SearchQueries, QueriesThatCannotBeRememberedAreDropped) {
  struct Case {
    std::string query;
    std::string url;
    bool recorded;
  };
  // 512 bytes is the longest query kept, measured on the text as given. A query of nothing but
  // white space, U+00A0 and U+3000 included, is empty once trimmed. The last three rows have a
  // good query, so the address alone drops them: one carries credentials, one has another scheme
  // and one does not parse.
  const Case cases[] = {
      {std::string(512, 'q'), "https://s.example/", true},
      {std::string(513, 'q'), "https://s.example/", false},
      {" " + std::string(511, 'r') + " ", "https://s.example/", false},  // 513 bytes before trimming
      {"", "https://s.example/", false},
      {" \u00A0\u3000 ", "https://s.example/", false},
      {"fine", "https://user:pw@s.example/", false},
      {"fine", "ftp://s.example/", false},
      {"fine", "not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 12) + " " + c.url);
    // Leaves each case with 0 or 1 rows that are its own.
    run(db(), "DELETE FROM search_queries");
    record(c.query, c.url);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM search_queries"), c.recorded ? 1 : 0);
  }
}

// ---- history_suggestions ----

TEST_F(SearchQueries, RememberedQueriesAreFoundByTheirPrefixInAnyCase) {
  // Puts `ruby` five seconds before the others. It ties with `Rust traits` at one use, so being
  // older makes it the fourth match, which the limit of three cuts off.
  set_unix_seconds(unix_seconds() - 5);
  record("ruby", "https://r.example/ruby");
  set_unix_seconds(unix_seconds() + 5);
  record("Rust book", "https://r.example/book");
  record("rustup", "https://r.example/up");
  record("RUSTUP", "https://r.example/up");
  record("Rust traits", "https://r.example/traits");
  record("python", "https://p.example/");
  // At most three, the most used first, then the most recent.
  set_unix_seconds(unix_seconds() + 1);
  // Second use of `rust book`, one second after the second use of `rustup`: both have a count of
  // 2, and the later one leads. Label and address come from this last recording.
  record("rust book", "https://r.example/book2");
  const auto found = suggest("RU");
  EXPECT_EQ(found, (std::vector<SuggestionEntry>{{"https://r.example/book2", "rust book", unix_seconds()},
                                                  {"https://r.example/up", "RUSTUP", unix_seconds() - 1},
                                                  {"https://r.example/traits", "Rust traits", unix_seconds() - 1}}));
  EXPECT_EQ(urls(suggest("RUSTU")), std::vector<std::string>{"https://r.example/up"});
  EXPECT_TRUE(suggest("rusty").empty());
  // An empty text is a prefix of every key, yet it suggests nothing.
  EXPECT_TRUE(suggest("").empty());
  // With a limit of 2, three remembered queries give two entries and no history entry.
  visit("https://r.example/history", "rust history", 1, 0);
  EXPECT_EQ(urls(suggest("ru", 2)), (std::vector<std::string>{"https://r.example/book2", "https://r.example/up"}));
}

TEST_F(SearchQueries, ARememberedQueryWinsOverTheSameHistoryPage) {
  // Five visits make this the stronger history page, so its absence from the history part cannot
  // be put down to a low rank.
  visit("https://docs.example/guide", "Guide to docs", 5, 0);
  visit("https://docs.example/other", "docs other", 1, 0);
  record("docs guide", "https://docs.example/guide");
  const auto found = suggest("docs");
  ASSERT_EQ(found.size(), 2u);
  // The label shows which source won: the history entry for this address would read "Guide to
  // docs".
  EXPECT_EQ(found[0].label, "docs guide");
  EXPECT_EQ(found[0].url, "https://docs.example/guide");
  EXPECT_EQ(found[1].url, "https://docs.example/other");
}

TEST_F(SearchQueries, ATextOf600BytesFindsHistoryOnly) {
  record("alpha", "https://a.example/remembered");
  visit("https://a.example/visited", "alpha page", 1, 0);
  // The 595 spaces add no word, so history still matches on "alpha". The remembered query, which
  // the unpadded text below does find, is left out.
  const std::string text = "alpha" + std::string(595, ' ');
  ASSERT_EQ(text.size(), 600u);
  EXPECT_EQ(suggest(text), (std::vector<SuggestionEntry>{{"https://a.example/visited", "alpha page", unix_seconds()}}));
  // Remembered queries come ahead of history pages.
  EXPECT_EQ(urls(suggest("alpha")),
            (std::vector<std::string>{"https://a.example/remembered", "https://a.example/visited"}));
}

// ---- The ranked recent history ----

TEST_F(SearchQueries, HistoryRanksByVisitsTimesTheRecencyOfTheLastVisit) {
  visit("https://h.example/today", "page today", 1, 0);          // 1 × 100
  visit("https://h.example/week", "page week", 2, 3 * kDay);     // 2 × 70
  visit("https://h.example/season", "page season", 3, 60 * kDay);  // 3 × 30
  visit("https://h.example/old", "page old", 10, 200 * kDay);    // 10 × 10, older than "today"
  visit("ftp://h.example/hidden", "page hidden", 20, 0);         // never shown
  // The scores are 140 for week, 100 for today and for old, and 90 for season. The tie at 100 goes
  // to the page visited later. The ftp page would lead with 2,000 if its scheme were let in.
  const auto found = query_recent_history(hub(), profile_, "PAGE", 10, clock_);
  std::vector<std::string> order;
  for (const auto& e : found) order.push_back(e.url);
  EXPECT_EQ(order, (std::vector<std::string>{"https://h.example/week", "https://h.example/today",
                                             "https://h.example/old", "https://h.example/season"}));
  // The entry carries the time of the latest of the two visits, not of the first.
  EXPECT_EQ(found[0], (RecentHistoryEntry{"https://h.example/week", "page week", unix_seconds() - 3 * kDay}));
  EXPECT_TRUE(query_recent_history(hub(), profile_, "page", 0, clock_).empty());
  // An overlong text gives an empty list here, while query_history_page refuses the same length
  // with `invalid_arguments`.
  EXPECT_TRUE(query_recent_history(hub(), profile_, std::string(4'097, 'p'), 10, clock_).empty());
}

TEST_F(SearchQueries, EachRecencyWeightHoldsUpToItsBoundary) {
  // One visit `age` seconds ago against a page of `rival` visits long ago (weight 10): the recent page comes first
  // exactly when its weight reaches 10 × rival (a tie goes to the later visit).
  struct Case {
    std::int64_t age;
    int rival;
    bool recent_first;
  };
  // The rows come in pairs, a boundary and one second past it, for 1, 7, 30 and 90 days. At
  // 604,800 seconds the weight is 70, which ties with 7 × 10, and the later visit wins. At 604,801
  // it drops below 70 and the rival leads.
  constexpr Case kCases[] = {
      {86'400, 10, true},   {86'401, 10, false},   {604'800, 7, true},   {604'801, 7, false},
      {2'592'000, 5, true}, {2'592'001, 5, false}, {7'776'000, 3, true}, {7'776'001, 3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.age);
    // Visits of one address add up, so rows left from an earlier case would change both scores.
    run(db(), "DELETE FROM history");
    visit("https://w.example/recent", "weight recent", 1, c.age);
    // 100,000,000 seconds is more than three years, far beyond the 90-day boundary, so each rival
    // visit counts 10.
    visit("https://w.example/rival", "weight rival", c.rival, 100'000'000);
    const auto found = query_recent_history(hub(), profile_, "weight", 10, clock_);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].url, c.recent_first ? "https://w.example/recent" : "https://w.example/rival");
  }
}

TEST_F(SearchQueries, NothingIsReadOrWrittenForAProfileThatIsNotAdmitted) {
  record("kept");
  visit("https://k.example/", "kept page", 1, 0);
  state_->registered.clear();
  record("dropped");
  EXPECT_TRUE(suggest("kept").empty());
  // The profile is admitted again before the rows are read, to show that the refused recording
  // left the count of `kept` at 1.
  state_->registered.insert(profile_);
  EXPECT_EQ(rows(), "kept=kept@1");
  state_->open_failure = store_error_text("unavailable");
  // With the store failing to open, both calls still come back empty-handed, and neither writes to
  // the log.
  EXPECT_EQ(logged([&] {
              record("dropped");
              EXPECT_TRUE(suggest("kept").empty());
            }),
            "");
}

TEST_F(SearchQueries, UnavailableProfileGivesNoSuggestionsAndARefusedPage) {
  visit("https://k.example/", "kept page", 1, 0);
  const HistoryPageRequest page{"", std::nullopt, std::nullopt, 10};
  // Shows that the page is served and has its one entry before anything is closed, so the refusals
  // below come from the state each case sets.
  ASSERT_EQ(query_history_page(hub(), profile_, page)->size(), 1u);
  EXPECT_EQ(query_recent_history(hub(), profile_, "kept", 10, clock_).size(), 1u);
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, which is why state and
    // profile are handed in as arguments.
    void (*close)(test_support::ProfileHubState& state, core::ids::ProfileId profile);
  };
  static const Case kCases[] = {
      {"session recovery", [](auto& state, auto) { state.recovery = true; }},
      {"degraded", [](auto& state, auto profile) { state.degraded.insert(profile); }},
      {"not registered", [](auto& state, auto) { state.registered.clear(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.close(*state_, profile_);
    EXPECT_TRUE(query_recent_history(hub(), profile_, "kept", 10, clock_).empty());
    // Unavailable is told before the arguments are looked at.
    EXPECT_EQ(query_history_page(hub(), profile_, {"", std::nullopt, std::nullopt, 0}).error(),
              HistoryPageFailure::not_served);
    // Undoes all three closings, whichever one the case used, so that the next case starts from an
    // admitted profile.
    state_->recovery = false;
    state_->degraded.clear();
    state_->registered.insert(profile_);
  }
  EXPECT_EQ(query_history_page(hub(), profile_, {std::string(4'097, 'x'), std::nullopt, std::nullopt, 10}).error(),
            HistoryPageFailure::invalid_arguments);
  // The profile stays admitted here, so a store that will not open is reported as `storage`, apart
  // from `not_served`.
  state_->open_failure = store_error_text("unavailable");
  EXPECT_EQ(query_history_page(hub(), profile_, page).error(), HistoryPageFailure::storage);
}

}  // namespace search_queries_test
}  // namespace nomvel::store
