// The profile database built by its migration list: final shape, history accounting, receipts, downloads,
// resources with their title index, and the small per-site tables.
#include <algorithm>
#include <string>

#include "schema_fixture.hpp"

namespace nomvel::store::test_support {
namespace profile_schema_test {

constexpr std::string_view kProfileFile = "profile-0AAAAAAAAAAAAAAAAAAAAAAAAA.sqlite";

class ProfileSchema : public SchemaTest {
 protected:
  // By default the whole list runs. A smaller version stops there, so a test can write rows in the
  // older shape and then call migrate again to watch a later step convert them.
  Connection fresh(std::int64_t through = INT64_MAX) {
    Connection db = open_store(std::string(kProfileFile));
    migrate(db, profile_migration_list(), through);
    return db;
  }

  // Ordinary tables, without SQLite's own and the full-text indexes' shadow tables.
  static std::vector<std::string> plain_tables(Connection& db) {
    auto all = names(db, "table");
    std::erase_if(all, [](const std::string& name) {
      // The trailing underscore matters: "history_fts" itself stays in the list, while a shadow
      // name such as "history_fts_data" is dropped.
      for (std::string_view index : {"history_fts_", "resource_titles_fts_", "work_memories_fts_"})
        if (name.starts_with(index)) return true;
      return false;
    });
    return all;
  }
};

// The 26-character identifier of row `n` of a table, in SQL.
#define ID26(PREFIX, N) "printf('" PREFIX "%0*d', 26 - length('" PREFIX "'), " N ")"

TEST_F(ProfileSchema, FreshDatabaseHoldsExactlyTheProfileAndWorkTablesWithTheirSingletons) {
  Connection db = fresh();
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 42);
  std::vector<std::string> expected = {
      "app_link_sites", "blocker_statistics", "bookmarks", "chats", "download_cleanup", "download_preferences",
      "download_sites", "downloads", "favicons", "focus", "history", "history_fts", "history_usage", "items",
      "page_favicons", "page_permission_catalog", "page_permission_grants", "popup_sites", "resource_titles_fts",
      "search_queries", "settings", "site_zoom", "spaces", "task_list_receipts", "task_lists", "time_batch_receipts",
      "time_spent", "user_resource_receipts", "user_resource_usage", "user_resources", "userscript_catalog",
      "userscripts", "work_authoring_commands", "work_commands", "work_context_consent", "work_environment_checkpoints",
      "work_environment_commands", "work_environment_selection", "work_environments", "work_events",
      "work_executions", "work_memories", "work_memories_fts", "work_payload_usage", "work_plan_nodes", "work_plans",
      "work_questions", "works"};
  // The vectors are compared element by element, so the expected names must be in the same order
  // as those read from the database. A table added by a migration has to be added above as well.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(plain_tables(db), expected);
  // sqlite_schema also lists indexes, triggers and views, so no object of any type may have a name
  // starting with this prefix.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema WHERE name LIKE 'extension%'"), 0);

