// The legacy history read from real older database files, opened read-only as the import opens them.
#include "nomvel/store/legacy/legacy_history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/store/hub/history.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace legacy_history_test {

constexpr std::string_view kLegacyHistoryTable =
    "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT, title TEXT, visited_at INTEGER);";

class LegacyHistory : public test_support::StoreFolderTest {
 protected:
  // Writes the legacy file with `script`, then reads it through a read-only connection.
  LegacyHistoryRead read_after(std::string_view script) {
    {
      Connection writer = open("default.sqlite");
      run(writer, script);
    }
    auto legacy = Connection::open(file("default.sqlite"), OpenMode::ReadOnly);
    EXPECT_TRUE(legacy.has_value());
    if (!legacy) return {{}, false};
    return import_legacy_history(*legacy);
  }
  // The entries of a read that must have been complete.
  std::vector<LegacyHistoryEntry> import_after(std::string_view script) {
    LegacyHistoryRead read = read_after(script);
    EXPECT_TRUE(read.complete);
    return std::move(read.entries);
  }

  // `count` visits "https://v<i>.example/" titled "t<i>" at second `first + i`, i from 1.
  static std::string visits(int count, std::int64_t first = 0) {
    return fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO history (url, title, visited_at) SELECT 'https://v' || i || '.example/', 't' || i, {1} + i "
        "FROM n;",
        count, first);
  }
};

TEST_F(LegacyHistory, AFileWithoutHistoryGivesNothing) {
  EXPECT_TRUE(import_after("CREATE TABLE session (id INTEGER PRIMARY KEY, data TEXT);").empty());
}

// Only a failure of the file itself leaves the read incomplete (so that the file is kept); rows the import leaves
// out by rule, a missing table and a budget that runs out do not.
TEST_F(LegacyHistory, AReadIsIncompleteOnlyWhenTheFileFailsIt) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t entries;
    bool complete;
  };
  static constexpr Case kCases[] = {
      {"no history table", "CREATE TABLE session (id INTEGER PRIMARY KEY, data TEXT);", 0, true},
      {"rows left out by rule",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, url TEXT, title TEXT, visited_at INTEGER);"
       "INSERT INTO history (url, title, visited_at) VALUES ('https://a.example/', 'A', 1), "
       "('https://b.example/', NULL, 2), ('file:///x', 'F', 3), ('https://c.example/', 'C', 'late');",
       1, true},
      {"a history table the statement cannot read",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, address TEXT, title TEXT, visited_at INTEGER);", 0, false},
      {"a step that fails",
       "CREATE TABLE h (id INTEGER PRIMARY KEY, url TEXT, title TEXT, visited_at INTEGER);"
       "INSERT INTO h (url, title, visited_at) VALUES ('https://a.example/', 'A', 1), ('https://b.example/', 'B', 2);"
       "CREATE VIEW history AS SELECT id, url, title, "
       "CASE WHEN id = 2 THEN abs(-9223372036854775808) ELSE visited_at END AS visited_at FROM h;",
       0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const LegacyHistoryRead read = read_after(c.script);
    EXPECT_EQ(read.entries.size(), c.entries);
    EXPECT_EQ(read.complete, c.complete);
  }
}

TEST_F(LegacyHistory, RowsAreBoundedCheckedAndTitledOldestFirst) {
  const std::string long_url = "https://long.example/" + std::string(8'192 - 21, 'u');
  ASSERT_EQ(long_url.size(), 8'192u);
  const auto entries = import_after(fmt::format(
      "{0}"
      "INSERT INTO history (url, title, visited_at) VALUES "
      "('https://a.example/', 'A', 10), "
      "('{1}', 'longest url', 11), "
      "('{1}x', 'url one byte over', 12), "
      "('https://b.example/', printf('%.*c', 4096, 't'), 13), "
      "('https://c.example/', printf('%.*c', 4097, 't'), 14), "
      "('file:///etc/hosts', 'local file', 15), "
      "('https://d.example/', '', 16), "
      "('https://e.example/', NULL, 17), "
      "(CAST('https://blob.example/' AS BLOB), 'url stored as bytes', 18), "
      "('https://f.example/', 'text time', 'yesterday'), "
      "('https://g.example/', 'G', -5), "
      "('https://h.example/', 'same second, higher id', 10);",
      kLegacyHistoryTable, long_url));
  const std::vector<LegacyHistoryEntry> expected = {
      {"https://g.example/", "G", -5},
      {"https://a.example/", "A", 10},
      {"https://h.example/", "same second, higher id", 10},
      {long_url, "longest url", 11},
      {"https://b.example/", std::string(512, 't'), 13},
      {"https://d.example/", "Untitled", 16},
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(LegacyHistory, OfMoreThan50000RowsTheNewest50000ComeBackOldestFirst) {
  const auto entries = import_after(std::string(kLegacyHistoryTable) + visits(60'000));
  ASSERT_EQ(entries.size(), kHistoryMaxRows);
  EXPECT_EQ(entries.front(), (LegacyHistoryEntry{"https://v10001.example/", "t10001", 10'001}));
  EXPECT_EQ(entries.back(), (LegacyHistoryEntry{"https://v60000.example/", "t60000", 60'000}));
}

TEST_F(LegacyHistory, ARowNotSelectedDoesNotCountTowardTheRowLimit) {
  // 50,000 selectable rows and, newest of all, rows that are too long to be selected.
  const auto entries = import_after(fmt::format(
      "{}{}INSERT INTO history (url, title, visited_at) VALUES "
      "('https://x.example/' || printf('%.*c', 8200, 'x'), 'x', 99999999), "
      "('https://y.example/', printf('%.*c', 5000, 'y'), 99999999);",
      kLegacyHistoryTable, visits(50'000)));
  ASSERT_EQ(entries.size(), kHistoryMaxRows);
  EXPECT_EQ(entries.front().url, "https://v1.example/");
}

TEST_F(LegacyHistory, WhenTheByteBudgetRunsOutOnlyTheNewerRowsBeforeThatRowRemain) {
  // Every row counts 8,192 bytes (a URL of 8,191 and a title of 1), so exactly 8,192 rows fill the 64 MiB budget;
  // the 8,193rd newest row would pass it, and reading stops there even though older rows would be smaller.
  ASSERT_EQ(kHistoryByteBudget, 8'192 * 8'192);
  const auto entries = import_after(fmt::format(
      "{0}INSERT INTO history (url, title, visited_at) VALUES ('https://small.example/', 's', 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8200) "
      "INSERT INTO history (url, title, visited_at) "
      "SELECT printf('https://e%05d.example/%.*c', i, 8191 - 23, 'p'), 't', 100 + i FROM n;",
      kLegacyHistoryTable));
  ASSERT_EQ(entries.size(), 8'192u);
  EXPECT_EQ(entries.front().visited_at, 100 + 9);
  EXPECT_EQ(entries.back().visited_at, 100 + 8'200);
  EXPECT_EQ(entries.front().url.size(), 8'191u);
}

}  // namespace legacy_history_test
}  // namespace nomvel::store
