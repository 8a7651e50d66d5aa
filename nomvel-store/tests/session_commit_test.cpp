// Saving the authoritative session into a real "meta.sqlite": the refusals that leave the file as it was, the one
// transaction that writes the snapshot with the registry and the blocker rows, the backup and the cleanup after
// the first commit.

#include <gtest/gtest.h>

#include <cmath>

#include <fstream>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/session/session_commit.hpp"

namespace nomvel::store {
namespace session_commit_test {

using core::BoundedSessionState;
using test_support::failure_text;

// The identifiers ascend from kP1 to kP3, which fixes the order expected in the joined texts
// below.
constexpr const char* kP1 = "01HZX3K5Q8M4N7P2R9S6T1V0P1";
constexpr const char* kP2 = "01HZX3K5Q8M4N7P2R9S6T1V0P2";
constexpr const char* kP3 = "01HZX3K5Q8M4N7P2R9S6T1V0P3";
constexpr const char* kS1 = "01HZX3K5Q8M4N7P2R9S6T1V0S1";
constexpr const char* kS2 = "01HZX3K5Q8M4N7P2R9S6T1V0S2";

// A canonical session of the given profiles, each owning one space; `active` picks the active space by index.
BoundedSessionState session_of(std::initializer_list<const char*> profiles, std::optional<std::size_t> active = {}) {
  // Takes at most three profiles, because each one uses up an entry of the spaces array. An
  // `active` beyond the last space makes at() throw.
  BoundedSessionState session;
  const char* spaces[] = {kS1, kS2, "01HZX3K5Q8M4N7P2R9S6T1V0S3"};
  std::size_t n = 0;
  for (const char* id : profiles) {
    const auto profile = *core::ids::ProfileId::read_text(id);
    session.profiles.push_back({profile, "P", core::ProfileKind::Named});
    session.spaces.push_back({*core::ids::SpaceId::read_text(spaces[n++]), profile, "Home", {}});
  }
  // With {kP1, kP2} and `active` 1 the active space is kS2, whose owner is kP2.
  if (active) session.active_space = session.spaces.at(*active).id;
  return core::bound_session(session);
}

class SessionCommitTest : public test_support::HubTest {
 protected:
  // The registry's rows as one text, to show that a refused save changed nothing.
  std::string registry_rows() {
    // A new connection sees only what has been committed, so a transaction that was rolled back
    // leaves no trace in this text.
    Connection registry = open_store("meta.sqlite");
    // Each part falls back to '-', because joining with NULL in SQL would turn the whole text into
    // NULL and hide the other parts.
    return SchemaTest::text(registry,
                            "SELECT coalesce((SELECT schema_version || ':' || data FROM session_snapshot), '-') || '|' || "
                            "coalesce((SELECT group_concat(id || kind || position, ',') FROM profiles), '-') || '|' || "
                            "coalesce((SELECT group_concat(profile_id || revision || enabled, ',') FROM "
                            "profile_blocker_settings), '-') || '|' || "
                            "coalesce((SELECT last_profile FROM state), '-')");
  }
  // Reads through its own connection too, so it can be called while a hub is open and shows
  // committed data.
  std::string scalar_text(std::string_view sql) {
    Connection registry = open_store("meta.sqlite");
    return SchemaTest::text(registry, sql);
  }
  // Saves a first session of the profiles through the store itself.
  void saved(std::initializer_list<const char*> profiles) {
    StoreHubState hub = open_hub();
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of(profiles))), "");
  }
};

