/*
 * Checks how browsing time is measured and how focus sessions run. A tracker turns changes of the
 * active site into closed spans and visits, a bounded table splits the spans into hour buckets per
 * profile, and a flush hands each profile's batch to a callback. Focus sessions advance only when
 * asked for their status with a given time, walking through all phases that ended since. Times are
 * passed in as plain numbers, so no test waits for a clock. The last part covers local hours and
 * days, which depend on the process's time zone.
 */
#include "nomvel/core/time_focus.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/platform/time_zone.hpp"

namespace time_focus_test {

using namespace nomvel::core;
using std::chrono::milliseconds;

constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;
// Stands in for a span without end and for the last representable time.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Ids differ only in their low half, so they sort by n. The tests that expect profiles in
// ascending order rely on this.
ids::ProfileId profile(std::uint64_t n) { return ids::ProfileId(Ulid{0, n}); }

// Makes the instants from which the tracker measures durations. The wall-clock milliseconds passed
// beside them only date a span's end, so the two scales may differ, as they do by 100,000 in the
// switching test.
ActiveSiteTracker::Instant at(std::int64_t ms) { return ActiveSiteTracker::Instant{} + milliseconds(ms); }

// ---------------------------------------------------------------------------------------------------------------
// Buckets.

TEST(TimeBuckets, HourNumbersRoundTowardMinusInfinity) {
  // Integer division in C++ truncates toward zero and would put -1 ms into hour 0 together with
  // the first hour after the epoch. Flooring gives -1, and one millisecond before -1:00 gives -2.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0}, {kHour - 1, 0}, {kHour, 1}, {-1, -1}, {-kHour, -1}, {-kHour - 1, -2},
  };
  for (const auto& [ms, hour] : cases) EXPECT_EQ(hour_number(ms), hour) << ms;
}

TEST(TimeBuckets, SpansSplitAtHourBoundariesLaterPartFirst) {
  struct Case {
    std::int64_t end;
    std::int64_t duration;
    std::vector<std::pair<std::int64_t, std::int64_t>> hours;  // (hour, ms)
  };
  const Case cases[] = {
      // 90 minutes ending 10:30: 30 minutes in hour 10, the other 60 in hour 9.
      {10 * kHour + 30 * kMinute, 90 * kMinute, {{10, 30 * kMinute}, {9, 60 * kMinute}}},
      // Ending exactly at 11:00 belongs to hour 10.
      {11 * kHour, 60 * kMinute, {{10, 60 * kMinute}}},
      {11 * kHour, 1, {{10, 1}}},
      // Before the epoch the hours floor: -0:30 back to -1:30 is half in hour -1, half in hour -2.
      {-30 * kMinute, 60 * kMinute, {{-1, 30 * kMinute}, {-2, 30 * kMinute}}},
      {5 * kHour, 2 * kHour + 1, {{4, kHour}, {3, kHour}, {2, 1}}},
  };
  for (const auto& c : cases) {
    TimeBucketTable table;
    // The third field is the span's end, and its start is the end minus the duration. For an end
    // of 5:00 and 2 hours and 1 ms, hours 4 and 3 are filled and 1 ms is left for hour 2.
    time_add_span_by_hour(table, {profile(1), "a.com", c.end, c.duration});
    // The lookups below would miss a stray bucket, such as an empty one for hour 11 when a span
    // ends exactly at 11:00. The size catches it.
    EXPECT_EQ(table.size(), c.hours.size()) << c.end;
    for (const auto& [hour, ms] : c.hours) {
      const auto b = table.bucket(profile(1), hour, "a.com");
      ASSERT_TRUE(b) << c.end << " hour " << hour;
      EXPECT_EQ(b->millis, ms) << c.end << " hour " << hour;
      // Spans add time only; visits are counted by a separate call.
      EXPECT_EQ(b->visits, 0u);
    }
  }
}

// The table holds 4096 keys, a key being profile, hour and site. When it is full, a new key is
// dropped without an error, while a key already held keeps growing.
TEST(TimeBuckets, FullTableDropsNewKeysOnly) {
  TimeBucketTable table;
  for (std::int64_t h = 0; h < 4096; ++h) table.count_visit(profile(1), "a.com", h * kHour);
  ASSERT_EQ(table.size(), 4096u);

  table.count_visit(profile(1), "b.com", 0);
  // The same site and hour under another profile is a new key and is dropped too.
  time_add_span_by_hour(table, {profile(2), "a.com", kHour, kMinute});
  EXPECT_EQ(table.size(), 4096u);
  EXPECT_FALSE(table.bucket(profile(1), 0, "b.com"));

  table.count_visit(profile(1), "a.com", 5);
  time_add_span_by_hour(table, {profile(1), "a.com", kHour, kMinute});
  // Hour 0 has one visit from the filling loop and one from the call at 5 ms. The span ends
  // exactly at 1:00, so its minute belongs to hour 0.
  EXPECT_EQ(table.bucket(profile(1), 0, "a.com"), (TimeBucket{0, "a.com", kMinute, 2}));
}

