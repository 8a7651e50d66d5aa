// The writing of time and focus reports into real profile and registry files, and their path through a started
// storage actor over the open store.

#include "nomvel/store/hub/time_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub_fixture.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace time_records_test {

using namespace std::chrono_literals;
using core::TimeBucket;
using test_support::failure_text;

constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
// An hour number, not a time in milliseconds: kHour + 1 is the following hour.
constexpr std::int64_t kHour = 480'000;

// Calls the hub directly on the test's own thread, without an actor, so each write has finished
// when its call returns. The profile is added before the hub opens and the hub is released before
// the base fixture tears down.
class TimeRecordsTest : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    add_profile(kP1, 0);
    hub.emplace(open_hub());
  }
  void TearDown() override {
    hub.reset();
    HubTest::TearDown();
  }
  StoreHubState& state() { return *hub->hub_state(); }
  // Needs a profile the hub can use: the result is dereferenced without a look at its error.
  Connection& profile_db() { return **require_time_profile(state(), profile_id(kP1)); }
  // Each call draws a new id, so two calls with equal items are two batches that both count. To
  // deliver the same batch again, a test must keep the object.
  TimeBatch batch(std::vector<TimeBucket> sites, std::int64_t retain_from = kHour) {
    return TimeBatch{core::new_ulid(), profile_id(kP1), std::move(sites), retain_from};
  }
  // "hour place spent opens" per row, in key order.
  std::vector<std::string> tallies() {
    std::vector<std::string> rows;
    auto statement = profile_db().prepare("SELECT hour, place, spent_ms, opens FROM time_spent ORDER BY hour, place");
    auto cursor = RowCursor::bind(*statement, {});
    // Two levels are tested: `row` is false when reading fails, `*row` is empty after the last
    // row. Either one ends the loop.
    while (auto row = next_mapped_row(*cursor, [](const Row& r) -> StoreResult<std::string> {
             return std::to_string(*r.read_i64(0)) + " " + *r.read_text(1) + " " + std::to_string(*r.read_i64(2)) +
                    " " + std::to_string(*r.read_i64(3));
           })) {
      if (!*row) break;
      rows.push_back(**row);
    }
    return rows;
  }

  std::optional<OpenStoreHub> hub;
};

// The fixed digest pins the hashed form of a batch, including an item without a site and a
// negative time, which are hashed without being refused. A change to that form would change the
// digest of a batch that is delivered again.
TEST(TimeBatchDigest, MatchesTheGoldenVectorAndIgnoresTheBatchId) {
  TimeBatch batch{core::new_ulid(), *core::ids::ProfileId::read_text(kP1),
                  {TimeBucket{kHour + 1, "a.example", 5'000, 2}, TimeBucket{kHour + 2, std::nullopt, -7, 0}}, kHour};
  auto digest = time_batch_digest(batch);
  ASSERT_TRUE(digest);
  EXPECT_EQ(core::hex_lower(*digest), "19c40b63f5c805b7bf9fd5da5ebf7b02d35547e2be6fccf3d39191b3daf0d714");
  // A new id gives the same digest. The digest therefore speaks for the content alone, which lets
  // two batches with one id be told apart by what they hold.
  batch.id = core::new_ulid();
  EXPECT_EQ(time_batch_digest(batch), digest);

  // The items themselves are harmless here, so only their number, 4,097, can be the cause of the
  // refusal.
  batch.items.assign(4'097, TimeBucket{kHour, "a", 1, 0});
  EXPECT_EQ(failure_text(time_batch_digest(batch)), "time batch exceeds tally capacity");
  // Back to a single item, so that the site of 254 bytes is the only thing over a limit.
  batch.items.assign(1, TimeBucket{kHour, std::string(254, 'a'), 1, 0});
  EXPECT_EQ(failure_text(time_batch_digest(batch)), "time batch site exceeds capacity");
}

TEST_F(TimeRecordsTest, ABatchDeliveredTwiceIsWrittenOnceAndAnotherWithItsIdConflicts) {
  TimeBatch first = batch({TimeBucket{kHour, "a.example", 1'000, 1}});
  ASSERT_EQ(hub->apply_time_batch(first), ActivityWrite::written);
  // A repeated delivery is answered as written, like the first, but adds nothing: the row stays at
  // 1000 ms and 1 open instead of 2000 and 2.
  ASSERT_EQ(hub->apply_time_batch(first), ActivityWrite::written);
  EXPECT_EQ(tallies(), (std::vector<std::string>{"480000 a.example 1000 1"}));

  TimeBatch other = batch({TimeBucket{kHour, "b.example", 1'000, 1}});
  // Same id, different site: the retained receipt no longer fits the content.
  other.id = first.id;
  // The direct call shows the error's text, while the hub reduces it to an outcome. `permanent`
  // differs from `retry` in that sending the batch again cannot help.
  EXPECT_EQ(failure_text(write_time_report(state(), other)), "time batch identity conflicts with retained receipt");
  EXPECT_EQ(hub->apply_time_batch(other), ActivityWrite::permanent);
  EXPECT_EQ(tallies(), (std::vector<std::string>{"480000 a.example 1000 1"}));
}

TEST_F(TimeRecordsTest, AnHourHoldsAtMostAnHourWhileOpensStillAddUp) {
  // The first item is cut from 5,000,000 to the 3,600,000 ms of an hour. The second has no site
  // and a negative time, and is kept as an empty place with 0 ms.
  ASSERT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour, "a.example", 5'000'000, 1},
                                         TimeBucket{kHour, std::nullopt, -5, 0},
                                         TimeBucket{kHour + 1, "b.example", 3'000'000, 2}})),
            ActivityWrite::written);
  // The limit applies to the sum as well: 3,000,000 + 1,000,000 is cut to 3,600,000 ms, while the
  // opens add up without it, 2 + 3 = 5.
  ASSERT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour + 1, "b.example", 1'000'000, 3}})), ActivityWrite::written);
  EXPECT_EQ(tallies(), (std::vector<std::string>{"480000  0 0", "480000 a.example 3600000 1",
                                                 "480001 b.example 3600000 5"}));
}