// Each case differs from an acceptable save in one respect, and the stored rows have to stay equal
// to the text taken before the loop.
TEST_F(SessionCommitTest, RefusedSavesLeaveTheFileAsItWas) {
  saved({kP1, kP2});
  // kP3 is journaled for deletion without being registered, which sets up the "journaled profile"
  // case.
  sql("INSERT INTO profile_deletion_journal (profile_id, authorized_at) VALUES (?1, 1)", {kP3});
  BoundedSessionState incognito = session_of({kP1, kP2});
  // Changed after session_of has bounded the session, so the incognito profile reaches the save.
  incognito.profiles.back().kind = core::ProfileKind::Incognito;
  BoundedSessionState loose = session_of({kP1, kP2});
  // The session has no items, so this active item refers to nothing and the session is not in its
  // canonical form.
  loose.active_item = *core::ids::ItemId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0ZZ");
  // An identifier that is neither registered nor journaled, so the only obstacle to adding it is a
  // file already carrying its name.
  const std::string fresh = "01HZX3K5Q8M4N7P2R9S6T1V0P4";
  // A tab whose zoom the writer could only write as null, which the next start could not read back.
  const auto with_zoom = [](double zoom) {
    BoundedSessionState session = session_of({kP1, kP2});
    const auto space = session.spaces.front().id;
    // The tab is added after bounding, so the zoom stays as given and it is the save that has to
    // judge it.
    session.items.push_back({*core::ids::ItemId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0T1"), std::nullopt,
                             core::BoundedSpaceSection{space, core::ItemSection::Today},
                             core::BoundedTab{"https://a.example/", "A", zoom, std::nullopt}});
    session.active_space = space;
    return session;
  };
  // Canonical but for its zoom: the refusals below are the zoom's.
  ASSERT_TRUE(core::bound_session(with_zoom(1.0)) == with_zoom(1.0));
  struct Case {
    const char* name;
    BoundedSessionState session;
    bool recovery;
    const char* leftover;  // a file of the new profile left in the data folder
    const char* failure;
  };
  // The row with only kP1 leaves out the registered kP2, which a plain save may not do. The two
  // leftover rows show that a log file without its database is enough to block a new identifier.
  // 3.01 lies just above the largest zoom, 3.0.
  Case cases[] = {
      {"recovery mode", session_of({kP1, kP2}), true, nullptr, "session recovery mode is read-only"},
      {"incognito", std::move(incognito), false, nullptr, "incognito profiles cannot be persisted"},
      {"not canonical", std::move(loose), false, nullptr, "refusing to persist a noncanonical session"},
      {"registered profile missing", session_of({kP1}), false, nullptr,
       "profile removal requires explicit deletion authorization"},
      {"journaled profile", session_of({kP1, kP2, kP3}), false, nullptr,
       "active profile collides with pending deletion authorization"},
      {"leftover database", session_of({kP1, kP2, fresh.c_str()}), false, ".sqlite",
       "new profile id collides with unclaimed on-disk data"},
      {"leftover log only", session_of({kP1, kP2, fresh.c_str()}), false, ".sqlite-wal",
       "new profile id collides with unclaimed on-disk data"},
      // The canonical form would change the zoom, so the session is refused before it could be written.
      {"zoom not a number", with_zoom(std::nan("")), false, nullptr, "refusing to persist a noncanonical session"},
      {"zoom of infinity", with_zoom(INFINITY), false, nullptr, "refusing to persist a noncanonical session"},
      {"zoom of 3.01", with_zoom(3.01), false, nullptr, "refusing to persist a noncanonical session"},
  };
  // Taken once: since no refused save may change anything, the same text holds for all cases.
  const std::string before = registry_rows();
  for (auto& c : cases) {
    const std::string leftover = c.leftover ? file("profile-" + fresh + c.leftover) : std::string();
    if (c.leftover) std::ofstream(leftover) << "x";
    // A new hub for each case, so the recovery reason set for the first one does not carry over.
    StoreHubState hub = open_hub();
    if (c.recovery) hub.recovery_reason = "corrupt authoritative session snapshot";
    EXPECT_EQ(failure_text(save_authoritative_session(hub, c.session)), c.failure) << c.name;
    EXPECT_EQ(registry_rows(), before) << c.name;
    // Removed at once, or the database file would still be there when the case with only the log
    // file runs.
    if (c.leftover) std::filesystem::remove(leftover);
  }
  // The session stored before the refusals is the one the next start restores.
  StoreHubState reopened = open_hub();
  const auto loaded = load_authoritative_session(reopened);
  // Two layers are checked: the load succeeded, and it found a session. That is why the value
  // below is dereferenced twice.
  ASSERT_TRUE(loaded && *loaded) << failure_text(loaded);
  EXPECT_EQ(**loaded, session_of({kP1, kP2}));
  EXPECT_FALSE(reopened.recovery_reason);
}