TEST(TimeBuckets, AnEndlessSpanFillsTheTableAndStops) {
  TimeBucketTable table;
  const std::int64_t end = 1000 * kHour + 7;
  // The duration covers about 2.56 trillion hours, so the work has to be bounded by the table and
  // not by the span. Since the latest part goes in first, the newest hours are the ones kept: 1000
  // down to -3095, which makes 4096.
  time_add_span_by_hour(table, {profile(1), std::nullopt, end, kI64Max});
  ASSERT_EQ(table.size(), 4096u);
  EXPECT_EQ(table.bucket(profile(1), 1000, std::nullopt)->millis, 7);
  EXPECT_EQ(table.bucket(profile(1), 999, std::nullopt)->millis, kHour);
  EXPECT_EQ(table.bucket(profile(1), 1000 - 4095, std::nullopt)->millis, kHour);
  EXPECT_FALSE(table.bucket(profile(1), 1000 - 4096, std::nullopt));
}

TEST(TimeBuckets, AFullTableStillFeedsTheSpansOwnOlderHours) {
  TimeBucketTable table;
  // Three old hours of this site, the rest of the table taken by another profile.
  for (const std::int64_t h : {-500, -20, 3}) table.count_visit(profile(1), "a.com", h * kHour);
  // The three old hours are in place already, so the other profile takes the remaining 4093 keys.
  for (std::int64_t h = 0; table.size() < 4096; ++h) table.count_visit(profile(2), "x.com", h * kHour);

  // From -20:30 to 10:00 of a span far longer than the table: only the held hours -20 and 3 take time; -500 lies
  // before the span's start.
  time_add_span_by_hour(table, {profile(1), "a.com", 10 * kHour, 30 * kHour + 30 * kMinute});
  // Hours 9 to 4 have no bucket and cannot get one, yet the walk must not end at the first missing
  // key, or hours 3 and -20 would lose their time.
  EXPECT_EQ(table.bucket(profile(1), 3, "a.com")->millis, kHour);
  EXPECT_EQ(table.bucket(profile(1), -20, "a.com")->millis, kHour);
  EXPECT_EQ(table.bucket(profile(1), -500, "a.com")->millis, 0);

  // The endless span now starts long before hour -500, so that bucket gets a full hour as well,
  // and still no key is added.
  time_add_span_by_hour(table, {profile(1), "a.com", 10 * kHour, kI64Max});
  EXPECT_EQ(table.bucket(profile(1), -500, "a.com")->millis, kHour);
  EXPECT_EQ(table.size(), 4096u);
}

// Signed overflow is undefined in C++, and an unsigned count would wrap to a small number. Both
// sums stop at their limit instead: the visits 0xFFFFFFFE + 5 become 0xFFFFFFFF. Time is also held
// at the lower limit, as returned batches may carry negative values.
TEST(TimeBuckets, AdditionsSaturate) {
  TimeBucketTable table;
  table.return_batch(profile(1), std::vector<TimeBucket>{{7, "a.com", kI64Max - 5, 0xFFFFFFFEu}});
  table.return_batch(profile(1), std::vector<TimeBucket>{{7, "a.com", 10, 5}});
  EXPECT_EQ(table.bucket(profile(1), 7, "a.com"), (TimeBucket{7, "a.com", kI64Max, 0xFFFFFFFFu}));
  table.return_batch(profile(1), std::vector<TimeBucket>{{8, std::nullopt, std::numeric_limits<std::int64_t>::min(), 0}});
  table.return_batch(profile(1), std::vector<TimeBucket>{{8, std::nullopt, -1, 0}});
  EXPECT_EQ(table.bucket(profile(1), 8, std::nullopt)->millis, std::numeric_limits<std::int64_t>::min());
}

// A batch is sorted by hour, then by site, with the bucket without a site before the named ones.
// Insertion order plays no part: profile 3 is added first and listed last.
TEST(TimeBuckets, BatchesAreTakenPerProfileInKeyOrderAndCanBeReturned) {
  TimeBucketTable table;
  table.count_visit(profile(3), "b.com", 2 * kHour);
  time_add_span_by_hour(table, {profile(1), "b.com", 2 * kHour + 10, 10});
  time_add_span_by_hour(table, {profile(1), std::nullopt, 2 * kHour + 10, 4});
  table.count_visit(profile(1), "a.com", 2 * kHour);
  table.count_visit(profile(1), "z.com", kHour);

  EXPECT_EQ(table.profiles_present(), (std::vector<ids::ProfileId>{profile(1), profile(3)}));
  // Taking a batch removes it from the table, so whoever takes it must return it if it could not
  // be delivered.
  const auto batch = table.take_profile_batch(profile(1));
  EXPECT_EQ(batch, (std::vector<TimeBucket>{{1, "z.com", 0, 1},
                                            {2, std::nullopt, 4, 0},
                                            {2, "a.com", 0, 1},
                                            {2, "b.com", 10, 0}}));
  EXPECT_EQ(table.profiles_present(), (std::vector<ids::ProfileId>{profile(3)}));

  // A visit arrives while the batch is out. Returning the batch adds to that bucket instead of
  // replacing it, hence 2 visits. The size is 5: four buckets of profile 1 and one of profile 3.
  table.count_visit(profile(1), "a.com", 2 * kHour);
  table.return_batch(profile(1), batch);
  EXPECT_EQ(table.bucket(profile(1), 2, "a.com")->visits, 2u);
  EXPECT_EQ(table.size(), 5u);
}

