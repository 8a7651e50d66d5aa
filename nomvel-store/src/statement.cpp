/*
 * Runs prepared SQLite statements and turns their rows into checked C++ values. Parameters are
 * bound by position, a step yields a row or the end, and Row readers then check index, storage
 * class and range before handing out a copy. A statement has to be reset before it is bound again,
 * which execute and run_to_end do themselves. A Statement owns its handle and, when destroyed,
 * gives it back to the connection's cache or finalizes it. Failures travel as StoreResult values.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/utf8.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store {
namespace {

sqlite3_stmt* raw(void* handle) { return static_cast<sqlite3_stmt*>(handle); }

// The text of a UTF-8 decoding failure: where the valid prefix ends.
std::string utf8_failure(std::string_view text) {
  // Decodes forward and reports where the first bad sequence starts: for the bytes 61 62 FF it
  // names byte 2. The closing text covers input in which no bad sequence is found.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    if (!core::utf8::next(text, pos)) return fmt::format("invalid utf-8 sequence from byte {}", start);
  }
  return "invalid utf-8";
}

StoreResult<void> bind_one(sqlite3_stmt* statement, int position, const Param& param, bool copy) {
  // An empty text or blob must still bind as a value, never as NULL, so it never passes a null pointer.
  static constexpr char kEmpty[] = "";
  // SQLITE_TRANSIENT makes SQLite take its own copy. With SQLITE_STATIC it keeps the pointer, so
  // the caller's memory must live until the binding is replaced or cleared.
  const auto destructor = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  int rc = SQLITE_OK;
  switch (param.kind()) {
    case Param::Kind::Null: rc = sqlite3_bind_null(statement, position); break;
    case Param::Kind::Integer: rc = sqlite3_bind_int64(statement, position, param.integer()); break;
    case Param::Kind::Unsigned:
      // SQLite integers are signed 64-bit. 9223372036854775807 still binds, and one more is
      // refused because the cast would store it as a negative number.
      if (param.unsigned_integer() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(store_error::BoundValueFailure{"out of range integral type conversion attempted"});
      rc = sqlite3_bind_int64(statement, position, static_cast<sqlite3_int64>(param.unsigned_integer()));
      break;
    case Param::Kind::Real: rc = sqlite3_bind_double(statement, position, param.real()); break;
    case Param::Kind::Text: {
      const auto text = param.text();
      // Every text read back goes through the validating reader, so a text that would fail it is refused here,
      // for every writer at once: stored, it would fail each later read of its row, or of a whole listing.
      if (!core::utf8::is_valid(text)) {
        return std::unexpected(
            store_error::BoundValueFailure{fmt::format("{} in parameter {}", utf8_failure(text), position)});
      }
      rc = sqlite3_bind_text64(statement, position, text.empty() ? kEmpty : text.data(), text.size(), destructor,
                               SQLITE_UTF8);
      break;
    }
    case Param::Kind::Blob: {
      const auto bytes = param.text();
      // A blob bound through a null pointer would become NULL, so an empty one is bound as a
      // zeroblob of length 0.
      rc = bytes.empty() ? sqlite3_bind_zeroblob(statement, position, 0)
                         : sqlite3_bind_blob64(statement, position, bytes.data(), bytes.size(), destructor);
      break;
    }
  }
  if (rc != SQLITE_OK) return std::unexpected(detail::engine_failure(sqlite3_db_handle(statement), rc));
  return {};
}

// A failure part way leaves the earlier parameters bound, so the caller has to reset the
// statement.
StoreResult<void> bind_all(sqlite3_stmt* statement, Params params, bool copy) {
  // SQLite returns the highest parameter number, not the number of uses. A text that repeats ?2
  // and ends at ?3 takes three values. Without this check, a missing value would run as NULL or as
  // whatever was bound before.
  const auto expected = static_cast<std::size_t>(sqlite3_bind_parameter_count(statement));
  if (params.size() != expected) return std::unexpected(store_error::ParameterCount{params.size(), expected});
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to position 1.
    if (auto bound = bind_one(statement, static_cast<int>(i + 1), params[i], copy); !bound) return bound;
  }
  return {};
}

// Must be asked before a column is read as another type, since SQLite leaves the type undefined
// after a conversion.
StorageClass class_of(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return StorageClass::Integer;
    case SQLITE_FLOAT: return StorageClass::Real;
    case SQLITE_TEXT: return StorageClass::Text;
    case SQLITE_BLOB: return StorageClass::Blob;
    default: return StorageClass::Null;
  }
}

}  // namespace

// ---- Statement ------------------------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), home_(std::exchange(other.home_, nullptr)) {}

// The handle held so far is released before the new one is taken. Without the self check, a move
// onto itself would release the statement and leave it empty.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, nullptr);
    home_ = std::exchange(other.home_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Does nothing on a moved-from statement. If home_ is set, that connection state must still be
// alive, because the handle goes back to its cache.
void Statement::release() {
  if (handle_ == nullptr) return;
  if (home_ != nullptr)
    home_->give_back(raw(handle_));
  else
    sqlite3_finalize(raw(handle_));
  handle_ = nullptr;
  home_ = nullptr;
}

std::size_t Statement::parameter_count() const {
  return static_cast<std::size_t>(sqlite3_bind_parameter_count(raw(handle_)));
}

// Copies the values, so they may go away before the first step.
StoreResult<void> Statement::bind(Params params) { return bind_all(raw(handle_), params, true); }

// Does not copy: text and blob memory behind `params` must stay valid until the statement is reset
// or bound anew, including during later steps.
StoreResult<bool> Statement::bind_and_step(Params params) {
  if (auto bound = bind_all(raw(handle_), params, false); !bound) return std::unexpected(std::move(bound.error()));
  return step();
}

// True means a row is ready to read, false that the run is complete.
StoreResult<bool> Statement::step() {
  const int rc = sqlite3_step(raw(handle_));
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(detail::engine_failure(sqlite3_db_handle(raw(handle_)), rc));
}

void Statement::reset() {
  // A failure of the run was reported by its step; reset only repeats it.
  sqlite3_reset(raw(handle_));
  // sqlite3_reset keeps the bindings. Clearing them also drops the pointers into caller memory
  // that bind_and_step left behind.
  sqlite3_clear_bindings(raw(handle_));
}

namespace {

// Steps a statement meant to give no row; `bind_and_step`'s or `step`'s outcome in `stepped`.
StoreResult<std::int64_t> rows_changed(sqlite3_stmt* statement, StoreResult<bool> stepped) {
  // Reset comes before the outcome is examined, so the statement is ready for reuse on every path.
  // The error in `stepped` was built earlier and is not affected.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  if (*stepped) return std::unexpected(detail::misuse_failure("executed statement returned rows"));
  // SQLite updates this count for INSERT, UPDATE and DELETE only. An insert that ends in ON
  // CONFLICT DO NOTHING gives 0, while other statements leave the previous count in place.
  return sqlite3_changes64(sqlite3_db_handle(statement));
}

}  // namespace

// The step runs while the arguments are evaluated, before rows_changed resets the statement.
StoreResult<std::int64_t> Statement::execute(Params params) { return rows_changed(raw(handle_), bind_and_step(params)); }

// Uses the values bound earlier, which are cleared afterwards, so a second run needs a new bind.
StoreResult<std::int64_t> Statement::run_to_end() { return rows_changed(raw(handle_), step()); }

// The text belongs to the statement, so the view ends with it. It shows placeholders, not the
// bound values.
std::string_view Statement::sql() const {
  const char* text = sqlite3_sql(raw(handle_));
  return text == nullptr ? std::string_view() : std::string_view(text);
}

// ---- Row ------------------------------------------------------------------------------------------------------

namespace {

// The column's index checked against the row, and the failure of a storage class the reader cannot take.
struct Column {
  sqlite3_stmt* statement;
  std::size_t index;
  int i() const { return static_cast<int>(index); }
  StorageClass storage_class() const { return class_of(statement, i()); }
  StoreError wrong_type() const {
    // SQLite can return a null name when memory runs out, and a std::string must not be built from
    // null.
    const char* name = sqlite3_column_name(statement, i());
    return store_error::ColumnType{index, name == nullptr ? std::string() : std::string(name), storage_class()};
  }
};

StoreResult<Column> column_at(void* statement, std::size_t index) {
  const auto count = static_cast<std::size_t>(sqlite3_column_count(raw(statement)));
  // SQLite leaves the result undefined for an index past the last column, so it is refused before
  // any column call.
  if (index >= count) return std::unexpected(store_error::ColumnIndex{index});
  return Column{raw(statement), index};
}

template <class T>
StoreResult<T> read_integer(void* statement, std::size_t index, std::int64_t low, std::uint64_t high) {
  auto column = column_at(statement, index);
  if (!column) return std::unexpected(std::move(column.error()));
  if (column->storage_class() != StorageClass::Integer) return std::unexpected(column->wrong_type());
  const std::int64_t value = sqlite3_column_int64(column->statement, column->i());
  // For a 16-bit read, -1 fails against `low` and 70000 against `high`. Negative values skip the
  // unsigned comparison, where the cast would make them huge.
  if (value < low || (value >= 0 && static_cast<std::uint64_t>(value) > high))
    return std::unexpected(store_error::IntegerRange{index, value});
  return static_cast<T>(value);
}

// Only a NULL becomes an empty optional. A wrong type, a range failure or a bad index is still an
// error.
template <class T, class Read>
StoreResult<std::optional<T>> read_optional(void* statement, std::size_t index, Read read) {
  auto column = column_at(statement, index);
  if (!column) return std::unexpected(std::move(column.error()));
  if (column->storage_class() == StorageClass::Null) return std::optional<T>();
  auto value = read();
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace

std::size_t Row::column_count() const { return static_cast<std::size_t>(sqlite3_column_count(raw(statement_))); }

// A column out of range reports Null here instead of an error, so this call alone cannot tell the
// two apart.
StorageClass Row::storage_class(std::size_t column) const {
  auto checked = column_at(statement_, column);
  return checked ? checked->storage_class() : StorageClass::Null;
}

StoreResult<std::int64_t> Row::read_i64(std::size_t column) const {
  return read_integer<std::int64_t>(statement_, column, std::numeric_limits<std::int64_t>::min(),
                                    std::numeric_limits<std::uint64_t>::max());
}
StoreResult<std::uint16_t> Row::read_u16(std::size_t column) const {
  return read_integer<std::uint16_t>(statement_, column, 0, std::numeric_limits<std::uint16_t>::max());
}
StoreResult<std::uint32_t> Row::read_u32(std::size_t column) const {
  return read_integer<std::uint32_t>(statement_, column, 0, std::numeric_limits<std::uint32_t>::max());
}
StoreResult<std::uint64_t> Row::read_u64(std::size_t column) const {
  // Stored integers are signed, so the largest value that can arrive is 9223372036854775807.
  return read_integer<std::uint64_t>(statement_, column, 0, std::numeric_limits<std::uint64_t>::max());
}

StoreResult<bool> Row::read_flag(std::size_t column) const {
  auto value = read_i64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // Any integer other than 0 counts as true, including -1.
  return *value != 0;
}

StoreResult<double> Row::read_real(std::size_t column) const {
  auto checked = column_at(statement_, column);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const auto found = checked->storage_class();
  // Integers are accepted too, so a stored 3 reads as 3.0. Beyond 2 to the power 53 the conversion
  // may round.
  if (found != StorageClass::Real && found != StorageClass::Integer) return std::unexpected(checked->wrong_type());
  return sqlite3_column_double(checked->statement, checked->i());
}

StoreResult<std::string> Row::read_text(std::size_t column) const {
  auto checked = column_at(statement_, column);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (checked->storage_class() != StorageClass::Text) return std::unexpected(checked->wrong_type());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(checked->statement, checked->i()));
  // Asked after sqlite3_column_text, so the size is that of the UTF-8 form. Building the view from
  // it keeps any zero bytes inside the text.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(checked->statement, checked->i()));
  const std::string_view text = data == nullptr ? std::string_view() : std::string_view(data, size);
  if (!core::utf8::is_valid(text)) return std::unexpected(store_error::TextEncoding{column, utf8_failure(text)});
  // SQLite's buffer lasts only until the next step or reset, so the text is copied out.
  return std::string(text);
}

StoreResult<Bytes> Row::read_bytes(std::size_t column) const {
  auto checked = column_at(statement_, column);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (checked->storage_class() != StorageClass::Blob) return std::unexpected(checked->wrong_type());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(checked->statement, checked->i()));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(checked->statement, checked->i()));
  // SQLite returns a null pointer for a blob of length zero. The class is already known to be
  // Blob, so this is an empty value, not a missing one.
  if (data == nullptr) return Bytes();
  return Bytes(data, data + size);
}

// Meant for messages, so it does not fail: a number, a NULL or a bad index gives an empty string.
std::string Row::shown_text(std::size_t column) const {
  constexpr std::size_t kShownBytes = 256;
  const auto found = storage_class(column);
  if (found != StorageClass::Text && found != StorageClass::Blob) return {};
  sqlite3_stmt* statement = raw(statement_);
  const int i = static_cast<int>(column);
  const auto* data = static_cast<const char*>(found == StorageClass::Text
                                                  ? static_cast<const void*>(sqlite3_column_text(statement, i))
                                                  : sqlite3_column_blob(statement, i));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, i));
  if (data == nullptr) return {};
  // The cut at 256 bytes can split a multi-byte character, and the lossy conversion turns the
  // remains into valid UTF-8.
  std::string shown = core::utf8::to_valid_lossy(std::string_view(data, std::min(size, kShownBytes)));
  // A stored line break must not start a log line of its own.
  std::ranges::replace_if(shown, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  return shown;
}

StoreResult<std::optional<std::int64_t>> Row::read_optional_i64(std::size_t column) const {
  return read_optional<std::int64_t>(statement_, column, [&] { return read_i64(column); });
}
StoreResult<std::optional<std::uint64_t>> Row::read_optional_u64(std::size_t column) const {
  return read_optional<std::uint64_t>(statement_, column, [&] { return read_u64(column); });
}
StoreResult<std::optional<std::string>> Row::read_optional_text(std::size_t column) const {
  return read_optional<std::string>(statement_, column, [&] { return read_text(column); });
}
StoreResult<std::optional<Bytes>> Row::read_optional_bytes(std::size_t column) const {
  return read_optional<Bytes>(statement_, column, [&] { return read_bytes(column); });
}

// ---- RowCursor ------------------------------------------------------------------------------------------------

StoreResult<RowCursor> RowCursor::bind(Statement& statement, Params params) {
  // Uses the copying bind, because rows are stepped later, when the memory behind `params` may be
  // gone.
  if (auto bound = statement.bind(params); !bound) {
    // Drops the parameters bound before the failure, so the statement can be used again.
    statement.reset();
    return std::unexpected(std::move(bound.error()));
  }
  return RowCursor(statement);
}

// Writes its arguments as they are. A key read from a row should come through Row::shown_text,
// which replaces control characters.
void log_skipped_row(std::string_view table, std::string_view key, std::string_view reason) {
  base::write_log_line(fmt::format("store: skipped a row of {} with key {}: {}", table, key, reason));
}

}  // namespace nomvel::store
