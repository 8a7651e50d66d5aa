/*
 * Drives the store's transaction handle against a real database file and checks what remains after
 * a commit, a rollback, a dropped handle, a busy commit and a nested begin. The fixture opens one
 * connection with a single table. Tests look at the row count, at the autocommit state and, where
 * the exact statements matter, at a trace of the SQL that ran. Some reopen the file to see what
 * was really stored.
 */
#include "nomvel/store/transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_access.hpp"
#include "store_test_folder.hpp"

namespace nomvel::store {
namespace transaction_test {

class StoreTransactionTest : public test_support::StoreFolderTest {
 protected:
  void SetUp() override {
    StoreFolderTest::SetUp();
    connection_.emplace(open());
    run(*connection_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  }
  // A failed read gives -1, so it cannot pass for an empty table.
  std::int64_t rows() {
    auto statement = connection_->prepare("SELECT count(*) FROM t");
    auto count = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
    EXPECT_TRUE(count);
    return count.value_or(-1);
  }
  // Every statement the connection runs from now on, by its text.
  std::vector<std::string>& trace() {
    // The trace belongs to the current connection: after a reopen nothing more is recorded. The
    // returned reference is to the member, so it keeps growing as statements run.
    sqlite3_trace_v2(
        detail::StatementAccess::db(*connection_), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
          static_cast<std::vector<std::string>*>(context)->emplace_back(
              sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
          return 0;
        },
        &traced_);
    return traced_;
  }
  std::optional<Connection> connection_;
  std::vector<std::string> traced_;
};

// Writes two rows, then fails on the third; `explicit_rollback` says whether it rolls back itself or lets the
// release do it.
StoreResult<void> write_then_fail(Connection& connection, bool explicit_rollback) {
  auto transaction = begin_store_transaction(connection);
  if (!transaction) return std::unexpected(transaction.error());
  for (const char* sql : {"INSERT INTO t(v) VALUES ('a')", "INSERT INTO t(v) VALUES ('b')",
                          "INSERT INTO t(v) VALUES (NULL)"}) {
    if (auto done = transaction->connection().execute(sql); !done) {
      // The handle is still open at this point. Without the explicit rollback, returning destroys
      // it, and that has to undo the first two rows.
      if (explicit_rollback) {
        EXPECT_TRUE(transaction->rollback());
      }
      return std::unexpected(done.error());
    }
  }
  return transaction->commit();
}

TEST_F(StoreTransactionTest, FailureAfterTheSecondStatementLeavesNothing) {
  for (bool explicit_rollback : {true, false}) {
    auto done = write_then_fail(*connection_, explicit_rollback);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display_text(), "NOT NULL constraint failed: t.v");
    // Autocommit is back on only when no transaction is open, so this holds before rows() runs a
    // statement of its own.
    EXPECT_TRUE(connection_->is_autocommit());
    EXPECT_EQ(rows(), 0);
  }
  // Reopened from the file, still nothing.
  connection_->close();
  connection_.emplace(open());
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreTransactionTest, CommitStoresAndReleaseAfterItRunsNothing) {
  auto& traced = trace();
  {
    auto transaction = begin_store_transaction(*connection_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(transaction->connection().execute("INSERT INTO t(v) VALUES ('kept')"));
    ASSERT_TRUE(transaction->commit());
  }
  // Leaving the block destroys the handle after its commit. The exact list shows that this added
  // no ROLLBACK.
  EXPECT_EQ(traced, (std::vector<std::string>{"BEGIN DEFERRED", "INSERT INTO t(v) VALUES ('kept')", "COMMIT"}));
  connection_->close();
  connection_.emplace(open());
  EXPECT_EQ(rows(), 1);
}

TEST_F(StoreTransactionTest, DroppedHandleRollsBack) {
  auto& traced = trace();
  {
    auto transaction = begin_store_transaction(*connection_);
    ASSERT_TRUE(transaction);
    ASSERT_TRUE(transaction->connection().execute("INSERT INTO t(v) VALUES ('lost')"));
  }
  ASSERT_FALSE(traced.empty());
  // Checked before rows(), whose SELECT would become the last traced statement.
  EXPECT_EQ(traced.back(), "ROLLBACK");
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreTransactionTest, BusyCommitIsReturnedAndLeavesNoOpenTransaction) {
  // Rollback-journal mode: a reader's shared lock keeps the writer from committing.
  run(*connection_, "PRAGMA journal_mode=DELETE");
  Connection reader = open();
  // The plain BEGIN takes no lock; the SELECT takes the shared one, and the open transaction keeps
  // it.
  run(reader, "BEGIN; SELECT count(*) FROM t;");
  connection_->set_busy_timeout(std::chrono::milliseconds(10));

  auto transaction = begin_store_transaction(*connection_);
  ASSERT_TRUE(transaction);
  // The insert succeeds beside the reader, since it needs only the reserved lock. Not until the
  // commit is the exclusive lock required.
  ASSERT_TRUE(transaction->connection().execute("INSERT INTO t(v) VALUES ('waits')"));
  auto committed = transaction->commit();
  ASSERT_FALSE(committed);
  const auto* engine = committed.error().get<store_error::EngineFailure>();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->code, SQLITE_BUSY);
  EXPECT_EQ(committed.error().display_text(), "database is locked");
  // SQLite leaves a transaction open when its COMMIT is busy. The handle is still in scope, so it
  // is the failed commit() itself that must have rolled back.
  EXPECT_NE(sqlite3_get_autocommit(detail::StatementAccess::db(*connection_)), 0);

  run(reader, "COMMIT");
  // With the reader gone nothing blocks the write any more, and the count of 0 shows that it was
  // undone and not left pending.
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreTransactionTest, BeginInsideAnOpenTransactionFails) {
  auto outer = begin_store_transaction(*connection_);
  ASSERT_TRUE(outer);
  auto inner = begin_store_transaction(*connection_);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().display_text(), "cannot start a transaction within a transaction");
  // The failed inner begin must not roll back what it did not open.
  EXPECT_FALSE(connection_->is_autocommit()) << "the outer transaction stays open";
  EXPECT_TRUE(outer->rollback());
  EXPECT_TRUE(connection_->is_autocommit());
}

}  // namespace
}  // namespace nomvel::store
