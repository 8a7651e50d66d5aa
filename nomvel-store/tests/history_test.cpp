// History reads and imports on real, migrated profile database files.
#include "nomvel/store/hub/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/core/site_icons.hpp"
#include "nomvel/platform/fakes.hpp"
#include "schema_fixture.hpp"

namespace nomvel::store {
namespace history_test {

using test_support::SchemaTest;

// Also part of the database file's name and of the expected log lines.
const core::ids::ProfileId kProfile = *core::ids::ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");

class History : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // The migrations run for each test on its own database, so row ids start at 1 and tests may
    // rely on them.
    db_.emplace(open_migrated("profile-" + kProfile.to_string() + ".sqlite", profile_migration_list()));
  }
  void TearDown() override {
    // The connection is closed before the base fixture tears down what it set up.
    db_.reset();
    SchemaTest::TearDown();
  }

  // Valid between SetUp and TearDown; outside them the optional is empty.
  Connection& db() { return *db_; }

  // `count` visits of "https://<prefix><i>.example/" titled "page <i>", visited at second `first_second + i`.
  void insert_visits(int count, std::string_view prefix = "site", std::int64_t first_second = 1'000) {
    // The first row of the recursion does not depend on the count, so a count of 0 would still
    // insert one visit. With 250 visits and the default start, the times run from 1,001 to 1,250.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                          "INSERT INTO history (url, title, visited_at) "
                          "SELECT 'https://{1}' || i || '.example/', 'page ' || i, {2} + i FROM n",
                          count, prefix, first_second));
  }

  std::vector<HistoryEntry> page(const HistoryPageRequest& request) {
    auto listed = query_history_page(db(), request);
    // The message is built only when the check fails, so error() is never read from a successful
    // result. After a failure the caller gets an empty page and the test goes on.
    EXPECT_TRUE(listed.has_value()) << "failure kind " << static_cast<int>(listed.error());
    return listed.value_or(std::vector<HistoryEntry>{});
  }

  std::int64_t history_rows() { return scalar(db(), "SELECT count(*) FROM history"); }

  // The index matches its content table row for row, and the byte count is the byte total of every url and title.
  void expect_index_and_usage_in_step() {
    // A rank of 1 makes FTS5 compare the index with its content table as well; without it, an
    // index that is consistent in itself but out of date would pass.
    EXPECT_EQ(failure_of(db(), "INSERT INTO history_fts (history_fts, rank) VALUES ('integrity-check', 1)"), "");
    // The cast to BLOB makes length() count bytes: "café" has four characters but five bytes. The
    // coalesce is needed because a sum over no rows is NULL, not 0.
    EXPECT_EQ(scalar(db(), "SELECT bytes FROM history_usage WHERE id = 1"),
              scalar(db(),
                     "SELECT coalesce(sum(length(CAST(url AS BLOB)) + length(CAST(title AS BLOB))), 0) "
                     "FROM history"));
  }

  // Optional because the connection can be opened only once SetUp has the database file.
  std::optional<Connection> db_;
};

// ---- The tables' contract ----

