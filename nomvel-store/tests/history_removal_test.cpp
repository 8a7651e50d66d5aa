// Forgetting pages and clearing history on a real, migrated profile database file.
#include "nomvel/store/hub/history_removal.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profile_hub.hpp"

namespace nomvel::store {
namespace history_removal_test {

// Rows are planted by direct SQL, while the commands run through the hub, whose flushes list
// records what was written out or disposed of, in order.
class HistoryRemovalCommands : public test_support::ProfileDatabaseTest {
 protected:
  // Inserts without any URL check. The text goes straight into the SQL, so it must not contain a
  // quotation mark.
  void visit(std::string_view url, std::int64_t at) {
    run(db(), fmt::format("INSERT INTO history (url, title, visited_at) VALUES ('{}', 't', {})", url, at));
  }
  void page_icon(std::string_view page, std::int64_t at) {
    run(db(),
        fmt::format("INSERT INTO page_favicons (page, icon, fetched_at) VALUES ('{}', zeroblob(4096), {})", page, at));
  }
  // One visit, search query, page icon and zoom level at each of the two times, and the blocker statistics.
  void plant_derived(std::int64_t early, std::int64_t late) {
    // A time of 5 gives v5.example, q5 and z5.example, so a test can tell from a name which time
    // survived.
    for (std::int64_t at : {early, late}) {
      visit(fmt::format("https://v{}.example/", at), at);
      page_icon(fmt::format("https://v{}.example/", at), at);
      run(db(), fmt::format("INSERT INTO search_queries VALUES ('q{0}', 'q{0}', 'https://s.example/', {0}, 1);"
                            "INSERT INTO site_zoom VALUES ('z{0}.example', 110, {0})",
                            at));
    }
    // Planted once, outside the loop, because this row belongs to neither of the two times.
    run(db(), "INSERT INTO blocker_statistics VALUES (1, '{\"day\":1,\"days\":[0,0,0,0,0,0,0]}')");
  }
  // The order is visits, search queries, page icons, zoom levels, statistics. One call to
  // plant_derived on an empty profile gives "2 2 2 2 1".
  std::string counts() {
    return text(db(),
                "SELECT (SELECT count(*) FROM history) || ' ' || (SELECT count(*) FROM search_queries) || ' ' || "
                "(SELECT count(*) FROM page_favicons) || ' ' || (SELECT count(*) FROM site_zoom) || ' ' || "
                "(SELECT count(*) FROM blocker_statistics)");
  }
  std::string urls_left() {
    return text(db(), "SELECT group_concat(url, ' ') FROM (SELECT url FROM history ORDER BY id)");
  }
  HistoryRemoval forget(std::vector<std::string> urls) { return forget_history_urls(hub, kProfile, urls); }
  // Builds an entry as it appears in hub.flushes, such as "visits" followed by the profile id.
  std::string step(std::string_view what) { return std::string(what) + " " + kProfile.to_string(); }
};

TEST_F(HistoryRemovalCommands, ForgettingTakesOneTo100Urls) {
  visit("https://a.example/", 1);
  std::vector<std::string> hundred_one(101, "https://a.example/");
  // An empty list and one of 101 are both refused whole; the long list is not cut to its first
  // 100.
  EXPECT_EQ(forget({}), HistoryRemoval{});
  EXPECT_EQ(forget(hundred_one), HistoryRemoval{});
  EXPECT_EQ(urls_left(), "https://a.example/");
  // The backup is never disposed of for a refused list.
  EXPECT_EQ(std::ranges::count(hub.flushes, step("backup")), 0);
  // One hundred copies of one URL are accepted, and the answer is 1 because it counts deleted
  // visits, not URLs.
  hundred_one.pop_back();
  EXPECT_EQ(forget(hundred_one), (HistoryRemoval{true, 1}));
  // The buffered visits were flushed for all three calls, the refused ones included, but the
  // backup was disposed of once.
  EXPECT_EQ(hub.flushes, (std::vector<std::string>{step("visits"), step("visits"), step("visits"), step("backup")}));
}

TEST_F(HistoryRemovalCommands, ForgettingMatchesVisitsByExactTextAndTheIconByPageKey) {
  // The same URL is visited twice, so forgetting it must remove both rows.
  for (std::string_view url :
       {"https://a.example/p?q=1", "https://a.example/p", "https://a.example/p?q=1", "https://a.example/p?q=2"}) {
    visit(url, 1);
  }
  page_icon("https://a.example/p", 1);
  page_icon("https://b.example/", 1);
  // The icon for /p goes because the page key drops the query, while the visit to /p stays because
  // its text differs.
  EXPECT_EQ(forget({"https://a.example/p?q=1"}), (HistoryRemoval{true, 2}));
  EXPECT_EQ(urls_left(), "https://a.example/p https://a.example/p?q=2");
  EXPECT_EQ(text(db(), "SELECT group_concat(page) FROM page_favicons"), "https://b.example/");
  // No visit, but the icon still goes; a text that is no URL removes nothing else.
  EXPECT_EQ(forget({"https://b.example/", "not a url"}), (HistoryRemoval{true, 0}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM page_favicons"), 0);
}

TEST_F(HistoryRemovalCommands, ForgettingADefaultPortQueryAndFragmentDeletesTheKeyOfSchemeHostAndPath) {
  page_icon("https://a.example/p", 1);
  page_icon("https://a.example/p2", 1);
  EXPECT_EQ(forget({"https://a.example:443/p?q=1#top"}), (HistoryRemoval{true, 0}));
  EXPECT_EQ(text(db(), "SELECT group_concat(page) FROM page_favicons"), "https://a.example/p2");
}

TEST_F(HistoryRemovalCommands, ClearingSinceKeepsWhatCameBeforeButAlwaysEmptiesTheStatistics) {
  plant_derived(5, 15);
  // With the cut at 10, the rows of time 15 go and those of time 5 stay. The answer counts visits
  // alone, though four kinds of dated rows were deleted.
  EXPECT_EQ(clear_history(hub, kProfile, 10), (HistoryRemoval{true, 1}));
  EXPECT_EQ(counts(), "1 1 1 1 0");
  EXPECT_EQ(urls_left(), "https://v5.example/");
  EXPECT_EQ(text(db(), "SELECT site FROM site_zoom"), "z5.example");
  // Buffered visits and time records are written out before the backup is disposed of.
  EXPECT_EQ(hub.flushes, (std::vector<std::string>{step("visits"), step("time"), step("backup")}));

  // Together with the row kept from before there are visits at 5, 6 and 16, so clearing without a
  // start time deletes three.
  plant_derived(6, 16);
  EXPECT_EQ(clear_history(hub, kProfile, std::nullopt), (HistoryRemoval{true, 3}));
  EXPECT_EQ(counts(), "0 0 0 0 0");
}

TEST_F(HistoryRemovalCommands, AFailedBackupDisposalLeavesHistoryAndNamesTheProfile) {
  plant_derived(5, 15);
  // The failure comes from the hub, so both commands get as far as the backup and must then stop
  // before deleting anything.
  hub.disposal_failure = store_error_text("session backup source changed during disposal");
  const std::string profile = kProfile.to_string();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clear_history(hub, kProfile, std::nullopt), HistoryRemoval{});
  EXPECT_EQ(forget({"https://v5.example/"}), HistoryRemoval{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: clear_history backup disposal failed for profile " + profile +
                ": Invalid parameter name: session backup source changed during disposal\n"
                "store: forget_history backup disposal failed for profile " +
                profile + ": Invalid parameter name: session backup source changed during disposal\n");
  // Neither command touched a row, not even the statistics.
  EXPECT_EQ(counts(), "2 2 2 2 1");
}

TEST_F(HistoryRemovalCommands, AnUnwritableProfileOrFailedFlushGivesFalseWithoutALogLine) {
  plant_derived(5, 15);
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing and change
    // just the hub they are given.
    void (*arrange)(test_support::TestProfileHub&);
  };
  const Case cases[] = {
      {"pending commit fails",
       [](test_support::TestProfileHub& h) {
         // The profile is no longer registered, and the attempt to commit it fails as well.
         h.registered.clear();
         h.commit_fails = true;
       }},
      {"visits stay buffered", [](test_support::TestProfileHub& h) { h.visits_fail = true; }},
      {"time stays buffered", [](test_support::TestProfileHub& h) { h.time_fails = true; }},
      {"degraded", [](test_support::TestProfileHub& h) { h.degraded = {kProfile}; }},
      {"recovery", [](test_support::TestProfileHub& h) { h.recovery = true; }},
  };
  for (const Case& c : cases) {
    // A new hub for each case keeps flags and recorded flushes from carrying over. It borrows the
    // test's open connection, so the planted rows are the same ones.
    test_support::TestProfileHub fresh;
    fresh.registered = {kProfile};
    fresh.connections[kProfile] = &db();
    c.arrange(fresh);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(clear_history(fresh, kProfile, std::nullopt), HistoryRemoval{}) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    // The backup must survive when a command cannot go on to delete the history.
    EXPECT_EQ(std::ranges::count(fresh.flushes, step("backup")), 0) << c.name;
  }
  // Time records are written even when the pending commit failed.
  test_support::TestProfileHub late;
  // No profile is registered in this hub, and the commit fails.
  late.commit_fails = true;
  EXPECT_EQ(clear_history(late, kProfile, 1), HistoryRemoval{});
  EXPECT_EQ(late.flushes, std::vector<std::string>{step("time")});
  EXPECT_EQ(counts(), "2 2 2 2 1");
}

TEST_F(HistoryRemovalCommands, AStoreFailureRollsEveryDeletionBackAndIsLogged) {
  plant_derived(5, 15);
  // Refusing the delete in one table must also bring back the rows of the other tables.
  run(db(), "CREATE TRIGGER refuse_zoom_delete BEFORE DELETE ON site_zoom BEGIN SELECT RAISE(ABORT, 'kept'); END");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(clear_history(hub, kProfile, std::nullopt), HistoryRemoval{});
  // An SQLite failure is logged with the text of the trigger, and the profile is named.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: clear_history failed for profile " + kProfile.to_string() + ": kept\n");
  EXPECT_EQ(counts(), "2 2 2 2 1");
  EXPECT_TRUE(db().is_autocommit());
}

TEST_F(HistoryRemovalCommands, DisposingOfTheBackupAloneAnswersAndLogsItsFailure) {
  EXPECT_TRUE(dispose_profile_session_backup(hub, kProfile));
  hub.disposal_failure = store_error_text("session backup profile is unavailable");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dispose_profile_session_backup(hub, kProfile));
  // Cleared so that the second failure can come from nothing but the profile that is not
  // registered and cannot be committed.
  hub.disposal_failure.reset();
  hub.registered.clear();
  hub.commit_fails = true;
  EXPECT_FALSE(dispose_profile_session_backup(hub, kProfile));
  // Both causes give the same line, and this command, unlike clearing and forgetting, does not
  // name the profile.
  const std::string line =
      "store: session backup disposal failed: Invalid parameter name: session backup profile is unavailable\n";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
}

}  // namespace history_removal_test
}  // namespace nomvel::store
