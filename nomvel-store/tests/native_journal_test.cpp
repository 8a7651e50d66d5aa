// The registry's extension native-ownership journal while it exists (versions 11 to 20): the reachability rule of its
// state, the rebuilds that change its definition at versions 19 and 20, and its end at version 21.
#include <string>

#include "journal_rows.hpp"
#include "migrations/native_journal.hpp"

namespace nomvel::store::test_support {
namespace native_journal_test {

using NativeJournal = JournalStepTest;

// One update of the state row over a journal holding `rows` (none when `rows.count` is 0).
struct ReachabilityCase {
  std::int64_t version;
  JournalRows rows;
  // The SET clause of an UPDATE without WHERE; the state table has a single row.
  const char* update;
  // The expected failure text, empty when the update must be accepted.
  const char* message;
};

constexpr JournalRows kNoRows = {.count = 0};

// At version 15 with no rows, revision 4 and high water 1 give F = 1 and H = 3, exactly H / 3.
// Revision 2 gives H = 1, too short; revision 9 gives H = 8, and 8 / 7 rounds up to 2, too long.
// One rebind lowers that R to 8, so H = 7 and it passes. Version 11 divides by 6: revision 7 gives
// H = 6 and passes, revision 8 gives H = 7 and fails.
TEST_F(NativeJournal, TheStateMovesOnlyToWhatAJournalHistoryCanReach) {
  // With live count C, live sum S, R the revision (less the rebind count from version 15), F = high water - C and
  // H = R - (1 + S): F must lie between H / 7 (H / 6 at version 11, rounded up) and H / 3.
  static constexpr ReachabilityCase cases[] = {
      {15, kNoRows, "grant_rebind_count = 1", "native-ownership grant rebind history is impossible"},
      {15, {.first = 2}, "revision = 4, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership row exceeds journal authority"},
      {15, {.count = 2}, "revision = 4, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership row exceeds journal authority"},
      {15, {.count = 2, .phase = "native_owned", .revision = 3},
       "revision = 5, operation_high_water = 2, native_incarnation_high_water = 2",
       "native-ownership journal history is impossible"},
      {15, kNoRows, "revision = 2, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership journal history is too short"},
      {15, kNoRows, "revision = 17, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership journal history is too long"},
      {15, kNoRows, "revision = 9, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership journal history is too long"},
      // On the boundaries: F = H / 3, and F = H / 7 with H divisible by 7.
      {15, kNoRows, "revision = 4, operation_high_water = 1, native_incarnation_high_water = 1", ""},
      {15, kNoRows, "revision = 8, operation_high_water = 1, native_incarnation_high_water = 1", ""},
      {15, {.count = 1, .phase = "native_owned", .revision = 3},
       "revision = 8, operation_high_water = 2, native_incarnation_high_water = 2", ""},
      // Rebinds spend revisions that rows then lack.
      {15, kNoRows, "revision = 9, grant_rebind_count = 1, operation_high_water = 1, native_incarnation_high_water = 1",
       ""},
      {12, kNoRows, "revision = 9, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership journal history is too long"},
      {12, kNoRows, "revision = 8, operation_high_water = 1, native_incarnation_high_water = 1", ""},
      {11, kNoRows, "revision = 8, operation_high_water = 1, native_incarnation_high_water = 1",
       "native-ownership journal history is too long"},
      {11, kNoRows, "revision = 7, operation_high_water = 1, native_incarnation_high_water = 1", ""},
  };
  // One store per version, because the rule belongs to the schema: the same update can pass at 12
  // and fail at 11, as revision 8 does.
  for (std::int64_t version : {11, 12, 15}) {
    Connection db = open_store("meta-" + std::to_string(version) + ".sqlite");
    migrate(db, registry_migration_list(), version);
    for (const ReachabilityCase& c : cases) {
      if (c.version != version) continue;
      SCOPED_TRACE(std::to_string(version) + ": " + c.update);
      // The rollback after each case removes its rows and its update, so every case starts from
      // the state the migration left.
      run(db, "BEGIN");
      // The rows go in before the update, since the rule compares the new state with the rows then
      // in the journal.
      if (c.rows.count > 0) run(db, insert_journal_rows(c.rows));
      EXPECT_EQ(failure_of(db, std::string("UPDATE extension_native_ownership_journal_state SET ") + c.update),
                c.message);
      run(db, "ROLLBACK");
    }
  }
}

class JournalRebuild : public JournalStepTest {
 protected:
  // Leaves a version-18 file, the inventory of a scratch run to the same version, and the
  // version-19 definition derived from that inventory. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    JournalStepTest::SetUp();
    db_.emplace(open_store("meta.sqlite"));
    migrate(*db_, registry_migration_list(), 18);
    auto reference = run_migration_family(registry_migration_list(), 18);
    ASSERT_TRUE(reference.has_value()) << reference.error().display_text();
    reference_ = std::move(*reference);
    auto v18 = migrations::journal_template(reference_, "missing");
    ASSERT_TRUE(v18.has_value());
    auto definition = migrations::derive_beta_journal_definition(*v18);
    ASSERT_TRUE(definition.has_value()) << definition.error().display_text();
    definition_ = std::move(*definition);
  }
  void TearDown() override {
    // The transaction works on the connection, so it has to go first. Resetting an empty optional
    // does nothing, so this also holds for a test that never called rebuild() or a SetUp that
    // stopped early.
    transaction_.reset();
    db_.reset();
    JournalStepTest::TearDown();
  }