TEST_F(History, TablesHaveTheirContractedDefinitions) {
  // Each column as: name, declared type, NOT NULL, primary key.
  const auto columns = [&](std::string_view table) {
    // The column name notnull is quoted because SQLite also has a NOTNULL operator.
    return text(db(), fmt::format("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || pk, "
                                  "', ') FROM pragma_table_xinfo('{}')",
                                  table));
  };
  EXPECT_EQ(columns("history"), "id INTEGER 0 1, url TEXT 1 0, title TEXT 1 0, visited_at INTEGER 1 0");
  EXPECT_EQ(columns("history_usage"), "id INTEGER 0 1, bytes INTEGER 1 0");
  // Strict tables refuse values of the wrong type, which the byte accounting depends on.
  EXPECT_EQ(scalar(db(),
                   "SELECT count(*) FROM pragma_table_list WHERE name IN ('history', 'history_usage') "
                   "AND strict = 1"),
            2);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_sequence'"), 1);  // AUTOINCREMENT
  EXPECT_EQ(text(db(), "SELECT group_concat(name) FROM pragma_index_info('idx_history_visited_at')"), "visited_at");
  const std::string fts = text(db(), "SELECT sql FROM sqlite_schema WHERE name = 'history_fts'");
  // With external content the index keeps no copy of the text and finds its rows by history.id, so
  // it stays right only as long as the triggers report each change.
  EXPECT_NE(fts.find("fts5(url, title, content='history', content_rowid='id')"), std::string::npos) << fts;
  // One set of insert, update and delete triggers feeds the index, the other keeps the byte count.
  EXPECT_EQ(text(db(),
                 "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema WHERE type = 'trigger' "
                 "AND tbl_name = 'history' ORDER BY name)"),
            "history_ad history_ai history_au history_usage_ad history_usage_ai history_usage_au");
  // The table can hold no row but id 1, so there is a single running total.
  EXPECT_EQ(failure_of(db(), "INSERT INTO history_usage (id, bytes) VALUES (2, 0)"), "CHECK constraint failed: id = 1");
  EXPECT_EQ(failure_of(db(), "UPDATE history_usage SET bytes = -1"), "CHECK constraint failed: bytes >= 0");
}

TEST_F(History, TriggersKeepTheIndexAndTheByteCountInStep) {
  insert_visits(40);
  // The é makes this row's byte count differ from its character count, so a trigger that counted
  // characters would be caught.
  const ImportedVisit imported[] = {{"https://import.example/a", "Imported café", 5}};
  ASSERT_TRUE(import_history(db(), imported));
  // The divisors overlap on purpose: row 15 is renamed and moved, while row 12 is renamed and then
  // deleted.
  run(db(), "UPDATE history SET title = title || ' renamed' WHERE id % 3 = 0");
  run(db(), "UPDATE history SET url = 'https://moved.example/' || id WHERE id % 5 = 0");
  // A change of time alone must leave both the index and the byte count as they were.
  run(db(), "UPDATE history SET visited_at = visited_at + 1 WHERE id % 7 = 0");
  run(db(), "DELETE FROM history WHERE id % 4 = 0");
  expect_index_and_usage_in_step();
  // The integrity check is backed by real searches: as many rows match in the index as in the
  // table.
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'renamed'"),
            scalar(db(), "SELECT count(*) FROM history WHERE title LIKE '% renamed'"));
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history_fts WHERE history_fts MATCH 'moved'"),
            scalar(db(), "SELECT count(*) FROM history WHERE url LIKE 'https://moved.example/%'"));
  // A count already too low is never driven below zero.
  run(db(), "UPDATE history_usage SET bytes = 3");
  // The deleted row holds more than 3 bytes. Plain subtraction would break the bytes >= 0 check
  // and make the delete itself fail, so the trigger has to stop at zero.
  run(db(), "DELETE FROM history WHERE id IN (SELECT id FROM history LIMIT 1)");
  EXPECT_EQ(scalar(db(), "SELECT bytes FROM history_usage"), 0);
  // Shortening a title lowers the count too, and from 0 it must stay at 0.
  run(db(), "UPDATE history SET title = '' WHERE id IN (SELECT id FROM history LIMIT 1)");
  EXPECT_EQ(scalar(db(), "SELECT bytes FROM history_usage"), 0);
}

// ---- history_page ----

TEST_F(History, PageArgumentsAreCheckedBeforeAnythingIsRead) {
  struct Case {
    std::size_t query_bytes;
    std::uint32_t limit;
    bool refused;
  };
  // A limit of 0 is refused, and so is a query of 4,097 bytes, while 4,096 bytes is still allowed.
  constexpr Case kCases[] = {{0, 0, true}, {4'097, 10, true}, {4'096, 10, false}, {0, 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query_bytes);
    const std::string query(c.query_bytes, 'q');
    // The check that needs no database and the query itself must agree on each case.
    const auto checked = check_history_page_arguments(query, c.limit);
    EXPECT_EQ(checked, c.refused ? std::optional(HistoryPageFailure::invalid_arguments) : std::nullopt);
    const auto listed = query_history_page(db(), {query, std::nullopt, std::nullopt, c.limit});
    EXPECT_EQ(listed.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(listed.error(), HistoryPageFailure::invalid_arguments);
    }
  }
}

