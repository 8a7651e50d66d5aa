/*
 * Pins the text that store errors show and the decisions taken from it. Errors are built by hand
 * to fix wording and classification, then provoked through real SQLite statements to show that the
 * engine's codes and messages arrive in the same form. The remaining tests cover the adapters that
 * turn a failed decode or a wrongly sized blob into a store error with fixed text. Each database
 * test opens its own in-memory connection, so no state passes between tests and their order is
 * free.
 */
#include "nomvel/store/store_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "nomvel/core/downloads.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/store/connection.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store {
namespace store_error_test {

using namespace store_error;

TEST(StoreErrorDisplay, EachKindShowsItsFixedText) {
  // SQLite describes this extended code with the text of its primary code, SQLITE_BUSY. The
  // literal check after the loop pins that wording, since the table only compares against whatever
  // the library returned.
  const std::string busy_description = sqlite3_errstr(SQLITE_BUSY_SNAPSHOT);
  struct Case {
    StoreError error;
    std::string text;
  };
  // An engine failure without a message shows its extended code: 517 is SQLITE_BUSY (5) plus 2 *
  // 256. With a message, the message alone is shown and the code is left out. Column failures
  // print the index as given, counted from 0. In a path, the byte FF is not valid UTF-8 and comes
  // out as U+FFFD, the three bytes EF BF BD.
  const std::vector<Case> cases{
      {NoRow{}, "Query returned no rows"},
      {store_error_text("userscript digest is invalid"), "Invalid parameter name: userscript digest is invalid"},
      {InvalidData{}, "Query is not read-only"},
      {ParameterCount{1, 2}, "Wrong number of parameters passed to query. Got 1, needed 2"},
      {ColumnType{3, "body", StorageClass::Blob}, "Invalid column type Blob at index: 3, name: body"},
      {IntegerRange{0, 65536}, "Integer 65536 out of range at index 0"},
      {ColumnIndex{7}, "Invalid column index: 7"},
      {ColumnConversion{2, StorageClass::Text, "bad date"}, "Conversion error from type Text at index: 2, bad date"},
      {TextEncoding{4, "invalid utf-8 sequence from byte 1"}, "invalid utf-8 sequence from byte 1 at index 4"},
      {EngineFailure{SQLITE_BUSY, SQLITE_BUSY_SNAPSHOT, std::nullopt}, "Error code 517: " + busy_description},
      {EngineFailure{SQLITE_BUSY, SQLITE_BUSY, std::string("database is locked")}, "database is locked"},
      {EngineFailure{255, 255, std::nullopt}, "Error code 255: Unknown errod code"},
      {PathFailure{"/data/meta.sqlite"}, "Invalid path: /data/meta.sqlite"},
      {PathFailure{"/data/m\xFF.sqlite"}, "Invalid path: /data/m\xEF\xBF\xBD.sqlite"},
      {BoundValueFailure{"Extension registry state is unavailable."}, "Extension registry state is unavailable."},
      {os_error(EACCES), "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display_text(), c.text);
  EXPECT_EQ(busy_description, "database is locked");
}

TEST(StoreErrorDisplay, EngineFailureFromSqliteKeepsItsMessage) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_script("CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT UNIQUE);"
                                         "INSERT INTO t(k) VALUES ('a');"));
  // The id is assigned by SQLite, so only the repeated k can conflict. Both codes must survive:
  // the primary one says constraint, the extended one says which sort.
  auto refused = connection->execute("INSERT INTO t(k) VALUES ('a')");
  ASSERT_FALSE(refused);
  const auto* engine = refused.error().get<EngineFailure>();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(engine->extended_code, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(refused.error().display_text(), "UNIQUE constraint failed: t.k");
}

TEST(StoreErrorBinding, UnsignedAboveSignedRangeFailsBeforeTheStatementRuns) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_script("CREATE TABLE t(v INTEGER)"));
  // This is 2^63 - 1, the top of SQLite's signed 64-bit INTEGER. One more has no signed
  // counterpart and must be refused, not wrapped to a negative number.
  constexpr std::uint64_t kLargest = 9'223'372'036'854'775'807ull;
  auto stored = connection->execute("INSERT INTO t(v) VALUES (?1)", {Param(kLargest)});
  ASSERT_TRUE(stored) << stored.error().display_text();