  struct Singleton {
    const char* table;
    const char* row;
  };
  // Each row text is the id, a comma and the second column: revisions start at 1 and byte counts
  // at 0.
  static constexpr Singleton singletons[] = {
      {"userscript_catalog", "1,1"},  {"page_permission_catalog", "1,1"}, {"user_resource_usage", "1,0"},
      {"history_usage", "1,0"},       {"work_payload_usage", "1,0"},
  };
  for (const auto& s : singletons) {
    const std::string second = std::string(s.table) == "userscript_catalog" || std::string(s.table) == "page_permission_catalog"
                                    ? "revision"
                                    : "bytes";
    // group_concat joins all rows, so a second row would lengthen the text and an empty table
    // would give NULL. One comparison thus checks both the values and that there is exactly one
    // row.
    EXPECT_EQ(text(db, "SELECT group_concat(id || ',' || " + second + ") FROM " + s.table), s.row) << s.table;
  }
  // These tables get no row from the migrations, so code that reads them must cope with finding
  // none.
  for (std::string_view empty : {"focus", "blocker_statistics", "download_preferences"})
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM " + std::string(empty)), 0) << empty;
}

TEST_F(ProfileSchema, NewerStoredVersionsAreRefusedForProfileAndWorkDatabases) {
  struct Case {
    const char* file;
    MigrationList list;
    const char* stored;
    const char* message;
  };
  const Case cases[] = {
      {"profile.sqlite", profile_migration_list(), "43",
       "database schema version 43 is newer than supported version 42"},
      {"work.sqlite", work_migration_list(), "4", "database schema version 4 is newer than supported version 3"},
  };
  for (const auto& c : cases) {
    Connection db = open_store(c.file);
    // The version number lives in the file header and not in a table, so the database still has an
    // empty schema after this.
    run(db, std::string("PRAGMA user_version = ") + c.stored);
    auto refused = apply_migration_list(db, c.list);
    ASSERT_FALSE(refused.has_value()) << c.file;
    ASSERT_NE(refused.error().get<store_error::Message>(), nullptr);
    EXPECT_EQ(refused.error().get<store_error::Message>()->text, c.message);
    // The schema is still empty, so the refusal came before any step had created something.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_schema"), 0);
  }
}

// The usage counts the lengths of url and title together: 'a.b' and 'zyxw' give 3 + 4 = 7, and the
// shorter title 'vu' gives 3 + 2 = 5.
TEST_F(ProfileSchema, HistoryBytesAndFullTextIndexFollowEveryChange) {
  Connection db = fresh();
  run(db, "INSERT INTO history (url, title, visited_at) VALUES ('a.b', 'zyxw', 1)");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM history_usage"), 7);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'zyxw'"), 1);
  // A new visit time changes neither text, so the count must stay at 7 and not grow by a second 7.
  run(db, "UPDATE history SET visited_at = 2");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM history_usage"), 7);
  run(db, "UPDATE history SET title = 'vu'");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM history_usage"), 5);
  // The old title's words must leave the index on an update, or a search would still find the row
  // by a title it no longer has.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'zyxw'"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'vu'"), 1);
  run(db, "DELETE FROM history");
  EXPECT_EQ(scalar(db, "SELECT bytes FROM history_usage"), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'vu'"), 0);
}

TEST_F(ProfileSchema, HistoryUsageIsFilledFromTheRowsPresentWhenItIsCreated) {
  Connection db = fresh(5);
  // Written at version 5, before step 6 runs. That step must sum the existing rows: 3 + 2 for the
  // first and 1 + 0 for the second make 6. Starting from zero would let a later deletion push the
  // count below its true value.
  run(db, "INSERT INTO history (url, title, visited_at) VALUES ('abc', 'de', 1), ('f', '', 2)");
  migrate(db, profile_migration_list(), 6);
  EXPECT_EQ(scalar(db, "SELECT bytes FROM history_usage"), 6);
}

TEST_F(ProfileSchema, TimeBatchReceiptsKeepTheNewest128) {
  Connection db = fresh();
  // One statement per receipt, as the store writes them: the retention runs after each insert.
  std::string inserts = "BEGIN;";
  // Each batch id is 16 bytes made from 32 hexadecimal digits, so 129 becomes thirty zeros
  // followed by 81. The single transaction saves a separate commit for each of the 129 inserts.
  for (int i = 1; i <= 129; ++i)
    inserts += "INSERT INTO time_batch_receipts (batch_id, digest) VALUES (unhex(printf('%032X', " +
               std::to_string(i) + ")), zeroblob(32));";
  run(db, inserts + "COMMIT;");
  // The 129th insert pushes out sequence 1 only, which leaves 2 to 129, that is 128 rows.
  EXPECT_EQ(text(db, "SELECT format('%d,%d,%d', count(*), min(sequence), max(sequence)) FROM time_batch_receipts"),
            "128,2,129");
}

