// The content blocker's stored state on real, migrated registry and profile database files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "nomvel/json/json.hpp"
#include "nomvel/store/hub/blocker.hpp"
#include "profile_hub.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store {
namespace blocker_store_test {

using core::blocker::BlockerStatistics;
using core::blocker::SitePreferencesWire;
using core::ids::ProfileId;
namespace site = site_preferences_answer;

// The LIKE '%W' updates in kBadSettings pick out a row by the last letter of this id, so another
// id here has to keep that ending.
const ProfileId kOther = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");
// A revision column holds a signed 64-bit integer, so a row at this value has no next revision.
constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();

// Fields other than these two keep their defaults, so two records built from the same arguments
// compare equal. The revision is the one the record itself carries, which for a valid save is the
// expected revision plus one.
SitePreferencesWire preferences(std::int64_t revision, std::vector<std::string> paused = {}) {
  SitePreferencesWire p;
  p.revision = revision;
  p.paused = std::move(paused);
  return p;
}

// Makes the next COMMIT of the connection fail, as a full disk or a lost lock would.
void fail_commits(Connection& connection) {
  // A non-zero result from the hook makes SQLite turn the COMMIT into a ROLLBACK. The hook stays
  // installed until another call replaces it, so a test that needs a working commit afterwards has
  // to clear it.
  sqlite3_commit_hook(
      detail::StatementAccess::db(connection), [](void*) { return 1; }, nullptr);
}

class BlockerStore : public test_support::ProfileDatabaseTest {
 protected:
  // The hub is wired up last, when both registered profiles already have their rows.
  void SetUp() override {
    ProfileDatabaseTest::SetUp();
    registry_.emplace(open_migrated("meta.sqlite", registry_migration_list()));
    for (const ProfileId& p : {kProfile, kOther}) {
      // The revision column and the revision inside the payload are both 1, because a load refuses
      // a row where the two differ. The doubled braces are how fmt writes literal ones, and {0}
      // puts the same id into all three statements.
      run(registry(), fmt::format("INSERT INTO profiles (id, name, kind, position) VALUES ('{0}', 'p', 'named', 0);"
                                  "INSERT INTO profile_blocker_settings VALUES ('{0}', 1, 1);"
                                  "INSERT INTO profile_blocker_sites VALUES ('{0}', 1, "
                                  "'{{\"version\":1,\"revision\":1,\"next_hide_id\":1,\"paused\":[],\"hides\":[]}}')",
                                  p.to_string()));
    }
    // The hub gets a plain pointer into the optional, so the optional must stay filled while a
    // test uses the hub.
    hub.registry = &*registry_;
    hub.registered = {kProfile, kOther};
  }
  // Undoes SetUp in reverse: the registry connection is destroyed before the base fixture takes
  // down its own state.
  void TearDown() override {
    registry_.reset();
    ProfileDatabaseTest::TearDown();
  }

  Connection& registry() { return *registry_; }
  // Reads the table directly instead of asking the hub. The text is revision, space, enabled, so
  // "2 0" means revision 2, switched off.
  std::string settings_row(ProfileId p) {
    return text(registry(), fmt::format("SELECT revision || ' ' || enabled FROM profile_blocker_settings "
                                        "WHERE profile_id = '{}'",
                                        p.to_string()));
  }
  // Plants a row the schema's checks may forbid, such as a negative revision, by suspending them
  // around the update. The payload is pasted between single quotes and so must not contain one.
  void store_sites(ProfileId p, std::int64_t revision, std::string_view payload) {
    run(registry(),
        fmt::format("PRAGMA ignore_check_constraints = ON;"
                    "UPDATE profile_blocker_sites SET revision = {}, payload = '{}' WHERE profile_id = '{}';"
                    "PRAGMA ignore_check_constraints = OFF;",
                    revision, payload, p.to_string()));
  }
  // `expected` is the revision the caller believes is stored; the record brings its own new
  // revision, and a test can make the two disagree on purpose.
  SitePreferencesSave save_sites(std::int64_t expected, SitePreferencesWire record) {
    return save_blocker_site_preferences(hub, kProfile, expected, std::make_shared<const SitePreferencesWire>(record));
  }
  // Copies the record out of a Loaded answer. Another kind of answer gives nullopt, which makes a
  // comparison with a record fail instead of throwing.
  static std::optional<SitePreferencesWire> loaded(const SitePreferencesLoad& load) {
    const auto* got = std::get_if<site::Loaded>(&load);
    return got ? std::optional(*got->preferences) : std::nullopt;
  }

