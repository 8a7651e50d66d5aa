// The schema inventory, its normal form of SQL, the reference cache and the checks of a stored version.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "family_lists.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store::test_support {
namespace schema_inventory_test {

using migrations::MigrationFamily;
using migrations::ScopedMigrationFamily;

struct NormalRow {
  const char* given;
  const char* normal;
};

// Outside quotes, letters are lowered, a run of white space (Unicode spaces included) becomes one
// space, and both ends are trimmed. Quoted text, quoted names and comments keep their case and
// spacing. A space is never added or removed entirely between tokens, so "A - B / C" and "A-B/C"
// stay different. U+0130 shows that lowering may turn one code point into two.
constexpr NormalRow kNormalForms[] = {
    {"CREATE TABLE T (X INTEGER)", "create table t (x integer)"},
    {"  create\ttable\n\r t(x)  ", "create table t(x)"},
    {"CREATE\u00A0\u3000TABLE\u2028T(X)", "create table t(x)"},
    {"CHECK (A = 'MiXed  Case')", "check (a = 'MiXed  Case')"},
    {"'it''S  Kept' AND B", "'it''S  Kept' and b"},
    {"\"Quoted  ID\" `Back``Q  U` [Bra  Cket]", "\"Quoted  ID\" `Back``Q  U` [Bra  Cket]"},
    {"A -- Comment  KEPT\nB", "a -- Comment  KEPT\nb"},
    {"A -- Comment\r  B", "a -- Comment\r b"},
    {"A /* Block  C */ B", "a /* Block  C */ b"},
    {"A - B / C", "a - b / c"},
    {"A-B/C", "a-b/c"},
    {"-'X'", "-'X'"},
    {"\u0130X", "i\u0307x"},
    {"\u03A3\u03A3", "\u03C3\u03C3"},  // no final-sigma rule: each code point alone
    {"", ""},
    {"   ", ""},
};

TEST(NormaliseSchemaSql, FoldsOnlyWhatCarriesNoMeaning) {
  for (const NormalRow& row : kNormalForms) {
    EXPECT_EQ(normalise_schema_sql(row.given), row.normal) << row.given;
  }
}

class SchemaInventoryTest : public StoreFolderTest {
 protected:
  static std::string inventory_failure(Connection& db) { return failure_text(read_schema_inventory(db)); }
};

TEST_F(SchemaInventoryTest, ReadsObjectsInOrderWithTheirNormalSql) {
  Connection db = open();
  run(db, "CREATE TABLE B (X TEXT PRIMARY KEY, Y)  ; CREATE INDEX a_y ON B (Y);");
  auto inventory = read_schema_inventory(db);
  ASSERT_TRUE(inventory.has_value());
  // Objects come sorted by type and then by name, so indexes precede tables. Names keep their
  // case, and only the SQL is folded. SQLite stores no SQL for the index it makes for a primary
  // key, hence the nullopt.
  const SchemaInventory expected = {
      {"index", "a_y", "B", "create index a_y on b (y)"},
      {"index", "sqlite_autoindex_B_1", "B", std::nullopt},
      {"table", "B", "B", "create table b (x text primary key, y)"},
  };
  EXPECT_EQ(*inventory, expected);
}

// The script is a std::string and not a literal because the long ones are built at run time.
struct BoundRow {
  const char* name;
  std::string script;
  const char* failure;  // "" when the inventory reads
};

// One transaction, so that the file is synced once.
std::string tables(int n) {
  std::string script = "BEGIN;";
  for (int i = 0; i < n; ++i) script += "CREATE TABLE t" + std::to_string(i) + "(x);";
  return script + "COMMIT;";
}

const BoundRow kBounds[] = {
    {"192 objects", tables(192), ""},
    {"193 objects", tables(193), "database schema object count exceeds limit"},
    {"name of 256 bytes", "CREATE TABLE " + std::string(256, 'n') + "(x)", ""},
    {"name of 257 bytes", "CREATE TABLE " + std::string(257, 'n') + "(x)", "schema object name exceeds limit"},
    // The index sorts before its table, so its table name is read first.
    {"table name of 257 bytes", "CREATE TABLE " + std::string(257, 'n') + "(x); CREATE INDEX i ON " +
                                    std::string(257, 'n') + "(x)",
     "schema table name exceeds limit"},
    {"SQL of 262,144 bytes", "CREATE TABLE t(x /*" + std::string(262144 - 22, 'c') + "*/)", ""},
    {"SQL of 262,145 bytes", "CREATE TABLE t(x /*" + std::string(262144 - 21, 'c') + "*/)",
     "schema SQL exceeds limit or has invalid type"},
};

TEST_F(SchemaInventoryTest, BoundsAreAppliedInsideTheQuery) {
  for (const BoundRow& row : kBounds) {
    SCOPED_TRACE(row.name);
    // Without a new file, the tables of earlier rows would still count towards the object limit.
    std::filesystem::remove(file("bounds.sqlite"));
    Connection db = open("bounds.sqlite");
    run(db, row.script);
    EXPECT_EQ(inventory_failure(db), row.failure);
  }
}

TEST_F(SchemaInventoryTest, ForgedSchemaRowsAreRefused) {
  // Rows a tool could write into the schema table: an over-long type, and SQL where SQLite keeps none.
  struct Forged {
    const char* update;
    const char* failure;
  };
  // The first type is a text of 21 characters. The second value is a single byte, far below the
  // size limit, and is refused because it is a blob and not text.
  const Forged forged[] = {
      {"UPDATE sqlite_schema SET type = 'averyveryverylongtype' WHERE name = 'i'", "schema object type exceeds limit"},
      {"UPDATE sqlite_schema SET sql = x'00' WHERE name = 'i'", "schema SQL exceeds limit or has invalid type"},
  };
  for (const Forged& row : forged) {
    SCOPED_TRACE(row.update);
    std::filesystem::remove(file("forged.sqlite"));
    Connection db = open("forged.sqlite");
    // SQLite refuses a direct UPDATE of sqlite_schema unless writable_schema is on.
    run(db, "CREATE TABLE t(x); CREATE INDEX i ON t(x); PRAGMA writable_schema = ON;");
    run(db, row.update);
    EXPECT_EQ(inventory_failure(db), row.failure);
  }
}

TEST_F(SchemaInventoryTest, SchemaChangedBetweenCountAndReadIsRefused) {
  Connection db = open();
  run(db, "CREATE TABLE t(x)");
  // The hook runs after the objects were counted and before they are read, on the same connection.
  // One table was counted, but two are there to be read.
  migrations::inventory_between_queries_hook = [](Connection& c) { (void)c.execute_script("CREATE TABLE u(x)"); };
  const std::string failure = inventory_failure(db);
  // The hook is a global, so it is cleared before the check; otherwise it would go on creating
  // tables in later inventories.
  migrations::inventory_between_queries_hook = nullptr;
  EXPECT_EQ(failure, "database schema changed while validating");
}

const auto kThree = numbered_entries(std::make_index_sequence<3>());
const auto kTwentyEight = numbered_entries(std::make_index_sequence<28>());

TEST_F(SchemaInventoryTest, LocatingTheStoredVersion) {
  // The list has to be registered as a family while the test runs, because a reference is only
  // built for a registered list.
  ScopedMigrationFamily family(kTwentyEight, MigrationFamily::Registry);
  struct Row {
    const char* setup;
    const char* failure;
  };
  // Version 0 claims an empty database, so a single table is already a mismatch. Version 2 claims
  // t1(x) and t2(x): extra spaces, a line break and a capital X are folded away, but the table
  // name T1 and the quoted "t2" are not, so the row that has them is refused.
  const Row rows[] = {
      {"PRAGMA user_version = 29", "database schema version 29 is newer than supported version 28"},
      {"PRAGMA user_version = -1", "database schema version -1 is not a shipped migration boundary"},
      {"", ""},
      {"CREATE TABLE t(x)", "database sqlite_schema does not match the claimed migration version"},
      {"CREATE TABLE t1(x); CREATE TABLE t2(x); PRAGMA user_version = 2", ""},
      {"CREATE TABLE t1(x); CREATE TABLE t2(y); PRAGMA user_version = 2",
       "database sqlite_schema does not match the claimed migration version"},
      {"CREATE   TABLE T1 (X); create table \"t2\"(x); PRAGMA user_version = 2",
       "database sqlite_schema does not match the claimed migration version"},
      {"CREATE   TABLE t1(X)  ; create TABLE\nt2(x); PRAGMA user_version = 2", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setup);
    std::filesystem::remove(file("locate.sqlite"));
    Connection db = open("locate.sqlite");
    run(db, row.setup);
    EXPECT_EQ(failure_text(locate_schema_version(db, kTwentyEight)), row.failure);
  }
}

TEST_F(SchemaInventoryTest, ReferencesAreBuiltPerFamilyAndKept) {
  // kThree is not registered at this point, so the call is refused before a step could run.
  EXPECT_EQ(failure_text(run_migration_family(kThree, 1)), "unknown migration family");
  // These are static so that the step below can use them without a capture; a lambda that captures
  // cannot become a plain function pointer.
  static std::atomic<int> runs{0};
  static std::atomic<bool> fail{true};
  static const MigrationEntry counted[] = {
      {[](StoreTransaction& t) -> StoreResult<void> {
         ++runs;
         if (fail) return std::unexpected(store_error_text("scratch step failed"));
         return t.connection().execute_script("CREATE TABLE c(x)");
       },
       1}};
  ScopedMigrationFamily family(counted, MigrationFamily::Work);
  // A failed build keeps nothing: the next call builds again.
  EXPECT_EQ(failure_text(run_migration_family(counted, 1)), "scratch step failed");
  fail = false;
  auto built = run_migration_family(counted, 1);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->size(), 1u);
  // One run was the failed build and one the successful build.
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(run_migration_family(counted, 1), built);
  // The second request was answered from the kept reference, so no step ran again.
  EXPECT_EQ(runs.load(), 2);
  // Version 0 and below is the empty database.
  EXPECT_EQ(run_migration_family(counted, 0).value_or(SchemaInventory{{}}), SchemaInventory{});
  // In both calls the fallback holds one blank object, so a failure cannot pass for the empty
  // inventory.
  EXPECT_EQ(run_migration_family(counted, -5).value_or(SchemaInventory{{}}), SchemaInventory{});
}

