#pragma once
// A thin layer of our own over SQLite: a connection with its statement cache, prepared statements, typed
// parameters and the column readers of one result row. SQLite itself stays behind these types.
//
// Every statement belongs to the connection that prepared it and must be dropped before the connection is closed
// or destroyed. A connection and its statements are used by one thread at a time.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

using Bytes = std::vector<std::uint8_t>;

// One parameter value, bound by position. Texts and bytes are borrowed: the value they view must outlive the call
// that binds it (a temporary in the argument list does). A text must be valid UTF-8: binding one that is not fails
// with `BoundValueFailure` before the statement runs, so no writer can store a text that the row readers refuse.
class Param {
 public:
  enum class Kind : std::uint8_t { Null, Integer, Unsigned, Real, Text, Blob };

  Param() = default;  // NULL
  Param(std::nullopt_t) {}
  template <std::integral T>
  Param(T value) {  // NOLINT: every integer binds as an SQLite integer
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      kind_ = Kind::Unsigned;
      unsigned_ = value;
    } else {
      kind_ = Kind::Integer;
      integer_ = static_cast<std::int64_t>(value);
    }
  }
  Param(double value) : kind_(Kind::Real), real_(value) {}
  Param(std::string_view text) : kind_(Kind::Text), data_(text.data()), size_(text.size()) {}
  Param(const std::string& text) : Param(std::string_view(text)) {}
  Param(const char* text) : Param(std::string_view(text)) {}
  Param(std::span<const std::uint8_t> bytes)
      : kind_(Kind::Blob), data_(reinterpret_cast<const char*>(bytes.data())), size_(bytes.size()) {}
  Param(const Bytes& bytes) : Param(std::span<const std::uint8_t>(bytes)) {}
  // An absent optional binds NULL.
  template <class T>
  Param(const std::optional<T>& value) : Param(value ? Param(*value) : Param()) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return integer_; }
  std::uint64_t unsigned_integer() const { return unsigned_; }
  double real() const { return real_; }
  std::string_view text() const { return {data_, size_}; }

 private:
  Kind kind_ = Kind::Null;
  std::int64_t integer_ = 0;
  std::uint64_t unsigned_ = 0;
  double real_ = 0;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

using Params = std::span<const Param>;

class Connection;
class Statement;
namespace detail {
struct ConnectionState;
struct StatementAccess;
}  // namespace detail

// The current result row of a statement. Each reader copies what it keeps; a column index outside the row's
// columns gives `ColumnIndex` before any value is touched.
class Row {
 public:
  std::size_t column_count() const;

  StoreResult<std::int64_t> read_i64(std::size_t column) const;
  StoreResult<std::uint16_t> read_u16(std::size_t column) const;
  StoreResult<std::uint32_t> read_u32(std::size_t column) const;
  StoreResult<std::uint64_t> read_u64(std::size_t column) const;
  // Any non-zero integer is true.
  StoreResult<bool> read_flag(std::size_t column) const;
  // A REAL, or an INTEGER converted.
  StoreResult<double> read_real(std::size_t column) const;
  // TEXT only (a BLOB is refused even when it is UTF-8), valid UTF-8 only.
  StoreResult<std::string> read_text(std::size_t column) const;
  // BLOB only; an empty BLOB is empty bytes.
  StoreResult<Bytes> read_bytes(std::size_t column) const;

  // NULL is absent; any other value is read as the required reader reads it.
  StoreResult<std::optional<std::int64_t>> read_optional_i64(std::size_t column) const;
  StoreResult<std::optional<std::uint64_t>> read_optional_u64(std::size_t column) const;
  StoreResult<std::optional<std::string>> read_optional_text(std::size_t column) const;
  StoreResult<std::optional<Bytes>> read_optional_bytes(std::size_t column) const;

  // The storage class of the column's value (`Null` also for an index outside the row).
  StorageClass storage_class(std::size_t column) const;
  // For a log line that names a row: the column's text or bytes, at most the first 256 bytes, with what is not
  // UTF-8 and the ASCII control characters replaced; empty for another storage class.
  std::string shown_text(std::size_t column) const;

 private:
  friend class Statement;
  explicit Row(void* statement) : statement_(statement) {}
  void* statement_;  // sqlite3_stmt
};

// A prepared statement. One prepared afresh is finalized when dropped; one taken from the connection's cache goes
// back to it, reset and with its bindings cleared.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  std::size_t parameter_count() const;
  // Checks the count (`ParameterCount`, nothing bound when it differs) and binds in order, stopping at the first
  // binding failure. Texts and bytes are copied, so the statement may be stepped after the values are gone.
  StoreResult<void> bind(Params params);
  StoreResult<void> bind(std::initializer_list<Param> params) { return bind(Params(params.begin(), params.size())); }
  // Binds as `bind` without copying and steps once: true when a row came. For callers that finish with the
  // statement while the values live (the parameters of one call).
  StoreResult<bool> bind_and_step(Params params);
  // One step: true when a row came, false when the statement is done.
  StoreResult<bool> step();
  // The row of the last step that gave one.
  Row row() const { return Row(handle_); }
  // Ends the current run and clears the bindings, so nothing borrowed outlives a call.
  void reset();
  // Checks the count, binds without copying, runs the statement to its end and resets it on every path; gives the
  // number of rows changed (rows of a foreign-key cascade not counted). A statement that gives a row fails.
  StoreResult<std::int64_t> execute(Params params);
  StoreResult<std::int64_t> execute(std::initializer_list<Param> params) {
    return execute(Params(params.begin(), params.size()));
  }
  // As `execute` with the values already bound.
  StoreResult<std::int64_t> run_to_end();
  // The text the statement was prepared from.
  std::string_view sql() const;

 private:
  friend struct detail::StatementAccess;
  Statement(void* handle, detail::ConnectionState* home) : handle_(handle), home_(home) {}
  void release();
  void* handle_ = nullptr;                  // sqlite3_stmt
  detail::ConnectionState* home_ = nullptr;  // the cache to return to, or null when prepared afresh
};

