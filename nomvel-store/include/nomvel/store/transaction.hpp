#pragma once
// One SQLite transaction, deferred unless asked for exclusive. Dropping the handle without a commit rolls the
// transaction back, so an operation that returns early on a failure leaves nothing written.

#include "nomvel/store/connection.hpp"

namespace nomvel::store {

class StoreTransaction {
 public:
  StoreTransaction(StoreTransaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;
  // Releases: "ROLLBACK" when SQLite still holds the transaction, its failure ignored; nothing otherwise.
  ~StoreTransaction() { release(); }

  // The connection, borrowed exclusively: while the handle lives, statements on it run through here.
  Connection& connection() { return *connection_; }

  // "COMMIT", then release. A refused commit is returned and the release rolls back what is still open.
  StoreResult<void> commit();
  // "ROLLBACK", then release (which tries once more when the first was refused).
  StoreResult<void> rollback();

 private:
  friend StoreResult<StoreTransaction> begin_store_transaction(Connection& connection);
  friend StoreResult<StoreTransaction> begin_exclusive_store_transaction(Connection& connection);
  explicit StoreTransaction(Connection& connection) : connection_(&connection) {}
  StoreResult<void> finish(std::string_view sql);
  void release();
  Connection* connection_;  // null once released
};

// "BEGIN DEFERRED": the write lock is taken at the first write, waiting up to the connection's busy timeout.
StoreResult<StoreTransaction> begin_store_transaction(Connection& connection);

// "BEGIN EXCLUSIVE": the write lock is taken at once, waiting up to the connection's busy timeout while another
// connection, of this process or another, holds it; nobody else writes until the handle is released.
StoreResult<StoreTransaction> begin_exclusive_store_transaction(Connection& connection);

}  // namespace nomvel::store
