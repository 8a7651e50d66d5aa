// The migration steps that check the data before their batch: each refuses what its new columns or tables could not
// hold, and a refused step leaves the database at the version before it with nothing of the step applied.
#include <string>

#include "journal_rows.hpp"

namespace nomvel::store::test_support {
namespace checked_steps_test {

using CheckedSteps = JournalStepTest;

TEST_F(CheckedSteps, ALocalUnlinkWithoutNativeProofKeepsTheJournalAtVersion8) {
  Connection db = open_store("meta.sqlite");
  // Stops one version short, so that the rows are in place before the checked step runs.
  migrate(db, registry_migration_list(), 8);
  // The first row claims a finished unlink without erasure proof; the second has neither and is
  // valid. One bad row is enough to refuse the step for the whole table.
  run(db, "INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified, "
          "local_unlink_completed) VALUES ('0AAAAAAAAAAAAAAAAAAAAAAAAA', 1, 0, 1), ('0BBBBBBBBBBBBBBBBBBBBBBBBB', 1, 0, 0)");
  EXPECT_EQ(migrate_to(db, registry_migration_list(), 9), "profile deletion completed local unlink without native proof");
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 8);
  // Four columns are those of version 8; local_unlink_process, which the step adds, is not among
  // them.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('profile_deletion_journal')"), 4);

  // Only the offending row gets its proof. The same step then passes on the same database, so the
  // refusal left nothing behind that blocks a retry.
  run(db, "UPDATE profile_deletion_journal SET native_erasure_verified = 1 WHERE local_unlink_completed = 1");
  EXPECT_EQ(migrate_to(db, registry_migration_list(), 9), "");
  // group_concat leaves out nulls, so without coalesce the pending row would vanish from the
  // result. The inner query fixes the order by profile: the finished unlink gets a value, the
  // pending one stays null.
  EXPECT_EQ(text(db, "SELECT group_concat(coalesce(local_unlink_process, 'none'), ',') FROM "
                     "(SELECT local_unlink_process FROM profile_deletion_journal ORDER BY profile_id)"),
            "00000000000000000000000000,none");
}

// This and the next three are SQL expressions, quotes included, and are spliced into statements as
// they stand.
constexpr std::string_view kAnchored = "'0AAAAAAAAAAAAAAAAAAAAAAAAA'";
constexpr std::string_view kDeleted = "'0DDDDDDDDDDDDDDDDDDDDDDDDD'";  // in the deletion journal only
constexpr std::string_view kErased = "'0EEEEEEEEEEEEEEEEEEEEEEEEE'";   // deletion journal row with erasure proof
// Gives 26 characters, a zero and then i padded to 25 digits. It reads a column i, so it works
// only in a statement that has one in scope.
constexpr std::string_view kNumbered = "printf('0%025d', i)";            // row i's own anchored profile

// What the journal holds when version 14 runs, and what the step makes of it.
struct NamespaceCase {
  const char* name;
  // Fields a case does not name keep the defaults of JournalRows.
  JournalRows rows;
  const char* refusal;  // "" when the step passes
  // Checked only when the step passes; a refused case leaves the loop before the count.
  int obligations;
};

// With these three values a row counts for the obligations. The release cases below, which spell
// out their own fields, count at revision 3.
constexpr JournalRows kQualifying = {.backend = "macos_native", .phase = "native_may_own", .revision = 2};

NamespaceCase namespace_case(const char* name, JournalRows rows, const char* refusal, int obligations) {
  return {name, rows, refusal, obligations};
}

TEST_F(CheckedSteps, NamespaceObligationsAreRecordedOnlyForAJournalTheyCanHold) {
  // Sets only backend, phase and revision and keeps the rest, so a case names just the profile or
  // the count it is about.
  auto qualifying = [](JournalRows rows) {
    rows.backend = kQualifying.backend;
    rows.phase = kQualifying.phase;
    rows.revision = kQualifying.revision;
    return rows;
  };
  // Obligations are held per profile, not per journal row: 128 rows with 128 profiles give 128,
  // while two rows of one profile give 1. A profile is anchored by a row in profiles or in the
  // deletion journal, and erasure proof in the latter contradicts an obligation.
  const NamespaceCase cases[] = {
      namespace_case("full journal of rows that do not qualify", {.count = 1024}, "", 0),
      namespace_case("identity beginning with 8", qualifying({.profile = "'8AAAAAAAAAAAAAAAAAAAAAAAAA'"}),
                     "macOS native namespace migration has an invalid profile identity", 0),
      namespace_case("identity with a letter outside the alphabet", qualifying({.profile = "'0AAAAAAAAAAAAAAAAAAAAAAAAU'"}),
                     "macOS native namespace migration has an invalid profile identity", 0),
      namespace_case("128 profiles", qualifying({.count = 128, .profile = kNumbered}), "", 128),
      namespace_case("129 profiles", qualifying({.count = 129, .profile = kNumbered}),
                     "macOS native namespace migration exceeds obligation capacity", 0),
      namespace_case("two installs of one profile", qualifying({.count = 2, .profile = kAnchored}), "", 1),
      namespace_case("no anchor", qualifying({.profile = "'0NNNNNNNNNNNNNNNNNNNNNNNNN'"}),
                     "macOS native namespace migration has no profile or deletion anchor", 0),
      namespace_case("erasure already proven", qualifying({.profile = kErased}),
                     "macOS native namespace migration contradicts native-erasure proof", 0),
      namespace_case("deleted, erasure pending", qualifying({.profile = kDeleted}), "", 1),
      namespace_case("release in progress", {.profile = kAnchored, .backend = "macos_native", .intent = "release",
                                             .phase = "native_may_own", .revision = 3},
                     "", 1),
      namespace_case("release pending after ownership",
                     {.profile = kAnchored, .backend = "macos_native", .intent = "release",
                      .phase = "native_absent_release_pending", .revision = 3},
                     "", 1),
      // Rows that do not qualify are not checked at all, even with an identity no profile can have.
      namespace_case("another backend", {.profile = "'8ZZZZZZZZZZZZZZZZZZZZZZZZZ'", .backend = "windows_native",
                                         .phase = "native_may_own", .revision = 2},
                     "", 0),
      namespace_case("private context", {.profile = "'8ZZZZZZZZZZZZZZZZZZZZZZZZZ'", .backend = "macos_native",
                                         .context = "private", .phase = "native_may_own", .revision = 2},
                     "", 0),
      namespace_case("release pending at revision 2",
                     {.profile = "'8ZZZZZZZZZZZZZZZZZZZZZZZZZ'", .backend = "macos_native", .intent = "release",
                      .phase = "native_absent_release_pending", .revision = 2},
                     "", 0),
  };
  int index = 0;
  for (const NamespaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a file of its own, since one that has passed is at version 14 and cannot run
    // the step again.
    Connection db = open_store("meta-" + std::to_string(index++) + ".sqlite");
    migrate(db, registry_migration_list(), 13);
    // 129 numbered profiles, one more than the capacity, so that the case with 129 rows fails for
    // the capacity and not for a missing anchor. The deleted and the erased profile go into the
    // deletion journal alone.
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 129) "
            "INSERT INTO profiles (id, name, kind, position) SELECT printf('0%025d', i), 'P', 'named', i FROM n;"
            "INSERT INTO profiles (id, name, kind, position) VALUES (" + std::string(kAnchored) + ", 'A', 'named', 0);"
            "INSERT INTO profile_deletion_journal (profile_id, authorized_at, native_erasure_verified) VALUES (" +
                std::string(kDeleted) + ", 1, 0), (" + std::string(kErased) + ", 1, 1)");
    // The rows have to go in at version 13, before the step that reads them.
    run(db, insert_journal_rows(c.rows));
    EXPECT_EQ(migrate_to(db, registry_migration_list(), 14), c.refusal);
    if (*c.refusal != '\0') {
      EXPECT_EQ(scalar(db, "PRAGMA user_version"), 13);
      // The pattern takes in every schema object whose name starts this way, not just the
      // obligations table.
      EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension_native_namespace%'"), 0);
      continue;
    }
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM extension_native_namespace_obligations"), c.obligations);
    if (c.obligations == 128) {
      // The limit also holds after the migration: with 128 rows in place, a direct insert of the
      // 129th profile is refused by the schema itself.
      EXPECT_EQ(failure_of(db, "INSERT INTO extension_native_namespace_obligations VALUES (printf('0%025d', 129), 1)"),
                "native extension namespace obligation capacity exceeded");
    }
  }
}