  // Optional because the connection can be opened only in SetUp, after the base fixture has run.
  std::optional<Connection> registry_;
};

// ---- On/off preference ----

TEST_F(BlockerStore, TwoChangesFromOneRevisionUpdateOnceThenConflict) {
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, 1, false),
            BlockerPreferenceUpdate(blocker_answer::Updated{{kProfile, 2, false}}));
  // This caller still names revision 1 while the row is at 2. The answer carries the stored
  // setting, off at revision 2, not the requested one.
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, 1, true),
            BlockerPreferenceUpdate(blocker_answer::Conflict{{kProfile, 2, false}}));
  EXPECT_EQ(reconcile_profile_blocker_preference(hub, kProfile),
            BlockerPreferenceRead(ProfileBlockerSetting{kProfile, 2, false}));
  // The sibling row must not move when one profile changes.
  EXPECT_EQ(settings_row(kOther), "1 1");
}

TEST_F(BlockerStore, ARevisionAtTheTopCannotAdvanceAndTheTableIsUntouched) {
  run(registry(), fmt::format("UPDATE profile_blocker_settings SET revision = {} WHERE profile_id = '{}'", kTop,
                              kProfile.to_string()));
  // With this trigger an UPDATE of the table would abort with the text 'touched'. The log compared
  // below has a different text, which shows that the refusal came before any write.
  run(registry(),
      "CREATE TEMP TRIGGER no_swap BEFORE UPDATE ON main.profile_blocker_settings "
      "BEGIN SELECT RAISE(ABORT, 'touched'); END");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, kTop, false), BlockerPreferenceUpdate(blocker_answer::Failed{}));
  const std::string line = "store: profile " + kProfile.to_string() +
                           " blocker preference update failed: Invalid parameter name: profile blocker revision "
                           "cannot advance\n";
  // A negative expected revision is refused with the very same message as one at the top.
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, -1, false), BlockerPreferenceUpdate(blocker_answer::Failed{}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line + line);
  EXPECT_EQ(settings_row(kProfile), fmt::format("{} 1", kTop));
  // No transaction may stay open after a refusal.
  EXPECT_TRUE(registry().is_autocommit());
}

TEST_F(BlockerStore, UnregisteredProfilesAreAbsentAndAMismatchedTableFailsBothCommands) {
  hub.registered = {kProfile};
  // Row and registration go together, so the table still matches the registry exactly and the
  // answer is Absent rather than Failed.
  run(registry(), fmt::format("DELETE FROM profile_blocker_settings WHERE profile_id = '{}'", kOther.to_string()));
  EXPECT_EQ(set_profile_blocker_enabled(hub, kOther, 1, false), BlockerPreferenceUpdate(blocker_answer::Absent{}));
  EXPECT_EQ(reconcile_profile_blocker_preference(hub, kOther), BlockerPreferenceRead(blocker_answer::Absent{}));

  // Now two profiles are registered but one settings row exists. Commands for kProfile fail as
  // well, although its own row is intact, because the whole table is matched against the registry.
  hub.registered = {kProfile, kOther};
  const std::string id = kProfile.to_string();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, 1, false), BlockerPreferenceUpdate(blocker_answer::Failed{}));
  EXPECT_EQ(reconcile_profile_blocker_preference(hub, kProfile), BlockerPreferenceRead(blocker_answer::Failed{}));
  // The mismatch is still there, yet the logged reason changes, so the recovery test comes before
  // the table is compared.
  hub.recovery = true;
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, 1, false), BlockerPreferenceUpdate(blocker_answer::Failed{}));
  EXPECT_EQ(reconcile_profile_blocker_preference(hub, kProfile), BlockerPreferenceRead(blocker_answer::Failed{}));
  const std::string mismatch =
      "Invalid parameter name: profile blocker settings do not exactly match the profile registry";
  const std::string recovery = "Invalid parameter name: session recovery mode is read-only";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "store: profile " + id + " blocker preference update failed: " + mismatch + "\n" + "store: profile " + id +
                " blocker preference reconciliation failed: " + mismatch + "\n" + "store: profile " + id +
                " blocker preference update failed: " + recovery + "\n" + "store: profile " + id +
                " blocker preference reconciliation failed: " + recovery + "\n");
  EXPECT_EQ(settings_row(kProfile), "1 1");
}

