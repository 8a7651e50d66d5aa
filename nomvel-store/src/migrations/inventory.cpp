// Reading a database's schema objects within bounds, and the normal form of their SQL that two databases are
// compared by.
#include <string>

#include "migrations/families.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/schema_inventory.hpp"

namespace nomvel::store {

SchemaObject::SchemaObject() = default;
SchemaObject::SchemaObject(std::string type, std::string name, std::string tbl_name, std::optional<std::string> sql)
    : type(std::move(type)), name(std::move(name)), tbl_name(std::move(tbl_name)), sql(std::move(sql)) {}
SchemaObject::SchemaObject(const SchemaObject&) = default;
SchemaObject::SchemaObject(SchemaObject&&) noexcept = default;
SchemaObject& SchemaObject::operator=(const SchemaObject&) = default;
SchemaObject& SchemaObject::operator=(SchemaObject&&) noexcept = default;
SchemaObject::~SchemaObject() = default;
bool operator==(const SchemaObject& a, const SchemaObject& b) {
  return a.type == b.type && a.name == b.name && a.tbl_name == b.tbl_name && a.sql == b.sql;
}

namespace migrations {
void (*inventory_between_queries_hook)(Connection& connection) = nullptr;
}  // namespace migrations

namespace {

enum class Mode : std::uint8_t { Normal, SingleQuoted, DoubleQuoted, BackQuoted, Bracketed, LineComment, BlockComment };

// The code point at `pos` of a text that may not be valid UTF-8: a byte that begins no well-formed sequence is taken
// alone and kept as it is.
struct Scalar {
  char32_t value;
  std::size_t begin;
  std::size_t end;
  bool valid;
};

Scalar scalar_at(std::string_view text, std::size_t pos) {
  // Schema SQL is almost all ASCII and is normalised on every schema check: an ASCII byte skips the decoder.
  if (const auto byte = static_cast<unsigned char>(text[pos]); byte < 0x80) return {byte, pos, pos + 1, true};
  std::size_t next = pos;
  if (auto c = core::utf8::next(text, next)) return {*c, pos, next, true};
  return {static_cast<unsigned char>(text[pos]), pos, pos + 1, false};
}

void append_lowered(std::string& out, std::string_view text, const Scalar& c) {
  if (c.value < 0x80) {
    out.push_back(c.value >= 'A' && c.value <= 'Z' ? static_cast<char>(c.value - 'A' + 'a')
                                                    : static_cast<char>(c.value));
    return;
  }
  const std::string_view bytes = text.substr(c.begin, c.end - c.begin);
  // Each code point is lowered on its own, so no mapping sees its neighbours (no final-sigma rule).
  if (c.valid) {
    out += core::utf8::to_lower_full(bytes);
  } else {
    out += bytes;
  }
}

}  // namespace

namespace {

// A byte that ends a run of plain text in the normal mode: white space, a quote, a bracket, the first byte of a
// comment, or the first byte of a code point beyond ASCII (decoded and lowered one code point at a time).
bool ends_plain_run(unsigned char byte) {
  return byte >= 0x80 || byte == ' ' || (byte >= 0x09 && byte <= 0x0D) || byte == '\'' || byte == '"' ||
         byte == '`' || byte == '[' || byte == '-' || byte == '/';
}

// Appends the text up to and including the first `end` byte at or after `pos` (all of the rest when there is none)
// and answers where the normaliser goes on, or npos when the text ended first. Quoted names, literals and comments
// are copied as they stand, so only their closing byte matters; it is ASCII and never inside a longer code point.
std::size_t copy_through(std::string& out, std::string_view sql, std::size_t pos, std::size_t end) {
  if (end == std::string_view::npos) {
    out.append(sql.substr(pos));
    return std::string_view::npos;
  }
  out.append(sql.substr(pos, end + 1 - pos));
  return end + 1;
}

}  // namespace

// Schemas are normalised on every check of every database opened, so runs of text are copied whole rather than a
// code point at a time.
std::string normalise_schema_sql(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  Mode mode = Mode::Normal;
  bool pending_space = false;
  std::size_t pos = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(sql.data());
  const auto next_is = [&](std::size_t at, char c) { return at < sql.size() && sql[at] == c; };
  while (pos < sql.size()) {
    switch (mode) {
      case Mode::SingleQuoted:
      case Mode::DoubleQuoted:
      case Mode::BackQuoted: {
        const char quote = mode == Mode::SingleQuoted ? '\'' : mode == Mode::DoubleQuoted ? '"' : '`';
        pos = copy_through(out, sql, pos, sql.find(quote, pos));
        if (pos == std::string_view::npos) return out;
        // A doubled quote stands for the quote itself and keeps the text quoted.
        if (next_is(pos, quote)) {
          out.push_back(quote);
          ++pos;
        } else {
          mode = Mode::Normal;
        }
        continue;
      }
      case Mode::Bracketed:
        pos = copy_through(out, sql, pos, sql.find(']', pos));
        mode = Mode::Normal;
        continue;
      case Mode::LineComment:
        pos = copy_through(out, sql, pos, sql.find_first_of("\n\r", pos));
        mode = Mode::Normal;
        continue;
      case Mode::BlockComment: {
        const std::size_t close = sql.find("*/", pos);
        pos = copy_through(out, sql, pos, close == std::string_view::npos ? close : close + 1);
        mode = Mode::Normal;
        continue;
      }
      case Mode::Normal:
        break;
    }
    std::size_t run = pos;
    while (run < sql.size() && !ends_plain_run(data[run])) ++run;
    if (run > pos) {
      if (pending_space && !out.empty()) out.push_back(' ');
      pending_space = false;
      const std::size_t from = out.size();
      out.append(sql.substr(pos, run - pos));
      for (char* ch = out.data() + from; ch != out.data() + out.size(); ++ch)
        if (*ch >= 'A' && *ch <= 'Z') *ch = static_cast<char>(*ch - 'A' + 'a');
      pos = run;
      continue;
    }
    const Scalar c = scalar_at(sql, pos);
    pos = c.end;
    if (c.valid && core::utf8::is_white_space(c.value)) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    if (c.value == '\'') {
      mode = Mode::SingleQuoted;
    } else if (c.value == '"') {
      mode = Mode::DoubleQuoted;
    } else if (c.value == '`') {
      mode = Mode::BackQuoted;
    } else if (c.value == '[') {
      mode = Mode::Bracketed;
    } else if (c.value == '-' && next_is(pos, '-')) {
      out += "--";
      ++pos;
      mode = Mode::LineComment;
      continue;
    } else if (c.value == '/' && next_is(pos, '*')) {
      out += "/*";
      ++pos;
      mode = Mode::BlockComment;
      continue;
    } else {
      append_lowered(out, sql, c);
      continue;
    }
    // The opening quote or bracket itself.
    out.append(sql.substr(c.begin, c.end - c.begin));
  }
  return out;
}

namespace {

StoreError inventory_text(std::string_view text) { return store_error_text(text); }

// One object of the bounded query; the bounds were applied by the database, so a NULL here means "over its bound".
StoreResult<SchemaObject> read_object(const Row& row) {
  auto type = row.read_optional_text(0);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected(inventory_text("schema object type exceeds limit"));
  auto name = row.read_optional_text(1);
  if (!name) return std::unexpected(std::move(name.error()));
  if (!*name) return std::unexpected(inventory_text("schema object name exceeds limit"));
  auto tbl_name = row.read_optional_text(2);
  if (!tbl_name) return std::unexpected(std::move(tbl_name.error()));
  if (!*tbl_name) return std::unexpected(inventory_text("schema table name exceeds limit"));
  auto sql_absent = row.read_flag(3);
  if (!sql_absent) return std::unexpected(std::move(sql_absent.error()));
  const StorageClass sql_class = row.storage_class(4);
  std::optional<std::string> sql;
  if (*sql_absent) {
    if (sql_class != StorageClass::Null) return std::unexpected(inventory_text("schema SQL exceeds limit or has invalid type"));
  } else {
    if (sql_class != StorageClass::Text) return std::unexpected(inventory_text("schema SQL exceeds limit or has invalid type"));
    auto text = row.read_text(4);
    if (!text) return std::unexpected(inventory_text("schema SQL exceeds limit or has invalid type"));
    sql = normalise_schema_sql(*text);
  }
  std::string folded = std::move(**type);
  for (char& ch : folded)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return SchemaObject(std::move(folded), std::move(**name), std::move(**tbl_name), std::move(sql));
}

}  // namespace

StoreResult<SchemaInventory> read_schema_inventory(Connection& connection) {
  auto counting = connection.prepare_cached("SELECT count(*) FROM sqlite_schema");
  if (!counting) return std::unexpected(std::move(counting.error()));
  auto count = query_one_row(*counting, {}, [](const Row& row) { return row.read_i64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count > kSchemaObjectLimit) return std::unexpected(inventory_text("database schema object count exceeds limit"));
  if (migrations::inventory_between_queries_hook != nullptr) migrations::inventory_between_queries_hook(connection);

  auto listing = connection.prepare_cached(
      "SELECT CASE WHEN length(CAST(type AS BLOB)) <= 16 THEN type END,"
      " CASE WHEN length(CAST(name AS BLOB)) <= ?1 THEN name END,"
      " CASE WHEN length(CAST(tbl_name AS BLOB)) <= ?1 THEN tbl_name END,"
      " sql IS NULL,"
      " CASE WHEN length(CAST(sql AS BLOB)) <= ?2 THEN sql END"
      " FROM sqlite_schema ORDER BY type, name, tbl_name");
  if (!listing) return std::unexpected(std::move(listing.error()));
  auto cursor = RowCursor::bind(*listing, {kSchemaNameLimit, kSchemaSqlLimit});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  SchemaInventory inventory;
  inventory.reserve(static_cast<std::size_t>(*count));
  while (true) {
    auto object = next_mapped_row(*cursor, read_object);
    if (!object) return std::unexpected(std::move(object.error()));
    if (!*object) break;
    // More rows than counted: the schema changed in between; stop before reading past the bound.
    if (static_cast<std::int64_t>(inventory.size()) == *count)
      return std::unexpected(inventory_text("database schema changed while validating"));
    inventory.push_back(std::move(**object));
  }
  if (static_cast<std::int64_t>(inventory.size()) != *count)
    return std::unexpected(inventory_text("database schema changed while validating"));
  return inventory;
}

}  // namespace nomvel::store
