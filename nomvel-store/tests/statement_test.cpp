/*
 * Exercises prepared statements, row reading, the statement cache and the connection against real
 * database files in a test folder. Parameters go in through bind, execute or query_one_row, and
 * rows come back through mappers that return either a value or a StoreError. Many checks go past
 * the store's own answers and ask SQLite through the raw handle whether a statement is still
 * running or still exists. The order that matters throughout is bind, step, reset: a statement
 * left running refuses new parameters, so the helpers have to reset it on success and on failure
 * alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"
#include "sqlite_access.hpp"
#include "store_shown.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace statement_test {

using test_support::shown;
using test_support::StoreFolderTest;

// Shared mapper for the tests that need just one number; it passes on the reader's failure when
// column 0 is not an integer.
StoreResult<std::int64_t> first_integer(const Row& row) { return row.read_i64(0); }

// The texts of the statements the connection holds prepared now.
std::vector<std::string> live_statements(Connection& connection) {
  // Walks SQLite's own list for the connection rather than the cache's count, so a statement that
  // was evicted but not finalized would still show up here.
  std::vector<std::string> texts;
  sqlite3* db = detail::StatementAccess::db(connection);
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    texts.emplace_back(sqlite3_sql(s));
  return texts;
}

// Column v has no declared type, so each value keeps the storage class it was inserted with. Row 2
// holds text on purpose: reading it as an integer gives the column type failure.
class QueryOneRow : public StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    // The base SetUp has to run before open(). The connection is optional because it can be made
    // only here, not when the fixture is constructed.
    connection_.emplace(open());
    run(*connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v);"
                      "INSERT INTO t(id, v) VALUES (1, 10), (2, 'text'), (3, 30);");
  }
  std::optional<Connection> connection_;
};

TEST_F(QueryOneRow, WrongParameterCountBindsNothing) {
  auto statement = connection_->prepare("SELECT ?1, ?2");
  ASSERT_TRUE(statement);
  // One value for two placeholders. The refusal names the count given first and the count needed
  // second, hence {1, 2}.
  auto refused = statement->bind({Param(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError(store_error::ParameterCount{1, 2}));
  char* expanded = sqlite3_expanded_sql(detail::StatementAccess::handle(*statement));
  // SQLite expands an unbound parameter as NULL. Had the first value been bound before the count
  // was checked, the text would read SELECT 1, NULL.
  EXPECT_STREQ(expanded, "SELECT NULL, NULL");
  // The expanded text is allocated by SQLite and has to be released with its own free function.
  sqlite3_free(expanded);

  auto read = query_one_row(*statement, {Param(1), Param(2), Param(3)}, first_integer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display_text(), "Wrong number of parameters passed to query. Got 3, needed 2");
}

TEST_F(QueryOneRow, MapsOnlyTheFirstRowAndNeverStepsTheSecond) {
  // Computing the second row would fail with an integer overflow.
  auto statement = connection_->prepare("SELECT 1 UNION ALL SELECT abs(-9223372036854775808)");
  ASSERT_TRUE(statement);
  int calls = 0;
  auto read = query_one_row(*statement, {}, [&](const Row& row) {
    ++calls;
    return row.read_i64(0);
  });
  // Success here shows that the second row was not computed: a step made to look for further rows
  // would have returned the overflow instead of 1.
  ASSERT_TRUE(read) << read.error().display_text();
  EXPECT_EQ(*read, 1);
  EXPECT_EQ(calls, 1);
}

TEST_F(QueryOneRow, CachedStatementIsResetOnEveryPath) {
  constexpr std::string_view kSql = "SELECT v FROM t WHERE id = ?1";
  sqlite3_stmt* first_handle = nullptr;
  // One row for each way a call can end: id 1 gives 10, id 9 matches nothing, id 2 finds text
  // where an integer is wanted, and the last two fail while their value is being bound.
  struct Case {
    Param id;
    StoreError::Kind failure;  // NoRow stands for success where `ok` is set
    bool ok;
  };
  // 2^63 is 9223372036854775808, one more than the largest signed 64-bit integer SQLite can store.
  const std::uint64_t too_large = 1ull << 63;
  const Case cases[] = {
      {Param(1), StoreError::Kind::NoRow, true},
      {Param(9), StoreError::Kind::NoRow, false},
      {Param(2), StoreError::Kind::ColumnType, false},
      {Param(too_large), StoreError::Kind::BoundValueFailure, false},
      {Param("1\xff"), StoreError::Kind::BoundValueFailure, false},
  };
  for (const auto& c : cases) {
    {
      auto statement = connection_->prepare_cached(kSql);
      ASSERT_TRUE(statement);
      sqlite3_stmt* handle = detail::StatementAccess::handle(*statement);
      // Remembers the statement of the first round, so that later rounds can show they were given
      // the same one and not a newly prepared one.
      if (first_handle == nullptr) first_handle = handle;
      EXPECT_EQ(handle, first_handle) << "the cached statement serves every call";
      auto read = query_one_row(*statement, {c.id}, first_integer);
      if (c.ok) {
        ASSERT_TRUE(read) << read.error().display_text();
        EXPECT_EQ(*read, 10);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.failure);
      }
      // SQLite calls a statement busy once it has been stepped and has neither finished nor been
      // reset. Case 1 stops on its row without stepping to the end, so only a reset clears this.
      EXPECT_FALSE(sqlite3_stmt_busy(handle)) << "not reset after kind " << static_cast<int>(c.failure);
      // The same statement runs again at once.
      auto again = query_one_row(*statement, {Param(3)}, first_integer);
      ASSERT_TRUE(again) << again.error().display_text();
      EXPECT_EQ(*again, 30);
    }
    // Checked after the inner block, when the statement has gone back to the cache. A failed query
    // must not cost the cache its entry.
    EXPECT_EQ(connection_->cached_statement_count(), 1u);
  }
}

TEST_F(QueryOneRow, NextMappedRowStepsThroughEveryRow) {
  auto statement = connection_->prepare("SELECT id FROM t WHERE id >= ?1 ORDER BY id");
  ASSERT_TRUE(statement);
  std::vector<std::int64_t> ids;
  {
    // The cursor lives in its own block, so that the busy check further down sees the statement
    // after the cursor has gone.
    auto cursor = RowCursor::bind(*statement, {Param(std::int64_t{2})});
    ASSERT_TRUE(cursor);
    while (true) {
      auto next = next_mapped_row(*cursor, first_integer);
      ASSERT_TRUE(next);
      // Two layers: the outer result tells failure from success, and the inner optional is empty
      // once the rows have run out. With ids from 2 upwards the loop collects 2 and 3 and leaves
      // on the third call.
      if (!*next) break;
      ids.push_back(**next);
    }
  }
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 3}));
  EXPECT_FALSE(sqlite3_stmt_busy(detail::StatementAccess::handle(*statement)));

  auto miscount = RowCursor::bind(*statement, {});
  ASSERT_FALSE(miscount);
  // No values for one placeholder: the count is checked when the cursor is bound, before any row
  // is asked for.
  EXPECT_EQ(miscount.error(), StoreError(store_error::ParameterCount{0, 1}));

  auto failing = connection_->prepare("SELECT 1 UNION ALL SELECT abs(-9223372036854775808)");
  ASSERT_TRUE(failing);
  auto cursor = RowCursor::bind(*failing, {});
  ASSERT_TRUE(cursor);
  // The first row is delivered normally; the overflow belongs to the second row and appears only
  // when the cursor steps to it.
  EXPECT_TRUE(next_mapped_row(*cursor, first_integer));
  auto second = next_mapped_row(*cursor, first_integer);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display_text(), "integer overflow");
}

// ---- Column kinds -----------------------------------------------------------------------------------------------

enum class Reader : std::uint8_t { I64, U16, U32, U64, Flag, Real, Text, Bytes, OptionalText, OptionalBytes };

// One SQL expression, the reader applied to it, and the text that shown() must give for the value
// or for the failure.
struct ColumnCase {
  const char* value;  // an SQL expression
  Reader reader;
  const char* expected;  // the value read, or the failure's display text
};

// Ranges are tested at their edges: 65535 fits U16 and 65536 does not. U64 is tested up to
// 9223372036854775807, the largest integer SQLite stores. Invalid text reports where the bad
// sequence starts: X'61C3' is the letter a followed by a lead byte with nothing after it, so byte
// 1 is named.
constexpr ColumnCase kColumnCases[] = {
    {"2", Reader::Flag, "true"},
    {"-1", Reader::Flag, "true"},
    {"0", Reader::Flag, "false"},
    {"1.0", Reader::Flag, "Invalid column type Real at index: 0, name: v"},
    {"'1'", Reader::Flag, "Invalid column type Text at index: 0, name: v"},
    {"65535", Reader::U16, "65535"},
    {"65536", Reader::U16, "Integer 65536 out of range at index 0"},
    {"-1", Reader::U16, "Integer -1 out of range at index 0"},
    {"4294967295", Reader::U32, "4294967295"},
    {"4294967296", Reader::U32, "Integer 4294967296 out of range at index 0"},
    {"9223372036854775807", Reader::U64, "9223372036854775807"},
    {"-1", Reader::U64, "Integer -1 out of range at index 0"},
    {"NULL", Reader::I64, "Invalid column type Null at index: 0, name: v"},
    {"-9223372036854775808", Reader::I64, "-9223372036854775808"},
    {"3", Reader::Real, "3"},
    {"2.5", Reader::Real, "2.5"},
    {"'2.5'", Reader::Real, "Invalid column type Text at index: 0, name: v"},
    {"CAST('abc' AS BLOB)", Reader::Text, "Invalid column type Blob at index: 0, name: v"},
    {"'h\xC3\xA9'", Reader::Text, "h\xC3\xA9"},
    {"CAST(X'61C3' AS TEXT)", Reader::Text, "invalid utf-8 sequence from byte 1 at index 0"},
    {"CAST(X'EDA080' AS TEXT)", Reader::Text, "invalid utf-8 sequence from byte 0 at index 0"},
    {"'abc'", Reader::Bytes, "Invalid column type Text at index: 0, name: v"},
    {"X''", Reader::Bytes, "0 bytes"},
    {"X'0001'", Reader::Bytes, "2 bytes"},
    {"X''", Reader::OptionalBytes, "0 bytes"},
    {"NULL", Reader::OptionalBytes, "none"},
    {"NULL", Reader::OptionalText, "none"},
    {"7", Reader::OptionalText, "Invalid column type Integer at index: 0, name: v"},
    // A bounded column over its bound: absent when optional, a NULL of the wrong class when required.
    {"CASE WHEN length(CAST('abcd' AS BLOB)) <= 3 THEN 'abcd' END", Reader::OptionalText, "none"},
    {"CASE WHEN length(CAST('abcd' AS BLOB)) <= 3 THEN 'abcd' END", Reader::Text,
     "Invalid column type Null at index: 0, name: v"},
    {"CASE WHEN length(CAST('abc' AS BLOB)) <= 3 THEN 'abc' END", Reader::OptionalText, "abc"},
};

// Brings every reader's result to one text form, so that a single table can hold values and
// failures of different types. A new Reader needs a case here.
std::string read_with(const Row& row, Reader reader) {
  switch (reader) {
    case Reader::I64: return shown(row.read_i64(0));
    case Reader::U16: return shown(row.read_u16(0));
    case Reader::U32: return shown(row.read_u32(0));
    case Reader::U64: return shown(row.read_u64(0));
    case Reader::Flag: return shown(row.read_flag(0));
    case Reader::Real: return shown(row.read_real(0));
    case Reader::Text: return shown(row.read_text(0));
    case Reader::Bytes: return shown(row.read_bytes(0));
    case Reader::OptionalText: return shown(row.read_optional_text(0));
    case Reader::OptionalBytes: return shown(row.read_optional_bytes(0));
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

TEST_F(QueryOneRow, ColumnKindsAcceptAndRefuseAsTheirTable) {
  for (const auto& c : kColumnCases) {
    // The expression is pasted into the SQL so that SQLite itself produces the storage class under
    // test. The alias supplies the name v that the type failures quote.
    auto statement = connection_->prepare(std::string("SELECT ") + c.value + " AS v");
    ASSERT_TRUE(statement) << c.value;
    // A reader's failure is turned into text inside the mapper, so the query itself succeeds for
    // every row of the table, refusals included.
    auto read = query_one_row(*statement, {}, [&](const Row& row) -> StoreResult<std::string> {
      return read_with(row, c.reader);
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.expected) << c.value << " as reader " << static_cast<int>(c.reader);
  }
}

TEST_F(QueryOneRow, ColumnIndexOutsideTheRowIsRefused) {
  auto statement = connection_->prepare("SELECT 1");
  ASSERT_TRUE(statement);
  // The row has one column, at index 0, so 1 is the first index outside it.
  auto read = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(1); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display_text(), "Invalid column index: 1");
}

TEST_F(QueryOneRow, StoredValuesKeepTheirStorageClassThroughParameters) {
  // An empty blob and NULL are different values. SQLite stores NULL when a blob is bound from a
  // null pointer, so empty bytes need care to come back as blob.
  const Bytes empty;
  const std::string text = "t\xC3\xA9xt";
  auto stored = connection_->execute("INSERT INTO t(id, v) VALUES (?1, ?2), (?3, ?4), (?5, ?6)",
                                     {Param(10), Param(empty), Param(11), Param(text), Param(12), Param(std::nullopt)});
  ASSERT_TRUE(stored) << stored.error().display_text();
  // The result counts the rows changed by the one INSERT, which holds three.
  EXPECT_EQ(*stored, 3);
  auto statement = connection_->prepare("SELECT typeof(v), length(v) FROM t WHERE id = ?1");
  ASSERT_TRUE(statement);
  const std::pair<int, const char*> expected[] = {{10, "blob"}, {11, "text"}, {12, "null"}};
  for (const auto& [id, type] : expected) {
    auto read = query_one_row(*statement, {Param(id)}, [](const Row& row) { return row.read_text(0); });
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, type);
  }
}

// A text that the row readers would refuse never reaches a table: each writer's statement fails before it runs, and
// the texts the readers accept all pass.
TEST_F(QueryOneRow, ATextThatIsNotUtf8IsRefusedBeforeTheStatementRuns) {
  struct Case {
    const char* text;
    const char* refusal;  // null: stored
  };
  // Offsets count bytes from 0 and parameters count from 1. In the first case bytes 0 to 2 are
  // plain ASCII and byte 3 opens a character that never continues; the id is parameter 1, so the
  // text is parameter 2. The last two cases show that multi-byte characters and the empty text
  // pass.
  static constexpr Case kCases[] = {
      {"caf\xe9", "invalid utf-8 sequence from byte 3 in parameter 2"},
      {"\xff", "invalid utf-8 sequence from byte 0 in parameter 2"},
      {"\xed\xa0\x80", "invalid utf-8 sequence from byte 0 in parameter 2"},  // a surrogate half
      {"a\xc3", "invalid utf-8 sequence from byte 1 in parameter 2"},         // cut in the middle of a character
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", nullptr},
      {"", nullptr},
  };
  std::int64_t id = 100;
  for (const Case& c : kCases) {
    // Raised before use, so the six cases take ids 101 to 106, clear of the fixture's rows and
    // above the limit in the count below.
    ++id;
    auto stored = connection_->execute("INSERT INTO t(id, v) VALUES (?1, ?2)", {Param(id), Param(c.text)});
    if (c.refusal == nullptr) {
      EXPECT_EQ(stored, 1) << c.text;
      continue;
    }
    ASSERT_FALSE(stored) << c.text;
    EXPECT_EQ(stored.error(), StoreError(store_error::BoundValueFailure{c.refusal}));
  }
  auto count = connection_->prepare("SELECT count(*) FROM t WHERE id > 100");
  ASSERT_TRUE(count);
  // Only the two accepted texts left a row; a refused one must not have been stored in part or
  // with a replaced value.
  EXPECT_EQ(query_one_row(*count, {}, first_integer), 2);
}

// ---- Statement cache --------------------------------------------------------------------------------------------

class StatementCache : public StoreFolderTest {};

TEST_F(StatementCache, KeepsSixteenAndFinalizesTheLeastRecentlyUsed) {
  Connection connection = open();
  auto text = [](int i) { return "SELECT " + std::to_string(i); };
  // Each returned statement is a temporary that ends with its line, so it is back in the cache
  // before the next text is prepared.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.prepare_cached(text(i)));
  EXPECT_EQ(connection.cached_statement_count(), 16u);
  // Touch 0 again: 1 becomes the least recently used.
  ASSERT_TRUE(connection.prepare_cached(text(0)));
  // The seventeenth text. The order of use is now 1, 2, up to 15, then 0, so statement 1 has to
  // make room.
  ASSERT_TRUE(connection.prepare_cached(text(16)));
  EXPECT_EQ(connection.cached_statement_count(), 16u);
  // Asking SQLite shows that the evicted statement was really finalized and not merely dropped
  // from the cache's books.
  const auto live = live_statements(connection);
  EXPECT_EQ(live.size(), 16u);
  EXPECT_NE(std::ranges::find(live, text(0)), live.end());
  EXPECT_EQ(std::ranges::find(live, text(1)), live.end());
  EXPECT_NE(std::ranges::find(live, text(16)), live.end());

  connection.close();
  // Statements still cached have to be finalized for the handle to close fully, so closing empties
  // the cache.
  EXPECT_EQ(connection.cached_statement_count(), 0u);
}

TEST_F(StatementCache, KeyedByTrimmedTextOneUserAtATimeBindingsCleared) {
  Connection connection = open();
  sqlite3_stmt* handle = nullptr;
  {
    auto first = connection.prepare_cached("SELECT ?1");
    ASSERT_TRUE(first);
    handle = detail::StatementAccess::handle(*first);
    ASSERT_TRUE(first->bind({Param(42)}));
    // While held, a second user of the same text gets its own statement.
    auto second = connection.prepare_cached("SELECT ?1");
    ASSERT_TRUE(second);
    // Sharing one handle would let the second user change the parameters and position of the
    // first.
    EXPECT_NE(detail::StatementAccess::handle(*second), handle);
  }
  // Both statements have been handed back by now, yet one text keeps only one entry.
  EXPECT_EQ(connection.cached_statement_count(), 1u);
  // The surrounding blanks and line breaks are not part of the key, so this asks for the same
  // entry as SELECT ?1.
  auto again = connection.prepare_cached(" \n\tSELECT ?1 \n");
  ASSERT_TRUE(again);
  auto read = again->step();
  ASSERT_TRUE(read && *read);
  // A value left over from the earlier user, such as the 42, would show up as an integer here; an
  // unbound parameter reads as NULL.
  EXPECT_EQ(again->row().storage_class(0), StorageClass::Null) << "bindings were cleared on return";
}

TEST_F(StatementCache, OneStatementPerTextAndNoRowsFromExecute) {
  Connection connection = open();
  // SQLite compiles only the first statement of a text and ignores the rest, so without this
  // refusal SELECT 2 would silently never run.
  for (std::string_view sql : {"SELECT 1; SELECT 2", "SELECT 1;SELECT 2;  -- two"}) {
    auto fresh = connection.prepare(sql);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error(), StoreError(store_error::EngineFailure{
                                 SQLITE_MISUSE, SQLITE_MISUSE, "statement text holds more than one statement"}));
    auto cached = connection.prepare_cached(sql);
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error(), fresh.error());
  }
  // A closing semicolon, blanks and comments after the statement hold no second statement and must
  // not be taken for one.
  for (std::string_view sql : {"SELECT 1;", "SELECT 1; -- trailing note\n  ", "SELECT 1 /* c */ ;  \n"}) {
    EXPECT_TRUE(connection.prepare(sql)) << sql;
  }
  auto rows = connection.execute("SELECT 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().display_text(), "executed statement returned rows");
  // Neither the refused texts nor the statements made by plain prepare and execute end up in the
  // cache.
  EXPECT_EQ(connection.cached_statement_count(), 0u);
}

}  // namespace
}  // namespace nomvel::store

