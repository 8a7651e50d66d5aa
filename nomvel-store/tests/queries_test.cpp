/*
 * Runs the store's catalogue of small queries against real migrated databases and compares each
 * result, as text, with the expected one. A table holds most of it: each case plants rows with
 * SQL, calls one or more queries and states the text they must give, error texts included. The
 * first test migrates one template per database family, copies it for each case and plants the
 * rows with constraint checks off, but runs the queries with them on. Two further tests cover what
 * the table does not: negative counts read as unsigned, and the write-ahead log's truncation with
 * and without a reader in the way.
 */
#include "nomvel/store/queries.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "catalogue_schema.hpp"
#include "schema_fixture.hpp"
#include "store_shown.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace queries_test {

using test_support::shown;

// Rows of the tables that take many columns; checks are off while planting, so short identifiers do.
#define NOMVEL_TEST_WORK(id)                                                                                   \
  "INSERT INTO works(id, schema_version, revision, status, objective, created_unix_ms, updated_unix_ms, "      \
  "lifecycle, objective_revision, context_revision, objective_author) "                                        \
  "VALUES ('" id "', 2, 4, 'draft', 'o', 0, 0, 'active', 1, 1, 'user');"
// Id, kind, revision, body and task list.
#define NOMVEL_TEST_RESOURCE(values)                                                                           \
  "INSERT INTO user_resources(id, kind, revision, body, task_list, title, pinned, trashed, created_at, "        \
  "updated_at, search_text, completed) VALUES (" values ", 't', 0, 0, 0, 0, '', 0);"

// The database family whose migrated schema a case runs on.
enum class Family : std::uint8_t { Registry, Profile, Work };

// One row of the table. Bounds come in pairs, one value at the limit and one just past it: hex()
// doubles the length, so zeroblob(131072) gives 262,144 bytes of focus splits, which are read, and
// one more 'x' makes the text come back as none. For whole numbers the pairs are 4294967295 and
// 4294967296 for a download's revision, and the largest signed 64-bit value and the one below it
// for an exhausted resource.
struct CatalogueCase {
  const char* name;
  Family family;
  // Must be valid for the migrated schema of the chosen family. The triggers still fire while the
  // checks are off: in the usage case 'h\xC3\xA9llo' counts as 6 bytes, not 5 characters, and
  // hex(zeroblob(614)) as 1,228, so leaving out 'r' gives 1228.
  const char* setup;  // SQL planting the rows, run with CHECK constraints and foreign keys off
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // is in the connection or written out in them.
  std::string (*run)(Connection&);
  // Compared with the whole text. For columns that may be NULL, a flag comes first: "true none" is
  // a stored NULL, "false none" a value that is there but too long to be read. A missing row gives
  // "none" from the queries that allow for it and "Query returned no rows" from those that need
  // one.
  const char* expected;
};