TEST_F(History, PageIsNewestFirstAndAtMost200) {
  insert_visits(250);
  // A limit above 200 is reduced, not refused: ids 250 down to 51 come back.
  const auto entries = page({"", std::nullopt, std::nullopt, 500});
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().id, 250);
  EXPECT_EQ(entries.back().id, 51);
  EXPECT_EQ(entries.front(), (HistoryEntry{250, "https://site250.example/", "page 250", 1'250}));

  // Blank text counts as no query. The id bound is exclusive, so the page below 100 starts at 99.
  const auto below = page({"  \t", std::nullopt, 100, 5});
  ASSERT_EQ(below.size(), 5u);
  EXPECT_EQ(below.front().id, 99);
  EXPECT_EQ(below.back().id, 95);

  // The time bound is inclusive: seconds 1,245 to 1,250 are six visits.
  const auto recent = page({"", 1'245, std::nullopt, 50});
  ASSERT_EQ(recent.size(), 6u);
  EXPECT_EQ(recent.back().visited_at, 1'245);
}

TEST_F(History, PageSkipsRowsThatAreNotPublicWebAndRefillsFromOlderRows) {
  insert_visits(230);
  // These 210 local rows are newer than all the web visits and outnumber a full page, so reading
  // just the newest 200 rows would find nothing to show.
  run(db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
      "INSERT INTO history (url, title, visited_at) SELECT 'file:///tmp/' || i, 'local', 5000 + i FROM n");
  run(db(),
      "INSERT INTO history (url, title, visited_at) VALUES ('http://ipc.localhost/x', 'internal', 9000), "
      "('https://user:pw@site.example/', 'credentials', 9001)");
  // The page is still full: sites 230 down to 31, with none of the 212 newer rows.
  const auto entries = page({"", std::nullopt, std::nullopt, 200});
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front().url, "https://site230.example/");
  EXPECT_EQ(entries.back().url, "https://site31.example/");
  // A short history ends the refill instead of looping.
  const auto rest = page({"", std::nullopt, entries.back().id, 200});
  ASSERT_EQ(rest.size(), 30u);
  EXPECT_EQ(rest.back().url, "https://site1.example/");
}

TEST_F(History, PageTitlesFollowTheTitleRuleAndOverlongRowsAreNotRead) {
  // In SQLite's printf the precision repeats the character, so c gets a title of 2,049 bytes and d
  // one of 2,048. The URL of e is over 8,200 bytes long.
  run(db(),
      "INSERT INTO history (url, title, visited_at) VALUES "
      "('https://a.example/', '', 1), ('https://b.example/', 'Tab' || char(9) || 'bed', 2), "
      "('https://c.example/', printf('%.*c', 2049, 't'), 3), ('https://d.example/', printf('%.*c', 2048, 't'), 4), "
      "('https://e.example/' || printf('%.*c', 8200, 'p'), 'long url', 5)");
  const auto entries = page({"", std::nullopt, std::nullopt, 10});
  // Rows c and e are left out whole. Row d is just within the limit, and its title is then cut to
  // 512.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].url, "https://d.example/");
  EXPECT_EQ(entries[0].title, std::string(512, 't'));
  // The tab is removed, not turned into a space.
  EXPECT_EQ(entries[1].title, "Tabbed");
  EXPECT_EQ(entries[2].title, "Untitled");
}

TEST_F(History, PageSearchMatchesEveryTermAsAPrefix) {
  run(db(),
      "INSERT INTO history (url, title, visited_at) VALUES "
      "('https://news.example/', 'Rust compiler release notes', 1), "
      "('https://blog.example/', 'Compiling rusty bikes', 2), "
      "('https://other.example/', 'Nothing related', 3), "
      "('file:///compiler', 'rust compiler', 4)");
  // Both words must match, each as the start of a word: "compil" finds "compiler" and "Compiling".
  // The local file matches too but is not a public web page.
  const auto both = page({" rust compil ", std::nullopt, std::nullopt, 10});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].url, "https://blog.example/");
  EXPECT_EQ(both[1].url, "https://news.example/");
  // The quotation mark is dropped from the term, so it cannot break the full-text expression.
  EXPECT_EQ(page({"notes\"", std::nullopt, std::nullopt, 10}).size(), 1u);
  EXPECT_EQ(page({"news.example", std::nullopt, std::nullopt, 10}).size(), 1u);
  // Operators of the full-text syntax are searched for as text, never obeyed.
  EXPECT_EQ(page({"rust OR nothing", std::nullopt, std::nullopt, 10}).size(), 0u);
  // As a column filter this would find two pages; as text it finds none, because no row contains
  // the word "title".
  EXPECT_EQ(page({"title:rust", std::nullopt, std::nullopt, 10}).size(), 0u);
  // A query of nothing but quotation marks keeps no term: nothing is found, rather than everything.
  EXPECT_EQ(page({"\"\" \"", std::nullopt, std::nullopt, 10}).size(), 0u);
}

TEST_F(History, PageStorageFailureIsKind4) {
  // Opened without the migrations, so there is no history table and both the plain listing and the
  // search fail inside SQLite.
  Connection bare = open("bare.sqlite");
  const auto listed = query_history_page(bare, {"", std::nullopt, std::nullopt, 10});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error(), HistoryPageFailure::storage);
  const auto searched = query_history_page(bare, {"word", std::nullopt, std::nullopt, 10});
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error(), HistoryPageFailure::storage);
}

