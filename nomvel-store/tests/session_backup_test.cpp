// The session backup's expiry, checkpoint and disposal on a real "meta.sqlite", with the wall and monotonic clocks
// in the test's hands.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/session/session_backup.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace session_backup_test {

using namespace std::chrono_literals;
using test_support::failure_text;

// session_text() dereferences the parsed ids without a check, so these must remain readable id
// texts.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kSpace = "01HZX3K5Q8M4N7P2R9S6T1V0SA";
constexpr std::int64_t kDay = 86'400;
// A fixed wall time in Unix seconds, so that the ages in the cases below are exact to the second.
constexpr std::int64_t kWallNow = 1'800'000'000;

// The canonical version-2 text of a session of one profile owning one space.
std::string session_text(const char* profile) {
  // The space refers to its owner by the id of the profile just added, so the profile has to be
  // pushed first. The exact text matters: the last test compares the stored snapshot with it.
  core::BoundedSessionState session;
  session.profiles.push_back({*core::ids::ProfileId::read_text(profile), "P", core::ProfileKind::Named});
  session.spaces.push_back({*core::ids::SpaceId::read_text(kSpace), session.profiles.front().id, "Home", {}});
  return json::write_checked(core::bound_session(session)).value();
}

// Both profiles are registered before each test, because disposal refuses an id that is not. Time
// moves only when a test advances `clock`.
class SessionBackupTest : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::seconds(kWallNow)));
    add_profile(kP1, 0);
    add_profile(kP2, 1);
  }
  StoreHubState hub_on_clock() {
    StoreHubState hub = open_hub();
    // The hub holds a bare pointer to the fixture's clock, so it must not outlive the test.
    hub.clock = &clock;
    return hub;
  }
  // The table is used with the single id 1, so a second call replaces the backup. The text is cast
  // because the column is meant to hold bytes.
  void put_backup(std::int64_t saved_at, std::int64_t version, const std::string& data) {
    sql("INSERT INTO session_snapshot_backup (id, saved_at, schema_version, data) VALUES (1, ?1, ?2, CAST(?3 AS BLOB)) "
        "ON CONFLICT(id) DO UPDATE SET saved_at = ?1, schema_version = ?2, data = CAST(?3 AS BLOB)",
        {saved_at, version, data});
  }
  // Opens a connection of its own, so it sees what has been committed to the file, whatever the
  // hub holds in memory.
  bool backup_kept() {
    Connection registry = open_store("meta.sqlite");
    return text(registry, "SELECT CAST(count(*) AS TEXT) FROM session_snapshot_backup") == "1";
  }

  platform::ManualClock clock;
};

struct ExpiryCase {
  const char* name;
  std::int64_t saved_at;
  bool kept;
};