TEST_F(CheckedSteps, AJournalOverItsCapacityIsNotMigrated) {
  Connection db = open_store("meta.sqlite");
  migrate(db, registry_migration_list(), 13);
  // One row more than the 1,024 of the full journal that passes in the cases above.
  overfill_journal(db, 1025);
  EXPECT_EQ(migrate_to(db, registry_migration_list(), 14), "native-ownership journal exceeds migration capacity");
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 13);
}

TEST_F(CheckedSteps, TheWorkDatabaseStepStopsAtItsFirstBatch) {
  Connection db = open_store("work.sqlite");
  // A name the first batch creates last is taken already; the second batch would fail on its own table.
  run(db, "CREATE TABLE other (x INTEGER) STRICT;"
          "CREATE TRIGGER agent_work_retained BEFORE DELETE ON other BEGIN SELECT 1; END;"
          "CREATE TABLE agent_work_artifacts (x INTEGER) STRICT;");
  // The step runs directly in a transaction held by the test, not through migrate, so the
  // half-done state can still be looked at after the failure.
  auto transaction = begin_store_transaction(db);
  ASSERT_TRUE(transaction.has_value());
  auto failed = work_migration_list()[0].step(*transaction);
  ASSERT_FALSE(failed.has_value());
  // The error can hold other kinds; this stops the test before the next line reads through a null
  // pointer.
  ASSERT_NE(failed.error().get<store_error::EngineFailure>(), nullptr);
  // The name in the message tells the batches apart: it is the trigger of the first, not the
  // agent_work_artifacts table on which the second would fail.
  EXPECT_EQ(failed.error().get<store_error::EngineFailure>()->message, "trigger agent_work_retained already exists");
  // The first batch ran up to its failure; nothing of the second did.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM pragma_table_info('agent_work_runs') WHERE name = 'result_profile'"), 0);
}

}  // namespace
}  // namespace nomvel::store::test_support