TEST(HistoryMatchExpression, JoinsTheHistoryTermsOfTextsUpTo4096Bytes) {
  // A quotation mark is removed without splitting the word, so a"bc becomes the one term abc. The
  // star makes each term a prefix.
  EXPECT_EQ(history_match_expression("a\"bc  d"), "\"abc\"* \"d\"*");
  EXPECT_EQ(history_match_expression("\"\" \"\""), std::nullopt);
  EXPECT_EQ(history_match_expression(std::string(4'096, 'x')).has_value(), true);
  // Text over the limit gives no expression at all; it is not cut down to 4,096 bytes.
  EXPECT_EQ(history_match_expression(std::string(4'097, 'x')), std::nullopt);
}

// ---- import_history ----

TEST_F(History, ImportAddsEachVisitOnceAndSkipsInvalidOnes) {
  const std::vector<ImportedVisit> visits = {
      {"https://a.example/", "A", 100},
      {"https://a.example/", "A again", 100},  // same URL, same second
      {"https://a.example/", "A later", 101},
      {"https://b.example/", "", 100},
      {"https://c.example/", "zero", 0},
      {"https://d.example/", "negative", -5},
      {"file:///etc/passwd", "local", 100},
      {"http://ipc.localhost/", "internal", 100},
      {"not a url", "text", 100},
  };
  auto added = import_history(db(), visits);
  ASSERT_TRUE(added) << added.error().display_text();
  // A visit is known by its URL and second, so "A again" is dropped, while "A later" one second on
  // is new. Times of zero or below are refused, as are addresses that are not public web pages.
  EXPECT_EQ(*added, 3u);
  EXPECT_EQ(text(db(), "SELECT group_concat(url || '|' || title || '|' || visited_at, ' ') FROM history"),
            "https://a.example/|A|100 https://a.example/|A later|101 https://b.example/|Untitled|100");
  // Importing the same list again must add nothing, because the stored visits count as duplicates
  // as well.
  added = import_history(db(), visits);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, 0u);
  EXPECT_EQ(history_rows(), 3);
  expect_index_and_usage_in_step();
}

TEST_F(History, ImportLooksAtTheFirst50000EntriesAndKeepsTheNewest50000Rows) {
  // One hundred visits at seconds 1 to 100, older than anything in the import.
  insert_visits(100, "old", 0);
  std::vector<ImportedVisit> visits;
  visits.reserve(60'000);
  for (int i = 0; i < 60'000; ++i)
    visits.push_back({"https://n" + std::to_string(i) + ".example/", "t", 1'000'000 + i});
  auto added = import_history(db(), visits);
  ASSERT_TRUE(added) << added.error().display_text();
  // All 50,000 entries looked at are counted as added. The table then holds 50,100 rows, so the
  // 100 old ones are pruned.
  EXPECT_EQ(*added, 50'000u);
  EXPECT_EQ(history_rows(), 50'000);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history WHERE url LIKE 'https://old%'"), 0);
  // The newest time belongs to entry 49,999: the later entries were ignored although they are
  // newer.
  EXPECT_EQ(scalar(db(), "SELECT max(visited_at) FROM history"), 1'000'000 + 49'999);
  expect_index_and_usage_in_step();
}

TEST_F(History, ImportPrunesHistoryToItsByteBudget) {
  insert_visits(3'000, "kept", 0);
  // Pretend the history is one byte over its budget: one pruning batch of the oldest visits brings it back.
  run(db(), "UPDATE history_usage SET bytes = bytes + 67108865 - (SELECT bytes FROM history_usage)");
  // Newer than the stored visits, so the pruning that follows does not remove it.
  const ImportedVisit visit[] = {{"https://new.example/", "new", 50'000}};
  auto added = import_history(db(), visit);
  ASSERT_TRUE(added) << added.error().display_text();
  // One batch takes 2,048 of the 3,001 visits and leaves 953. The oldest one left is from second
  // 2,049.
  EXPECT_EQ(history_rows(), 3'001 - 2'048);
  EXPECT_EQ(scalar(db(), "SELECT min(visited_at) FROM history"), 2'049);
}

TEST_F(History, FailedImportKeepsNothingAndLogsItsProfile) {
  insert_visits(3);
  // The trigger refuses the second entry, so the first has already been inserted and must be
  // rolled back.
  run(db(),
      "CREATE TRIGGER refuse_visit BEFORE INSERT ON history WHEN NEW.url = 'https://refused.example/' "
      "BEGIN SELECT RAISE(ABORT, 'visit refused'); END");
  const std::vector<ImportedVisit> visits = {{"https://first.example/", "kept?", 10},
                                             {"https://refused.example/", "no", 11}};
  ::testing::internal::CaptureStderr();
  const ImportAnswer answer = answer_import_history(db(), kProfile, visits);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  // A failure is answered with the default value, not with the number of visits added before it.
  EXPECT_EQ(answer, ImportAnswer{});
  EXPECT_EQ(logged, "store: import_history failed for profile " + kProfile.to_string() + ": visit refused\n");
  EXPECT_EQ(history_rows(), 3);
  EXPECT_TRUE(db().is_autocommit());
  expect_index_and_usage_in_step();

  // The same first visit now goes in, which shows that the connection still works and that nothing
  // of it was kept earlier.
  const std::vector<ImportedVisit> fine = {{"https://first.example/", "kept", 10}};
  EXPECT_EQ(answer_import_history(db(), kProfile, fine), (ImportAnswer{true, 1}));
}

// ---- prune_history_to_budget ----

TEST_F(History, PruningDeletesTheOldestVisitsInBoundedBatches) {
  insert_visits(2'100, "p", 0);
  run(db(), "UPDATE history SET visited_at = 1 WHERE id IN (2090, 2091)");  // oldest times, high ids
  const std::int64_t real = scalar(db(), "SELECT bytes FROM history_usage");
  // Exactly at the budget nothing is pruned; one byte more starts a batch.
  run(db(), fmt::format("UPDATE history_usage SET bytes = {}", kHistoryByteBudget));
  ASSERT_TRUE(prune_history_to_budget(db()));
  EXPECT_EQ(history_rows(), 2'100);

  run(db(), fmt::format("UPDATE history_usage SET bytes = {}", kHistoryByteBudget + 1));
  ASSERT_TRUE(prune_history_to_budget(db()));
  // One batch of 2,048 out of 2,100 leaves 52 visits.
  EXPECT_EQ(history_rows(), 52);
  EXPECT_EQ(scalar(db(), "SELECT count(*) FROM history WHERE id IN (2090, 2091)"), 0);
  // Rows 2090 and 2091 went with the batch because of their early times, so it reached just 2,046
  // other rows, ids 1 to 2046. Pruning by id would have made this 2,049.
  EXPECT_EQ(scalar(db(), "SELECT min(id) FROM history"), 2'047);
  // The real size was below the budget all along, so the pruning was driven by the stored count
  // and not by measuring the rows.
  EXPECT_LT(real, kHistoryByteBudget);
}

TEST_F(History, PruningRefusesAccountingItCannotReconcileOrWorkBeyondItsBatches) {
  // The count is over budget but the history is empty, so there is nothing to delete that could
  // lower it.
  run(db(), fmt::format("UPDATE history_usage SET bytes = {}", kHistoryByteBudget + 1));
  auto pruned = prune_history_to_budget(db());
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), store_error_text(kHistoryAccountingUnreconciled));

  insert_visits(26 * 2'048 + 10, "many", 0);
  // Far more than these rows can give back when deleted, so the count stays over budget through
  // all 26 batches.
  run(db(), "UPDATE history_usage SET bytes = 1000000000000");
  pruned = prune_history_to_budget(db());
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error(), store_error_text(kHistoryPruningExceeded));
  EXPECT_EQ(history_rows(), 10);  // 26 batches ran; the caller's transaction decides whether they stay
}

// ---- import_favicons ----

class Favicons : public History {
 protected:
  // The fill byte is checked later to see which of two icons for one origin was kept.
  static Bytes pixels(std::size_t size = core::kIconPixelBytes, std::uint8_t fill = 7) { return Bytes(size, fill); }
  void store_icons(int count) {
    // Needed because the recursion below yields one row even for a count of 0.
    if (count == 0) return;
    // The stored rows have zero pixels and the type image/png, unlike imported icons, so an
    // overwrite would show.
    run(db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                          "INSERT INTO favicons (origin, content_type, icon, fetched_at) "
                          "SELECT 'https://stored' || i || '.example', 'image/png', zeroblob(4096), i FROM n",
                          count));
  }
  static std::vector<ImportedIcon> icons(int count, std::string_view prefix = "https://icon") {
    std::vector<ImportedIcon> out;
    for (int i = 0; i < count; ++i) out.push_back({std::string(prefix) + std::to_string(i) + ".example", pixels()});
    return out;
  }
  std::int64_t icon_rows() { return scalar(db(), "SELECT count(*) FROM favicons"); }
};

TEST_F(Favicons, ImportFillsTheTableUpTo1024AndAtMost512PerImport) {
  struct Case {
    int stored;
    int offered;
    std::uint32_t added;
  };
  // Free places are 1,024 minus the stored rows: 1,000 leave 24 and 700 leave 324. An empty table
  // takes 512 because of the limit per import. With 1,100 stored nothing is added, and nothing is
  // removed either.
  constexpr Case kCases[] = {{1'000, 100, 24}, {0, 600, 512}, {1'024, 10, 0}, {1'100, 10, 0}, {700, 600, 324}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stored);
    run(db(), "DELETE FROM favicons");
    store_icons(c.stored);
    // The time passed in is stored as fetched_at.
    auto added = import_favicons(db(), icons(c.offered), 1'767'225'600);
    ASSERT_TRUE(added) << added.error().display_text();
    EXPECT_EQ(*added, c.added);
    EXPECT_EQ(icon_rows(), c.stored + c.added);
  }
}

TEST_F(Favicons, ImportSkipsWhatIsNoOriginIconAndKeepsStoredIcons) {
  store_icons(1);
  // Refused here are wrong sizes, a key with a path or just a slash, an internal host and an
  // origin that already has an icon. The second icon for new.example:8443 loses to the first.
  const std::vector<ImportedIcon> offered = {
      {"https://short.example", pixels(4'095)},
      {"https://long.example", pixels(4'097)},
      {"https://path.example/index.html", pixels()},
      {"https://slash.example/", pixels()},
      {"http://ipc.localhost", pixels()},
      {"https://stored1.example", pixels(core::kIconPixelBytes, 9)},
      {"https://new.example:8443", pixels()},
      {"https://new.example:8443", pixels(core::kIconPixelBytes, 9)},
  };
  auto added = import_favicons(db(), offered, 1'767'225'600);
  ASSERT_TRUE(added) << added.error().display_text();
  EXPECT_EQ(*added, 1u);
  // First byte 07, not 09: within one import the first icon for an origin wins.
  EXPECT_EQ(text(db(),
                 "SELECT origin || ' ' || content_type || ' ' || length(icon) || ' ' || hex(substr(icon, 1, 1)) "
                 "|| ' ' || fetched_at FROM favicons WHERE origin LIKE '%new%'"),
            "https://new.example:8443 application/x-nomvel-rgba32 4096 07 1767225600");
  // The stored icon keeps its type and its zero pixels, although the import offered another for
  // the same origin.
  EXPECT_EQ(text(db(),
                 "SELECT content_type || ' ' || hex(substr(icon, 1, 1)) FROM favicons "
                 "WHERE origin = 'https://stored1.example'"),
            "image/png 00");
}

TEST_F(Favicons, FailedImportKeepsNothingAndLogsWithoutAProfile) {
  // Of the five icons, numbered from 0, the fourth is refused, so three were already inserted and
  // must be undone.
  run(db(),
      "CREATE TRIGGER refuse_icon BEFORE INSERT ON favicons WHEN NEW.origin = 'https://icon3.example' "
      "BEGIN SELECT RAISE(ABORT, 'icon refused'); END");
  ::testing::internal::CaptureStderr();
  const ImportAnswer answer = answer_import_favicons(db(), icons(5), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "store: import_favicons failed: icon refused\n");
  EXPECT_EQ(answer, ImportAnswer{});
  EXPECT_EQ(icon_rows(), 0);
  // Icons 0 to 2 never meet the trigger, so the same connection now imports them.
  EXPECT_EQ(answer_import_favicons(db(), icons(3), 1), (ImportAnswer{true, 3}));
}

// ---- site_origins ----

// A clock that moves forward by a fixed step each time it is read, so a scan of many rows reaches its deadline.
class TickingClock final : public platform::Clock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  time_point now() override {
    // The time moves before it is read, so even the first reading is one step on.
    base_.advance(step_);
    return base_.now();
  }
  wall_time_point wall_now() override { return base_.wall_now(); }
  void sleep_for(std::chrono::milliseconds duration) override { base_.sleep_for(duration); }
  // Waiting is passed to the inner clock, so readings made there do not advance the time by a
  // step.
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  platform::WaitCondition ready) override {
    return base_.wait_until(lock, cv, deadline, ready);
  }

 private:
  platform::ManualClock base_;
  std::chrono::milliseconds step_;
};

TEST_F(History, SiteOriginsAreThoseOfTheHostAndItsSubdomains) {
  // The example.com text also appears in a longer name, as the front of another host, in a title
  // and in a query, and none of these counts as the host or a subdomain of it. The ftp address
  // matches the host but is no web origin.
  run(db(),
      "INSERT INTO history (url, title, visited_at) VALUES "
      "('https://example.com/a', 't', 1), ('https://example.com/b?q', 't', 2), "
      "('http://Sub.Example.com:8080/x', 't', 3), ('https://notexample.com/', 't', 4), "
      "('https://example.com.evil.net/', 'example com', 5), ('https://other.net/?u=example.com', 't', 6), "
      "('ftp://example.com/', 't', 7)");
  // example.org shares just the first label and must not be found.
  run(db(),
      "INSERT INTO favicons (origin, content_type, icon, fetched_at) VALUES "
      "('https://icons.example.com', NULL, zeroblob(4096), 1), ('https://example.org', NULL, zeroblob(4096), 2)");
  run(db(),
      "INSERT INTO page_favicons (page, icon, fetched_at) VALUES "
      "('https://deep.a.example.com/p', zeroblob(4096), 1)");
  // This clock stands still, so the time limit plays no part in the result.
  platform::ManualClock clock;
  const SiteOrigins found = site_origins(db(), "example.com", clock);
  // History comes first, newest visit first, then the origin icons, then the page icons. Hosts are
  // lowercased, ports are kept, and example.com appears once for its two visits.
  EXPECT_EQ(found, (SiteOrigins{{"http://sub.example.com:8080", "https://example.com", "https://icons.example.com",
                                 "https://deep.a.example.com"},
                                true}));
  // Without a full-text term the history cannot be searched: the icons still answer, never complete.
  run(db(), "INSERT INTO favicons (origin, content_type, icon, fetched_at) VALUES ('http://[::]', NULL, x'00', 3)");
  EXPECT_EQ(site_origins(db(), "[::]", clock), (SiteOrigins{{"http://[::]"}, false}));
}

TEST_F(History, SiteOriginsStopAt256) {
  insert_visits(300, "s", 0);
  // Gives each of the 300 visits its own origin, named after its row id.
  run(db(), "UPDATE history SET url = 'https://s' || id || '.example.com/'");
  platform::ManualClock clock;
  const SiteOrigins found = site_origins(db(), "example.com", clock);
  // The list is cut at 256 and marked incomplete. It starts with the newest visit, so the origins
  // left out are the oldest.
  EXPECT_EQ(found.origins.size(), 256u);
  EXPECT_FALSE(found.complete);
  EXPECT_EQ(found.origins.front(), "https://s300.example.com");
}

TEST_F(History, SiteOriginsEndAt250MillisecondsOnTheInjectedClock) {
  insert_visits(400, "same", 0);
  run(db(), "UPDATE history SET url = 'https://example.com/' || id");  // one origin, 400 rows
  // Each reading costs a millisecond, so a scan that reads the clock as it goes through 400 rows
  // passes 250 before the end. What was found until then is still returned.
  TickingClock slow(std::chrono::milliseconds(1));
  const SiteOrigins cut = site_origins(db(), "example.com", slow);
  EXPECT_EQ(cut, (SiteOrigins{{"https://example.com"}, false}));
  platform::ManualClock still;
  // The same rows under a clock that stands still are read to the end, so the time alone made the
  // first answer incomplete.
  EXPECT_EQ(site_origins(db(), "example.com", still), (SiteOrigins{{"https://example.com"}, true}));
}

TEST_F(History, CollectingOriginsReportsTheRowLimitAndFailuresAsIncomplete) {
  run(db(),
      "INSERT INTO history (url, title, visited_at) VALUES ('https://a.example/', 't', 1), "
      "('https://b.example/', 't', 2), ('https://c.example/', 't', 3)");
  platform::ManualClock clock;
  const auto deadline = clock.now() + std::chrono::seconds(1);
  // The limit is a parameter, so the same query can be run with and without a row to spare.
  constexpr std::string_view kUrls = "SELECT url FROM history ORDER BY id LIMIT ?1";
  std::vector<std::string> origins;
  const Param three[] = {std::int64_t{3}};
  // Three rows for a limit of three leave open whether there are more, so the answer is incomplete
  // although all three origins were collected.
  EXPECT_FALSE(collect_site_origins(db(), kUrls, three, 3, "example", deadline, clock, origins));
  EXPECT_EQ(origins.size(), 3u);
  const Param four[] = {std::int64_t{4}};
  // Three rows for a limit of four prove that the query was exhausted.
  EXPECT_TRUE(collect_site_origins(db(), kUrls, four, 4, "example", deadline, clock, origins));
  EXPECT_EQ(origins.size(), 3u);  // nothing appended twice
  // Here ?1 gets no value, and in the next call the table does not exist. Both failures are
  // reported as incomplete, not as an error.
  EXPECT_FALSE(collect_site_origins(db(), kUrls, {}, 4, "example", deadline, clock, origins));
  EXPECT_FALSE(collect_site_origins(db(), "SELECT nothing FROM nowhere", {}, 4, "example", deadline, clock, origins));
  // A deadline equal to the present time has already been reached.
  EXPECT_FALSE(collect_site_origins(db(), kUrls, four, 4, "example", clock.now(), clock, origins));
}

}  // namespace history_test
}  // namespace nomvel::store