TEST_F(SessionCommitTest, CommitWritesTheRegistryBlockerRowsAndLastProfile) {
  saved({kP1});
  // Values that differ from those of a new row, so that overwriting kP1's rows with new ones would
  // show.
  sql("UPDATE profile_blocker_settings SET revision = 5, enabled = 0");
  sql("UPDATE profile_blocker_sites SET revision = 3, payload = ?1",
      {std::string(R"({"version":1,"revision":3,"next_hide_id":1,"paused":[],"hides":[]})")});
  StoreHubState hub = open_hub();
  // `active` 1 selects the space of kP2, the profile this save adds.
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}, 1))), "");
  // The inner query sorts the rows so that the joined text has a fixed order. kP1 keeps revision 5
  // and stays disabled, while the new kP2 starts at revision 1, enabled.
  EXPECT_EQ(scalar_text("SELECT group_concat(profile_id || ':' || revision || ':' || enabled, ',') FROM "
                        "(SELECT * FROM profile_blocker_settings ORDER BY profile_id)"),
            std::string(kP1) + ":5:0," + kP2 + ":1:1");
  EXPECT_EQ(scalar_text("SELECT group_concat(profile_id || ':' || revision || ':' || payload, ',') FROM "
                        "(SELECT * FROM profile_blocker_sites ORDER BY profile_id)"),
            std::string(kP1) + R"(:3:{"version":1,"revision":3,"next_hide_id":1,"paused":[],"hides":[]},)" + kP2 +
                R"(:1:{"version":1,"revision":1,"next_hide_id":1,"paused":[],"hides":[]})");
  EXPECT_EQ(scalar_text("SELECT last_profile FROM state"), kP2);  // the owner of the active space
  EXPECT_EQ(scalar_text("SELECT schema_version || ':' || data FROM session_snapshot"),
            "2:" + json::write_checked(session_of({kP1, kP2}, 1)).value());
  // The registry in the hub's memory follows the commit without reopening.
  EXPECT_EQ(hub.profile_registry, (ProfileRegistry{profile_id(kP1), profile_id(kP2)}));

  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}))), "");
  EXPECT_EQ(scalar_text("SELECT last_profile FROM state"), kP1);  // no active space: the first profile
}

// A session without profiles is a valid one to save. The column is then NULL, which coalesce turns
// into a text the helper can return.
TEST_F(SessionCommitTest, NoProfilesLeaveNoLastProfile) {
  StoreHubState hub = open_hub();
  ASSERT_EQ(failure_text(save_authoritative_session(hub, BoundedSessionState{})), "");
  EXPECT_EQ(scalar_text("SELECT coalesce(last_profile, 'NULL') FROM state"), "NULL");
}

TEST_F(SessionCommitTest, SameSessionTwiceWritesNothingTheSecondTime) {
  StoreHubState hub = open_hub();
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
  ASSERT_TRUE(hub.session_present);
  // Another writer's change shows whether the second save touched the row.
  sql("UPDATE session_snapshot SET data = 'untouched'");
  // The stored row now differs from the session, yet the save leaves it alone: the hub compares
  // with its own record of the last commit, not with the file.
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
  EXPECT_EQ(scalar_text("SELECT data FROM session_snapshot"), "untouched");
}

TEST_F(SessionCommitTest, FailedCommitLeavesFileAndRegistryAsTheyWere) {
  saved({kP1});
  // A settings row for a profile nobody registered appears with the new profile's: the check after the writes fails.
  sql("CREATE TRIGGER inject AFTER INSERT ON profile_blocker_settings WHEN NEW.profile_id = '" + std::string(kP2) +
      "' BEGIN INSERT INTO profile_blocker_settings VALUES ('" + std::string(kP3) + "', 1, 1); END;");
  // Taken after the trigger exists and before the save, so it describes the state a rollback has
  // to return to.
  const std::string before = registry_rows();
  {
    StoreHubState hub = open_hub();
    EXPECT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}))),
              "profile blocker settings do not exactly match the profile registry");
    // The hub must not run ahead of the file: kP2 was written and rolled back, so it is not in the
    // registry, and no committed data is recorded.
    EXPECT_EQ(hub.profile_registry, ProfileRegistry{profile_id(kP1)});
    EXPECT_FALSE(hub.committed_session_data);
  }
  EXPECT_EQ(registry_rows(), before);
  // A newly opened hub reads the registry from the file, which confirms the rollback from the
  // other side.
  EXPECT_EQ(open_hub().profile_registry, ProfileRegistry{profile_id(kP1)});
}

// A plain save refuses to drop kP2. Here its identifier is passed to the commit as the
// authorisation, so the journal entry and the removal of its rows go together.
TEST_F(SessionCommitTest, DeletionIsAuthorisedInTheSameTransaction) {
  saved({kP1, kP2});
  StoreHubState hub = open_hub();
  auto prepared = prepare_session_snapshot(hub, session_of({kP1}));
  ASSERT_TRUE(prepared) << failure_text(prepared);
  // The prepared snapshot is moved into the commit and cannot be used again.
  ASSERT_EQ(failure_text(commit_authoritative_session(hub, std::move(*prepared), profile_id(kP2))), "");
  EXPECT_EQ(scalar_text("SELECT group_concat(profile_id) FROM profile_deletion_journal"), kP2);
  EXPECT_EQ(scalar_text("SELECT group_concat(id) FROM profiles"), kP1);
  EXPECT_EQ(scalar_text("SELECT group_concat(profile_id) FROM profile_blocker_settings"), kP1);
  EXPECT_EQ(hub.profile_registry, ProfileRegistry{profile_id(kP1)});
}

