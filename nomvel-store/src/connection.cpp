/*
 * Wraps SQLite connections: opening and closing them, preparing statements with or without a
 * cache, running scripts and turning result codes into store errors. A cached statement moves
 * between two lists, from `cache` to `in_use` when `prepare_cached` lends it and back through
 * `give_back`, so one handle has one user at a time. Closing finalizes the idle statements and
 * leaves the lent ones to finish on their own. Most calls on a closed connection answer with a
 * misuse failure or a neutral value.
 */
#include <algorithm>
#include <climits>

#include "sqlite_access.hpp"

namespace nomvel::store {
namespace detail {

// The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5
// (SQLITE_BUSY). Call this before any further SQLite call on the connection, since that could
// replace the recorded code and message; the text is copied for the same reason.
StoreError engine_failure(sqlite3* db, int rc) {
  // Connections run with extended result codes, so `rc` is the extended code. The connection's message belongs to
  // the failure only when the connection recorded this very code (a misuse refused at the API's door leaves the
  // previous message in place); otherwise the display falls back to SQLite's description of the code.
  store_error::EngineFailure failure{rc & 0xFF, rc, std::nullopt};
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) failure.message = std::string(sqlite3_errmsg(db));
  return failure;
}

StoreError misuse_failure(std::string_view text) {
  return store_error::EngineFailure{SQLITE_MISUSE, SQLITE_MISUSE, std::string(text)};
}

// The result points into the given text, so it lives no longer than that. Text of white space
// alone gives an empty view.
std::string_view trim_sql_space(std::string_view sql) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = sql.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return sql.substr(first, sql.find_last_not_of(kSpace) - first + 1);
}

// On success the caller owns the returned statement and must finalize it. Text after the first
// statement is accepted if it compiles to nothing: `SELECT 1; -- done` passes, `SELECT 1; SELECT
// 2` is refused.
StoreResult<sqlite3_stmt*> prepare_single(sqlite3* db, std::string_view sql, unsigned flags) {
  // SQLite takes the length as an int, so a longer text would be cut or turn negative in the cast.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(misuse_failure("statement text is too long"));
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement, &tail);
  if (rc != SQLITE_OK) return std::unexpected(engine_failure(db, rc));
  // SQLite reports success with a null statement for empty or comment-only text.
  if (statement == nullptr) return std::unexpected(misuse_failure("statement text holds no statement"));
  const std::string_view rest = sql.substr(static_cast<std::size_t>(tail - sql.data()));
  if (!trim_sql_space(rest).empty()) {
    // What follows may be comments only; preparing it tells them from a statement.
    sqlite3_stmt* second = nullptr;
    rc = sqlite3_prepare_v3(db, rest.data(), static_cast<int>(rest.size()), 0, &second, nullptr);
    if (rc != SQLITE_OK) {
      // The failure is built before finalizing, while the connection still holds the message for
      // this code.
      StoreError failure = engine_failure(db, rc);
      sqlite3_finalize(statement);
      return std::unexpected(std::move(failure));
    }
    if (second != nullptr) {
      sqlite3_finalize(second);
      sqlite3_finalize(statement);
      return std::unexpected(misuse_failure("statement text holds more than one statement"));
    }
  }
  return statement;
}

ConnectionState::~ConnectionState() { close(); }

// Can run twice, as the destructor does after an explicit close: the emptied cache and the null
// handle leave the second call nothing to do.
void ConnectionState::close() {
  for (auto& entry : cache) sqlite3_finalize(entry.statement);
  cache.clear();
  if (db != nullptr) {
    // Statements still held by their users keep the database alive until they are finalized.
    sqlite3_close_v2(db);
    // The null also tells `give_back` that a returning statement must be finalized, not cached.
    db = nullptr;
  }
}

void ConnectionState::give_back(sqlite3_stmt* statement) {
  // The reset ends a read still in progress, which could otherwise hold its lock. Its return code
  // repeats the failure of the last step, so it is ignored here.
  sqlite3_reset(statement);
  // A reset keeps the bound values, and without this the next user of the text would inherit them.
  sqlite3_clear_bindings(statement);
  const auto held = std::ranges::find(in_use, statement, &CachedEntry::statement);
  // After a close there is no cache to return to. Finalizing the last such statement lets SQLite
  // release the database that `sqlite3_close_v2` kept open.
  if (held == in_use.end() || db == nullptr) {
    if (held != in_use.end()) in_use.erase(held);
    sqlite3_finalize(statement);
    return;
  }
  CachedEntry entry = std::move(*held);
  in_use.erase(held);
  // Another user may have prepared the same text meanwhile; one copy is enough.
  if (auto same = std::ranges::find(cache, entry.key, &CachedEntry::key); same != cache.end()) {
    sqlite3_finalize(same->statement);
    cache.erase(same);
  }
  // The front holds the most recently returned statement, so eviction from the back drops the one
  // idle the longest.
  cache.insert(cache.begin(), std::move(entry));
  while (cache.size() > Connection::kStatementCacheCapacity) {
    sqlite3_finalize(cache.back().statement);
    cache.pop_back();
  }
}

}  // namespace detail

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