TEST_F(TimeRecordsTest, HoursBeforeTheRetainedOneAreSkippedAndForgottenTogether) {
  // The earlier retained hour, kHour - 10, lets the row for kHour - 5 in. With the default of
  // kHour it would be skipped and the next batch would have nothing old to remove.
  ASSERT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour - 5, "a.example", 10, 0}}, kHour - 10)),
            ActivityWrite::written);
  // Moving the retained hour to kHour does two things: this batch's own item for kHour - 1 is
  // skipped, and the stored row for kHour - 5 is deleted. The hour kHour itself is kept.
  ASSERT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour - 1, "old.example", 10, 0},
                                         TimeBucket{kHour, "new.example", 20, 0}},
                                        kHour)),
            ActivityWrite::written);
  EXPECT_EQ(tallies(), (std::vector<std::string>{"480000 new.example 20 0"}));
}

TEST_F(TimeRecordsTest, AClearRemovesFromItsHourOrEverything) {
  ASSERT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour, "a", 1, 0}, TimeBucket{kHour + 1, "b", 1, 0},
                                         TimeBucket{kHour + 2, "c", 1, 0}})),
            ActivityWrite::written);
  // The given hour is included: "b" at kHour + 1 goes along with "c", and only "a" stays.
  ASSERT_EQ(hub->apply_time_batch(ClearTimeBatch{profile_id(kP1), kHour + 1}), ActivityWrite::written);
  EXPECT_EQ(tallies(), (std::vector<std::string>{"480000 a 1 0"}));
  // Without an hour the clear takes every row of the profile.
  ASSERT_EQ(hub->apply_time_batch(ClearTimeBatch{profile_id(kP1), std::nullopt}), ActivityWrite::written);
  EXPECT_TRUE(tallies().empty());
}