TEST_F(SessionCommitTest, BackupRowIsWrittenOnceAndArmsItsExpiry) {
  // Declared outside the block, since both hubs point to it and the second needs the time advanced
  // from the first.
  platform::ManualClock clock;
  const auto pending = PendingSessionBackup{"{\"v\":1}", "{}", 1};
  {
    StoreHubState hub = open_hub();
    hub.clock = &clock;
    hub.pending_session_backup = pending;
    ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
    EXPECT_FALSE(hub.pending_session_backup);
    ASSERT_TRUE(hub.backup_expiry);
    // 2,592,000 seconds are 30 days of 86,400 seconds, counted from the clock's time at the
    // commit.
    EXPECT_EQ(hub.backup_expiry->deadline, clock.now() + std::chrono::seconds(2'592'000));
    // The moment of saving is kept as wall-clock seconds, separately from the deadline on the
    // clock's own scale.
    EXPECT_EQ(hub.backup_expiry->saved_at, platform::now_unix_seconds(clock));
    EXPECT_FALSE(hub.backup_expiry->retry_at);
  }
  EXPECT_EQ(scalar_text("SELECT schema_version || ':' || CAST(data AS TEXT) FROM session_snapshot_backup"),
            "1:{\"v\":1}");

  // A later pending backup finds the row: the row stays, the expiry is not re-armed, the record is dropped.
  clock.advance(std::chrono::hours(1));
  StoreHubState hub = open_hub();
  hub.clock = &clock;
  hub.pending_session_backup = PendingSessionBackup{"{\"v\":2}", "{}", 1};
  // A second profile is added, so this save has something new to commit.
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}))), "");
  EXPECT_FALSE(hub.pending_session_backup);
  EXPECT_FALSE(hub.backup_expiry);
  EXPECT_EQ(scalar_text("SELECT CAST(data AS TEXT) FROM session_snapshot_backup"), "{\"v\":1}");
}

// A plain function, because the hub's hook is set from a function's address.
StoreResult<void> failing_cleanup(StoreHubState&) { return std::unexpected(store_error_text("cleanup refused")); }

TEST_F(SessionCommitTest, FailingDeferredCleanupStillSucceedsAndIsTriedAgain) {
  StoreHubState hub = open_hub();
  hub.deferred_legacy_profile_cleanup = &failing_cleanup;
  ::testing::internal::CaptureStderr();
  const auto saved_first = save_authoritative_session(hub, session_of({kP1}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(failure_text(saved_first), "");
  EXPECT_NE(log.find("store: deferred legacy profile cleanup failed: "), std::string::npos) << log;
  // The snapshot row is already committed, as the next check shows, but session_present stays
  // false until the cleanup has succeeded. That is what makes the next save try it again.
  EXPECT_FALSE(hub.session_present);
  EXPECT_EQ(scalar_text("SELECT CAST(count(*) AS TEXT) FROM session_snapshot"), "1");

  hub.deferred_legacy_profile_cleanup = &run_deferred_legacy_profile_cleanup;
  // The same session as before: the save must not be skipped as unchanged while the cleanup is
  // still owed.
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
  EXPECT_TRUE(hub.session_present);
}

// The hook receives nothing but the hub, so the count is kept outside the test.
int cleanups = 0;
StoreResult<void> counted_cleanup(StoreHubState&) {
  ++cleanups;
  return {};
}

TEST_F(SessionCommitTest, DeferredCleanupRunsAfterTheFirstSuccessfulCommitOnly) {
  StoreHubState hub = open_hub();
  hub.deferred_legacy_profile_cleanup = &counted_cleanup;
  // Reset here so that the count is right even if the test runs more than once in one process.
  cleanups = 0;
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1}))), "");
  // Differs from the first session, so this is a second real commit and the count of 1 is not due
  // to a skipped save.
  ASSERT_EQ(failure_text(save_authoritative_session(hub, session_of({kP1, kP2}))), "");
  EXPECT_EQ(cleanups, 1);
}

}  // namespace session_commit_test
}  // namespace nomvel::store