// Without the create flag, opening a file that does not exist fails instead of making an empty
// database.
StoreResult<Connection> Connection::open(const std::string& path, OpenMode mode) {
  int flags = SQLITE_OPEN_READONLY;
  if (mode == OpenMode::ReadWrite) flags = SQLITE_OPEN_READWRITE;
  if (mode == OpenMode::ReadWriteCreate) flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  return detail::open_connection(path, flags);
}

StoreResult<Connection> Connection::open_in_memory() {
  return detail::open_connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY);
}

namespace detail {

StoreResult<Connection> open_connection(const std::string& path, int flags) {
  auto state = std::make_unique<detail::ConnectionState>();
  // The connection belongs to one thread at a time, so SQLite's own connection mutex is not needed.
  const int rc = sqlite3_open_v2(path.c_str(), &state->db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                 nullptr);
  // SQLite usually hands out a handle even when opening fails. The message is read from it first,
  // then the destructor of `state` closes it on return.
  if (rc != SQLITE_OK) return std::unexpected(detail::engine_failure(state->db, rc));
  return detail::StatementAccess::make_connection(std::move(state));
}

}  // namespace detail

void Connection::close() {
  // A moved-from connection has no state, and closing it does nothing.
  if (state_) state_->close();
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (state_->db == nullptr) return std::unexpected(detail::misuse_failure("connection is closed"));
  auto statement = detail::prepare_single(state_->db, sql, 0);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The null owner marks a statement that does not belong to the cache.
  return detail::StatementAccess::make(*statement, nullptr);
}

// Surrounding white space is not part of the key, so differently padded copies of a text share an
// entry. A statement in use is absent from `cache`, so asking for its text again prepares a second
// one, and neither user disturbs the other's cursor or bindings.
StoreResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (state_->db == nullptr) return std::unexpected(detail::misuse_failure("connection is closed"));
  const std::string_view key = detail::trim_sql_space(sql);
  auto& cache = state_->cache;
  if (auto hit = std::ranges::find(cache, key, &detail::ConnectionState::CachedEntry::key); hit != cache.end()) {
    sqlite3_stmt* statement = hit->statement;
    // The handle was copied out above because this empties the entry, and the erase then
    // invalidates `hit`.
    state_->in_use.push_back(std::move(*hit));
    cache.erase(hit);
    // The statement keeps a pointer to the state, not to the `Connection`, so moving the
    // `Connection` leaves it valid.
    return detail::StatementAccess::make(statement, state_.get());
  }
  // The persistent flag tells SQLite that the statement will be kept for long and reused.
  auto statement = detail::prepare_single(state_->db, key, SQLITE_PREPARE_PERSISTENT);
  if (!statement) return std::unexpected(std::move(statement.error()));
  state_->in_use.push_back({std::string(key), *statement});
  return detail::StatementAccess::make(*statement, state_.get());
}

StoreResult<std::int64_t> Connection::execute(std::string_view sql, Params params) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute(params);
}

// Each statement is prepared after the previous one has run, so a script can create a table and
// then fill it. A failure ends the script, and what earlier statements did stays unless a
// surrounding transaction is rolled back.
StoreResult<void> Connection::execute_script(std::string_view sql) {
  sqlite3* db = state_->db;
  if (db == nullptr) return std::unexpected(detail::misuse_failure("connection is closed"));
  while (!detail::trim_sql_space(sql).empty()) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected(detail::misuse_failure("statement text is too long"));
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &statement, &tail);
    if (rc != SQLITE_OK) return std::unexpected(detail::engine_failure(db, rc));
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (statement == nullptr) break;  // comments only
    // Rows are stepped over and discarded; a statement takes full effect when stepped to its end.
    do rc = sqlite3_step(statement);
    while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      StoreError failure = detail::engine_failure(db, rc);
      sqlite3_finalize(statement);
      return std::unexpected(std::move(failure));
    }
    sqlite3_finalize(statement);
  }
  return {};
}

// False while a transaction is open; a closed connection counts as having none.
bool Connection::is_autocommit() const { return state_->db == nullptr || sqlite3_get_autocommit(state_->db) != 0; }

std::int64_t Connection::last_insert_rowid() const {
  return state_->db == nullptr ? 0 : sqlite3_last_insert_rowid(state_->db);
}

std::int64_t Connection::total_changes() const {
  return state_->db == nullptr ? 0 : sqlite3_total_changes64(state_->db);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (state_->db == nullptr) return;
  // Clamping keeps large values from overflowing the int. Negative ones become 0, which turns
  // waiting off.
  sqlite3_busy_timeout(state_->db, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, INT_MAX)));
}

// Counts idle statements; those lent out are in `in_use`.
std::size_t Connection::cached_statement_count() const { return state_->cache.size(); }

}  // namespace nomvel::store
