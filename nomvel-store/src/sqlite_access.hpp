#pragma once
// The SQLite side of the store's connection and statement types, for the store's own sources and tests only.

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/store/connection.hpp"

namespace nomvel::store::detail {

struct ConnectionState {
  struct CachedEntry {
    std::string key;  // the statement text trimmed of white space
    sqlite3_stmt* statement = nullptr;
  };
  sqlite3* db = nullptr;
  // Most recently used first; at most Connection::kStatementCacheCapacity.
  std::vector<CachedEntry> cache;
  // Statements taken from the cache and not yet returned, with their keys.
  std::vector<CachedEntry> in_use;

  ConnectionState() = default;
  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;
  ~ConnectionState();
  void close();
  // Takes back a statement of the cache's: reset, bindings cleared, most recently used; the least recently used
  // is finalized when the cache is over its capacity.
  void give_back(sqlite3_stmt* statement);
};

struct StatementAccess {
  static sqlite3* db(const Connection& connection) { return connection.state_->db; }
  static sqlite3_stmt* handle(const Statement& statement) { return static_cast<sqlite3_stmt*>(statement.handle_); }
  static Statement make(sqlite3_stmt* statement, ConnectionState* home) { return Statement(statement, home); }
  static Connection make_connection(std::unique_ptr<ConnectionState> state) { return Connection(std::move(state)); }
};

// The connection's failure for a result code: SQLite's codes and its message for the connection.
StoreError engine_failure(sqlite3* db, int rc);
// A misuse of the statement layer (a second statement in one text, rows from an execute), reported as SQLite
// reports a misuse.
StoreError misuse_failure(std::string_view text);

// Prepares the one statement of `sql`; a second statement after it fails, trailing white space and comments
// do not. `flags` are SQLite's preparation flags.
StoreResult<sqlite3_stmt*> prepare_single(sqlite3* db, std::string_view sql, unsigned flags);

std::string_view trim_sql_space(std::string_view sql);

// Opens a connection with SQLite's own open flags (no mutex and extended result codes are always added).
StoreResult<Connection> open_connection(const std::string& path, int flags);

}  // namespace nomvel::store::detail
