// Time and focus queries, on real profile and registry database files.
#include "nomvel/store/hub/time.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "profile_hub_fixture.hpp"

namespace nomvel::store {
namespace time_test {

using core::TimeReportRequest;
using test_support::ProfileHubTest;

constexpr std::int64_t kStart = 480'000;  // an hour number

// Rows go straight into the tables by SQL, past the limits and clean-up of the normal writing
// path, so a test can place any hour it needs.
class TimeQueries : public ProfileHubTest {
 protected:
  void spent(std::int64_t hour, std::string_view place, std::int64_t ms, std::int64_t opens = 0) {
    // The place is pasted between quotes, so it must not contain one itself. An empty place stands
    // for work.
    run(db(), fmt::format("INSERT INTO time_spent (hour, place, spent_ms, opens) VALUES ({}, '{}', {}, {})", hour,
                          place, ms, opens));
  }
  std::optional<TimeReport> query(TimeReportRequest request) { return run_query_time(hub(), profile_, request); }
  static std::vector<TimeTotals> zero_buckets(std::size_t n) { return std::vector<TimeTotals>(n); }
};

TEST_F(TimeQueries, QueriesOutsideTheirBoundsAnswerNone) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The edge is 2^40 - 1. A start at minus this value is still answered, one past it is not.
  constexpr std::int64_t kEdge = 1'099'511'627'775;
  struct Case {
    const char* name;
    std::optional<std::size_t> place_bytes;
    std::int64_t start;
    std::uint32_t step;
    std::uint32_t count;
    bool answered;
  };
  // Only steps of 1 and 24 hours are answered. The count runs from 1 to 31 and a place from 1 to
  // 253 bytes; the values just outside, 0 and 32, 0 and 254, are each refused while the rest of
  // the row is valid.
  constexpr Case kCases[] = {
      {"hourly", std::nullopt, kStart, 1, 1, true},        {"daily, 31 days", 253, kStart, 24, 31, true},
      {"step 2", std::nullopt, kStart, 2, 1, false},       {"step 12", std::nullopt, kStart, 12, 1, false},
      {"count 0", std::nullopt, kStart, 1, 0, false},      {"count 32", std::nullopt, kStart, 1, 32, false},
      {"place of 254 bytes", 254, kStart, 1, 1, false},    {"empty place", 0, kStart, 1, 1, false},
      {"smallest start", std::nullopt, kMin, 1, 1, false}, {"start at the edge", std::nullopt, -kEdge, 24, 31, true},
      {"start past the edge", std::nullopt, kEdge + 1, 1, 1, false},
  };
  const std::string log = logged([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      // No length means no filter, while a length of 0 gives an empty filter, which is refused.
      const auto place = c.place_bytes ? std::optional(std::string(*c.place_bytes, 'p')) : std::nullopt;
      EXPECT_EQ(query({place, c.start, c.step, c.count}).has_value(), c.answered);
    }
  });
  // A query out of bounds is refused silently; nothing may reach the log.
  EXPECT_EQ(log, "");
}

TEST_F(TimeQueries, AnEmptyWeekGivesSevenZeroBuckets) {
  // The buckets come from the request and not from the rows, so a week without data still has
  // seven of them.
  EXPECT_EQ(query({std::nullopt, kStart, 24, 7}), (TimeReport{zero_buckets(7), {}, {}}));
}