// 16,777,216 bytes of text is the hex form of 8,388,608 zero bytes.
const CatalogueCase kCatalogueCases[] = {
    {"last profile of 26 bytes", Family::Registry, "INSERT INTO state VALUES (1, '01HZZZZZZZZZZZZZZZZZZZZZZZ')",
     [](Connection& c) { return shown(read_last_profile(c)); }, "false 01HZZZZZZZZZZZZZZZZZZZZZZZ"},
    {"last profile of 27 bytes", Family::Registry, "INSERT INTO state VALUES (1, '01HZZZZZZZZZZZZZZZZZZZZZZZZ')",
     [](Connection& c) { return shown(read_last_profile(c)); }, "false none"},
    {"last profile absent", Family::Registry, "INSERT INTO state VALUES (1, NULL)",
     [](Connection& c) { return shown(read_last_profile(c)); }, "true none"},
    {"no state row", Family::Registry, "", [](Connection& c) { return shown(read_last_profile(c)); }, "none"},
    {"snapshot at its bound", Family::Registry, "INSERT INTO session_snapshot VALUES (1, 2, hex(zeroblob(8388608)))",
     [](Connection& c) { return shown(read_session_snapshot(c)); }, "2 16777216 bytes"},
    {"snapshot one byte over", Family::Registry, "INSERT INTO session_snapshot VALUES (1, 2, hex(zeroblob(8388608)) || 'x')",
     [](Connection& c) { return shown(read_session_snapshot(c)); }, "2 none"},
    {"snapshot missing", Family::Registry, "", [](Connection& c) { return shown(read_session_snapshot(c)); },
     "Query returned no rows"},
    {"snapshot exists", Family::Registry, "INSERT INTO session_snapshot VALUES (1, 2, '{}')",
     [](Connection& c) { return shown(session_snapshot_exists(c)); }, "true"},
    {"focus splits at their bound", Family::Profile,
     "INSERT INTO focus VALUES (1, NULL, '01HZZZZZZZZZZZZZZZZZZZZZZZ', hex(zeroblob(131072)))",
     [](Connection& c) { return shown(read_focus_row(c)); },
     "true none / false 01HZZZZZZZZZZZZZZZZZZZZZZZ / false 262144 bytes"},
    {"focus splits one byte over", Family::Profile, "INSERT INTO focus VALUES (1, 'x', NULL, hex(zeroblob(131072)) || 'x')",
     [](Connection& c) { return shown(read_focus_row(c)); }, "false x / true none / false none"},
    {"focus row missing", Family::Profile, "", [](Connection& c) { return shown(read_focus_row(c)); }, "Query returned no rows"},
    {"setting at its bound", Family::Profile, "INSERT INTO settings VALUES ('k', hex(zeroblob(32768)))",
     [](Connection& c) { return shown(read_setting_text(c, "k")); }, "false 65536 bytes"},
    {"setting one byte over", Family::Profile, "INSERT INTO settings VALUES ('k', hex(zeroblob(32768)) || 'x')",
     [](Connection& c) { return shown(read_setting_text(c, "k")); }, "false none"},
    {"setting missing", Family::Profile, "", [](Connection& c) { return shown(read_setting_text(c, "k")); }, "none"},
    {"summary of a Work without events", Family::Profile, NOMVEL_TEST_WORK("w"),
     [](Connection& c) { return shown(summarize_work_events(c, "w")); },
     "Invalid column type Null at index: 1, name: min(revision)"},
    {"summary without an objective edit", Family::Profile,
     NOMVEL_TEST_WORK("w")
     "INSERT INTO work_events VALUES ('w', 1, 'user', 0, 'created'), ('w', 2, 'user', 0, 'archived')",
     [](Connection& c) { return shown(summarize_work_events(c, "w")); }, "2 1 2 1 1"},
    {"summary with objective edits", Family::Profile,
     NOMVEL_TEST_WORK("w")
     "INSERT INTO work_events VALUES ('w', 1, 'user', 0, 'created'), ('w', 2, 'user', 0, 'objective_edited'),"
     "('w', 3, 'user', 0, 'objective_edited'), ('w', 4, 'user', 0, 'draft_replaced')",
     [](Connection& c) { return shown(summarize_work_events(c, "w")); }, "4 1 4 4 3"},
    {"event span without events", Family::Profile, "", [](Connection& c) { return shown(read_work_event_span(c, "w")); },
     "0 none none"},
    {"event span", Family::Profile, NOMVEL_TEST_WORK("w")
                   "INSERT INTO work_events VALUES ('w', 3, 'user', 0, 'created'), ('w', 5, 'user', 0, 'archived')",
     [](Connection& c) { return shown(read_work_event_span(c, "w")); }, "2 3 5"},
    {"exhausted resource at the largest revision", Family::Profile,
     NOMVEL_TEST_RESOURCE("'r', 'task', 9223372036854775807, '', 'l'"),
     [](Connection& c) { return shown(task_list_has_exhausted_resource(c, "l")); }, "true"},
    {"no exhausted resource one below", Family::Profile,
     NOMVEL_TEST_RESOURCE("'r', 'task', 9223372036854775806, '', 'l'"),
     [](Connection& c) { return shown(task_list_has_exhausted_resource(c, "l")); }, "false"},
    {"download revision past 32 bits", Family::Profile, "INSERT INTO downloads VALUES ('d', 's', 4294967296, 0, '{}')",
     [](Connection& c) { return shown(read_download_row(c, "d")); }, "Integer 4294967296 out of range at index 1"},
    {"download row", Family::Profile, "INSERT INTO downloads VALUES ('d', 's', 4294967295, 1, '{}')",
     [](Connection& c) { return shown(read_download_row(c, "d")); }, "s 4294967295 true {}"},
    {"download row missing", Family::Profile, "", [](Connection& c) { return shown(read_download_row(c, "d")); }, "none"},
    {"terminal payload only of a finished download", Family::Profile, "INSERT INTO downloads VALUES ('d', 's', 1, 0, '{}')",
     [](Connection& c) { return shown(read_terminal_download_payload(c, "d")); }, "none"},
    {"cleanups of the other downloads", Family::Profile,
     "INSERT INTO download_cleanup VALUES ('a', 's', 0, '{}'), ('b', 's', 0, '{}'), ('c', 's', 1, '{}')",
     [](Connection& c) { return shown(count_other_download_cleanups(c, "b")); }, "2"},
    {"delete a missing bookmark", Family::Profile, "INSERT INTO bookmarks VALUES (1, NULL, 0, 't', 'https://a.example/', 0)",
     [](Connection& c) { return shown(delete_bookmark_row(c, 7)); }, "0"},
    {"delete a folder counts only itself", Family::Profile,
     "INSERT INTO bookmarks VALUES (1, NULL, 0, 'folder', NULL, 0), (2, 1, 0, 'a', 'https://a.example/', 0),"
     "(3, 1, 1, 'b', 'https://b.example/', 0)",
     [](Connection& c) {
       // Kept in a statement of its own because the operands of + may be evaluated in either
       // order, and the count must come after the deletion.
       const std::string deleted = shown(delete_bookmark_row(c, 1));
       // Three rows were planted, a folder and two bookmarks in it. SQLite's change count leaves
       // out rows removed by a cascade, so the deletion reports 1 although nothing remains. This
       // needs the foreign keys that are turned on again before the case runs.
       return deleted + " then " + shown(count_bookmarks(c));
     },
     "1 then 0"},
    {"bookmark by URL gives the smaller id", Family::Profile,
     "INSERT INTO bookmarks VALUES (5, NULL, 0, 'a', 'https://a.example/', 0), "
     "(3, NULL, 1, 'b', 'https://a.example/', 0)",
     [](Connection& c) { return shown(find_bookmark_by_url(c, "https://a.example/")); }, "3"},
    {"bookmark by URL matches exactly", Family::Profile,
     "INSERT INTO bookmarks VALUES (5, NULL, 0, 'a', 'https://a.example/', 0), (6, NULL, 1, 'f', NULL, 0)",
     [](Connection& c) {
       // Three near misses: another case in the host, a missing final slash, and no text at all.
       // The folder planted beside the bookmark has a NULL URL, which must not match the last of
       // them.
       return shown(find_bookmark_by_url(c, "https://A.example/")) + " " +
              shown(find_bookmark_by_url(c, "https://a.example")) + " " + shown(find_bookmark_by_url(c, ""));
     },
     "none none none"},
    {"usage without an unknown resource", Family::Profile, "UPDATE user_resource_usage SET bytes = 1234",
     [](Connection& c) { return shown(usage_bytes_without_resource(c, "nope")); }, "1234"},
    {"usage without a stored resource", Family::Profile,
     // The usage triggers keep the total: 6 + 1,228 bytes.
     NOMVEL_TEST_RESOURCE("'r', 'note', 1, 'h\xC3\xA9llo', NULL") NOMVEL_TEST_RESOURCE(
         "'s', 'note', 1, hex(zeroblob(614)), NULL"),
     [](Connection& c) { return shown(usage_bytes_without_resource(c, "r")); }, "1228"},
    {"usage row missing", Family::Profile, "DELETE FROM user_resource_usage", [](Connection& c) { return shown(read_resource_usage_bytes(c)); },
     "Query returned no rows"},
    {"artifact bytes of an empty table", Family::Work, "", [](Connection& c) { return shown(sum_agent_artifact_bytes(c)); },
     "0"},
    {"record media over every profile", Family::Work,
     "INSERT INTO agent_work_artifacts VALUES (X'01', 'p', X'0A', X'00', X'00');"
     "INSERT INTO work_record_media VALUES ('p', 'w', 'e', 'a', 's', 0, X'0A', X'00', zeroblob(10)),"
     "('p', 'w', 'e', 'a', 's', 1, X'0A', X'00', zeroblob(20)), ('p', 'w', 'e', 'a', 't', 0, X'0A', X'00', "
     "zeroblob(30)), ('q', 'w', 'e', 'a', 's', 0, X'0A', X'00', zeroblob(40))",
     [](Connection& c) { return shown(count_record_media(c, "p", "a", "s")); }, "2 3 100"},
    {"authoring receipt", Family::Profile,
     "INSERT INTO work_authoring_commands VALUES ('c', zeroblob(32), '{\"ok\":true}', 1)",
     [](Connection& c) { return shown(read_authoring_receipt(c, "c")) + " " + shown(read_authoring_receipt(c, "d")); },
     "32 bytes {\"ok\":true} none"},
    {"count by statement", Family::Profile, "CREATE TEMP VIEW negative AS SELECT -1 AS n",
     [](Connection& c) { return shown(count_by_statement(c, "SELECT n FROM negative")); }, "-1"},
    {"count by statement without a row", Family::Profile, "",
     [](Connection& c) { return shown(count_by_statement(c, "SELECT 1 WHERE 0")); }, "Query returned no rows"},
    {"count by statement of two statements", Family::Profile, "",
     [](Connection& c) { return shown(count_by_statement(c, "SELECT 1; SELECT 2")); },
     "statement text holds more than one statement"},
    {"works, plans and environments", Family::Profile,
     NOMVEL_TEST_WORK("w") NOMVEL_TEST_WORK("v")
     "INSERT INTO work_plans VALUES ('w', 2, 'p', 'user', 1), ('w', 3, 'p', 'user', 2), ('v', 2, 'p', 'user', 1);"
     "INSERT INTO work_environments VALUES ('e', 's', 1, 1, 'b', 'v');"
     "INSERT INTO work_environment_selection VALUES ('s', 'e')",
     [](Connection& c) {
       // In order: two Works; two plans of 'w', with the plan of 'v' left out; one environment;
       // 'e' selected for 's' and nothing for 't'; then 'w' is found and 'x' is not.
       return shown(count_works(c)) + " " + shown(count_work_plans(c, "w")) + " " +
              shown(count_work_environments(c)) + " " + shown(read_environment_selection(c, "s")) + " " +
              shown(read_environment_selection(c, "t")) + " " + shown(probe_work_row(c, "w")) + " " +
              shown(probe_work_row(c, "x"));
     },
     "2 2 1 e none true false"},
    {"resources and task lists", Family::Profile,
     NOMVEL_TEST_RESOURCE("'n', 'note', 1, '', NULL") NOMVEL_TEST_RESOURCE("'t', 'task', 1, '', NULL")
     "INSERT INTO user_resource_receipts VALUES ('q', zeroblob(32), 1, 'n', 1);"
     "INSERT INTO task_lists VALUES ('l', 'a', 1, 0), ('m', 'b', 1, 1)",
     [](Connection& c) {
       // The task 't' exists as a resource but not as a note, which is why it is asked for both
       // ways. Of the two task lists, 'm' was planted with 1 in its last column and is not live,
       // so the count is 1 and only 'l' is found.
       return shown(count_user_resources(c)) + " " + shown(count_resource_receipts(c)) + " " +
              shown(user_resource_exists(c, "t")) + " " + shown(note_resource_exists(c, "n")) + " " +
              shown(note_resource_exists(c, "t")) + " " + shown(count_live_task_lists(c)) + " " +
              shown(live_task_list_exists(c, "l")) + " " + shown(live_task_list_exists(c, "m"));
     },
     "2 1 true true false 1 true false"},
    {"first history row", Family::Profile,
     "INSERT INTO history(id, url, title, visited_at) VALUES (7, 'https://a.example/', '', 0), "
     "(5, 'https://a.example/', '', 0), (9, 'https://b.example/', '', 0)",
     [](Connection& c) {
       // Rows 7 and 5 have the same URL and the same visit time, and 5 was inserted later; the
       // answer is the smaller id, not the first one written.
       return shown(first_history_row(c, "https://a.example/")) + " " + shown(first_history_row(c, "https://c.example/"));
     },
     "5 none"},
    {"fetched media by URL or digest", Family::Profile,
     NOMVEL_TEST_RESOURCE("'a', 'media', 1, '{\"content\":{\"asset\":{\"digest\":\"d1\",\"origin\":{\"kind\":\"fetched\",\"url\":\"u1\"}}}}', NULL")
     NOMVEL_TEST_RESOURCE("'b', 'media', 1, '{\"content\":{\"asset\":{\"digest\":\"d2\",\"origin\":{\"kind\":\"imported\"}}}}', NULL")
     NOMVEL_TEST_RESOURCE("'c', 'media', 1, '{\"content\":{\"asset\":{\"digest\":\"d1\",\"origin\":{\"kind\":\"fetched\",\"url\":\"u3\"}}}}', NULL"),
     [](Connection& c) {
       // 'u1' leads to 'a'. The digest 'd2' belongs to 'b', which was imported and not fetched, so
       // it gives none. 'u3' leads to 'c' although 'a' has the same digest. The value 'x' stands
       // in no row, so each question tests one key alone.
       return shown(find_fetched_media_resource(c, "u1", "x")) + " " + shown(find_fetched_media_resource(c, "x", "d2")) +
              " " + shown(find_fetched_media_resource(c, "u3", "x"));
     },
     "a none c"},
    {"small counts", Family::Profile,
     "INSERT INTO items(id, section, position, kind) VALUES ('i', 'favorites', 0, 'tab');"
     "INSERT INTO downloads VALUES ('d', 's', 1, 0, '{}');"
     "INSERT INTO work_memories VALUES ('m', 'text', 'fact', NULL, NULL, 0, NULL)",
     [](Connection& c) {
       // The expected ones also show that the migrated template brings no rows of its own into
       // these three tables.
       return shown(count_items(c)) + " " + shown(count_downloads(c)) + " " + shown(count_work_memories(c));
     },
     "1 1 1"},
};

