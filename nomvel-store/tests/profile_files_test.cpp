// The start-up pass over the named profiles' databases, a profile's own files, and profile admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "connections_access.hpp"
#include "family_lists.hpp"
#include "nomvel/store/connections.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::test_support {
namespace profile_files_test {

namespace fs = std::filesystem;
using core::ids::ProfileId;
using migrations::MigrationFamily;
using migrations::ScopedMigrationFamily;

// The first two arguments stay fixed, so equal n gives equal identifiers and a larger n sorts
// later. The tests on processing order rely on this.
ProfileId profile(std::uint64_t n) { return ProfileId(core::make_ulid(1000, 0, n)); }

// Step 41 fails on a database whose table t1 holds the row 'refuse'.
StoreResult<void> step_41(StoreTransaction& transaction) {
  // Preparing the query needs t1 to exist, so the step can only follow the ones that create it;
  // otherwise the prepare error is returned.
  auto statement = transaction.connection().prepare("SELECT count(*) FROM t1 WHERE x = 'refuse'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto found = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  // A count that can't be read is taken as zero, so only a row that was really found makes the
  // step refuse.
  if (found.value_or(0) != 0) return std::unexpected(store_error_text("step 41 refused"));
  return create_numbered_table<41>(transaction);
}

// A list of 41 steps, the last of them step_41.
const auto kWithStep41 = [] {
  const auto shaped = profile_shaped_entries(&create_numbered_table<24>);
  std::array<MigrationEntry, 41> entries{};
  // Copies the first 41 shaped entries, so the source must hold at least that many. Index 40 is
  // then replaced, which is the step that takes a database from version 40 to 41.
  std::copy_n(shaped.begin(), entries.size(), entries.begin());
  entries[40].step = &step_41;
  return entries;
}();

// Shared tally of tidy calls, kept outside the fixture because count_tidy is passed as a plain
// function. A purging call adds 100 and any other adds 1, so the total shows both how many ran and
// in which mode.
int tidied = 0;
StoreResult<void> count_tidy(Connection&, bool purge) {
  tidied += purge ? 100 : 1;
  return {};
}

class ProfileFilesTest : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    data = dir_.string();
    tidied = 0;
  }
  // A profile database at `version` of the list, created as the store creates it.
  void make_database(ProfileId id, std::int64_t version, std::string_view extra = "") {
    // A failed ASSERT leaves only this helper, and the calling test carries on with the failure
    // recorded.
    auto db = open_or_create_profile_database(profile_database_path(data, id));
    ASSERT_TRUE(db.has_value());
    ASSERT_EQ(failure_text(set_synchronous_normal(*db)), "");
    // `version` must lie between 0 and 41. At 0 the span is empty and no step runs; at 40 t1
    // exists but step_41 is still pending, so `extra` can plant the row that makes it refuse.
    ASSERT_EQ(failure_text(apply_migration_list(*db, std::span(kWithStep41).first(static_cast<std::size_t>(version)))),
              "");
    if (!extra.empty()) {
      ASSERT_EQ(failure_text(db->execute_script(extra)), "");
    }
  }
  void run_on(ProfileId id, std::string_view sql) {
    auto db = Connection::open(profile_database_path(data, id), OpenMode::ReadWrite);
    ASSERT_TRUE(db.has_value());
    run(*db, sql);
  }
  StoreResult<std::vector<ProfileId>> pass(std::span<const ProfileId> ids, bool tolerate, bool purge = false) {
    return detail::open_ancillary_profile_databases_with(kWithStep41, &count_tidy, data, ids, purge, tolerate);
  }
  // Gives -1 when the file can't be opened or read, which stays distinct from 0, the version of a
  // database with no steps applied. Read-only opening keeps the check from changing what it
  // measures.
  static std::int64_t version_at(const std::string& path) {
    auto db = Connection::open(path, OpenMode::ReadOnly);
    if (!db) return -1;
    auto statement = db->prepare("PRAGMA user_version");
    return statement ? query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-1) : -1;
  }
  std::string data;
};