// The limit is inclusive: a backup of exactly 30 days is due, one an hour younger is not. A time
// of 0 or one in the future is not waited out either; such a backup goes at once.
const ExpiryCase kExpiryCases[] = {
    {"29 days 23 hours old", kWallNow - 30 * kDay + 3'600, true},
    {"30 days old", kWallNow - 30 * kDay, false},
    {"saved at 0", 0, false},
    {"saved in the future", kWallNow + 60, false},
};

TEST_F(SessionBackupTest, ArmingRemovesWhatIsDueAndKeepsTheRest) {
  for (const ExpiryCase& c : kExpiryCases) {
    put_backup(c.saved_at, 1, "old");
    // A new hub for each case, so that no expiry armed by the case before is carried over.
    StoreHubState hub = hub_on_clock();
    EXPECT_EQ(failure_text(arm_session_backup_expiry(hub)), "") << c.name;
    EXPECT_EQ(backup_kept(), c.kept) << c.name;
    // A deadline is held exactly when a backup is left to expire.
    EXPECT_EQ(hub.backup_expiry.has_value(), c.kept) << c.name;
  }
  sql("DELETE FROM session_snapshot_backup");
  StoreHubState hub = hub_on_clock();
  EXPECT_EQ(failure_text(arm_session_backup_expiry(hub)), "");
  EXPECT_EQ(session_backup_check_time(hub), std::nullopt);
}

TEST_F(SessionBackupTest, FailedExpiriesAreAtLeast30SecondsApart) {
  put_backup(0, 1, "old");
  StoreHubState hub = hub_on_clock();
  // RAISE(IGNORE) skips the row without an error, so the DELETE succeeds and removes nothing.
  // Arming can report the failure only by noticing that the row is still there. The trigger is
  // temporary and so exists on this connection alone.
  run(hub.registry,
      "CREATE TEMP TRIGGER keep_backup BEFORE DELETE ON main.session_snapshot_backup BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(failure_text(arm_session_backup_expiry(hub)), kExpiredBackupNotRemoved);
  EXPECT_EQ(session_backup_check_time(hub), clock.now() + 30s);
  // With the trigger gone a delete would work, so the backup surviving at 29 seconds proves that
  // none was tried.
  run(hub.registry, "DROP TRIGGER temp.keep_backup");
  clock.advance(29s);
  EXPECT_EQ(failure_text(expire_session_backup(hub)), "");
  EXPECT_TRUE(backup_kept());  // no attempt before the retry time
  clock.advance(1s);
  EXPECT_EQ(failure_text(expire_session_backup(hub)), "");
  EXPECT_FALSE(backup_kept());
  EXPECT_EQ(hub.backup_expiry, std::nullopt);
}

TEST_F(SessionBackupTest, TheActorExpiresTheBackupAtItsDeadlineWithoutACommand) {
  // Leaves one hour, 3,600 seconds, before the backup is due.
  put_backup(kWallNow - 30 * kDay + 3'600, 1, "old");
  StoreHubState hub = hub_on_clock();
  ASSERT_EQ(failure_text(arm_session_backup_expiry(hub)), "");
  // The hub is moved into the actor and must not be used here afterwards; the test looks at the
  // file through backup_kept() instead.
  auto started = start_storage_actor(std::make_unique<OpenStoreHub>(std::move(hub)), clock);
  ASSERT_TRUE(started) << started.error().display_text();
  clock.advance(3'599s);
  EXPECT_TRUE(backup_kept());
  clock.advance(1s);
  bool removed = false;
  // The actor does its work outside this thread, so the test polls in real time, for about ten
  // seconds at most, and stops as soon as the row is gone.
  for (int i = 0; i < 1000 && !removed; ++i) {
    removed = !backup_kept();
    if (!removed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(started->stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
}

TEST_F(SessionBackupTest, ACheckpointNeverWaitsForAReaderAndKeepsTheBusyTimeout) {
  StoreHubState hub = hub_on_clock();
  const std::string before = text(hub.registry, "SELECT CAST(timeout AS TEXT) FROM pragma_busy_timeout");
  ASSERT_EQ(before, "5000");
  put_backup(1, 1, "old");
  Connection reader = open_store("meta.sqlite");
  // BEGIN alone takes no snapshot in SQLite; the SELECT does. From then on the reader holds its
  // place in the log, while the DELETE below can still commit beside it.
  run(reader, "BEGIN; SELECT count(*) FROM session_snapshot_backup;");
  run(hub.registry, "DELETE FROM session_snapshot_backup");
  EXPECT_EQ(failure_text(checkpoint_session_backup(hub.registry)), kBackupCheckpointPending);
  // The timeout must be back at 5,000 ms even after a checkpoint that could not finish, since
  // later statements on this connection rely on it.
  EXPECT_EQ(text(hub.registry, "SELECT CAST(timeout AS TEXT) FROM pragma_busy_timeout"), before);
  run(reader, "COMMIT");
  EXPECT_EQ(failure_text(checkpoint_session_backup(hub.registry)), "");
  // A length of zero shows that the log was truncated, not just copied into the database, so the
  // deleted backup does not linger in it.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "meta.sqlite-wal"), 0u);
}

TEST_F(SessionBackupTest, DisposalRemovesOnlyABackupThatMayHoldTheProfile) {
  struct Case {
    const char* name;
    std::int64_t version;
    std::string data;
    const char* profile;
    bool kept;
  };
  // A backup stays only if it can be read and does not name the profile. The version-1 row holds
  // the text of the other profile and still goes, as does the one that is not valid JSON.
  const Case cases[] = {
      {"a readable backup of another profile", 2, session_text(kP1), kP2, true},
      {"a readable backup of the profile", 2, session_text(kP2), kP2, false},
      {"a version-1 backup", 1, session_text(kP1), kP2, false},
      {"an unreadable backup", 2, "{", kP2, false},
  };
  for (const Case& c : cases) {
    put_backup(kWallNow, c.version, c.data);
    StoreHubState hub = hub_on_clock();
    // A reader on the log makes any checkpoint fail: a kept backup must not checkpoint at all.
    Connection reader = open_store("meta.sqlite");
    if (c.kept) run(reader, "BEGIN; SELECT count(*) FROM session_snapshot_backup;");
    EXPECT_EQ(failure_text(dispose_session_backup(hub, profile_id(c.profile))), "") << c.name;
    if (c.kept) run(reader, "COMMIT");
    EXPECT_EQ(backup_kept(), c.kept) << c.name;
    // A removal finishes its checkpoint within the call, so nothing is left to do later.
    EXPECT_FALSE(hub.backup_checkpoint_pending) << c.name;
  }
}

TEST_F(SessionBackupTest, DisposalRefusalsChangeNothing) {
  put_backup(kWallNow, 1, "old");
  {
    StoreHubState hub = hub_on_clock();
    hub.recovery_reason = "corrupt authoritative session snapshot";
    EXPECT_EQ(failure_text(dispose_session_backup(hub, profile_id(kP1))), kBackupProfileUnavailable);
    // Cleared so that the second refusal is due only to the id, which was never registered.
    hub.recovery_reason.reset();
    EXPECT_EQ(failure_text(dispose_session_backup(hub, profile_id("01HZX3K5Q8M4N7P2R9S6T1V0P3"))),
              kBackupProfileUnavailable);
  }
  // The repaired snapshot was never committed and the stored one has changed since it was read.
  put_snapshot(1, "stored");
  StoreHubState hub = hub_on_clock();
  // The first text is what the repair was made from. It differs from the stored "stored", so
  // writing the repair would overwrite a newer snapshot; the call refuses and leaves backup,
  // repair and snapshot as they were.
  hub.pending_session_backup = PendingSessionBackup{"what the load read", session_text(kP1), 1};
  EXPECT_EQ(failure_text(dispose_session_backup(hub, profile_id(kP1))), kBackupSourceChanged);
  EXPECT_TRUE(backup_kept());
  EXPECT_TRUE(hub.pending_session_backup.has_value());
  EXPECT_EQ(text(hub.registry, "SELECT CAST(data AS TEXT) FROM session_snapshot"), "stored");
}

TEST_F(SessionBackupTest, DisposalWritesAnUncommittedRepairOverTheStoredSnapshot) {
  put_snapshot(1, "stored");
  StoreHubState hub = hub_on_clock();
  // Here the source text equals the stored snapshot, so the repair may replace it.
  hub.pending_session_backup = PendingSessionBackup{"stored", session_text(kP1), 1};
  hub.committed_session_data = "stored";
  EXPECT_EQ(failure_text(dispose_session_backup(hub, profile_id(kP1))), "");
  EXPECT_EQ(hub.pending_session_backup, std::nullopt);
  // The remembered committed text is dropped because it no longer describes what is stored.
  EXPECT_EQ(hub.committed_session_data, std::nullopt);
  Connection registry = open_store("meta.sqlite");
  // Read through a new connection to show that the repair was committed, with the version going
  // from 1 to 2.
  EXPECT_EQ(text(registry, "SELECT schema_version || ' ' || CAST(data AS TEXT) FROM session_snapshot"),
            "2 " + session_text(kP1));
}

}  // namespace session_backup_test
}  // namespace nomvel::store