  // The rebuild's failure text inside a transaction left open for the caller to inspect, "" when it passed.
  std::string rebuild(std::string_view definition, std::string_view staging) {
    // SQLite does not nest transactions, so a caller must reset transaction_ before calling this
    // again: the new one is begun before emplace destroys the old one.
    transaction_.emplace(*begin_store_transaction(*db_));
    auto done = migrations::migrate_native_ownership_journal(*transaction_, reference_, definition, staging);
    if (done) return "";
    if (const auto* message = done.error().get<store_error::Message>()) return message->text;
    // Any other kind of error gets a prefix, so it can never equal an expected message.
    return "other failure: " + done.error().display_text();
  }

  Connection& db() { return *db_; }
  std::string journal_triggers() {
    // Looks for the journal's name in the trigger text and not only in the table it is attached
    // to, so triggers on the state table that read the journal are found too. The inner ORDER BY
    // gives the names a fixed order to compare with kJournalTriggers.
    return text(db(), "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_schema WHERE type = 'trigger' "
                      "AND sql LIKE '%extension_native_ownership_journal%' ORDER BY name)");
  }

  std::optional<Connection> db_;
  // Declared after the connection, so it is also destroyed before it.
  std::optional<StoreTransaction> transaction_;
  SchemaInventory reference_;
  std::string definition_;
};

constexpr std::string_view kStaging = "extension_native_ownership_journal_beta_v19";
constexpr std::string_view kJournalTriggers =
    "extension_native_ownership_journal_capacity,extension_native_ownership_journal_state_reachable";

TEST_F(JournalRebuild, CarriesEveryRowAndTheTriggersIntoTheNewDefinition) {
  // Both ends of the range: an empty journal, and 1,024 rows, one fewer than the number refused in
  // the next test.
  for (int rows : {0, 1024}) {
    SCOPED_TRACE(rows);
    // Inserted before rebuild() opens its transaction, so the rows are already stored when they
    // are copied.
    if (rows > 0) run(db(), insert_journal_rows({.count = rows}));
    EXPECT_EQ(rebuild(definition_, kStaging), "");
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM extension_native_ownership_journal"), rows);
    // The staging name must be gone: the new table ends under the journal's own name.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_schema WHERE name = '" + std::string(kStaging) + "'"), 0);
    // The version-18 text lacks the new role, so finding "beta" shows that the table has the new
    // definition and is not the old one left in place.
    EXPECT_EQ(scalar(db(), "SELECT instr(sql, 'beta') > 0 FROM sqlite_schema "
                           "WHERE name = 'extension_native_ownership_journal'"),
              1);
    EXPECT_EQ(journal_triggers(), kJournalTriggers);
    // Drops the uncommitted rebuild, so the second round again starts from the version-18 table.
    transaction_.reset();
  }
}

TEST_F(JournalRebuild, RefusesBeforeChangingAnythingOrWhenARowIsLost) {
  overfill_journal(db(), 1025);
  EXPECT_EQ(rebuild(definition_, kStaging), "native journal exceeds migration capacity");
  // Read inside the transaction that is still open: the triggers are there because the check came
  // before they were dropped, not because a rollback restored them.
  EXPECT_EQ(journal_triggers(), kJournalTriggers);
  transaction_.reset();
  // Keeps operation 1, which the losing definition below needs, and brings the journal back under
  // its capacity.
  run(db(), "DELETE FROM extension_native_ownership_journal WHERE operation > 2");

  // Capitals and a hyphen are enough for a refusal. The name becomes part of SQL text, where an
  // identifier cannot be bound as a parameter.
  EXPECT_EQ(rebuild(definition_, "Journal-Staging"), "native migration identifier is not canonical");
  EXPECT_EQ(journal_triggers(), kJournalTriggers);
  transaction_.reset();

  // A definition that takes a row away again as it arrives.
  const std::string losing = definition_ + "CREATE TRIGGER lose AFTER INSERT ON " + std::string(kStaging) +
                             " WHEN NEW.operation = 1 BEGIN DELETE FROM " + std::string(kStaging) +
                             " WHERE operation = 1; END;";
  // The trigger deletes operation 1 as soon as it is copied, so the staging table ends one row
  // short although every INSERT succeeded.
  EXPECT_EQ(rebuild(losing, kStaging), "native journal migration lost rows");
}

// A template of the version-18 definition, changed where a case needs it.
struct TemplateCase {
  const char* name;
  // The first occurrence of `from` is replaced by `to`; the rest of the template stays as it is.
  const char* from;
  const char* to;
  const char* message;
};

TEST_F(JournalRebuild, BetaDefinitionRefusesATemplateItDoesNotKnow) {
  auto v18 = migrations::journal_template(reference_, "missing");
  ASSERT_TRUE(v18.has_value());
  // The role check must occur exactly once, so a second copy is refused just like a missing one.
  // The table options must close the text: neither a missing "strict" nor a further statement is
  // accepted.
  static constexpr TemplateCase cases[] = {
      {"role check twice", ") strict", ", check (catalog_role in ('active', 'rollback'))) strict",
       "native journal role template changed"},
      {"role check absent", "check (catalog_role in ('active', 'rollback'))", "check (catalog_role != '')",
       "native journal role template changed"},
      {"other options", ") strict, without rowid", ") without rowid", "native journal template suffix changed"},
      {"trailing statement", ") strict, without rowid", ") strict, without rowid; select (1)",
       "native journal template suffix changed"},
  };
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = *v18;
    const auto at = changed.find(c.from);
    // Fatal, because a text that is not found would leave the template unchanged and make
    // replace() throw.
    ASSERT_NE(at, std::string::npos);
    changed.replace(at, std::string_view(c.from).size(), c.to);
    auto derived = migrations::derive_beta_journal_definition(changed);
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error(), store_error_text(c.message));
  }
  // An empty inventory has no journal, and the caller's own message comes back as the error.
  auto none = migrations::journal_template({}, "missing v18 native journal template");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), store_error_text("missing v18 native journal template"));
}

