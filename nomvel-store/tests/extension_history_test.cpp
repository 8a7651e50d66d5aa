// Extension history on a real, migrated profile database file.
#include "nomvel/store/hub/extension_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "profile_hub.hpp"

namespace nomvel::store {
namespace extension_history_test {

namespace request = extension_history_request;
namespace reply = extension_history_reply;

// The manual clock's wall time at its start, 2026-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1'767'225'600;
// 90 days of 86,400 seconds each.
constexpr std::int64_t kNinetyDays = 7'776'000;

// Rows go straight into the database with SQL, requests go through run_extension_history, and side
// effects are read back with SQL or from the hub's records. The clock is set by hand, so what
// counts as recent does not depend on when the test runs.
class ExtensionHistory : public test_support::ProfileDatabaseTest {
 protected:
  void visit(std::string_view url, std::int64_t at, std::string_view title = "t") {
    run(db(), fmt::format("INSERT INTO history (url, title, visited_at) VALUES ('{}', '{}', {})", url, title, at));
  }
  // `count` visits of "https://u<i>.example/" for i below `urls`, one second apart from `at`.
  void visits(int urls, int count, std::int64_t at) {
    // The recursive query yields i from 0 to count - 1 and deals the visits out to the URLs in
    // turn: visits(2, 4, 10) gives u0 the times 10 and 12 and u1 the times 11 and 13. The seed row
    // is always produced, so count must be at least 1.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {} - 1) "
                          "INSERT INTO history (url, title, visited_at) "
                          "SELECT 'https://u' || (i % {}) || '.example/', 't', {} + i FROM n",
                          count, urls, at));
  }
  void page_icon(std::string_view page) {
    run(db(), fmt::format("INSERT INTO page_favicons (page, icon, fetched_at) VALUES ('{}', zeroblob(4096), 1)", page));
  }
  ExtensionHistoryReply ask(ExtensionHistoryRequest asked) { return run_extension_history(hub, kProfile, asked, clock); }
  template <class Reply>
  Reply answer(ExtensionHistoryRequest asked) {
    // A wrong alternative is reported with its index but does not stop the test. An empty reply
    // stands in for it, so the caller's later checks still run and std::get does not throw.
    auto got = ask(std::move(asked));
    EXPECT_TRUE(std::holds_alternative<Reply>(got)) << got.index();
    return std::holds_alternative<Reply>(got) ? std::get<Reply>(got) : Reply{};
  }
  std::vector<std::string> urls_of(const reply::Entries& entries) {
    std::vector<std::string> urls;
    for (const auto& entry : entries.entries) urls.push_back(entry.url);
    return urls;
  }
  // The form in which the hub's flushes list names a step for this profile.
  std::string step(std::string_view what) { return std::string(what) + " " + kProfile.to_string(); }
  std::string urls_left() {
    // group_concat over no rows is NULL, which coalesce turns into an empty text. The inner query
    // sorts the URLs so that the result can be compared as one string.
    return text(db(), "SELECT coalesce(group_concat(url, ' '), '') FROM (SELECT DISTINCT url FROM history ORDER BY url)");
  }

  platform::ManualClock clock;
};

