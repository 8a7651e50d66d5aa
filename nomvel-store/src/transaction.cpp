/*
 * Opens a transaction on a connection and hands back an owner that ends it once: finish clears the
 * connection through release, so a later commit or rollback succeeds without doing anything.
 */
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

StoreResult<StoreTransaction> begin_store_transaction(Connection& connection) {
  if (auto begun = connection.execute("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
  return StoreTransaction(connection);
}

StoreResult<StoreTransaction> begin_exclusive_store_transaction(Connection& connection) {
  if (auto begun = connection.execute("BEGIN EXCLUSIVE"); !begun) return std::unexpected(std::move(begun.error()));
  return StoreTransaction(connection);
}

StoreResult<void> StoreTransaction::finish(std::string_view sql) {
  if (connection_ == nullptr) return {};
  auto done = connection_->execute(sql);
  // Runs whether or not the statement worked: a COMMIT that failed with the transaction still open
  // is rolled back here, while after a successful one autocommit is on again and nothing is sent.
  release();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

StoreResult<void> StoreTransaction::commit() { return finish("COMMIT"); }

StoreResult<void> StoreTransaction::rollback() { return finish("ROLLBACK"); }

void StoreTransaction::release() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || connection->is_autocommit()) return;
  (void)connection->execute("ROLLBACK");
}

}  // namespace nomvel::store