TEST_F(BlockerStore, AFailedCommitLeavesTheOutcomeUnknown) {
  fail_commits(registry());
  ::testing::internal::CaptureStderr();
  // Once COMMIT has been tried and failed, the answer is Unknown instead of Failed, which stands
  // for refusals before that point.
  EXPECT_EQ(set_profile_blocker_enabled(hub, kProfile, 1, false), BlockerPreferenceUpdate(blocker_answer::Unknown{}));
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().starts_with("store: profile " + kProfile.to_string() +
                                                                   " blocker preference commit outcome is unknown: "));
  // The hook's rollback ends the transaction, so the connection can be used again.
  EXPECT_TRUE(registry().is_autocommit());
}

// One way of damaging the settings table, with the error the load must give for it.
struct BadSettings {
  const char* name;
  const char* sql;  // run after the two good rows
  std::string_view error;
};

// In the last case 63 planted rows join the two from SetUp to make 65. Their ids are 22 fixed
// characters and four digits, the 26 of a normal id, so the length check of the first case does
// not fire instead.
const BadSettings kBadSettings[] = {
    {"long id",
     "UPDATE profile_blocker_settings SET profile_id = profile_id || 'X' WHERE revision = 1 AND "
     "profile_id LIKE '%W'",
     kBlockerIdOverLimit},
    {"lower-case id", "UPDATE profile_blocker_settings SET profile_id = lower(profile_id) WHERE profile_id LIKE '%W'",
     kBlockerIdInvalid},
    {"revision 0", "UPDATE profile_blocker_settings SET revision = 0", kBlockerRevisionInvalid},
    {"enabled 2", "UPDATE profile_blocker_settings SET enabled = 2", kBlockerEnabledInvalid},
    {"65 rows",
     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 63) INSERT INTO "
     "profile_blocker_settings SELECT printf('01ARZ3NDEKTSV4RRFFQ69G%04d', i), 1, 1 FROM n",
     kBlockerSettingsOverLimit},
};

TEST_F(BlockerStore, TheSettingsLoadRefusesEachBrokenRow) {
  const ProfileRegistry registered = {kProfile, kOther};
  // The undamaged table has to load first; otherwise the refusals below would prove nothing.
  ASSERT_EQ(load_profile_blocker_settings(registry(), registered)->size(), 2u);
  for (const BadSettings& c : kBadSettings) {
    // Each case works inside a transaction that is rolled back, so the next one starts again from
    // the two good rows.
    run(registry(), "BEGIN; PRAGMA ignore_check_constraints = ON;");
    run(registry(), c.sql);
    // Loads on the same connection, which sees its own uncommitted damage.
    const auto loaded = load_profile_blocker_settings(registry(), registered);
    run(registry(), "ROLLBACK; PRAGMA ignore_check_constraints = OFF;");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), store_error_text(c.error)) << c.name;
  }
}

// ---- Site preferences ----