TEST_F(ExtensionHistory, ASearchListsAtMost1000UrlsNewestFirst) {
  visits(1'005, 1'005, 100);
  // A text of blanks filters nothing. The 5,000 asked for is cut to the maximum, so u1004 down to
  // u5 are listed (1004 - 999 = 5).
  const auto found = answer<reply::Entries>(request::Search{"  ", 0, kNow * 10, 5'000});
  ASSERT_EQ(found.entries.size(), EXTENSION_HISTORY_MAX_RESULTS);
  EXPECT_EQ(found.entries.front().url, "https://u1004.example/");
  EXPECT_EQ(found.entries.back().url, "https://u5.example/");
  EXPECT_EQ(answer<reply::Entries>(request::Search{"", 0, kNow, 3}).entries.size(), 3u);
}

TEST_F(ExtensionHistory, ASearchCountsEveryVisitOfAUrlVisitedInTheRange) {
  visits(1, 10, 100);  // 100 to 109
  run(db(), "UPDATE history SET title = 'Newest' WHERE visited_at = 109");
  visit("file:///etc/passwd", 105);
  visit("https://other.example/", 300, "");
  // Only the visit at 104 lies in this range, but it selects the URL as a whole: the title, last
  // time 109 and count 10 come from all its visits.
  const auto found = answer<reply::Entries>(request::Search{"", 104, 105, 10});
  EXPECT_EQ(found.entries, (std::vector<ExtensionHistoryEntry>{{1, "https://u0.example/", "Newest", 109, 10}}));
  // Only public web pages, with display titles; the range end is exclusive.
  EXPECT_EQ(urls_of(answer<reply::Entries>(request::Search{"", 105, 301, 10})),
            (std::vector<std::string>{"https://other.example/", "https://u0.example/"}));
  // The visit at 300 is found, so the start of the range is inclusive. Its stored title is empty
  // and a placeholder is shown instead.
  EXPECT_EQ(answer<reply::Entries>(request::Search{"", 300, 301, 10}).entries.front().title, "Untitled");
}

TEST_F(ExtensionHistory, ASearchTextMatchesItsTermsAsPrefixes) {
  visit("https://alpha.example/", 1, "Garden notes");
  visit("https://beta.example/", 2, "Kitchen");
  // The term matches the start of "Garden" in the title, whatever the case.
  EXPECT_EQ(urls_of(answer<reply::Entries>(request::Search{"gard", 0, 10, 10})),
            std::vector<std::string>{"https://alpha.example/"});
  EXPECT_TRUE(answer<reply::Entries>(request::Search{"zzz", 0, 10, 10}).entries.empty());
  // A text that keeps no term finds nothing rather than everything.
  EXPECT_TRUE(answer<reply::Entries>(request::Search{"\"\"", 0, 10, 10}).entries.empty());
}

TEST_F(ExtensionHistory, VisitsGiveTheNewest1000OldestFirst) {
  // Visits run from time 1 to 1,500, so row id and time are equal. The newest 1,000 are 501 to
  // 1,500, and the oldest of those leads the list.
  visits(1, 1'500, 1);
  const auto listed = answer<reply::Visits>(request::Visits{"https://u0.example/"});
  ASSERT_EQ(listed.visits.size(), 1'000u);
  EXPECT_EQ(listed.visits.front(), (ExtensionHistoryVisit{501, 1, 501}));
  EXPECT_EQ(listed.visits.back(), (ExtensionHistoryVisit{1'500, 1, 1'500}));
  // An unknown URL is answered with an empty list, not with Unavailable.
  EXPECT_TRUE(answer<reply::Visits>(request::Visits{"https://unknown.example/"}).visits.empty());
}

TEST_F(ExtensionHistory, AUrlEntryGroupsOneUrl) {
  visits(2, 4, 10);
  visit("file:///a", 20);
  // Rows alternate u0, u1, u0, u1, so the entry's id 2 is that of u1's earliest row, while 13 is
  // the time of its latest.
  EXPECT_EQ(answer<reply::Entries>(request::UrlEntry{"https://u1.example/"}).entries,
            (std::vector<ExtensionHistoryEntry>{{2, "https://u1.example/", "t", 13, 2}}));
  EXPECT_TRUE(answer<reply::Entries>(request::UrlEntry{"file:///a"}).entries.empty());
  EXPECT_TRUE(answer<reply::Entries>(request::UrlEntry{"https://none.example/"}).entries.empty());
}

TEST_F(ExtensionHistory, TopSitesAreAtMostTenOfTheLast90Days) {
  // u<i> has i + 1 visits, all recent; "old" has the most visits, all older than 90 days.
  for (int i = 0; i < 12; ++i) {
    for (int n = 0; n <= i; ++n) visit(fmt::format("https://u{}.example/", i), kNow - 10);
  }
  // With 20 visits against 12 for u11, this site would lead the list if its age did not rule it
  // out.
  for (int n = 0; n < 20; ++n) visit("https://old.example/", kNow - kNinetyDays - 1);
  visit("https://edge.example/", kNow - kNinetyDays);
  // Asking for 50 still gives ten: u11 with 12 visits down to u2 with 3.
  const auto top = answer<reply::TopSites>(request::TopSites{50});
  ASSERT_EQ(top.sites.size(), TOP_SITES_MAX);
  EXPECT_EQ(top.sites.front(), (ExtensionTopSite{"https://u11.example/", "t"}));
  EXPECT_EQ(top.sites.back().url, "https://u2.example/");
  EXPECT_EQ(answer<reply::TopSites>(request::TopSites{0}).sites.size(), 0u);
  // The wall clock decides what is recent.
  clock.set_wall_now(clock.wall_now() - std::chrono::days(365));
  // A year earlier the 90-day window starts long before the visits to the old site, so its 20
  // visits now count and put it first.
  EXPECT_EQ(answer<reply::TopSites>(request::TopSites{3}).sites.front().url, "https://old.example/");
}

TEST_F(ExtensionHistory, ARangeRemovalListsOnlyUrlsLeftWithoutVisits) {
  visit("https://gone.example/", 50);
  visit("https://kept.example/", 10);
  visit("https://kept.example/", 50);
  visit("https://after.example/", 100);
  page_icon("https://gone.example/");
  page_icon("https://kept.example/");
  // One query lies at the start of the removed range and one at its exclusive end, so only the
  // first is deleted.
  run(db(), "INSERT INTO search_queries VALUES ('q', 'q', 'https://s.example/', 50, 1), "
            "('r', 'r', 'https://s.example/', 100, 1)");
  // Two visits go, at time 50, but only one URL is listed, because the other still has its visit
  // at 10.
  EXPECT_EQ(answer<reply::Removed>(request::DeleteRange{50, 100}),
            (reply::Removed{{"https://gone.example/"}, 2, false}));
  EXPECT_EQ(urls_left(), "https://after.example/ https://kept.example/");
  // A page icon goes only with the last visit of its page.
  EXPECT_EQ(text(db(), "SELECT group_concat(page) FROM page_favicons"), "https://kept.example/");
  EXPECT_EQ(text(db(), "SELECT group_concat(query) FROM search_queries"), "r");
  // The order matters here: the step for the visits comes before the one for the backup.
  EXPECT_EQ(hub.flushes, (std::vector<std::string>{step("visits"), step("backup")}));
}

TEST_F(ExtensionHistory, ARangeOfMoreThan1000UrlsRemovesWithoutListing) {
  // One URL more than the 1,000 that a reply lists.
  visits(1'001, 1'001, 1);
  page_icon("https://u0.example/");
  // The list stays empty, the count is still exact, and the flag tells the caller that the URLs
  // are not named.
  EXPECT_EQ(answer<reply::Removed>(request::DeleteRange{0, 2'000}), (reply::Removed{{}, 1'001, true}));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history"), 0);
  // The icon row stays after an unlisted range removal, although its page has no visits left.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM page_favicons"), 1);
}

TEST_F(ExtensionHistory, RemovingAUrlOrEverything) {
  visit("https://a.example/p", 1);
  visit("https://a.example/p", 2);
  visit("https://b.example/", 3);
  page_icon("https://a.example/p");
  page_icon("https://b.example/");
  run(db(), "INSERT INTO search_queries VALUES ('q', 'q', 'https://s.example/', 50, 1)");
  EXPECT_EQ(answer<reply::Removed>(request::DeleteUrl{"https://a.example/p"}),
            (reply::Removed{{"https://a.example/p"}, 2, false}));
  EXPECT_EQ(text(db(), "SELECT group_concat(page) FROM page_favicons"), "https://b.example/");
  // Removing the same URL again succeeds with nothing listed and a count of zero.
  EXPECT_EQ(answer<reply::Removed>(request::DeleteUrl{"https://a.example/p"}), (reply::Removed{{}, 0, false}));
  // Removing everything sets the flag even though only one visit was left, and names no URL.
  EXPECT_EQ(answer<reply::Removed>(request::DeleteAll{}), (reply::Removed{{}, 1, true}));
  // Counts cannot be negative, so a sum of zero means that all three tables are empty.
  EXPECT_EQ(scalar(db(), "SELECT (SELECT count(*) FROM history) + (SELECT count(*) FROM search_queries) + "
                         "(SELECT count(*) FROM page_favicons)"),
            0);
}

TEST_F(ExtensionHistory, RefusalsAnswerUnavailable) {
  visit("https://a.example/", 1);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*arrange)(test_support::TestProfileHub&);
    bool removal;
    const char* log;  // the start of the line written, or empty
  };
  // Each row breaks one precondition and expects the same reply. Only the last two also write to
  // the log; the others must stay silent.
  static const Case kCases[] = {
      {"unserved", [](auto&) {}, false, ""},
      {"unregistered read", [](auto& h) { h.registered.clear(); }, false, ""},
      {"degraded read", [](auto& h) { h.degraded.insert(kProfile); }, false, ""},
      {"recovery removal", [](auto& h) { h.recovery = true; }, true, ""},
      {"commit fails for an unregistered removal", [](auto& h) { h.registered.clear(); h.commit_fails = true; },
       true, ""},
      {"visits stay buffered", [](auto& h) { h.visits_fail = true; }, true, ""},
      {"backup disposal fails", [](auto& h) { h.disposal_failure = store_error_text("locked"); }, true,
       "store: history removal backup disposal failed for profile 01ARZ3NDEKTSV4RRFFQ69G5FAV: "
       "Invalid parameter name: locked"},
      {"connection refused", [](auto& h) { h.open_failure = store_error_text("gone"); }, false,
       "store: extension history failed for profile 01ARZ3NDEKTSV4RRFFQ69G5FAV: Invalid parameter name: gone"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case keeps one fault from leaking into the next. The profile and its
    // connection have to be set before arrange runs, since some cases clear the registration
    // again.
    hub = test_support::TestProfileHub{};
    hub.registered = {kProfile};
    hub.connections[kProfile] = &db();
    c.arrange(hub);
    ::testing::internal::CaptureStderr();
    // The unserved request is picked by name, as the removal flag can only choose between the
    // other two.
    const auto got = std::string_view(c.name) == "unserved" ? ask(request::Unserved{})
                     : c.removal                          ? ask(request::DeleteAll{})
                                                          : ask(request::Visits{"https://a.example/"});
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::holds_alternative<reply::Unavailable>(got));
    // The whole output is compared, so a second line, or any line in a silent case, fails the
    // test.
    EXPECT_EQ(logged, *c.log ? std::string(c.log) + "\n" : "");
  }
  // Four of the cases ask to delete everything, and none of them may have removed the visit,
  // including the one where disposing of the backup fails.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history"), 1);
}

TEST_F(ExtensionHistory, AFailedRemovalIsLoggedAndRolledBack) {
  visit("https://a.example/", 1);
  // The trigger fires once for each deleted row, so the table needs a row for the removal to fail.
  run(db(), "CREATE TRIGGER refuse BEFORE DELETE ON search_queries BEGIN SELECT RAISE(ABORT, 'no'); END;"
            "INSERT INTO search_queries VALUES ('q', 'q', 'https://s.example/', 1, 1)");
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(std::holds_alternative<reply::Unavailable>(ask(request::DeleteAll{})));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: extension history failed for profile 01ARZ3NDEKTSV4RRFFQ69G5FAV: no\n");
  // ABORT undoes only the statement that failed. Visits deleted earlier in the same removal come
  // back only if the whole transaction is rolled back.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history"), 1);
}

}  // namespace extension_history_test
}  // namespace nomvel::store
