// The one gate to a profile's own database, over real "profile-<id>.sqlite" files: refusals in recovery mode and for
// degraded profiles (also for a connection already open), the opening, migration and pruning done once per store
// life, a failed opening that leaves nothing behind, and private in-memory databases without a data folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hub_fixture.hpp"
#include "nomvel/store/connections.hpp"

namespace nomvel::store {
namespace profile_gate_test {

using test_support::HubTest;
using test_support::walkable;

constexpr const char* kProfileA = "01HZX3K5Q8M4N7P2R9S6T1V0PA";
constexpr const char* kProfileB = "01HZX3K5Q8M4N7P2R9S6T1V0PB";

// Receipts written into a profile database before the store opens it.
constexpr std::string_view kSeedReceiptsSql =
    "INSERT INTO task_lists (id, title, revision) VALUES ('01HZX3K5Q8M4N7P2R9S6T1V0TL', 'Trip', 1);\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005)\n"
    "INSERT INTO task_list_receipts (request_id, digest, list_id, retained)\n"
    "  SELECT 'request-' || i, zeroblob(32), '01HZX3K5Q8M4N7P2R9S6T1V0TL', i % 2 FROM n;\n"
    "PRAGMA foreign_keys = OFF;\n"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1003)\n"
    "INSERT INTO user_resource_receipts (request_id, digest, retained, resource_id, revision)\n"
    "  SELECT 'request-' || i, zeroblob(32), 1, 'resource', 1 FROM n;\n"
    "PRAGMA foreign_keys = ON;\n";

class ProfileGate : public HubTest {
 protected:
  std::string profile_file(const char* profile) { return profile_database_path(dir_.string(), profile_id(profile)); }
  // The profile's database created and migrated as an earlier run of the program left it.
  void seed_profile(const char* profile, std::string_view script = {}) {
    Connection connection =
        open_migrated(std::filesystem::path(profile_file(profile)).filename().string(), profile_migration_list());
    if (!script.empty()) run(connection, script);
  }
  // The store's own text of a refusal; "" when the call succeeded.
  static std::string message(const StoreResult<Connection*>& result) {
    if (result) return "";
    const auto* text = result.error().get<store_error::Message>();
    return text ? text->text : "not a store message: " + result.error().display_text();
  }
};

TEST_F(ProfileGate, RecoveryModeAndDegradedProfilesAreRefusedEvenWhenOpen) {
  StoreHubState hub = open_hub();
  auto a = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_TRUE(a.has_value()) << a.error().display_text();
  ASSERT_TRUE(check_profile_storage_writable(hub, profile_id(kProfileB)).has_value());

  hub.degraded_profiles.insert(profile_id(kProfileA));
  EXPECT_EQ(message(check_profile_storage_writable(hub, profile_id(kProfileA))),
            "profile ancillary storage is degraded and read-disabled");
  EXPECT_EQ(message(check_profile_storage_writable(hub, profile_id(kProfileB))), "");

  hub.recovery_reason = "snapshot unreadable";
  for (const char* profile : {kProfileA, kProfileB, "01HZX3K5Q8M4N7P2R9S6T1V0PC"}) {
    EXPECT_EQ(message(check_profile_storage_writable(hub, profile_id(profile))),
              "session recovery mode is read-only")
        << profile;
  }
  // The refusals opened nothing new.
  EXPECT_EQ(hub.profile_databases.size(), 2u);
}

TEST_F(ProfileGate, TheFirstUseOpensMigratesAndPrunesTheSecondReusesTheConnection) {
  seed_profile(kProfileA, kSeedReceiptsSql);
  StoreHubState hub = open_hub();
  auto first = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_TRUE(first.has_value()) << first.error().display_text();
  Connection& db = **first;
  // Only the 1,000 newest receipts of each table remain.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM task_list_receipts"), 1000);
  EXPECT_EQ(scalar(db, "SELECT min(rowid) FROM task_list_receipts"), 6);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM user_resource_receipts"), 1000);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM user_resource_receipts WHERE request_id = 'request-3'"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 42);
  EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 1);

  // A second call opens no file (its file is gone), runs no migration (the list would refuse the stored version)
  // and prunes nothing.
  run(db, "INSERT INTO task_list_receipts (request_id, digest, list_id, retained) "
          "VALUES ('late', zeroblob(32), '01HZX3K5Q8M4N7P2R9S6T1V0TL', 0)");
  std::filesystem::remove(profile_file(kProfileA));
  hub.profile_migrations = walkable(profile_migration_list(), 40);
  auto second = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_TRUE(second.has_value()) << second.error().display_text();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM task_list_receipts"), 1001);
}

TEST_F(ProfileGate, AFailedMigrationCachesNothingAndTheNextCallOpensAgain) {
  seed_profile(kProfileA);
  StoreHubState hub = open_hub();
  // A list older than the stored version refuses it.
  hub.profile_migrations = walkable(profile_migration_list(), 40);
  auto refused = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(hub.profile_databases.empty());

  hub.profile_migrations = walkable(profile_migration_list());
  auto opened = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_TRUE(opened.has_value()) << opened.error().display_text();
  EXPECT_EQ(hub.profile_databases.size(), 1u);
}

TEST_F(ProfileGate, WithoutADataFolderEachProfileHasItsOwnMemoryDatabase) {
  StoreHubState hub = open_hub();
  hub.data_dir.reset();
  auto a = check_profile_storage_writable(hub, profile_id(kProfileA));
  auto b = check_profile_storage_writable(hub, profile_id(kProfileB));
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_NE(*a, *b);
  run(**a, "INSERT INTO settings (key, value) VALUES ('k', 'a')");
  EXPECT_EQ(scalar(**a, "SELECT count(*) FROM settings WHERE key = 'k'"), 1);
  EXPECT_EQ(scalar(**b, "SELECT count(*) FROM settings WHERE key = 'k'"), 0);
  EXPECT_EQ(scalar(**a, "PRAGMA user_version"), 42);
  // It lives as long as the store: the next call finds what was written.
  auto again = check_profile_storage_writable(hub, profile_id(kProfileA));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(scalar(**again, "SELECT count(*) FROM settings WHERE key = 'k'"), 1);
  EXPECT_FALSE(std::filesystem::exists(profile_file(kProfileA)));
}

}  // namespace profile_gate_test
}  // namespace nomvel::store