// Both tables hold at most 10,000 rows. A guard that only counted rows would also refuse to
// rewrite an existing row once the table is full, so the test tries a new id and then a present
// one in two ways.
TEST_F(ProfileSchema, DownloadTablesRefuseANewIdentifierAtCapacityButNotAnUpsert) {
  Connection db = fresh();
  struct Case {
    const char* table;
    const char* columns;
    const char* values;
    const char* message;
  };
  static constexpr Case cases[] = {
      {"downloads", "id, session, revision, terminal, payload", "session, 1, 0, '{}'", "download history capacity"},
      {"download_cleanup", "id, session, terminal, payload", "session, 0, '{}'", "download cleanup capacity"},
  };
  for (const auto& c : cases) {
    const std::string table = c.table;
    // ID26 pads the number with zeros to 26 characters in all, so row 7 gets "D", 24 zeros and a
    // 7. The later inserts build the same id from the same number.
    run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000), "
            "r(id, session) AS (SELECT " ID26("D", "i") ", " ID26("S", "i") " FROM n) "
            "INSERT INTO " + table + " (" + c.columns + ") SELECT id, " + c.values + " FROM r");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM " + table), 10000);
    // The question mark is replaced as text before the statement runs and is not a bound
    // parameter. It must stay the only one in the statement, because just the first is replaced.
    const std::string insert = "INSERT INTO " + table + " (" + c.columns + ") SELECT id, " + c.values +
                               " FROM (SELECT " ID26("D", "?") " AS id, " ID26("S", "1") " AS session)";
    auto fresh_id = insert;
    fresh_id.replace(fresh_id.find('?'), 1, "10001");
    EXPECT_EQ(failure_of(db, fresh_id), c.message) << table;
    auto present = insert;
    present.replace(present.find('?'), 1, "7");
    // SQLite needs the WHERE clause here: after a SELECT with a FROM, the parser would otherwise
    // take ON for a join condition instead of the start of the upsert.
    EXPECT_EQ(failure_of(db, present + " WHERE true ON CONFLICT (id) DO UPDATE SET terminal = 1"), "") << table;
    // The leading INSERT is cut off and put back as INSERT OR REPLACE, so the same row goes
    // through the other way of overwriting.
    EXPECT_EQ(failure_of(db, "INSERT OR REPLACE" + present.substr(std::string("INSERT").size())), "") << table;
    // Neither way of overwriting row 7 added or lost a row.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM " + table), 10000);
  }
  EXPECT_TRUE(failure_of(db, "INSERT INTO download_preferences (id, payload) VALUES (1, '{not json')")
                  .starts_with("CHECK constraint failed"));
  EXPECT_EQ(failure_of(db, "INSERT INTO download_preferences (id, payload) VALUES (1, '{\"a\":1}')"), "");
}

// Step 21 copies only downloads that really have a staged file. Row 1 has a text in staging and an
// object in staging_identity. Row 2 has a number in staging; row 3 has no staging_identity and is
// terminal. Only row 1 may arrive.
TEST_F(ProfileSchema, StagedDownloadsAreCopiedForCleanup) {
  Connection db = fresh(20);
  run(db, "INSERT INTO downloads (id, session, revision, terminal, payload) VALUES "
          "(" ID26("D", "1") ", " ID26("S", "1") ", 1, 0, '{\"staging\":\"a\",\"staging_identity\":{}}'),"
          "(" ID26("D", "2") ", " ID26("S", "1") ", 1, 0, '{\"staging\":1,\"staging_identity\":{}}'),"
          "(" ID26("D", "3") ", " ID26("S", "1") ", 1, 1, '{\"staging\":\"b\"}')");
  migrate(db, profile_migration_list(), 21);
  EXPECT_EQ(text(db, "SELECT group_concat(id) FROM download_cleanup"), "D0000000000000000000000001");
}