// Joins adjacent string literals into an SQL blob literal, so HEX has to be a literal or a macro
// that expands to one.
#define NOMVEL_X(HEX) "X'" HEX "'"

// A row in the "beta" role: archived, regular, preparing, on the backend of `authority` unless a case says otherwise.
std::string beta_row(std::string_view authority, std::string_view backend, std::string_view context = "regular",
                     std::string_view role = "beta") {
  // `authority` goes in as a bare SQL expression, so a blob literal and zeroblob(32) both fit;
  // backend, context and role are put in quotes. Everything else is fixed, so a refusal depends on
  // those four.
  return "INSERT INTO extension_native_ownership_journal (profile_id, install_id, browsing_context, operation, "
         "revision, authority, package_key, package_revision, payload_kind, archive_length, archive_sha256, "
         "manifest_sha256, tree_sha256, catalog_set_sha256, catalog_role, store_catalog_revision, "
         "store_install_revision, store_grant_revision, grant_sha256, runtime_backend, native_incarnation, intent, "
         "phase) VALUES ('0AAAAAAAAAAAAAAAAAAAAAAAAA', zeroblob(16), '" +
         std::string(context) + "', 1, 1, " + std::string(authority) + ", zeroblob(32), 1, 2, 10, zeroblob(32), " +
         "zeroblob(32), zeroblob(32), zeroblob(32), '" + std::string(role) + "', 1, 1, 1, zeroblob(32), '" +
         std::string(backend) + "', 1, 'acquire', 'native_absent_preparing')";
}