// Counts its runs; fails while `fail_counted_last` holds.
std::atomic<int> counted_runs{0};
std::atomic<bool> fail_counted_last{false};
// The version is a template parameter, so each step has its own address and fits a list of plain
// function pointers. A run that fails is counted too, since the counter goes up first.
template <int V>
StoreResult<void> counted_table(StoreTransaction& transaction) {
  ++counted_runs;
  if (V == 4 && fail_counted_last) return std::unexpected(store_error_text("last step failed"));
  return create_numbered_table<V>(transaction);
}
const MigrationEntry kCounted[] = {{&counted_table<1>, 1}, {&counted_table<2>, 2}, {&counted_table<3>, 3},
                                   {&counted_table<4>, 4}};

// Migrating a file verifies each step against its own version's reference: the family's references come from one
// pass of its steps, not one build per version.
TEST_F(SchemaInventoryTest, OnePassBuildsTheReferenceOfEveryVersion) {
  {
    ScopedMigrationFamily family(kCounted, MigrationFamily::Work);
    // The counter belongs to the whole program and not to one test, so it starts from zero here.
    counted_runs = 0;
    Connection db = open("pass.sqlite");
    ASSERT_EQ(failure_text(apply_migration_list(db, kCounted)), "");
    // Four steps on the file, four on the one scratch database.
    EXPECT_EQ(counted_runs.load(), 8);
    for (std::int64_t version = 0; version <= 4; ++version) {
      auto reference = run_migration_family(kCounted, version);
      ASSERT_TRUE(reference.has_value()) << failure_text(reference);
      // Each step adds one table and no index, so the reference of version N holds N objects, from
      // none at 0 to four at 4.
      EXPECT_EQ(reference->size(), static_cast<std::size_t>(version));
    }
    // Asking for all five versions ran no step: their references were already there from the
    // migration.
    EXPECT_EQ(counted_runs.load(), 8);
  }
  {
    // A step past the asked version that fails leaves the asked reference sound, and is not kept.
    ScopedMigrationFamily family(kCounted, MigrationFamily::Work);
    fail_counted_last = true;
    auto second = run_migration_family(kCounted, 2);
    ASSERT_TRUE(second.has_value()) << failure_text(second);
    EXPECT_EQ(second->size(), 2u);
    // The first block had already built version 4 successfully. That this call fails shows that
    // references do not outlive the registration of their family.
    EXPECT_EQ(failure_text(run_migration_family(kCounted, 4)), "last step failed");
    fail_counted_last = false;
    // With the step working again, the same request succeeds, so the failure before it was not
    // remembered.
    auto fourth = run_migration_family(kCounted, 4);
    ASSERT_TRUE(fourth.has_value()) << failure_text(fourth);
    EXPECT_EQ(fourth->size(), 4u);
  }
}