// Inserts resource `n` of `kind` with `title` and a body of `body` bytes.
std::string insert_resource(int n, std::string_view kind, std::string_view title, int body) {
  // Kind and title go into the SQL without escaping, so they must not contain a single quote. The
  // id has the same form as ID26 with the prefix R, which lets other statements refer to the row
  // by number.
  return "INSERT INTO user_resources (id, kind, revision, title, pinned, trashed, created_at, updated_at, body, "
         "search_text) VALUES (printf('R%025d', " + std::to_string(n) + "), '" + std::string(kind) + "', 1, '" +
         std::string(title) + "', 0, 0, 0, 0, printf('%.*c', " + std::to_string(body) + ", 'b'), '')";
}

// Widening the kinds rebuilds the table. The title index finds resources by rowid, so the rebuild
// has to keep each rowid, the byte count and the references from the receipts.
TEST_F(ProfileSchema, ResourceTitlesAreFoundByPrefixAlsoAfterTheKindsWiden) {
  Connection db = fresh(30);
  run(db, insert_resource(1, "note", "quarterly report", 10));
  run(db, insert_resource(2, "task", "gather receipts", 20));
  run(db, insert_resource(3, "task", "quiet hours", 5));
  // This leaves a gap: rowids 1 and 3 remain. A rebuild that numbered the rows afresh would turn 3
  // into 2, and the index would point to the wrong row or to none.
  run(db, "DELETE FROM user_resources WHERE title = 'gather receipts'");
  EXPECT_TRUE(failure_of(db, insert_resource(4, "object", "thing", 1)).starts_with("CHECK constraint failed"));
  const std::string rowids_before = text(db, "SELECT group_concat(id || '=' || rowid, ' ') FROM user_resources");
  // Only bodies count: 10 + 20 + 5, less the deleted 20, is 15.
  EXPECT_EQ(scalar(db, "SELECT bytes FROM user_resource_usage"), 15);

  migrate(db, profile_migration_list());
  EXPECT_EQ(text(db, "SELECT group_concat(id || '=' || rowid, ' ') FROM user_resources"), rowids_before);
  // Copying the rows into the rebuilt table must not count their bodies a second time, which would
  // give 30.
  EXPECT_EQ(scalar(db, "SELECT bytes FROM user_resource_usage"), 15);
  struct Search {
    const char* query;
    const char* titles;
  };
  // The prefix may start any word of a title, so "rep*" finds "quarterly report". "ga*" must find
  // nothing, because "gather receipts" was deleted before the migration.
  static constexpr Search searches[] = {
      {"qu*", "quarterly report,quiet hours"}, {"rep*", "quarterly report"}, {"ga*", ""}, {"hou*", "quiet hours"}};
  for (const auto& s : searches) {
    EXPECT_EQ(text(db, std::string("SELECT coalesce(group_concat(title), '') FROM (SELECT title FROM user_resources "
                                   "WHERE rowid IN (SELECT rowid FROM resource_titles_fts WHERE resource_titles_fts "
                                   "MATCH '") + s.query + "') ORDER BY title)"),
              s.titles)
        << s.query;
  }
  // The rebuilt table admits the new kinds and keeps the index, usage and receipt rules.
  run(db, insert_resource(5, "media", "holiday photos", 7));
  EXPECT_EQ(scalar(db, "SELECT bytes FROM user_resource_usage"), 22);
  // "holiday photos" and "quiet hours" match. After the title changes below, only "quiet hours"
  // does, since no word of "winter photos" starts with "ho".
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM resource_titles_fts WHERE resource_titles_fts MATCH 'ho*'"), 2);
  run(db, "UPDATE user_resources SET title = 'winter photos' WHERE kind = 'media'");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM resource_titles_fts WHERE resource_titles_fts MATCH 'ho*'"), 1);
  run(db, "INSERT INTO user_resource_receipts (request_id, digest, retained, resource_id, revision) "
          "VALUES ('r1', zeroblob(32), 1, " ID26("R", "5") ", 1)");
  // The receipt above refers to this resource, so the deletion is refused as long as the receipt
  // keeps the reference.
  EXPECT_EQ(failure_of(db, "DELETE FROM user_resources WHERE kind = 'media'"), "FOREIGN KEY constraint failed");
  // Renaming a table in SQLite can rewrite the REFERENCES clauses of other tables. If the receipts
  // had followed the old table to this name, their foreign key would point at a table other than
  // user_resources.
  EXPECT_EQ(text(db, "SELECT sql FROM sqlite_schema WHERE name = 'user_resource_receipts'").find("user_resources_v28"),
            std::string::npos);
}