namespace nomvel::store {
namespace statement_test {

class ConnectionTest : public test_support::StoreFolderTest {};

TEST_F(ConnectionTest, OpeningAndClosing) {
  // Opening may create a missing database file, but SQLite does not create the folder it lies in.
  auto missing_folder = Connection::open(file("no-such-folder/store.sqlite"));
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(),
            StoreError(store_error::EngineFailure{SQLITE_CANTOPEN, SQLITE_CANTOPEN, "unable to open database file"}));
  // Read-only mode must not create the file, so a missing one is an error here.
  auto read_only_missing = Connection::open(file("absent.sqlite"), OpenMode::ReadOnly);
  ASSERT_FALSE(read_only_missing);
  EXPECT_EQ(read_only_missing.error().kind(), StoreError::Kind::EngineFailure);

  Connection connection = open();
  ASSERT_TRUE(connection.execute("CREATE TABLE t(v)"));
  auto rowid = connection.execute("INSERT INTO t VALUES (?1)", {Param("a")});
  ASSERT_TRUE(rowid);
  // This and the next check are both 1 for different reasons: one row was changed, and the first
  // row of a new table gets rowid 1.
  EXPECT_EQ(*rowid, 1);
  EXPECT_EQ(connection.last_insert_rowid(), 1);
  // A connection moved keeps its cache and statements.
  ASSERT_TRUE(connection.prepare_cached("SELECT v FROM t"));
  Connection moved = std::move(connection);
  EXPECT_EQ(moved.cached_statement_count(), 1u);
  moved.close();
  // After close there is no database handle to prepare against, so the call has to answer with a
  // failure of its own.
  auto closed = moved.prepare("SELECT 1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display_text(), "connection is closed");

  auto reopened = Connection::open(file("store.sqlite"), OpenMode::ReadOnly);
  ASSERT_TRUE(reopened);
  // Preparing the INSERT works because the table is in the file; the write itself is what SQLite
  // refuses.
  auto refused = reopened->execute("INSERT INTO t VALUES ('b')");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "attempt to write a readonly database");
}

TEST_F(ConnectionTest, CachedWriteRunsAgainAfterEveryOutcome) {
  Connection connection = open();
  ASSERT_TRUE(connection.execute("CREATE TABLE t(v NOT NULL)"));
  // The second round gets its statement from the cache after the first round ended in a refusal,
  // so leftover state would show up there.
  for (int round = 0; round < 2; ++round) {
    auto insert = connection.prepare_cached("INSERT INTO t VALUES (?1), (?2)");
    ASSERT_TRUE(insert);
    EXPECT_EQ(insert->execute({Param("a"), Param(round)}), 2);
    // The first row of the pair is valid, but the NULL in the second fails the whole INSERT, and
    // SQLite undoes what that statement had already written.
    auto refused = insert->execute({Param("b"), Param(std::nullopt)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_text(), "NOT NULL constraint failed: t.v");
    EXPECT_EQ(insert->execute({Param("c")}).error(), StoreError(store_error::ParameterCount{1, 2}));
  }
  auto rows = connection.prepare_cached("SELECT v FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->execute({}).error().display_text(), "executed statement returned rows");
  // execute found a row where none is allowed. It must reset the statement before it reports this,
  // or the cached SELECT would stay running and hold its read open.
  EXPECT_FALSE(sqlite3_stmt_busy(detail::StatementAccess::handle(*rows)));
  // The INSERT went back to the cache at the end of each round, while the SELECT is still held
  // here, so one is counted.
  EXPECT_EQ(connection.cached_statement_count(), 1u);
}

TEST_F(ConnectionTest, BindingARunningStatementIsAMisuse) {
  Connection connection = open();
  auto statement = connection.prepare("SELECT ?1 UNION ALL SELECT 2");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(statement->bind({Param(1)}));
  // The query has two rows, so a single step leaves it paused on the first and still running.
  ASSERT_TRUE(statement->step());
  auto refused = statement->bind({Param(3)});
  ASSERT_FALSE(refused);
  const auto* engine = refused.error().get<store_error::EngineFailure>();
  // get gives null when the error is of another kind, so this has to stop the test before the
  // pointer is used.
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, SQLITE_MISUSE);
  // Resetting ends the run, after which SQLite accepts new values for the same statement.
  statement->reset();
  EXPECT_TRUE(statement->bind({Param(3)}));
}

}  // namespace
}  // namespace nomvel::store
