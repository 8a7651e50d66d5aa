// The runner on real database files, with small lists of real SQL registered as the store's families.
#include <gtest/gtest.h>

#include <atomic>

#include "family_lists.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "store_test_folder.hpp"
#include "store_trace.hpp"

namespace nomvel::store::test_support {
namespace migration_runner_test {

using migrations::MigrationFamily;
using migrations::ScopedMigrationFamily;

// kRefusals uses data() of this view as a C string, which works because the view covers a whole
// literal with its terminator.
constexpr std::string_view kMismatch = "database sqlite_schema does not match the claimed migration version";

const auto kProfileShaped = profile_shaped_entries(&create_numbered_table<24>);
// The same shape, but step 24 leaves a table on a real file that its reference lacks.
const auto kProfileShapedFaulty = profile_shaped_entries(&differs_on_file<24>);
const auto kFive = numbered_entries(std::make_index_sequence<5>());

// Fails the first time it runs on a file, then behaves.
std::atomic<int> flaky_failures_left{0};
// The table is created before the failure, so the rollback has something to undo. The on_file test
// comes first in the condition, so runs that build a reference do not use up a failure. fetch_sub
// returns the old value: with 1 left the first run on a file fails, and the next one sees 0 and
// passes.
StoreResult<void> flaky_step(StoreTransaction& transaction) {
  if (auto created = create_numbered_table<3>(transaction); !created) return created;
  if (on_file(transaction) && flaky_failures_left.fetch_sub(1) > 0)
    return std::unexpected(store_error_text("step failed on purpose"));
  return {};
}
const MigrationEntry kFlaky[] = {{&create_numbered_table<1>, 1}, {&create_numbered_table<2>, 2}, {&flaky_step, 3},
                                 {&create_numbered_table<4>, 4}};
const MigrationEntry kDiffering[] = {{&create_numbered_table<1>, 1}, {&differs_on_file<2>, 2},
                                     {&create_numbered_table<3>, 3}};
// Step 2 has a version but no function; the runner must notice that when it gets there.
const MigrationEntry kWithMissingSlot[] = {{&create_numbered_table<1>, 1}, {nullptr, 2},
                                           {&create_numbered_table<3>, 3}};

class MigrationRunnerTest : public StoreFolderTest {
 protected:
  // A failed configuration is reported but does not end the test, and the connection is returned
  // either way. error() is evaluated only on failure, when there is an error to read.
  Connection open_durable(const std::string& name = "store.sqlite") {
    Connection connection = open(name);
    auto configured = configure_durable_connection(connection);
    EXPECT_TRUE(configured.has_value()) << configured.error().display_text();
    return connection;
  }
  // Returns -100 when the version cannot be read, a value that no test stores; -1 would not do,
  // since a refusal case stores it.
  static std::int64_t version_of(Connection& connection) {
    auto statement = connection.prepare("PRAGMA user_version");
    return statement ? query_one_row(*statement, {}, [](const Row& r) { return r.read_i64(0); }).value_or(-100) : -100;
  }
  // An inventory that cannot be read counts as 0 objects.
  static std::size_t object_count(Connection& connection) {
    auto inventory = read_schema_inventory(connection);
    return inventory ? inventory->size() : 0;
  }
  // Runs the listed steps on `connection` directly, one transaction each, and stamps `claimed`.
  static void lay_out(Connection& connection, MigrationList list, std::initializer_list<std::int64_t> versions,
                      std::int64_t claimed) {
    // The steps run without the runner's savepoints, verification or version stamp, so a test can
    // skip some and build layouts that the runner itself would not produce. Version v stands at
    // index v - 1.
    for (std::int64_t v : versions) {
      auto transaction = begin_store_transaction(connection);
      // A fatal assertion here leaves only this helper, not the test that called it.
      ASSERT_TRUE(transaction.has_value());
      auto ran = list[static_cast<std::size_t>(v - 1)].step(*transaction);
      ASSERT_TRUE(ran.has_value()) << v << ": " << ran.error().display_text();
      ASSERT_TRUE(transaction->commit().has_value());
    }
    // Stamped after the steps have committed, and not reached if one of them failed.
    run(connection, "PRAGMA user_version = " + std::to_string(claimed));
  }
  static std::string error_of(const StoreResult<void>& result) { return failure_text(result); }
};

TEST_F(MigrationRunnerTest, EmptyDatabaseReceivesEveryStepInOneExclusiveTransaction) {
  ScopedMigrationFamily family(kFive, MigrationFamily::Registry);
  Connection db = open_durable();
  // Attached after the connection is configured, so the counts cover only what the runner
  // executes.
  StatementTrace trace(db);
  ASSERT_EQ(error_of(apply_migration_list(db, kFive)), "");
  EXPECT_EQ(version_of(db), 5);
  EXPECT_EQ(trace.count("BEGIN EXCLUSIVE"), 1u);
  // Each step has its own savepoint inside the single transaction, hence five savepoints but one
  // COMMIT.
  EXPECT_EQ(trace.count("SAVEPOINT migration_step"), 5u);
  EXPECT_EQ(trace.count("COMMIT"), 1u);
  EXPECT_EQ(object_count(db), 5u);

  // At the newest version, a second run opens no transaction at all.
  StatementTrace again(db);
  ASSERT_EQ(error_of(apply_migration_list(db, kFive)), "");
  EXPECT_EQ(again.count("BEGIN EXCLUSIVE"), 0u);
  EXPECT_EQ(again.count("SAVEPOINT migration_step"), 0u);
}

struct RefusalRow {
  const char* name;
  const char* setup;  // run on the fresh file before the runner
  const char* refusal;
};

// kFive ends at version 5, so 6 is too new. Version 0 must have an empty schema, and version 3
// must have three tables where this file has one.
constexpr RefusalRow kRefusals[] = {
    {"newer", "PRAGMA user_version = 6", "database schema version 6 is newer than supported version 5"},
    {"negative", "PRAGMA user_version = -1", "database schema version -1 is not a shipped migration boundary"},
    {"version 0 with a table", "CREATE TABLE stray(x)", kMismatch.data()},
    {"version 3 without its tables", "CREATE TABLE t1(x); PRAGMA user_version = 3", kMismatch.data()},
};

TEST_F(MigrationRunnerTest, StoredVersionsThatCannotBeTrustedRunNoStep) {
  ScopedMigrationFamily family(kFive, MigrationFamily::Registry);
  for (const RefusalRow& row : kRefusals) {
    SCOPED_TRACE(row.name);
    // Every row needs a fresh file; the previous row's connection was closed at the end of its
    // loop round.
    std::filesystem::remove(file("refused.sqlite"));
    Connection db = open_durable("refused.sqlite");
    run(db, row.setup);
    // Counted after the setup, so an equal count later shows that the runner neither added nor
    // removed an object.
    const std::size_t objects = object_count(db);
    StatementTrace trace(db);
    EXPECT_EQ(error_of(apply_migration_list(db, kFive)), row.refusal);
    EXPECT_EQ(trace.count("BEGIN EXCLUSIVE"), 0u);
    EXPECT_EQ(object_count(db), objects);
  }
}

TEST_F(MigrationRunnerTest, ListsOutsideTheFamiliesAndMissingStepsAreRefused) {
  Connection db = open_durable();
  // kFive is not registered at this point, so the runner has no family for it and leaves the file
  // empty.
  EXPECT_EQ(error_of(apply_migration_list(db, kFive)), "unknown migration family");
  EXPECT_EQ(object_count(db), 0u);

  ScopedMigrationFamily family(kWithMissingSlot, MigrationFamily::Work);
  EXPECT_EQ(error_of(apply_migration_list(db, kWithMissingSlot)), "migration step 2 is not available");
  // Step 1 stays committed although step 2 cannot run: work finished before a failing step is
  // kept.
  EXPECT_EQ(version_of(db), 1);
}

TEST_F(MigrationRunnerTest, TooManySchemaObjectsAreRefused) {
  ScopedMigrationFamily family(kFive, MigrationFamily::Registry);
  Connection db = open_durable();
  std::string script = "BEGIN;";
  // 193 tables in a version-0 file would also fail the schema comparison, so the expected message
  // shows that the object limit is checked first. One transaction around them saves a commit per
  // table.
  for (int i = 0; i < 193; ++i) script += "CREATE TABLE extra" + std::to_string(i) + "(x);";
  run(db, script + "COMMIT;");
  EXPECT_EQ(error_of(apply_migration_list(db, kFive)), "database schema object count exceeds limit");
}

TEST_F(MigrationRunnerTest, StepWhoseSchemaDiffersFromItsReferenceIsRolledBack) {
  ScopedMigrationFamily family(kDiffering, MigrationFamily::Registry);
  Connection db = open_durable();
  EXPECT_EQ(error_of(apply_migration_list(db, kDiffering)), kMismatch);
  // The verification ran before COMMIT: the database stays at version 1 with version 1's schema, and opens again.
  EXPECT_EQ(version_of(db), 1);
  // Step 2's tables are gone and only step 1's remains.
  EXPECT_EQ(object_count(db), 1u);
  EXPECT_EQ(locate_schema_version(db, kDiffering).value_or(-1), 1);
}

TEST_F(MigrationRunnerTest, FailedStepKeepsThePreviousVersionAndTheNextOpenResumes) {
  ScopedMigrationFamily family(kFlaky, MigrationFamily::Registry);
  // Set here and not left to the initial value, because each run of the step on a file lowers the
  // counter further.
  flaky_failures_left = 1;
  {
    // The inner scope closes the connection, so the second open can rely only on what reached the
    // file.
    Connection db = open_durable();
    EXPECT_EQ(error_of(apply_migration_list(db, kFlaky)), "step failed on purpose");
    EXPECT_EQ(version_of(db), 2);
  }
  Connection db = open_durable();
  StatementTrace trace(db);
  ASSERT_EQ(error_of(apply_migration_list(db, kFlaky)), "");
  EXPECT_EQ(version_of(db), 4);
  // Only steps 3 and 4 are left: steps 1 and 2 survived the failure and are not run again.
  EXPECT_EQ(trace.count("SAVEPOINT migration_step"), 2u);
  EXPECT_EQ(trace.count("COMMIT"), 1u);
}

TEST_F(MigrationRunnerTest, RenumberedProfileLayoutIsRepairedInOneTransaction) {
  ScopedMigrationFamily family(kProfileShaped, MigrationFamily::Profile);
  // At 22 only step 25 was recorded under the shifted numbers; at 29 steps 25 to 32 were. Both
  // files lack steps 22 to 24.
  for (std::int64_t claimed : {22, 29}) {
    SCOPED_TRACE(claimed);
    const std::string name = "renumbered-" + std::to_string(claimed) + ".sqlite";
    Connection db = open_durable(name);
    // Versions 1 to 21, then today's 25 to claimed + 3, recorded three lower.
    for (std::int64_t v = 1; v <= 21; ++v) lay_out(db, kProfileShaped, {v}, 0);
    for (std::int64_t v = 25; v <= claimed + 3; ++v) lay_out(db, kProfileShaped, {v}, 0);
    // The loops left the version at 0; the claimed one is stamped once the whole layout is in
    // place.
    run(db, "PRAGMA user_version = " + std::to_string(claimed));
    auto matches = matches_renumbered_profile_layout(db, kProfileShaped, claimed);
    ASSERT_TRUE(matches.has_value());
    EXPECT_TRUE(*matches);

    StatementTrace trace(db);
    ASSERT_EQ(error_of(apply_migration_list(db, kProfileShaped)), "");
    EXPECT_EQ(version_of(db), 42);
    // One savepoint for the repair, then one per step from claimed + 4 on, all in one transaction.
    EXPECT_EQ(trace.count("SAVEPOINT migration_step"), static_cast<std::size_t>(1 + 42 - (claimed + 3)));
    EXPECT_EQ(trace.count("COMMIT"), 1u);
    // The repair stamps the number the layout has today: 25 for a claimed 22, 32 for a claimed 29.
    // That leaves 17 or 10 ordinary steps, so 18 or 11 savepoints in all.
    EXPECT_EQ(trace.count("PRAGMA user_version = " + std::to_string(claimed + 3)), 1u);
    EXPECT_EQ(verify_schema_version(db, kProfileShaped, 42).has_value(), true);
  }
}

TEST_F(MigrationRunnerTest, RenumberedLayoutIsRecognisedOnlyWhereItCanBe) {
  ScopedMigrationFamily family(kProfileShaped, MigrationFamily::Profile);
  Connection db = open_durable();
  // Claiming 30 with the layout 30 would have had (1-21, 25-33): never renumbered, so verified and refused.
  for (std::int64_t v = 1; v <= 21; ++v) lay_out(db, kProfileShaped, {v}, 0);
  for (std::int64_t v = 25; v <= 33; ++v) lay_out(db, kProfileShaped, {v}, 0);
  run(db, "PRAGMA user_version = 30");
  // value_or(true) makes an error fail this expectation too, so only a clear "no" passes.
  EXPECT_FALSE(matches_renumbered_profile_layout(db, kProfileShaped, 30).value_or(true));
  EXPECT_EQ(error_of(apply_migration_list(db, kProfileShaped)), kMismatch);
  EXPECT_EQ(version_of(db), 30);

  // A list of another length, or of another family, is never renumbered.
  const auto cut = std::span(kProfileShaped).first(40);
  // The first 40 entries are the same steps; only the length differs from the full list.
  EXPECT_FALSE(matches_renumbered_profile_layout(db, cut, 22).value_or(true));
  ScopedMigrationFamily registry(kFive, MigrationFamily::Registry);
  EXPECT_FALSE(matches_renumbered_profile_layout(db, kFive, 22).value_or(true));
}

TEST_F(MigrationRunnerTest, RenumberedRepairWhoseSchemaDiffersIsRolledBack) {
  ScopedMigrationFamily family(kProfileShapedFaulty, MigrationFamily::Profile);
  Connection db = open_durable();
  for (std::int64_t v = 1; v <= 21; ++v) lay_out(db, kProfileShapedFaulty, {v}, 0);
  // The file lacks steps 22 to 24, so the repair has to run the faulty step 24, which leaves its
  // extra table only on a real file.
  lay_out(db, kProfileShapedFaulty, {25}, 22);
  const auto before = read_schema_inventory(db);
  EXPECT_EQ(error_of(apply_migration_list(db, kProfileShapedFaulty)), kMismatch);
  EXPECT_EQ(version_of(db), 22);
  // The whole inventory is compared, not a count, so a table swapped for another would show as
  // well.
  EXPECT_EQ(read_schema_inventory(db), before);
}

TEST_F(MigrationRunnerTest, LegacyVersion14LayoutIsRepairedTo22InOneTransaction) {
  ScopedMigrationFamily family(kProfileShaped, MigrationFamily::Profile);
  Connection db = open_durable();
  for (std::int64_t v = 1; v <= 13; ++v) lay_out(db, kProfileShaped, {v}, 0);
  // This script takes the place of step 14; that is what sets the legacy layout apart from the
  // current version 14.
  run(db, migrations::extension_upstream_history_sql);
  run(db, "PRAGMA user_version = 14");
  // Checks the setup itself: unless the file equals the legacy reference, the test would not
  // exercise the repair.
  EXPECT_EQ(read_schema_inventory(db), migrations::build_legacy_v14_reference(kProfileShaped));

  StatementTrace trace(db);
  ASSERT_EQ(error_of(apply_migration_list(db, kProfileShaped)), "");
  EXPECT_EQ(version_of(db), 42);
  // The repair (14 to 22 in one), then 23 to 42 one each.
  EXPECT_EQ(trace.count("SAVEPOINT migration_step"), 1u + 20u);
  EXPECT_EQ(trace.count("PRAGMA user_version = 22"), 1u);
}

TEST_F(MigrationRunnerTest, CurrentVersion14MigratesStepByStep) {
  ScopedMigrationFamily family(kProfileShaped, MigrationFamily::Profile);
  Connection db = open_durable();
  // A prefix of the registered list serves as a list of its own and stops at version 14.
  const auto cut = std::span(kProfileShaped).first(14);
  ASSERT_EQ(error_of(apply_migration_list(db, cut)), "");
  ASSERT_EQ(version_of(db), 14);
  StatementTrace trace(db);
  ASSERT_EQ(error_of(apply_migration_list(db, kProfileShaped)), "");
  EXPECT_EQ(version_of(db), 42);
  // 42 - 14 = 28 single steps. The legacy repair would have given 21, so the count shows that it
  // was not taken.
  EXPECT_EQ(trace.count("SAVEPOINT migration_step"), 28u);
}

TEST_F(MigrationRunnerTest, LegacyRepairWhoseSchemaDiffersIsRolledBack) {
  // Step 22 on the file leaves a table that the version-22 reference lacks.
  static const auto faulty = [] {
    auto entries = profile_shaped_entries(&create_numbered_table<24>);
    // Index 21 is version 22. The step still does its regular work first, so the extra table is
    // the only difference from the reference. The lambda captures nothing and so converts to the
    // plain function pointer an entry holds.
    entries[21].step = [](StoreTransaction& t) -> StoreResult<void> {
      if (auto ensured = ensure_upstream_history(t); !ensured) return ensured;
      return on_file(t) ? t.connection().execute_script("CREATE TABLE only_on_file(x)") : StoreResult<void>{};
    };
    return entries;
  }();
  ScopedMigrationFamily family(faulty, MigrationFamily::Profile);
  Connection db = open_durable();
  for (std::int64_t v = 1; v <= 13; ++v) lay_out(db, faulty, {v}, 0);
  run(db, migrations::extension_upstream_history_sql);
  run(db, "PRAGMA user_version = 14");
  const auto before = read_schema_inventory(db);
  EXPECT_EQ(error_of(apply_migration_list(db, faulty)), kMismatch);
  // The repair from 14 to 22 is one unit: a fault in its last step also undoes the steps before
  // it.
  EXPECT_EQ(version_of(db), 14);
  EXPECT_EQ(read_schema_inventory(db), before);
}

}  // namespace
}  // namespace nomvel::store::test_support