  auto refused = connection->execute("INSERT INTO t(v) VALUES (?1)", {Param(kLargest + 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::BoundValueFailure);
  EXPECT_EQ(refused.error().display_text(), "out of range integral type conversion attempted");

  // A count of 1 shows that the refused insert left no row, and the maximum shows that the
  // accepted bound was stored exactly. An aggregate without GROUP BY yields one row, as
  // query_one_row needs.
  auto rows = connection->prepare("SELECT count(*), max(v) FROM t");
  ASSERT_TRUE(rows);
  auto read = query_one_row(*rows, {}, [](const Row& row) -> StoreResult<std::pair<std::int64_t, std::int64_t>> {
    auto count = row.read_i64(0);
    if (!count) return std::unexpected(count.error());
    auto max = row.read_i64(1);
    if (!max) return std::unexpected(max.error());
    return std::pair(*count, *max);
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, 1);
  EXPECT_EQ(read->second, INT64_MAX);
}

TEST(StoreErrorCapacity, OnlyTheWorkCapacityTextsExactlyAreCapacity) {
  const char* capacity[] = {
      "Work capacity exceeded",
      "Work plan capacity exceeded",
      "Work event capacity exceeded",
      "Active Work capacity exceeded",
      "Work command capacity exceeded",
      "Work execution capacity exceeded",
      "Work authoring command capacity exceeded",
      "CHECK constraint failed: work_payload_budget",
  };
  for (const char* text : capacity) {
    // The CHECK text is paired with the trigger's extended code here as well, and still counts as
    // capacity.
    EXPECT_EQ(map_work_payload_budget_error(EngineFailure{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER, text}),
              WorkStorageOutcome::Capacity)
        << text;
  }
  // Near misses: a lower-case first letter, a trailing full stop, and an engine failure with no
  // message. The fourth has the exact wording but is not an engine failure, so the text alone is
  // not enough.
  const StoreError storage[] = {
      EngineFailure{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER, std::string("work capacity exceeded")},
      EngineFailure{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER, std::string("Work capacity exceeded.")},
      EngineFailure{SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_TRIGGER, std::nullopt},
      store_error_text("Work capacity exceeded"),
      NoRow{},
  };
  for (const auto& error : storage) {
    EXPECT_EQ(map_work_payload_budget_error(error), WorkStorageOutcome::StorageFailure) << error.display_text();
  }
}

TEST(StoreErrorCapacity, TriggerTextReachesTheClassifierUnchanged) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  // The trigger counts rows before each insert: the script's own insert sees 0 and passes, the
  // next one sees 1 and aborts. RAISE hands its text over as the error message with nothing added,
  // which the exact match in the classifier depends on.
  ASSERT_TRUE(connection->execute_script(
      "CREATE TABLE works(id INTEGER PRIMARY KEY);"
      "CREATE TRIGGER works_cap BEFORE INSERT ON works WHEN (SELECT count(*) FROM works) >= 1 "
      "BEGIN SELECT RAISE(ABORT, 'Work capacity exceeded'); END;"
      "INSERT INTO works DEFAULT VALUES;"));
  auto refused = connection->execute("INSERT INTO works DEFAULT VALUES");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "Work capacity exceeded");
  EXPECT_EQ(map_work_payload_budget_error(refused.error()), WorkStorageOutcome::Capacity);
}

TEST(StoreErrorAdapters, InnerCauseIsDropped) {
  const auto bad_syntax = json::read<core::DownloadPreferences>("{", json::persisted);
  const auto bad_field = json::read<core::DownloadPreferences>(R"({"ask_destination":"yes"})", json::persisted);
  ASSERT_FALSE(bad_syntax);
  ASSERT_FALSE(bad_field);
  // Without two different causes going in, equal results below would not prove that the cause was
  // dropped.
  ASSERT_NE(bad_syntax.error().message, bad_field.error().message);
  // Each step is a copy, so it can be moved into the adapter while the originals stay const.
  for (auto step : {bad_syntax, bad_field}) {
    auto adapted = with_fixed_text(std::move(step), kInvalidDownloadPreferences);
    ASSERT_FALSE(adapted);
    EXPECT_EQ(adapted.error(), store_error_text("invalid download preferences"));
    EXPECT_EQ(adapted.error().display_text(), "Invalid parameter name: invalid download preferences");
  }
  // A success passes through with its value, and the fixed text is not used.
  std::expected<int, std::string> fine = 7;
  EXPECT_EQ(with_fixed_text(std::move(fine), kInvalidDownloadRecord), 7);
}

TEST(StoreErrorAdapters, UserscriptDigestMustBe32Bytes) {
  // One byte short, one byte long and empty: all are refused with the same text, neither padded
  // nor cut.
  for (std::size_t size : {31u, 33u, 0u}) {
    const std::vector<std::uint8_t> stored(size, 0xAB);
    auto digest = userscript_digest(stored);
    ASSERT_FALSE(digest) << size;
    EXPECT_EQ(digest.error().display_text(), "Invalid parameter name: userscript digest is invalid");
  }
  std::vector<std::uint8_t> stored(32);
  // Distinct bytes 0 to 31 make a shifted or reordered copy visible, which a uniform fill would
  // hide.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(i);
  auto digest = userscript_digest(stored);
  ASSERT_TRUE(digest);
  EXPECT_TRUE(std::ranges::equal(*digest, stored));
}

}  // namespace
}  // namespace nomvel::store