// Opening modes of a database file.
enum class OpenMode : std::uint8_t { ReadWriteCreate, ReadWrite, ReadOnly };

class Connection {
 public:
  static constexpr std::size_t kStatementCacheCapacity = 16;

  static StoreResult<Connection> open(const std::string& path, OpenMode mode = OpenMode::ReadWriteCreate);
  // A private scratch database that vanishes with the connection.
  static StoreResult<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection (see `close`).
  ~Connection();
  // Empties the statement cache, finalizing its statements, and closes the database. Idempotent.
  void close();

  // Prepares one statement afresh; text holding a second statement fails, trailing white space and comments are
  // accepted.
  StoreResult<Statement> prepare(std::string_view sql);
  // Takes the statement from the cache, keyed by the text trimmed of white space, or prepares it for the cache.
  // While held it serves nobody else; dropping it returns it. The cache keeps the 16 most recently used.
  StoreResult<Statement> prepare_cached(std::string_view sql);

  // Prepares afresh, binds and runs one statement that returns no row; gives the number of rows changed.
  StoreResult<std::int64_t> execute(std::string_view sql, Params params = {});
  StoreResult<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params) {
    return execute(sql, Params(params.begin(), params.size()));
  }
  // Runs every statement of a script in order (schema scripts); rows they give are ignored.
  StoreResult<void> execute_script(std::string_view sql);

  // True when no transaction is open.
  bool is_autocommit() const;
  std::int64_t last_insert_rowid() const;
  // Rows inserted, changed or deleted on this connection since it was opened, by triggers too.
  std::int64_t total_changes() const;
  void set_busy_timeout(std::chrono::milliseconds timeout);
  // Number of statements held by the cache now (not those in use).
  std::size_t cached_statement_count() const;

 private:
  friend struct detail::StatementAccess;
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  // Behind a pointer so that statements taken from the cache keep their way home when the connection moves.
  std::unique_ptr<detail::ConnectionState> state_;
};

// Reads exactly one row: checks the parameter count, binds, steps once and maps the first row with `reader`
// (a callable taking `const Row&` and giving `StoreResult<T>`); `NoRow` when the statement gives none. A second
// row is never stepped. The statement is reset on every path, so a cached statement serves again.
template <class Reader>
auto query_one_row(Statement& statement, Params params, Reader&& reader)
    -> std::invoke_result_t<Reader&, const Row&> {
  struct ResetOnExit {
    Statement& s;
    ~ResetOnExit() { s.reset(); }
  } reset_on_exit{statement};
  auto stepped = statement.bind_and_step(params);
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::unexpected(StoreError(store_error::NoRow{}));
  return reader(statement.row());
}
template <class Reader>
auto query_one_row(Statement& statement, std::initializer_list<Param> params, Reader&& reader) {
  return query_one_row(statement, Params(params.begin(), params.size()), std::forward<Reader>(reader));
}

// Steps a statement through its rows. Made by binding (same count check and order as `query_one_row`); the
// statement is reset when the cursor is dropped.
class RowCursor {
 public:
  static StoreResult<RowCursor> bind(Statement& statement, Params params);
  static StoreResult<RowCursor> bind(Statement& statement, std::initializer_list<Param> params) {
    return bind(statement, Params(params.begin(), params.size()));
  }
  RowCursor(RowCursor&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  RowCursor& operator=(RowCursor&&) = delete;
  RowCursor(const RowCursor&) = delete;
  RowCursor& operator=(const RowCursor&) = delete;
  ~RowCursor() {
    if (statement_ != nullptr) statement_->reset();
  }
  Statement& statement() { return *statement_; }

 private:
  explicit RowCursor(Statement& statement) : statement_(&statement) {}
  Statement* statement_;
};

// The next row mapped by `reader`, nothing at the end, or the failure of the step or the reader. The caller stops
// at the first failure.
template <class Reader>
auto next_mapped_row(RowCursor& cursor, Reader&& reader)
    -> StoreResult<std::optional<typename std::invoke_result_t<Reader&, const Row&>::value_type>> {
  auto stepped = cursor.statement().step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (!*stepped) return std::nullopt;
  auto mapped = reader(cursor.statement().row());
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::optional(std::move(*mapped));
}

// Logs that a stored row of `table` was left out of what was read, naming it by its key, and why.
void log_skipped_row(std::string_view table, std::string_view key, std::string_view reason);

// As `next_mapped_row`, but a row that `reader` refuses is logged, with `table` and the text of its `key_column`,
// and left out: one damaged row never hides the rows after it. Only a failed step ends the rows with a failure.
template <class Reader>
auto next_readable_row(RowCursor& cursor, Reader&& reader, std::string_view table, std::size_t key_column)
    -> StoreResult<std::optional<typename std::invoke_result_t<Reader&, const Row&>::value_type>> {
  for (;;) {
    auto stepped = cursor.statement().step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (!*stepped) return std::nullopt;
    const Row row = cursor.statement().row();
    auto mapped = reader(row);
    if (mapped) return std::optional(std::move(*mapped));
    log_skipped_row(table, row.shown_text(key_column), mapped.error().display_text());
  }
}

}  // namespace nomvel::store