TEST_F(ProfileFilesTest, StartUpPassMigratesEachExistingDatabase) {
  ScopedMigrationFamily family(kWithStep41, MigrationFamily::Profile);
  make_database(profile(2), 30);
  make_database(profile(1), 0);
  // The identifiers are out of order, and one has no database.
  const ProfileId ids[] = {profile(2), profile(3), profile(1)};  // 3 has no file
  auto failed = pass(ids, false, true);
  ASSERT_TRUE(failed.has_value()) << failed.error().display_text();
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(version_at(profile_database_path(data, profile(1))), 41);
  EXPECT_EQ(version_at(profile_database_path(data, profile(2))), 41);
  EXPECT_FALSE(fs::exists(profile_database_path(data, profile(3))));
  // Two purging calls make 2 x 100, so tidying ran once for each existing database and not for
  // profile 3.
  EXPECT_EQ(tidied, 200);
}

TEST_F(ProfileFilesTest, TolerantPassPreservesNewerAndDisablesFailingDatabases) {
  ScopedMigrationFamily family(kWithStep41, MigrationFamily::Profile);
  make_database(profile(5), 40);
  // Version 42 is one past the end of the 41-step list, so this database counts as newer than
  // supported.
  run_on(profile(5), "PRAGMA user_version = 42");
  make_database(profile(4), 40, "INSERT INTO t1 VALUES ('refuse')");
  make_database(profile(6), 40);
  // Listed in descending order, so the ascending result below can't come from simply keeping the
  // input order.
  const ProfileId ids[] = {profile(6), profile(5), profile(4)};
  ::testing::internal::CaptureStderr();
  auto failed = pass(ids, true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // In tolerant mode the pass itself succeeds and hands the failed profiles back as its value.
  ASSERT_TRUE(failed.has_value()) << failed.error().display_text();
  // Ascending by identifier: 4 then 5.
  EXPECT_EQ(*failed, (std::vector<ProfileId>{profile(4), profile(5)}));
  // The whole log is compared, so profile 6 must add no line of its own.
  EXPECT_EQ(log, "store: disabling failed ancillary database for profile " + profile(4).to_string() +
                     ": Invalid parameter name: step 41 refused\n"
                     "store: preserving degraded ancillary database for profile " +
                     profile(5).to_string() +
                     ": Invalid parameter name: database schema version 42 is newer than supported version 41\n");
  EXPECT_EQ(version_at(profile_database_path(data, profile(5))), 42);
  // The refused step leaves the version where it was.
  EXPECT_EQ(version_at(profile_database_path(data, profile(4))), 40);
  // Profile 6 sorts after both failures, so reaching 41 shows the pass went on past them.
  EXPECT_EQ(version_at(profile_database_path(data, profile(6))), 41);
}

TEST_F(ProfileFilesTest, StrictPassEndsAtTheFirstFailure) {
  ScopedMigrationFamily family(kWithStep41, MigrationFamily::Profile);
  make_database(profile(7), 40, "INSERT INTO t1 VALUES ('refuse')");
  make_database(profile(8), 40);
  const ProfileId ids[] = {profile(8), profile(7)};
  auto failed = pass(ids, false);
  EXPECT_EQ(failure_text(failed), "step 41 refused");
  // Profile 7 sorts first and fails, so 8 is never reached and stays at 40, although it was listed
  // first. Work in list order would have left it at 41.
  EXPECT_EQ(version_at(profile_database_path(data, profile(8))), 40);
}

TEST_F(ProfileFilesTest, ALinkedDatabaseEndsThePassInEveryMode) {
  ScopedMigrationFamily family(kWithStep41, MigrationFamily::Profile);
  // The link's target is already at version 41, so only the link itself can cause the error.
  make_database(profile(9), 41);
  fs::create_symlink(profile_database_path(data, profile(9)), profile_database_path(data, profile(10)));
  const ProfileId ids[] = {profile(10)};
  for (bool tolerate : {false, true}) {
    auto failed = pass(ids, tolerate);
    // An unexpected success turns into an empty string and fails the comparison, without reading
    // an error that isn't there.
    EXPECT_EQ(failed ? "" : failed.error().display_text(), "Invalid path: " + profile_database_path(data, profile(10)));
  }
}

TEST_F(ProfileFilesTest, OwnFilesAreFoundWhereverTheyAre) {
  const ProfileId id = profile(11);
  // The fallback is the opposite of the expected value, so an error fails the check too.
  EXPECT_EQ(any_profile_file_exists(data, id).value_or(true), false);
  const std::string name = id.to_string();
  struct Row {
    const char* folder;
    std::string entry;
  };
  // Each entry is tried alone, so every name and folder must be enough by itself to count as a
  // file of the profile.
  const Row rows[] = {
      {"", "profile-" + name + ".sqlite-wal"},
      {"", "profile-" + name + ".sqlite-shm"},
      {"notes", ".erasing-" + name},
      {"notes", name},
      {"webext/profiles", name + ".json.tmp"},
      {"webext/staging", name},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    const fs::path folder = dir_ / row.folder;
    fs::create_directories(folder);
    std::FILE* f = std::fopen((folder / row.entry).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(any_profile_file_exists(data, id).value_or(false), true);
    fs::remove(folder / row.entry);
    // The folder stays behind after the file is removed, so this also shows that empty folders
    // don't count.
    EXPECT_EQ(any_profile_file_exists(data, id).value_or(true), false);
  }
}

TEST_F(ProfileFilesTest, ExtensionFoldersMustBePlainFolders) {
  const ProfileId id = profile(12);
  // No webext folder exists yet, and the paths are still worked out. The call doesn't create it
  // either, or making the link of that name below would throw.
  auto paths = profile_extension_paths(data, id);
  ASSERT_TRUE(paths.has_value());
  // The expected paths are built on the resolved folder, since the temporary directory may itself
  // be reached through a link.
  const std::string base = fs::canonical(dir_).string();
  EXPECT_EQ(paths->record, base + "/webext/profiles/" + id.to_string() + ".json");
  EXPECT_EQ(paths->record_tmp, base + "/webext/profiles/" + id.to_string() + ".json.tmp");
  EXPECT_EQ(paths->staging, base + "/webext/staging/" + id.to_string());

  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "webext");
  auto refused = profile_extension_paths(data, id);
  EXPECT_EQ(refused ? "" : refused.error().display_text(), "Invalid path: " + base + "/webext");
  // The lookup passes the error on instead of answering that no file exists.
  EXPECT_EQ(failure_text(any_profile_file_exists(data, id)), "Invalid path: " + base + "/webext");

  // Removes the link itself, not the folder it points to, so a real webext can take its place.
  fs::remove(dir_ / "webext");
  fs::create_directories(dir_ / "webext");
  // Here webext is a real folder but staging is an ordinary file, so the error must name the inner
  // path.
  std::FILE* f = std::fopen((dir_ / "webext" / "staging").c_str(), "w");
  std::fclose(f);
  refused = profile_extension_paths(data, id);
  EXPECT_EQ(refused ? "" : refused.error().display_text(), "Invalid path: " + base + "/webext/staging");
}

// Each refusal breaks one condition only: a fails just through recovery, b is registered but
// disabled, and c is not registered though not disabled.
TEST(ProfileAdmission, RegisteredEnabledAndOutsideRecovery) {
  const ProfileId a = profile(1), b = profile(2), c = profile(3);
  const ProfileId registered[] = {a, b};
  const ProfileId disabled[] = {b};
  EXPECT_TRUE(profile_admits_writes(a, registered, disabled, false));
  EXPECT_FALSE(profile_admits_writes(a, registered, disabled, true));
  EXPECT_FALSE(profile_admits_writes(b, registered, disabled, false));
  EXPECT_FALSE(profile_admits_writes(c, registered, disabled, false));
}

}  // namespace
}  // namespace nomvel::store::test_support