TEST_F(TimeRecordsTest, FocusSessionsKeepTheNewest4096AndMendTheirFields) {
  // Fills the table with 4,096 sessions that start at 1,000, 2,000 and so on up to 4,096,000.
  run(state().registry,
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
      "INSERT INTO focus_sessions (started_ms, ended_ms, day, focused_ms, rounds, completed) "
      "SELECT i * 1000, i * 1000 + 1, 1, 1, 1, 1 FROM n");
  // This is session number 4,097, so the oldest, started at 1,000, is dropped and the smallest
  // start becomes 2,000. Its end lies before its start and is raised to 5,000,000; its focused
  // time of -3 becomes 0.
  ASSERT_EQ(hub->apply_time_batch(FocusBatch{{5'000'000, 4'000'000, -3, 2}, 57, true}), ActivityWrite::written);
  EXPECT_EQ(scalar(state().registry, "SELECT count(*) FROM focus_sessions"), 4'096);
  EXPECT_EQ(scalar(state().registry, "SELECT min(started_ms) FROM focus_sessions"), 2'000);
  EXPECT_EQ(text(state().registry,
                 "SELECT ended_ms || ' ' || day || ' ' || focused_ms || ' ' || rounds || ' ' || completed "
                 "FROM focus_sessions WHERE started_ms = 5000000"),
            "5000000 57 0 2 1");
  // The same start again replaces the session.
  ASSERT_EQ(hub->apply_time_batch(FocusBatch{{5'000'000, 6'000'000, 9, 3}, 57, false}), ActivityWrite::written);
  EXPECT_EQ(text(state().registry,
                 "SELECT ended_ms || ' ' || focused_ms || ' ' || rounds || ' ' || completed "
                 "FROM focus_sessions WHERE started_ms = 5000000"),
            "6000000 9 3 0");

  // The recovery reason is set directly in the open state. From then on focus sessions are
  // refused, even though the registry file is still open.
  state().recovery_reason = "corrupt authoritative session snapshot";
  EXPECT_EQ(failure_text(write_time_report(state(), FocusBatch{{1, 2, 1, 1}, 1, true})), "focus storage unavailable");
}

TEST_F(TimeRecordsTest, AnUnknownProfileGetsThePendingSessionSavedFirstOrIsDropped) {
  int commits = 0;
  bool registers = false;
  // The callback refers to locals of this test, while the hub lives until TearDown, so it is
  // replaced and finally cleared before the body ends.
  hub->set_pending_session_commit([&] {
    ++commits;
    if (registers) state().profile_registry.insert(profile_id(kP2));
    return true;
  });
  TimeBatch vanished{core::new_ulid(), profile_id(kP2), {TimeBucket{kHour, "a", 1, 0}}, kHour};
  // The commit succeeds but the profile is still unknown afterwards, so the batch is given up for
  // good.
  EXPECT_EQ(hub->apply_time_batch(vanished), ActivityWrite::dropped);
  EXPECT_EQ(commits, 1);

  // Both halves are needed: the stored profile is added here, and the callback then enters its id
  // in the registry of the hub that is already open.
  add_profile(kP2, 1);  // what the saved session would have written
  registers = true;
  EXPECT_EQ(hub->apply_time_batch(vanished), ActivityWrite::written);
  EXPECT_EQ(commits, 2);

  hub->set_pending_session_commit([] { return false; });
  TimeBatch unsaved{core::new_ulid(), *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P3"), {}, kHour};
  // When the session cannot be saved, it stays undecided whether the profile exists, so the batch
  // is to be tried again and not dropped.
  EXPECT_EQ(hub->apply_time_batch(unsaved), ActivityWrite::retry);
  hub->set_pending_session_commit({});
}

TEST_F(TimeRecordsTest, AnotherWriterHoldingTheLockIsBusyAndRetriedNotHeld) {
  // With no busy timeout a held lock is reported at once instead of being waited for.
  profile_db().set_busy_timeout(0ms);
  Connection other = open_store("profile-" + std::string(kP1) + ".sqlite");
  // BEGIN IMMEDIATE takes the write lock straight away, without any write of its own.
  run(other, "BEGIN IMMEDIATE");
  EXPECT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour, "a", 1, 0}})), ActivityWrite::retry);
  run(other, "ROLLBACK");
  EXPECT_EQ(hub->apply_time_batch(batch({TimeBucket{kHour, "a", 1, 0}})), ActivityWrite::written);

  EXPECT_FALSE(is_transient_store_failure(store_error_text("time profile unavailable")));
  // The first number is the primary code, which is the low byte of the extended one, as in 2067 &
  // 0xFF = 19 below. A short read counts as passing; a broken constraint or a failure that is only
  // a text does not.
  EXPECT_TRUE(is_transient_store_failure(StoreError(store_error::EngineFailure{SQLITE_IOERR_SHORT_READ & 0xFF,
                                                                               SQLITE_IOERR_SHORT_READ, {}})));
  EXPECT_FALSE(is_transient_store_failure(StoreError(store_error::EngineFailure{19, 2067, {}})));  // constraint
}