struct BetaRowCase {
  const char* name;
  std::int64_t version;
  std::string sql;
  bool accepted;
};

TEST_F(NativeJournal, BetaRowsComeOnlyFromTheirAuthoritiesOnTheirPlatforms) {
  // The LOCAL macOS authority appears at both versions with the same row: refused at 19, accepted
  // at 20. An authority is also bound to its platform, so a Windows one with the macos_native
  // backend fails at either version.
  const BetaRowCase cases[] = {
      {"macOS authority", 19, beta_row(NOMVEL_X(NOMVEL_BETA_MACOS_AUTHORITY_2), "macos_native"), true},
      {"Windows authority", 19, beta_row(NOMVEL_X(NOMVEL_BETA_WINDOWS_AUTHORITY_1), "windows_native"), true},
      {"unknown authority", 19, beta_row("zeroblob(32)", "macos_native"), false},
      {"private context", 19, beta_row(NOMVEL_X(NOMVEL_BETA_MACOS_AUTHORITY_1), "macos_native", "private"), false},
      {"Windows authority on macOS", 19, beta_row(NOMVEL_X(NOMVEL_BETA_WINDOWS_AUTHORITY_1), "macos_native"), false},
      {"beta authority in another role", 19,
       beta_row(NOMVEL_X(NOMVEL_BETA_MACOS_AUTHORITY_1), "macos_native", "regular", "active"), false},
      {"third macOS authority before it exists", 19, beta_row(NOMVEL_X(NOMVEL_LOCAL_MACOS_AUTHORITY), "macos_native"),
       false},
      {"third macOS authority", 20, beta_row(NOMVEL_X(NOMVEL_LOCAL_MACOS_AUTHORITY), "macos_native"), true},
      {"third Windows authority", 20, beta_row(NOMVEL_X(NOMVEL_LOCAL_WINDOWS_AUTHORITY), "windows_native"), true},
      {"third Windows authority on macOS", 20, beta_row(NOMVEL_X(NOMVEL_LOCAL_WINDOWS_AUTHORITY), "macos_native"),
       false},
      {"first authority kept", 20, beta_row(NOMVEL_X(NOMVEL_BETA_MACOS_AUTHORITY_1), "macos_native"), true},
  };
  for (std::int64_t version : {19, 20}) {
    Connection db = open_store("meta-" + std::to_string(version) + ".sqlite");
    migrate(db, registry_migration_list(), version);
    for (const BetaRowCase& c : cases) {
      if (c.version != version) continue;
      SCOPED_TRACE(c.name);
      // All the rows share profile, install and operation; without the rollback, an accepted one
      // would still be there for the next case.
      run(db, "BEGIN");
      const std::string failure = failure_of(db, c.sql);
      if (c.accepted) {
        EXPECT_EQ(failure, "");
      } else {
        // Only the start is compared, since the text after it depends on the constraint. It still
        // shows that a CHECK refused the row and not a trigger or a key.
        EXPECT_TRUE(failure.starts_with("CHECK constraint failed")) << failure;
      }
      run(db, "ROLLBACK");
    }
  }
}