TEST_F(ProfileSchema, ResourcesStopAt10000AndUsageNeverHidesANegativeCount) {
  Connection db = fresh();
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
          "INSERT INTO user_resources (id, kind, revision, title, pinned, trashed, created_at, updated_at, body, "
          "search_text) SELECT " ID26("R", "i") ", 'note', 1, 't', 0, 0, 0, 0, 'x', '' FROM n");
  EXPECT_EQ(failure_of(db, insert_resource(10001, "note", "one more", 1)), "resource capacity");
  // Each body is one byte, so 10,000 rows make 10,000 bytes, and the refused row added nothing.
  EXPECT_EQ(scalar(db, "SELECT bytes FROM user_resource_usage"), 10000);
  // The count is made wrong on purpose. Deleting a one-byte body then gives 0 - 1 = -1, which the
  // CHECK refuses, so the whole deletion fails instead of the error being clamped to zero.
  run(db, "UPDATE user_resource_usage SET bytes = 0");
  EXPECT_TRUE(failure_of(db, "DELETE FROM user_resources WHERE rowid = 1").starts_with("CHECK constraint failed"));
}

// Step 16 derives the status from completed: 1 becomes done and 0 becomes open. It also writes the
// new fields into a body that is valid JSON, leaves any other body as it was, and gives notes no
// status.
TEST_F(ProfileSchema, TaskStatusIsWrittenIntoColumnsAndValidBodies) {
  Connection db = fresh(15);
  run(db, "INSERT INTO user_resources (id, kind, revision, title, completed, pinned, trashed, created_at, "
          "updated_at, body, search_text) VALUES "
          "(" ID26("T", "1") ", 'task', 1, 'a', 1, 0, 0, 0, 0, '{\"content\":{}}', ''),"
          "(" ID26("T", "2") ", 'task', 1, 'b', 0, 0, 0, 0, 0, 'not json', ''),"
          "(" ID26("N", "1") ", 'note', 1, 'c', NULL, 0, 0, 0, 0, '{}', '')");
  const auto before = scalar(db, "SELECT bytes FROM user_resource_usage");
  migrate(db, profile_migration_list(), 16);
  EXPECT_EQ(text(db, "SELECT group_concat(format('%s:%s:%s:%s', title, status, assignee, origin), ' ') FROM "
                     "(SELECT * FROM user_resources WHERE kind = 'task' ORDER BY title)"),
            "a:done:user:user b:open:user:user");
  EXPECT_EQ(text(db, "SELECT body FROM user_resources WHERE title = 'a'"),
            "{\"content\":{\"status\":\"done\",\"assignee\":\"user\",\"origin\":\"user\"}}");
  // JSON functions raise an error on malformed text, so the step has to pass over this body while
  // still filling the row's columns.
  EXPECT_EQ(text(db, "SELECT body FROM user_resources WHERE title = 'b'"), "not json");
  EXPECT_EQ(text(db, "SELECT coalesce(status, 'none') FROM user_resources WHERE kind = 'note'"), "none");
  // The 14 is the length of the old body {"content":{}}. Rewriting it to 63 characters must raise
  // the usage by 49, and the two bodies that stay the same must add nothing.
  EXPECT_EQ(scalar(db, "SELECT bytes FROM user_resource_usage"),
            before + scalar(db, "SELECT length(body) - 14 FROM user_resources WHERE title = 'a'"));
}