// Step 3 asks for the reference of version 2 of its own family while its own reference is being built, as a step
// that derives its SQL from an older definition does.
const MigrationEntry* nested_list = nullptr;
// The step reaches its list through nested_list because kNested holds this function's address and
// is defined after it. The length 3 must match that array. The request comes from inside a running
// build, so a build that held a plain mutex during its steps would wait for itself here.
StoreResult<void> derived_step(StoreTransaction& transaction) {
  auto older = run_migration_family(std::span(nested_list, 3), 2);
  if (!older) return std::unexpected(std::move(older.error()));
  // The reference of version 2 holds two tables, so the new one is called derived_from_2.
  return transaction.connection().execute_script("CREATE TABLE derived_from_" + std::to_string(older->size()) +
                                                 "(x)");
}
const MigrationEntry kNested[] = {
    {&create_numbered_table<1>, 1}, {&create_numbered_table<2>, 2}, {&derived_step, 3}};

TEST_F(SchemaInventoryTest, NestedBuildsOnTwoThreadsComplete) {
  // The steps read this pointer, so it is set before either thread can start a build.
  nested_list = kNested;
  ScopedMigrationFamily family(kNested, MigrationFamily::Registry);
  // Both results begin as failures, so a thread that stored nothing would be noticed. Each thread
  // writes only its own variable, and the joins come before the first read.
  StoreResult<SchemaInventory> first = std::unexpected(store_error_text("not run"));
  StoreResult<SchemaInventory> second = std::unexpected(store_error_text("not run"));
  std::thread a([&] { first = run_migration_family(kNested, 3); });
  std::thread b([&] { second = run_migration_family(kNested, 3); });
  a.join();
  b.join();
  ASSERT_TRUE(first.has_value()) << failure_text(first);
  ASSERT_TRUE(second.has_value()) << failure_text(second);
  EXPECT_EQ(*first, *second);
  ASSERT_EQ(first->size(), 3u);
  // Objects of one type are sorted by name, which puts derived_from_2 ahead of the two numbered
  // tables. The name also proves that the nested request returned exactly two objects.
  EXPECT_EQ((*first)[0].name, "derived_from_2");
}

}  // namespace
}  // namespace nomvel::store::test_support