TEST_F(BlockerStore, SitePreferencesStartAtTheDefaultRecordAndChangeByOneRevision) {
  ::testing::internal::CaptureStderr();
  // The payload seeded in SetUp equals a default-constructed record, revision 1 included.
  EXPECT_EQ(loaded(read_blocker_site_preferences(hub, kProfile)), SitePreferencesWire{});
  ASSERT_TRUE(std::holds_alternative<site::Saved>(save_sites(1, preferences(2, {"a.example"}))));
  ASSERT_TRUE(std::holds_alternative<site::Saved>(save_sites(2, preferences(3))));
  // Nothing but the revision differs from the record before, and that is still a valid change.
  ASSERT_TRUE(std::holds_alternative<site::Saved>(save_sites(3, preferences(4))));
  ASSERT_TRUE(std::holds_alternative<site::Saved>(save_sites(4, preferences(5, {"b.example"}))));

  // The store is at revision 5, so expecting 4 conflicts, and the answer hands back the stored
  // record for the caller to start from.
  const auto conflict = save_sites(4, preferences(5));
  ASSERT_TRUE(std::holds_alternative<site::Conflict>(conflict));
  EXPECT_EQ(*std::get<site::Conflict>(conflict).stored, preferences(5, {"b.example"}));
  // With 5 stored, 7 skips a revision and 5 repeats it with different content. The pair -1 and 0
  // is a proper step of one but starts from a negative revision.
  for (const auto& [expected, revision] : {std::pair{5, 7}, std::pair{5, 5}, std::pair{-1, 0}, std::pair{-1, 6}}) {
    EXPECT_TRUE(std::holds_alternative<site::Refused>(save_sites(expected, preferences(revision)))) << revision;
  }
  // The same record again is saved without a write.
  run(registry(),
      "CREATE TEMP TRIGGER no_site_write BEFORE UPDATE ON main.profile_blocker_sites "
      "BEGIN SELECT RAISE(ABORT, 'touched'); END");
  EXPECT_TRUE(std::holds_alternative<site::Saved>(save_sites(5, preferences(5, {"b.example"}))));
  run(registry(), "DROP TRIGGER temp.no_site_write");
  const auto saved = save_sites(5, preferences(6, {"c.example"}));
  ASSERT_TRUE(std::holds_alternative<site::Saved>(saved));
  EXPECT_EQ(loaded(read_blocker_site_preferences(hub, kProfile)), preferences(6, {"c.example"}));
  // Conflicts and refusals of this kind are answers, not store errors, so nothing is logged.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(BlockerStore, AStoredRecordOverBudgetOrUnboundMakesLoadsUnavailableAndSavesRefused) {
  const std::string unbound = json::write(preferences(3));
  constexpr auto kBudget = static_cast<std::size_t>(kBlockerSitePayloadLimit);
  // Puts spaces before the closing brace: (size - 1) + (budget - size + 1) + 1 gives budget + 1
  // bytes. The text is still valid JSON with a matching revision, so size is the one thing wrong
  // with it.
  const std::string padded =
      unbound.substr(0, unbound.size() - 1) + std::string(kBudget - unbound.size() + 1, ' ') + "}";
  ASSERT_EQ(padded.size(), kBudget + 1);
  struct Case {
    // Goes into the row's revision column and may differ from the revision inside the payload.
    std::int64_t revision;
    std::string payload;
    std::string_view error;
  };
  const Case cases[] = {{3, padded, kSitePreferencesOverBudget},
                        {2, unbound, kSiteRevisionUnbound},
                        {3, "{\"version\":1}", kSitePreferencesInvalid},
                        // A site the reader refuses where it stands, and a record the preference rules refuse.
                        {3, json::write(preferences(3, {"Upper.example"})), kSitePreferencesInvalid},
                        {3, json::write(preferences(3, {"a.example."})), kSitePreferencesInvalid},
                        {3, R"({"version":2,"revision":3,"next_hide_id":1,"paused":[],"hides":[]})",
                         kSitePreferencesInvalid},
                        {-3, json::write(preferences(3)), kSiteRevisionInvalid}};
  for (const Case& c : cases) {
    store_sites(kProfile, c.revision, c.payload);
    // The direct load gives the exact reason, while the hub's read folds all of these into
    // Unavailable.
    const auto direct = load_blocker_site_preferences(registry(), kProfile);
    ASSERT_FALSE(direct) << c.error;
    EXPECT_EQ(direct.error(), store_error_text(c.error));
    EXPECT_TRUE(std::holds_alternative<site::Unavailable>(read_blocker_site_preferences(hub, kProfile))) << c.error;
    // Where the stored revision is positive, this is a correct step of one, so the refusal is due
    // to the unreadable record, which is not overwritten.
    EXPECT_TRUE(std::holds_alternative<site::Refused>(save_sites(c.revision, preferences(c.revision + 1))));
  }
}