TEST_F(NativeJournal, RebuiltJournalsMatchTheScratchReferenceAndKeepTheirRows) {
  Connection db = open_store("meta.sqlite");
  migrate(db, registry_migration_list(), 18);
  // Inserted once at version 18, so the same three rows have to pass through both rebuilds.
  run(db, insert_journal_rows({.count = 3}));
  for (std::int64_t version : {19, 20}) {
    SCOPED_TRACE(version);
    migrate(db, registry_migration_list(), version);
    auto real = read_schema_inventory(db);
    // The scratch run goes through the same steps without these rows. Equal inventories show that
    // the stored rows leave no trace in the schema.
    auto scratch = run_migration_family(registry_migration_list(), version);
    ASSERT_TRUE(real.has_value() && scratch.has_value());
    EXPECT_EQ(*real, *scratch);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM extension_native_ownership_journal"), 3);
  }
}

TEST_F(NativeJournal, Version20RefusesAnUnknownDefinitionOrAnOverfullJournal) {
  auto reference = run_migration_family(registry_migration_list(), 19);
  ASSERT_TRUE(reference.has_value());
  auto v19 = migrations::journal_template(*reference, "missing");
  ASSERT_TRUE(v19.has_value());
  // Has to match the template's spelling exactly: lower-case x, and no space after the comma.
  const std::string macos = "x'" NOMVEL_BETA_MACOS_AUTHORITY_1 "',x'" NOMVEL_BETA_MACOS_AUTHORITY_2 "'";
  std::string once = *v19;
  // Replaces the first occurrence only. If the list were not there at all, find() would give npos
  // and replace() would throw, so the case cannot pass unchanged.
  once.replace(once.find(macos), macos.size(), "x'00'");
  std::string thrice = *v19;
  // Goes in before the last closing parenthesis, so the added check becomes part of the table
  // definition. The derivation must refuse one occurrence too many as well as one too few.
  thrice.insert(thrice.rfind(')'), ", check (authority not in (" + macos + "))");
  for (const std::string& changed : {once, thrice}) {
    auto derived = migrations::derive_native_journal_v20(changed);
    ASSERT_FALSE(derived.has_value());
    EXPECT_EQ(derived.error(), store_error_text("native v19 domain template changed"));
  }

  Connection db = open_store("meta.sqlite");
  migrate(db, registry_migration_list(), 19);
  overfill_journal(db, 1025);
  EXPECT_EQ(migrate_to(db, registry_migration_list(), 20), "native journal exceeds migration capacity");
  // The refused step leaves the version where it was.
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 19);
}

TEST_F(NativeJournal, ARegistryFromVersion10EndsWithoutAnyOfTheJournalTables) {
  Connection db = open_store("meta.sqlite");
  // Version 10 comes before the journal, so this profile exists before any of the journal's tables
  // and triggers do.
  migrate(db, registry_migration_list(), 10);
  run(db, "INSERT INTO profiles (id, name, kind, position) VALUES ('0AAAAAAAAAAAAAAAAAAAAAAAAA', 'A', 'default', 0)");
  migrate(db, registry_migration_list(), 18);
  run(db, insert_journal_rows({.count = 2, .backend = "macos_native", .phase = "native_may_own", .revision = 2}));
  run(db, "INSERT INTO extension_native_namespace_obligations VALUES ('0AAAAAAAAAAAAAAAAAAAAAAAAA', 1)");
  migrate(db, registry_migration_list(), 20);
  // The rows are still there at version 20, so what follows removes a journal in use and not an
  // empty one.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM extension_native_ownership_journal"), 2);
  // Without a version the migration runs to the end of the list, which is 28.
  migrate(db, registry_migration_list());
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 28);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);
  // Triggers on these two tables belong to tables that stay, so dropping the journal's tables
  // would not remove them.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' "
                       "AND tbl_name IN ('profiles', 'profile_deletion_journal')"),
            0);
  // A leftover trigger that names a dropped table would make this DELETE fail, so its success
  // shows that profiles can be removed again.
  EXPECT_EQ(failure_of(db, "DELETE FROM profiles"), "");
}

}  // namespace
}  // namespace nomvel::store::test_support