// ---------------------------------------------------------------------------------------------------------------
// Tracker.

TEST(ActiveSiteTracker, SwitchesCloseSpansAndCountVisitsPerProfile) {
  ActiveSiteTracker t;
  struct Step {
    std::optional<SiteTarget> next;
    std::int64_t t;
    std::optional<ClosedSpan> span;
    std::optional<SiteVisit> visit;
  };
  const SiteTarget a_x{profile(1), "x.com"}, a_y{profile(1), "y.com"}, b_y{profile(2), "y.com"};
  // A profile can be active without a site. Its time is recorded under no site, but it makes no
  // visit and does not displace the profile's last site, so going back to y.com is not a new
  // visit.
  const SiteTarget a_none{profile(1), std::nullopt};
  // One tracker runs through all the steps, so each row depends on those before it. In the fourth
  // row x.com has been active from 1000 to 6500, which gives 5500 ms.
  const Step steps[] = {
      {std::nullopt, 0, std::nullopt, std::nullopt},
      {a_x, 1000, std::nullopt, SiteVisit{profile(1), "x.com"}},
      {a_x, 5000, std::nullopt, std::nullopt},  // same target: nothing, the start stays at 1000
      {a_y, 6500, ClosedSpan{profile(1), "x.com", 106'500, 5500}, SiteVisit{profile(1), "y.com"}},
      {b_y, 7000, ClosedSpan{profile(1), "y.com", 107'000, 500}, SiteVisit{profile(2), "y.com"}},
      {a_y, 7000, std::nullopt, std::nullopt},  // not a whole millisecond; y.com is a's last site already
      {a_none, 9000, ClosedSpan{profile(1), "y.com", 109'000, 2000}, std::nullopt},
      {a_y, 9001, ClosedSpan{profile(1), std::nullopt, 109'001, 1}, std::nullopt},
      {std::nullopt, 9500, ClosedSpan{profile(1), "y.com", 109'500, 499}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto r = t.switch_target(s.next, at(s.t), 100'000 + s.t);
    EXPECT_EQ(r.span, s.span) << "step " << i;
    EXPECT_EQ(r.visit, s.visit) << "step " << i;
  }
  EXPECT_FALSE(t.active());
}

TEST(ActiveSiteTracker, CloseNowKeepsTheStartAndForgetDropsTheProfile) {
  ActiveSiteTracker t;
  t.switch_target(SiteTarget{profile(1), "x.com"}, at(0), 0);
  // Less than a whole millisecond yields no span.
  EXPECT_FALSE(t.close_now(at(0) + std::chrono::microseconds(900), 0));
  EXPECT_EQ(t.close_now(at(40), 40)->duration_ms, 40);
  // The result is 70 and not 30, because closing does not move the start. Adding both results to a
  // table would count the first 40 ms twice; a flush avoids this by moving the start itself.
  EXPECT_EQ(t.close_now(at(70), 70)->duration_ms, 70);

  t.switch_target(SiteTarget{profile(2), "x.com"}, at(100), 100);
  t.forget(profile(1));
  ASSERT_TRUE(t.active());  // profile 2 is untouched
  // Profile 1's last site is gone, so coming back to the same site is a visit again.
  EXPECT_TRUE(t.switch_target(SiteTarget{profile(1), "x.com"}, at(200), 200).visit);
  // Forgetting the active profile also discards its running span, so nothing is left to close.
  t.forget(profile(1));
  EXPECT_FALSE(t.active());
  EXPECT_FALSE(t.close_now(at(300), 300));
}

TEST(ActiveSiteTracker, FlushCountsOnceAndReturnsRefusedBatches) {
  ActiveSiteTracker t;
  TimeBucketTable table;
  table.count_visit(profile(2), "b.com", 0);
  // The visit returned here is not put into the table, which is why the bucket checked at the end
  // has 0 visits.
  t.switch_target(SiteTarget{profile(1), "a.com"}, at(0), 10 * kHour);

  std::vector<std::pair<ids::ProfileId, std::int64_t>> handed;
  // The callback's answer decides what happens to the batch: true means it was taken over, false
  // puts it back into the table. The cutoff reaches it unchanged.
  const auto refuse_profile_2 = [&](ids::ProfileId p, std::span<const TimeBucket> batch, std::int64_t cutoff) {
    handed.emplace_back(p, cutoff);
    EXPECT_EQ(batch.size(), 1u);
    return p != profile(2);
  };
  flush_time_buckets(t, table, at(30 * kMinute), 10 * kHour + 30 * kMinute, 77, refuse_profile_2);
  // The running span of profile 1 is added to the table before the batches are taken. Otherwise
  // only profile 2 would be handed over.
  EXPECT_EQ(handed, (std::vector<std::pair<ids::ProfileId, std::int64_t>>{{profile(1), 77}, {profile(2), 77}}));
  EXPECT_EQ(table.profiles_present(), (std::vector<ids::ProfileId>{profile(2)}));

  // The start moved to the flush: the next flush hands over only the time since.
  std::vector<TimeBucket> second;
  flush_time_buckets(t, table, at(40 * kMinute), 10 * kHour + 40 * kMinute, 77,
                     [&](ids::ProfileId p, std::span<const TimeBucket> batch, std::int64_t) {
                       if (p == profile(1)) second.assign(batch.begin(), batch.end());
                       return true;
                     });
  // The site has been active for 40 minutes, but 30 of them went out with the first flush.
  EXPECT_EQ(second, (std::vector<TimeBucket>{{10, "a.com", 10 * kMinute, 0}}));
  EXPECT_EQ(table.size(), 0u);
}

// ---------------------------------------------------------------------------------------------------------------
// Focus.

FocusSession new_session(std::uint16_t minutes, bool breaks, std::int64_t start = 0) {
  FocusSession s;
  s.plan = {minutes, breaks};
  s.started_ms = start;
  s.phase_started_ms = start;
  s.phase_ends_ms = start + minutes * kMinute;
  return s;
}

// One phase at a time, as plainly as the rules read, for comparison with the real walk.
void walk_by_hand(FocusSession& s, std::int64_t now, std::vector<FocusPhaseChange>& changes) {
  // A phase is over at the very millisecond it ends. The walk does not look at plan.breaks, so it
  // serves only for plans with breaks.
  while (now >= s.phase_ends_ms) {
    const auto left = s.phase;
    if (left == FocusPhase::Focus) {
      // The round is counted before the break is chosen, so the fourth round leads to the long
      // break. Its actual length is added, not the planned one.
      ++s.rounds;
      s.focused_ms += s.phase_ends_ms - s.phase_started_ms;
      s.phase = s.rounds % 4 == 0 ? FocusPhase::LongBreak : FocusPhase::Break;
    } else {
      s.phase = FocusPhase::Focus;
    }
    // A fifth of the round, held between 3 and 20 minutes: 25 gives 5, 10 gives 2 and is raised to
    // 3, 180 gives 36 and is cut to 20.
    const std::int64_t short_break = std::min<std::int64_t>(std::max<std::int64_t>(s.plan.minutes / 5, 3), 20);
    const std::int64_t minutes = s.phase == FocusPhase::Focus  ? s.plan.minutes
                                 : s.phase == FocusPhase::Break ? short_break
                                                                : std::min<std::int64_t>(3 * short_break, 30);
    // The new phase starts where the old one ended, not at the current time, so a late call does
    // not shift the schedule. The start must be set before the end is moved on.
    s.phase_started_ms = s.phase_ends_ms;
    s.phase_ends_ms += minutes * kMinute;
    changes.push_back({left, s.phase});
  }
}

TEST(FocusTimer, BreakLengthsFollowThePlan) {
  struct Case {
    std::uint16_t minutes;
    std::uint32_t short_break, long_break;
  };
  // The long break is three short ones but at most 30 minutes. A 60-minute round has a 12-minute
  // break, and 36 is cut to 30.
  for (const auto& c : {Case{25, 5, 15}, Case{10, 3, 9}, Case{180, 20, 30}, Case{5, 3, 9}, Case{50, 10, 30},
                        Case{60, 12, 30}, Case{100, 20, 30}}) {
    const auto b = focus_break_minutes(c.minutes);
    EXPECT_EQ(b.short_break, c.short_break) << c.minutes;
    EXPECT_EQ(b.long_break, c.long_break) << c.minutes;
  }
}

TEST(FocusTimer, AFullCycleEndsWithALongBreakAfterTheFourthRound) {
  auto s = new_session(25, true);
  // F 0-25, B 25-30, F 30-55, B 55-60, F 60-85, B 85-90, F 90-115, LB 115-130, F 130-155.
  const auto status = focus_session_status(s, 130 * kMinute);
  using P = FocusPhase;
  EXPECT_EQ(status.changes, (std::vector<FocusPhaseChange>{{P::Focus, P::Break},
                                                           {P::Break, P::Focus},
                                                           {P::Focus, P::Break},
                                                           {P::Break, P::Focus},
                                                           {P::Focus, P::Break},
                                                           {P::Break, P::Focus},
                                                           {P::Focus, P::LongBreak},
                                                           {P::LongBreak, P::Focus}}));
  EXPECT_EQ(status.change_count, 8u);
  EXPECT_FALSE(status.finished);
  EXPECT_EQ(s.phase, P::Focus);
  EXPECT_EQ(s.phase_started_ms, 130 * kMinute);
  EXPECT_EQ(s.phase_ends_ms, 155 * kMinute);
  EXPECT_EQ(s.rounds, 4u);
  EXPECT_EQ(s.focused_ms, 100 * kMinute);

  // Nothing more happens before the round ends.
  EXPECT_EQ(focus_session_status(s, 155 * kMinute - 1).change_count, 0u);
}

TEST(FocusTimer, WithoutBreaksTheFirstRoundFinishesTheSession) {
  auto s = new_session(10, false, 1000);
  EXPECT_FALSE(focus_session_status(s, 1000 + 10 * kMinute - 1).finished);
  // Although asked three hours later, the session is recorded as finished when its round ended, at
  // 601,000 ms. The change to no phase marks the end of the session.
  const auto status = focus_session_status(s, 1000 + 3 * kHour);
  ASSERT_TRUE(status.finished);
  EXPECT_EQ(*status.finished, (FocusFinished{1000, 1000 + 10 * kMinute, 10 * kMinute, 1}));
  EXPECT_EQ(status.changes, (std::vector<FocusPhaseChange>{{FocusPhase::Focus, std::nullopt}}));
}

TEST(FocusTimer, ALongAbsenceWalksEveryPhaseYetListsOnlyTheLatest) {
  for (const std::uint16_t minutes : {5, 25, 180}) {
    auto fast = new_session(minutes, true);
    fast.phase = FocusPhase::Break;  // begin mid-cycle, in a break shorter than its full length
    fast.phase_ends_ms = 2 * kMinute;
    // Copied before the first walk, since both walks alter the session they are given.
    auto by_hand = fast;
    const std::int64_t now = 3 * 24 * kHour + 17 * kMinute;

    const auto status = focus_session_status(fast, now);
    std::vector<FocusPhaseChange> all;
    walk_by_hand(by_hand, now, all);
    EXPECT_EQ(fast, by_hand) << minutes;
    EXPECT_EQ(status.change_count, all.size()) << minutes;
    // Makes sure the list really was shortened, and that stepping back from the end below stays
    // inside the vector.
    ASSERT_GT(all.size(), kMaxListedPhaseChanges);
    EXPECT_EQ(status.changes, std::vector<FocusPhaseChange>(all.end() - kMaxListedPhaseChanges, all.end()))
        << minutes;
  }
}

TEST(FocusTimer, DamagedAndDistantSessionsStayBounded) {
  FocusSession damaged;  // phase end 0 and a zero-minute plan, as a damaged stored value might hold
  // A round without length must not keep the walk from moving on. The checks below hold the rule
  // for any walked session: the current phase has begun and ends after the given time.
  damaged.plan = {0, true};
  auto status = focus_session_status(damaged, kI64Max / 2);
  EXPECT_GT(damaged.phase_ends_ms, kI64Max / 2);
  EXPECT_LE(damaged.phase_started_ms, kI64Max / 2);
  EXPECT_EQ(status.changes.size(), kMaxListedPhaseChanges);

  auto s = new_session(25, true);
  // A full cycle lasts 130 minutes, so this time lies more than a trillion cycles away. Walking
  // phase by phase, as walk_by_hand does, would take far too long.
  status = focus_session_status(s, kI64Max);
  // Worked out separately: 4,729,934,377,874 rounds of 25 minutes fit before the last representable time; the
  // round after them cannot end and runs on.
  EXPECT_EQ(s.phase, FocusPhase::Focus);
  EXPECT_EQ(s.phase_started_ms, 9'223'372'036'854'000'000);
  // The last round starts 775,807 ms before the largest value, less than its 25 minutes. Its end
  // is capped there instead of overflowing.
  EXPECT_EQ(s.phase_ends_ms, kI64Max);
  // This is 4,729,934,377,874 rounds of 1,500,000 ms each; the unfinished round is not included.
  EXPECT_EQ(s.focused_ms, 7'094'901'566'811'000'000);
  // The count stops growing near the largest value but keeps its place among four: 4,729,934,377,874 is 2 mod 4.
  EXPECT_EQ(s.rounds, 0xFFFF'FFFEu);
}

TEST(FocusTimer, FocusedMillisCountTheRunningRound) {
  auto s = new_session(25, true);
  // Stands for time from earlier rounds, to which the running round is added.
  s.focused_ms = 1000;
  EXPECT_EQ(focused_millis(s, 10 * kMinute), 1000 + 10 * kMinute);
  // The running round counts for no more than its length, even if the session has not been walked
  // on yet. A time before its start counts as zero, not as negative.
  EXPECT_EQ(focused_millis(s, 99 * kMinute), 1000 + 25 * kMinute);
  EXPECT_EQ(focused_millis(s, -5), 1000);
  s.phase = FocusPhase::Break;
  EXPECT_EQ(focused_millis(s, 10 * kMinute), 1000);
}

TEST(FocusTimer, AllowancesAreShortBoundedAndPerSite) {
  auto s = new_session(25, true);
  // Two minutes before the round ends an allowance lasts those two minutes.
  ASSERT_TRUE(focus_add_interval(s, "a.com", 23 * kMinute));
  // An allowance normally lasts five minutes and would end at minute 28, but it is cut to the end
  // of the round.
  EXPECT_EQ(s.allowances, (std::vector<FocusAllowance>{{"a.com", 25 * kMinute}}));

  s.allowances.clear();
  // All of these run until minute 6.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(focus_add_interval(s, "s" + std::to_string(i) + ".com", kMinute));
  EXPECT_FALSE(focus_add_interval(s, "late.com", kMinute));  // the 33rd
  EXPECT_EQ(s.allowances.size(), 32u);
  // The same site again replaces its own allowance.
  EXPECT_TRUE(focus_add_interval(s, "s0.com", 2 * kMinute));
  // The renewed allowance moves to the end of the list. It replaces an entry, so it is accepted
  // although the list is full.
  EXPECT_EQ(s.allowances.back(), (FocusAllowance{"s0.com", 7 * kMinute}));
  EXPECT_EQ(s.allowances.size(), 32u);
  // Once the first allowances ran out there is room again.
  EXPECT_TRUE(focus_add_interval(s, "late.com", 6 * kMinute));
  // At minute 6 the 31 allowances from minute 1 are over. What remains is s0.com, which runs until
  // minute 7, and the new one.
  EXPECT_EQ(s.allowances.size(), 2u);

  auto on_break = new_session(25, true);
  on_break.phase = FocusPhase::Break;
  EXPECT_FALSE(focus_add_interval(on_break, "a.com", kMinute));
  // The phase still says focus, as nobody has asked for the status, but the time has reached the
  // round's end and that decides.
  EXPECT_FALSE(focus_add_interval(s, "b.com", 25 * kMinute));  // the round is over
}

TEST(FocusTimer, ShutSitesOnlyDuringARunningFocusPhase) {
  auto s = new_session(25, true);
  // The first allowance ends exactly at the time asked about and therefore no longer counts.
  s.allowances = {{"old.com", 60'000}, {"a.com", 120'000}};
  const std::vector<std::string> shut = {"a.com", "b.com"};
  const auto now = shut_sites_now(s, shut, 60'000);
  ASSERT_TRUE(now);
  // A site with an allowance stays in the list of shut sites. Whoever uses the result must look at
  // both lists.
  EXPECT_EQ(now->sites, shut);
  EXPECT_EQ(now->allowances, (std::vector<FocusAllowance>{{"a.com", 120'000}}));

  EXPECT_FALSE(shut_sites_now(s, {}, 60'000));
  // Nothing is shut from the round's end on, even before the session has been moved to its break.
  EXPECT_FALSE(shut_sites_now(s, shut, 25 * kMinute));
  s.phase = FocusPhase::LongBreak;
  EXPECT_FALSE(shut_sites_now(s, shut, 60'000));
}

TEST(FocusTimer, StatusDropsExpiredAllowances) {
  auto s = new_session(25, true);
  s.allowances = {{"a.com", 5 * kMinute}, {"b.com", 6 * kMinute}};
  // The return value is not needed: the call cleans up the session itself. An allowance that ends
  // at the given time is dropped.
  focus_session_status(s, 5 * kMinute);
  EXPECT_EQ(s.allowances, (std::vector<FocusAllowance>{{"b.com", 6 * kMinute}}));
}

TEST(FocusTimer, StoredSessionsAreValidatedWhenRead) {
  const auto valid = new_session(25, true, 1000);
  const auto stored = nomvel::json::write(valid);
  EXPECT_EQ(stored,
            R"({"plan":{"minutes":25,"breaks":true},"started_ms":1000,"phase":"focus","phase_started_ms":1000,)"
            R"("phase_ends_ms":1501000,"rounds":0,"focused_ms":0,"allowances":[]})");
  EXPECT_EQ(read_focus_session(stored), valid);

  // A long break with allowances: the phase keeps its underscore, each allowance is a [site, until] pair in order.
  auto on_break = valid;
  on_break.phase = FocusPhase::LongBreak;
  on_break.phase_ends_ms = on_break.phase_started_ms + 15 * kMinute;
  // The second allowance ran out long ago and must still read back, since reading keeps the list
  // as stored, order included.
  on_break.allowances = {{"b.com", 1200}, {"a.com", -5}};
  const auto with_allowances = nomvel::json::write(on_break);
  EXPECT_EQ(with_allowances,
            R"({"plan":{"minutes":25,"breaks":true},"started_ms":1000,"phase":"long_break","phase_started_ms":1000,)"
            R"("phase_ends_ms":901000,"rounds":0,"focused_ms":0,"allowances":[["b.com",1200],["a.com",-5]]})");
  EXPECT_EQ(read_focus_session(with_allowances), on_break);
  // Sessions stored with allowances as objects still read.
  EXPECT_EQ(read_focus_session(
                R"({"plan":{"minutes":25,"breaks":true},"started_ms":1000,"phase":"long_break","phase_started_ms":1000,)"
                R"("phase_ends_ms":901000,"rounds":0,"focused_ms":0,)"
                R"("allowances":[{"site":"b.com","until_ms":1200},{"site":"a.com","until_ms":-5}]})"),
            on_break);

  struct Case {
    const char* what;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*damage)(FocusSession&);
  };
  const Case cases[] = {
      {"4 minutes", [](FocusSession& s) { s.plan.minutes = 4; }},
      {"181 minutes", [](FocusSession& s) { s.plan.minutes = 181; }},
      {"phase end 0", [](FocusSession& s) { s.phase_ends_ms = 0; }},
      {"phase ends as it starts", [](FocusSession& s) { s.phase_ends_ms = s.phase_started_ms; }},
      {"phase before the session", [](FocusSession& s) { s.phase_started_ms = s.started_ms - 1; }},
      {"phase longer than a round", [](FocusSession& s) { s.phase_ends_ms += 1; }},
      {"break longer than a break", [](FocusSession& s) { s.phase = FocusPhase::Break; }},
      {"break without breaks",
       [](FocusSession& s) {
         s.plan.breaks = false;
         s.phase = FocusPhase::Break;
         // A proper break length of five minutes leaves the plan without breaks as the only reason
         // to refuse this session.
         s.phase_ends_ms = s.phase_started_ms + 5 * kMinute;
       }},
      {"negative focus", [](FocusSession& s) { s.focused_ms = -1; }},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh valid copy, so the damage never adds up.
    auto s = valid;
    c.damage(s);
    EXPECT_FALSE(focus_session_is_valid(s)) << c.what;
    // Writing does not validate, so a damaged session can be stored; it is the reading that has to
    // refuse it.
    EXPECT_FALSE(read_focus_session(nomvel::json::write(s))) << c.what;
  }

  auto short_break = valid;
  short_break.phase = FocusPhase::LongBreak;
  short_break.phase_ends_ms = short_break.phase_started_ms + 15 * kMinute;
  // The round count is still 0 here, so a long break is valid without four rounds before it.
  EXPECT_TRUE(focus_session_is_valid(short_break));

  // The eight values as an array read like the object; a missing or a repeated key does not read.
  struct Text {
    const char* what;
    std::string text;
    bool reads;
  };
  const Text texts[] = {
      {"array form", R"([{"minutes":25,"breaks":true},1000,"focus",1000,1501000,0,0,[]])", true},
      {"missing key",
       R"({"plan":{"minutes":25,"breaks":true},"started_ms":1000,"phase":"focus","phase_started_ms":1000,)"
       R"("phase_ends_ms":1501000,"rounds":0,"allowances":[]})",
       false},
      {"repeated key",
       R"({"plan":{"minutes":25,"breaks":true},"started_ms":1000,"phase":"focus","phase_started_ms":1000,)"
       R"("phase_ends_ms":1501000,"rounds":0,"rounds":1,"focused_ms":0,"allowances":[]})",
       false},
  };
  for (const Text& t : texts) {
    const auto read = read_focus_session(t.text);
    EXPECT_EQ(read.has_value(), t.reads) << t.what;
    // The value is compared only if there is one, as reading through an empty optional is
    // undefined.
    if (t.reads && read) EXPECT_EQ(*read, valid) << t.what;
  }

  auto crowded = valid;
  // One more than the 32 allowances a session can gather through focus_add_interval.
  crowded.allowances.assign(33, FocusAllowance{"a.com", 2000});
  EXPECT_FALSE(read_focus_session(nomvel::json::write(crowded)));
  EXPECT_FALSE(read_focus_session(R"({"plan":{"minutes":25}})"));
}

TEST(ShutSiteEntries, NormaliseToLowerCaseHostsWithoutWww) {
  // The name is 2048 bytes long, far beyond the 253 a host may have.
  const std::string long_name = std::string(2040, 'a') + ".example";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"WWW.Example.COM", "example.com"},
      {"  news.example.org/path?q=1  ", "news.example.org"},
      {"http://Shop.Example.net:8080/x", "shop.example.net"},
      {"b\xC3\xBC" "cher.example", "xn--bcher-kva.example"},
      {"www.www.example.com", "www.example.com"},
      {"www.com", std::nullopt},
      {"localhost", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {long_name, std::nullopt},
      {std::string(250, 'a') + ".com", std::nullopt},  // a host over 253 bytes
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(shut_site_entry(text), host) << text;
}

// A host matches the domain itself or anything that ends in a dot and the domain. "badexample.com"
// has the right ending but no dot before it. An empty domain must match nothing, although "a."
// does end in a dot followed by the empty text.
TEST(ShutSiteEntries, HostsMatchTheirDomainAtALabelBoundary) {
  struct Case {
    const char* domain;
    const char* host;
    bool matches;
  };
  for (const auto& c : {Case{"example.com", "example.com", true}, Case{"example.com", "a.b.example.com", true},
                        Case{"example.com", "badexample.com", false}, Case{"example.com", "example.com.evil", false},
                        Case{"example.com", "com", false}, Case{"", "a.", false}, Case{"", "", false}}) {
    EXPECT_EQ(host_matches_domain(c.domain, c.host), c.matches) << c.domain << " / " << c.host;
  }
}

}  // namespace

namespace time_focus_local_test {

// Runs a test in a named time zone of the tz database and puts the process's zone back afterwards.
class LocalZone : public ::testing::Test {
 protected:
  void use(const char* zone) { zone_.use(zone); }

 private:
  // The test framework builds a new fixture for each test, so this goes out of scope and restores
  // the zone even when an assertion ends the test early. The zone belongs to the whole process, so
  // tests using it must not run side by side in threads.
  nomvel::platform::ScopedTimeZone zone_;
};

TEST_F(LocalZone, AtOffsetZeroNumbersRoundTowardMinusInfinity) {
  use("UTC");
  struct Case {
    std::int64_t time_ms, hour, day;
  };
  // One millisecond before -24:00 is already hour -25 and day -2, where truncating division would
  // give -24 and -1.
  constexpr Case kCases[] = {
      {0, 0, 0}, {-1, -1, -1}, {3'599'999, 0, 0}, {3'600'000, 1, 0}, {86'399'999, 23, 0}, {86'400'000, 24, 1},
      {-86'400'000, -24, -1}, {-86'400'001, -25, -2},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(nomvel::core::local_hour_number(c.time_ms), c.hour) << c.time_ms;
    EXPECT_EQ(nomvel::core::local_day_number(c.time_ms), c.day) << c.time_ms;
    EXPECT_EQ(nomvel::core::local_offset_ms(c.time_ms), 0) << c.time_ms;
  }
}

TEST_F(LocalZone, BerlinsDaylightSavingChangesMoveTheLocalHours) {
  use("Europe/Berlin");
  struct Case {
    std::int64_t time_ms, offset_ms, hour, day;
  };
  // The hour numbers follow the wall clock. In March they jump from 492,985 to 492,987; in October
  // two instants either side of the change share 498,026, so a local hour may stand for two real
  // ones. 498,024 is 24 × 20,751, the first hour of its day.
  constexpr Case kCases[] = {
      // 2026-03-29: 01:59:59.999 CET is followed by 03:00 CEST, so local hour 02 never happens.
      {1'774'745'999'999, 3'600'000, 492'985, 20'541},
      {1'774'746'000'000, 7'200'000, 492'987, 20'541},
      // 2026-10-25: 02:59:59.999 CEST is followed by 02:00 CET, so local hour 02 happens twice.
      {1'792'889'999'999, 7'200'000, 498'026, 20'751},
      {1'792'890'000'000, 3'600'000, 498'026, 20'751},
      // The local midnight before it, 22:00 UTC in summer time.
      {1'792'879'199'999, 7'200'000, 498'023, 20'750},
      {1'792'879'200'000, 7'200'000, 498'024, 20'751},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(nomvel::core::local_offset_ms(c.time_ms), c.offset_ms) << c.time_ms;
    EXPECT_EQ(nomvel::core::local_hour_number(c.time_ms), c.hour) << c.time_ms;
    EXPECT_EQ(nomvel::core::local_day_number(c.time_ms), c.day) << c.time_ms;
  }
}

// The other focus tests fill in sessions by hand with new_session; this one covers the function
// that really starts them. A 25-minute round from 1,000 ends at 1,501,000. Tests of this name also
// exist in the namespace above, which the framework allows because neither group uses a fixture
// class of its own.
TEST(FocusTimer, AStartedSessionsRoundEndsItsMinutesLater) {
  const auto session = nomvel::core::focus_session_start({25, true}, 1'000);
  EXPECT_EQ(session.started_ms, 1'000);
  EXPECT_EQ(session.phase_started_ms, 1'000);
  EXPECT_EQ(session.phase_ends_ms, 1'000 + 25 * 60'000);
  EXPECT_EQ(session.phase, nomvel::core::FocusPhase::Focus);
  EXPECT_TRUE(nomvel::core::focus_session_is_valid(session));
}

}  // namespace time_focus_local_test