TEST_F(BlockerStore, SitePreferenceGatesAndAFailedCommit) {
  // Well formed, but neither registered nor given any rows.
  const ProfileId late = *ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAX");
  EXPECT_TRUE(std::holds_alternative<site::UnknownProfile>(read_blocker_site_preferences(hub, late)));
  EXPECT_TRUE(std::holds_alternative<site::UnknownProfile>(
      save_blocker_site_preferences(hub, late, 1, std::make_shared<const SitePreferencesWire>(preferences(2)))));
  EXPECT_EQ(hub.commits, 2);
  // The same two calls no longer answer UnknownProfile once the hub's commit fails, so that answer
  // depends on the commit going through.
  hub.commit_fails = true;
  EXPECT_TRUE(std::holds_alternative<site::Unavailable>(read_blocker_site_preferences(hub, late)));
  EXPECT_TRUE(std::holds_alternative<site::Refused>(
      save_blocker_site_preferences(hub, late, 1, std::make_shared<const SitePreferencesWire>(preferences(2)))));
  hub.recovery = true;
  EXPECT_TRUE(std::holds_alternative<site::Unavailable>(read_blocker_site_preferences(hub, kProfile)));
  EXPECT_TRUE(std::holds_alternative<site::Refused>(save_sites(1, preferences(2))));
  hub.recovery = false;

  // The hub's own commit is still set to fail here, but kProfile is registered and its save gets
  // as far as the database's COMMIT.
  fail_commits(registry());
  EXPECT_TRUE(std::holds_alternative<site::CommitUnknown>(save_sites(1, preferences(2))));
  // Without the hook the read shows the seeded record: the failed save left nothing behind.
  sqlite3_commit_hook(detail::StatementAccess::db(registry()), nullptr, nullptr);
  EXPECT_EQ(loaded(read_blocker_site_preferences(hub, kProfile)), SitePreferencesWire{});
}

// ---- Statistics ----

TEST_F(BlockerStore, StatisticsReadAsZerosUntilSavedAndOnlyForAWritableProfile) {
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), BlockerStatistics{});
  // The last count is above the signed 64-bit range of an SQLite integer and must still come back
  // exactly.
  const BlockerStatistics week{20'000, {1, 2, 3, 4, 5, 6, std::numeric_limits<std::uint64_t>::max()}};
  EXPECT_TRUE(save_blocker_statistics(hub, kProfile, week));
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), week);

  hub.degraded = {kProfile};
  // A profile that may not be written reads as nullopt, which is distinct from the zeros of a
  // profile with nothing saved.
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), std::nullopt);
  EXPECT_FALSE(save_blocker_statistics(hub, kProfile, BlockerStatistics{}));
  hub.degraded.clear();
  hub.recovery = true;
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), std::nullopt);
  EXPECT_FALSE(save_blocker_statistics(hub, kProfile, BlockerStatistics{}));
  hub.recovery = false;
  hub.registered.erase(kProfile);
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), std::nullopt);
  EXPECT_FALSE(save_blocker_statistics(hub, kProfile, BlockerStatistics{}));
  // Registered again, so that the damaged payload is the sole reason for the last nullopt.
  hub.registered.insert(kProfile);

  // Two days where the record has seven. The row exists because the first save went through, and
  // the refused saves since then did not remove it.
  run(db(), "UPDATE blocker_statistics SET payload = '{\"day\":1,\"days\":[1,2]}'");
  EXPECT_EQ(read_blocker_statistics(hub, kProfile), std::nullopt);
}

}  // namespace blocker_store_test
}  // namespace nomvel::store