// Adds nothing to SchemaTest; it gives the tests below a suite name of their own.
class Catalogue : public test_support::SchemaTest {};

// Migrating once per family and copying the file keeps the cases apart without running the
// migrations for each of them.
TEST_F(Catalogue, EachQueryGivesItsValueOrItsFailure) {
  // Every case starts from a copy of its family's migrated database.
  struct Template {
    Family family;
    const char* file;
    MigrationList list;
  };
  const Template templates[] = {
      {Family::Registry, "meta.sqlite", registry_migration_list()},
      {Family::Profile, "profile-template.sqlite", profile_migration_list()},
      {Family::Work, "work.sqlite", work_migration_list()},
  };
  for (const auto& t : templates) {
    // Lives for one pass only. The copies below take the database file without any log beside it,
    // so the connection has to be closed by then, which lets SQLite move the log's content into
    // the file.
    Connection connection = open_migrated(t.file, t.list);
    // The media table is added on top of the migrated Work schema, before any copy is made. Its
    // case expects "2 3 100": two rows for 'p', 'a' and 's', three for 'p' once 't' is included,
    // and 10 + 20 + 30 + 40 bytes over both profiles.
    if (t.family == Family::Work) run(connection, test_support::kRecordMediaTable);
  }
  for (const auto& c : kCatalogueCases) {
    // The result is used without a check for the end, so a new Family value needs its entry in
    // templates as well.
    const auto& from = *std::ranges::find(templates, c.family, &Template::family);
    // The number is the case's place in the table, taken from its address, so the loop has to go
    // by reference; with a copy the subtraction would be meaningless. The first case gets
    // case-0.sqlite, and the first profile case profile-case-8.sqlite.
    const std::string name = std::string(c.family == Family::Profile ? "profile-" : "") + "case-" +
                             std::to_string(&c - kCatalogueCases) + ".sqlite";
    // copy_file does not overwrite and throws when the target exists, so the names must differ
    // from case to case.
    std::filesystem::copy_file(dir_ / from.file, dir_ / name);
    Connection connection = open_store(name);
    // Rows are planted as a damaged or older file may hold them; the queries run as the store runs them.
    run(connection, "PRAGMA foreign_keys=OFF; PRAGMA ignore_check_constraints=ON;");
    run(connection, c.setup);
    // Turning the checks on again does not look at rows already stored, so the planted ones stay
    // as they are, while the queries, and the cascade of a deleted folder, work under the usual
    // rules.
    run(connection, "PRAGMA foreign_keys=ON; PRAGMA ignore_check_constraints=OFF;");
    // A statement of the caller's stays cached throughout; the queries neither take nor evict it.
    ASSERT_TRUE(connection.prepare_cached("SELECT 1"));
    // A failed query does not stop the loop: its error text is part of the comparison, and the
    // remaining cases still run.
    EXPECT_EQ(c.run(connection), c.expected) << c.name;
    // Still 1 after the queries: the SELECT prepared above is the only statement in the cache. A
    // query that went through prepare_cached would raise the count.
    EXPECT_EQ(connection.cached_statement_count(), 1u) << c.name;
  }
}