TEST_F(TimeQueries, BucketsSplitBrowseFromWorkAndThePreviousWindowIsJustBefore) {
  spent(kStart, "a.example", 100);
  spent(kStart, "", 40);  // work: counted, never listed
  spent(kStart + 23, "b.example", 7);
  spent(kStart + 24, "a.example", 5);
  spent(kStart + 48, "a.example", 1'000);  // past the window
  spent(kStart - 1, "a.example", 3);       // the previous window ...
  spent(kStart - 48, "", 9);               // ... from its first hour
  spent(kStart - 49, "a.example", 1'000);  // before it
  const auto report = query({std::nullopt, kStart, 24, 2});
  ASSERT_TRUE(report);
  // The first bucket covers kStart to kStart + 23: 100 + 7 = 107 ms of browsing and 40 of work.
  // The second holds only the 5 ms at kStart + 24.
  EXPECT_EQ(report->buckets, (std::vector<TimeTotals>{{107, 40}, {5, 0}}));
  // The previous window has the same 48 hours and starts at kStart - 48, so the 9 ms there count
  // and the row one hour earlier does not.
  EXPECT_EQ(report->previous, (TimeTotals{3, 9}));
  EXPECT_EQ(report->places, (std::vector<TimePlace>{{"a.example", 105, 0, {100, 5}}, {"b.example", 7, 0, {7, 0}}}));

  // A place filter narrows buckets, previous totals and places alike.
  const auto filtered = query({"b.example", kStart, 24, 2});
  ASSERT_TRUE(filtered);
  // The 40 ms of work vanish too, because an empty place does not match the filter.
  EXPECT_EQ(filtered->buckets, (std::vector<TimeTotals>{{7, 0}, {0, 0}}));
  EXPECT_EQ(filtered->previous, (TimeTotals{}));
  EXPECT_EQ(filtered->places, (std::vector<TimePlace>{{"b.example", 7, 0, {7, 0}}}));
}

TEST_F(TimeQueries, PlacesAreTheFiftyLeadingAndOnlyFourCarryASeries) {
  // Sites come in pairs of equal time: 58 and 59 both get 1,000 + 29 * 10 = 1,290 ms. The hour
  // goes by i % 3, so site 58 falls into the middle bucket.
  for (int i = 0; i < 60; ++i) spent(kStart + i % 3, fmt::format("site{:02}.example", i), 1'000 + (i / 2) * 10);
  spent(kStart, "opened.example", 0, 3);  // opened but no time: listed, with 0 ms
  spent(kStart, "idle.example", 0, 0);    // neither: left out
  const auto report = query({std::nullopt, kStart, 1, 3});
  ASSERT_TRUE(report);
  ASSERT_EQ(report->places.size(), 50u);
  // Equal time goes by name.
  EXPECT_EQ(report->places[0].place, "site58.example");
  EXPECT_EQ(report->places[1].place, "site59.example");
  EXPECT_EQ(report->places[0].series, (std::vector<std::int64_t>{0, 1'290, 0}));
  // Places from the fifth on carry an empty series, not one of zeros.
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(report->places[i].series.size(), i < 4 ? 3u : 0u) << i;
  // With 60 sites ahead of it, this place is cut from the first report. The filter makes it the
  // only one, so it also gets a series.
  const auto opened = query({"opened.example", kStart, 1, 3});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->places, (std::vector<TimePlace>{{"opened.example", 0, 3, {0, 0, 0}}}));
  EXPECT_TRUE(query({"idle.example", kStart, 1, 3})->places.empty());
}

TEST_F(TimeQueries, AQueryWaitsForNoQueuedBatchAndNeedsAnAdmittedProfile) {
  // The drain answers false for this profile, which means its queued batches could not be written
  // first. The query then gives no answer instead of one that leaves them out.
  spent(kStart, "a.example", 10);
  // Batches still queued for the profile (held by their back-off): no answer from behind them.
  hub().set_activity_drain([&](const ActivityKey& key) { return key.profile != profile_; });
  EXPECT_FALSE(query({std::nullopt, kStart, 1, 1}));
  hub().set_activity_drain({});
  EXPECT_TRUE(query({std::nullopt, kStart, 1, 1}));

  state_->recovery = true;
  EXPECT_FALSE(query({std::nullopt, kStart, 1, 1}));
  state_->recovery = false;
  state_->degraded.insert(profile_);
  EXPECT_FALSE(query({std::nullopt, kStart, 1, 1}));
  state_->degraded.clear();

  // A profile of the pending session: the session is committed first.
  const auto fresh = core::ids::ProfileId::generate();
  EXPECT_FALSE(run_query_time(hub(), fresh, {std::nullopt, kStart, 1, 1}));
  hub().set_pending_session_commit([&] {
    state_->registered.insert(fresh);
    return true;
  });
  EXPECT_EQ(run_query_time(hub(), fresh, {std::nullopt, kStart, 1, 1}), (TimeReport{zero_buckets(1), {}, {}}));
}

// ---- Focus days ----

class FocusQueries : public ProfileHubTest {
 protected:
  // The start only has to differ between sessions and is unrelated to the day, which is passed on
  // its own.
  void session(std::int64_t started_ms, std::int64_t day, std::int64_t focused_ms, bool completed) {
    run(hub().registry_connection(),
        fmt::format("INSERT INTO focus_sessions (started_ms, ended_ms, day, focused_ms, rounds, completed) "
                    "VALUES ({0}, {0} + 1, {1}, {2}, 1, {3})",
                    started_ms, day, focused_ms, completed ? 1 : 0));
  }
};

TEST_F(FocusQueries, DaysWithSessionsAscend) {
  session(1, 20'000, 100, true);
  session(2, 20'000, 50, false);
  session(3, 20'000, 25, true);
  session(4, 19'998, 10, true);
  session(5, 20'031, 10, true);  // past the window
  // The window runs from 19,997 up to but not including 20,028. Day 20,000 sums to 100 + 50 + 25 =
  // 175 ms over 3 sessions, 2 of them completed. Days without a session are left out, unlike the
  // time buckets.
  EXPECT_EQ(run_query_focus(hub(), 19'997, 31),
            (std::vector<FocusDay>{{19'998, 10, 1, 1}, {20'000, 175, 3, 2}}));
  // An empty list is an answer; a refused query gives none.
  EXPECT_EQ(run_query_focus(hub(), 30'000, 1), std::vector<FocusDay>{});
}

TEST_F(FocusQueries, QueriesOutsideTheirBoundsOrInRecoveryAnswerNone) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(run_query_focus(hub(), 0, 0));
  EXPECT_FALSE(run_query_focus(hub(), 0, 32));
  // The end, start + count, must fit the type: kMax - 3 + 5 would overflow, while kMax - 5 + 5 is
  // exactly kMax.
  EXPECT_FALSE(run_query_focus(hub(), kMax - 3, 5));
  EXPECT_TRUE(run_query_focus(hub(), kMax - 5, 5));
  // Focus batches have a key without a profile, so this drain holds back just those.
  hub().set_activity_drain([](const ActivityKey& key) { return key.profile.has_value(); });
  EXPECT_FALSE(run_query_focus(hub(), 0, 7));
  hub().set_activity_drain({});
  state_->recovery = true;
  EXPECT_FALSE(run_query_focus(hub(), 0, 7));
}

}  // namespace time_test
}  // namespace nomvel::store