// Through the actor: a held-back profile's batches stay queued while focus sessions are written; a batch that
// fails for good is logged, held, and its key then takes only a clear until a forced flush writes it.
class TimeRecordsActorTest : public test_support::HubTest {
 protected:
  // The session naming the profile is saved while the test still owns the state. The state then
  // moves into the hub and on to the actor, and from there on tests reach it through on_actor.
  void SetUp() override {
    HubTest::SetUp();
    StoreHubState state = open_hub();
    core::BoundedSessionState session;
    session.profiles.push_back({profile_id(kP1), "P", core::ProfileKind::Named});
    // A success gives an empty text, so a failure shows its message in the comparison.
    ASSERT_EQ(failure_text(save_authoritative_session(state, core::bound_session(session))), "");
    auto started = start_storage_actor(std::make_unique<OpenStoreHub>(std::move(state)), clock);
    ASSERT_TRUE(started) << started.error().display_text();
    client.emplace(std::move(*started));
  }
  void TearDown() override {
    if (client) EXPECT_EQ(client->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
    client.reset();
    HubTest::TearDown();
  }
  template <class F>
  void on_actor(F&& f) {
    // Borrows an existing command kind to carry any function to the actor's thread. The call
    // returns after the function has run, so callers may capture locals by reference.
    ASSERT_TRUE(client->request<int>(StoreCommandKind::list_chats, [f = std::forward<F>(f)](StoreHub& h) mutable {
      f(*h.hub_state());
      return 0;
    }));
  }
  std::int64_t focus_sessions() {
    // The -1 remains if the request fails, and no count can equal it.
    std::int64_t n = -1;
    on_actor([&](StoreHubState& s) { n = scalar(s.registry, "SELECT count(*) FROM focus_sessions"); });
    return n;
  }
  std::int64_t tallies() {
    std::int64_t n = -1;
    on_actor([&](StoreHubState& s) {
      n = scalar(**require_time_profile(s, profile_id(kP1)), "SELECT count(*) FROM time_spent");
    });
    return n;
  }
  TimeBatch batch(std::string site) {
    return TimeBatch{core::new_ulid(), profile_id(kP1), {TimeBucket{kHour, std::move(site), 1, 0}}, kHour};
  }

  platform::ManualClock clock;
  std::optional<StoreClient> client;
};

TEST_F(TimeRecordsActorTest, HeldBackTimeWaitsWhileFocusIsWritten) {
  // The flag belongs to the actor's state, so it is set there and is in force before the first
  // batch is submitted.
  on_actor([](StoreHubState& s) { s.hold_all_time_records = true; });
  ASSERT_TRUE(client->submit_activity_batch(batch("a.example")));
  ASSERT_TRUE(client->submit_activity_batch(FocusBatch{{1'000, 2'000, 500, 1}, 3, true}));
  // Reading the count is itself a request, and it sees the focus session submitted before it. The
  // time batch came first, yet it is still waiting.
  EXPECT_EQ(focus_sessions(), 1);
  EXPECT_EQ(tallies(), 0);
  on_actor([](StoreHubState& s) { release_held_back_time_records(s); });
  // The flush writes what is still queued, so the released batch is in the table before it is
  // counted.
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(tallies(), 1);
}

TEST_F(TimeRecordsActorTest, AConflictingBatchHoldsItsKeyButAClearIsStillTaken) {
  TimeBatch first = batch("a.example");
  TimeBatch other = batch("b.example");
  // Sharing the id with different content makes the second batch fail for good, as it does in the
  // direct test above.
  other.id = first.id;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client->submit_activity_batch(first));
  ASSERT_TRUE(client->submit_activity_batch(other));
  // The count runs on the actor after both batches, so the log line has been written when the
  // captured text is read.
  EXPECT_EQ(tallies(), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: an activity write failed and is held until the next flush\n");
  // Refused on submission: the key belongs to the profile, so a batch with a new id and another
  // site is held off as well.
  EXPECT_FALSE(client->submit_activity_batch(batch("c.example")));
  EXPECT_TRUE(client->submit_activity_batch(ClearTimeBatch{profile_id(kP1), std::nullopt}));
}

}  // namespace time_records_test
}  // namespace nomvel::store