// Complements the table's "count by statement" case, where -1 is passed on as it is because that
// query reads a signed number.
TEST_F(Catalogue, NegativeCountsAreOutOfRange) {
  Connection connection = open();
  // A count that comes back negative can only be a damaged file; the unsigned counts refuse it.
  run(connection, "CREATE TEMP TABLE fake(n); INSERT INTO fake VALUES (-1);");
  auto statement = connection.prepare("SELECT n FROM fake");
  ASSERT_TRUE(statement);
  // The same stored -1 that read_i64 would return is refused by read_u64. Without the refusal it
  // could turn into a huge count.
  auto read = query_one_row(*statement, {}, [](const Row& row) { return row.read_u64(0); });
  ASSERT_FALSE(read);
  // The index in the message is the column's, counted from zero.
  EXPECT_EQ(read.error().display_text(), "Integer -1 out of range at index 0");
}

// Covers both outcomes of a truncating checkpoint: one that empties the log, and one that cannot
// finish because another connection is reading.
TEST_F(Catalogue, TruncateWriteAheadLog) {
  Connection connection = open();
  // With automatic checkpoints off, the frames of these writes stay in the log until the test asks
  // for them to be moved.
  run(connection, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                  "CREATE TABLE t(v); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);");
  const auto wal = dir_ / "store.sqlite-wal";
  // Makes sure there is something to truncate; with an empty log the checks that follow would pass
  // without proving anything.
  ASSERT_GT(std::filesystem::file_size(wal), 0u);

  // A log truncated to nothing reports no frames left and none checkpointed in it.
  auto done = truncate_write_ahead_log(connection);
  ASSERT_TRUE(done) << done.error().display_text();
  EXPECT_EQ(*done, (WalCheckpoint{0, 0, 0}));
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  // Puts a new frame into the log, so the second checkpoint has work to do again.
  run(connection, "INSERT INTO t VALUES (3)");
  Connection reader = open();
  // BEGIN alone takes no snapshot in SQLite; the SELECT does. From then until COMMIT the reader
  // may need the log, so it cannot be cut to nothing.
  run(reader, "BEGIN; SELECT count(*) FROM t;");
  auto blocked = truncate_write_ahead_log(connection);
  // Being blocked is not an error: the call succeeds and says so through a busy value other than
  // zero, so a caller has to look at that field as well.
  ASSERT_TRUE(blocked) << blocked.error().display_text();
  EXPECT_NE(blocked->busy, 0);
  run(reader, "COMMIT");
}

}  // namespace
}  // namespace nomvel::store