TEST_F(ProfileSchema, SmallTablesRefuseValuesOutsideTheirRules) {
  Connection db = fresh();
  // The space exists first, so the item placed in it below can be accepted, and a refused item
  // fails by its section rule and not for lack of a space.
  run(db, "INSERT INTO spaces (id, name, position) VALUES ('s1', 'Space', 0)");
  const std::string chat = "INSERT INTO chats (id, space, title, updated_ms, body) VALUES (";
  const std::string item = "INSERT INTO items (id, space_id, section, position, kind) VALUES (";
  // A chat id has 1 to 40 characters, and the underscore is not among those allowed. Favorites
  // must have no space, while pinned and today items need one. The zero character is refused even
  // in the middle of an origin.
  const std::string refused[] = {
      chat + "'a_b', '', '', 0, '')",
      chat + "'', '', '', 0, '')",
      chat + "printf('%.*c', 41, 'a'), '', '', 0, '')",
      item + "'i1', 's1', 'favorites', 0, 'tab')",
      item + "'i2', NULL, 'pinned', 0, 'tab')",
      item + "'i3', NULL, 'today', 0, 'tab')",
      "INSERT INTO site_zoom (site, percent, set_at) VALUES ('a.b', 29, 0)",
      "INSERT INTO popup_sites (origin) VALUES ('a' || char(0) || 'b')",
      "INSERT INTO app_link_sites (origin, scheme) VALUES ('https://a.b', printf('%.*c', 65, 's'))",
      "INSERT INTO page_favicons (page, icon, fetched_at) VALUES ('p', zeroblob(4095), 0)",
      "INSERT INTO focus (id) VALUES (2)",
  };
  // SQLite adds the failed rule to its message, so only the start is compared.
  for (const auto& sql : refused) EXPECT_TRUE(failure_of(db, sql).starts_with("CHECK constraint failed")) << sql;
  const std::string accepted[] = {
      chat + "'Ab-9', '', '', 0, '')",
      chat + "printf('%.*c', 40, 'a'), '', '', 0, '')",
      item + "'i4', NULL, 'favorites', 0, 'tab')",
      item + "'i5', 's1', 'today', 0, 'folder')",
      "INSERT INTO site_zoom (site, percent, set_at) VALUES ('a.b', 300, 0)",
  };
  for (const auto& sql : accepted) EXPECT_EQ(failure_of(db, sql), "") << sql;
  // The insert named no zoom, so this checks the column's default: the real number 1 and not an
  // integer.
  EXPECT_EQ(scalar(db, "SELECT typeof(zoom) = 'real' AND zoom = 1 FROM items WHERE id = 'i4'"), 1);
}

TEST_F(ProfileSchema, RetentionStepsKeepTheNewestHistoryAndDropOversizedRows) {
  Connection db = fresh(3);
  // Visit times come in pairs through integer division: row 1 has time 0, rows 2 and 3 have time
  // 1, rows 4 and 5 have time 2.
  run(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50002) "
          "INSERT INTO history (url, title, visited_at) SELECT 'u' || i, 't', i / 2 FROM n");
  // One character over the limit and newer than every other row, so the retention by time keeps it
  // and only the check on size can remove it.
  run(db, "INSERT INTO history (url, title, visited_at) VALUES (printf('%.*c', 8193, 'u'), 't', 99999)");
  run(db, "INSERT INTO favicons (origin, content_type, icon, fetched_at) VALUES ('o1', NULL, X'00', 1), "
          "('o2', printf('%.*c', 129, 'c'), X'00', 2), ('o3', NULL, X'', 3)");
  migrate(db, profile_migration_list(), 5);
  // 50,000 newest by time, then identifier; the oversized newest row goes in the next step.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM history"), 49999);
  // Of 50,003 rows the three oldest, 1 to 3, go first, and the oversized row after them. In the
  // reverse order only two old rows would go, leaving 50,000 rows with 3 as the lowest id.
  EXPECT_EQ(scalar(db, "SELECT min(id) FROM history"), 4);
  // The second icon has a content type of 129 characters and the third has no bytes, so both are
  // dropped. A missing content type is no reason to drop the first.
  EXPECT_EQ(text(db, "SELECT group_concat(origin) FROM favicons"), "o1");
}

}  // namespace
}  // namespace nomvel::store::test_support
