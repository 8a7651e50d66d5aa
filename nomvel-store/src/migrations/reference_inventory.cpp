// Reference schemas for the steps that derive a definition from an earlier version. This is the small form the steps
// need until the store's schema verification (with its bounded inventory reader and process-wide reference cache)
// takes its place: `reference_inventory` is the one call the steps make.
#include "migrations/reference_inventory.hpp"

#include "nomvel/core/utf8.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Lower case and single spaces outside quoted text, brackets and comments, which are kept byte for byte.
std::string normalise_sql(std::string_view sql) {
  std::string out;
  std::string run;  // characters of normal mode waiting for their lower-case mapping
  bool pending_space = false;
  auto flush = [&] {
    out += core::utf8::to_lower_full(run);
    run.clear();
  };
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (is_space(c)) {
      pending_space = true;
      ++i;
      continue;
    }
    if (pending_space && !(out.empty() && run.empty())) run += ' ';
    pending_space = false;
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    std::size_t end = i;
    if (c == '\'' || c == '"' || c == '`') {
      end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    } else if (c == '[') {
      end = sql.find(']', i);
      end = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '-' && next == '-') {
      end = sql.find_first_of("\n\r", i);
      end = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && next == '*') {
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      run += c;
      ++i;
      continue;
    }
    flush();
    out.append(sql.substr(i, end - i));
    i = end;
  }
  flush();
  return out;
}

}  // namespace

StoreResult<ReferenceInventory> read_reference_objects(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT lower(type), name, tbl_name, sql FROM sqlite_schema ORDER BY type, name, tbl_name");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto cursor = RowCursor::bind(*statement, {});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  ReferenceInventory inventory;
  for (;;) {
    auto row = next_mapped_row(*cursor, [](const Row& r) -> StoreResult<ReferenceObject> {
           auto type = r.read_text(0);
           auto name = r.read_text(1);
           auto table = r.read_text(2);
           auto sql = r.read_optional_text(3);
           if (!type) return std::unexpected(std::move(type.error()));
           if (!name) return std::unexpected(std::move(name.error()));
           if (!table) return std::unexpected(std::move(table.error()));
           if (!sql) return std::unexpected(std::move(sql.error()));
           ReferenceObject object{std::move(*type), std::move(*name), std::move(*table), std::nullopt};
           if (*sql) object.sql = normalise_sql(**sql);
           return object;
         });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    inventory.push_back(std::move(**row));
  }
  return inventory;
}

StoreResult<ReferenceInventory> reference_inventory(MigrationList list, std::int64_t version) {
  auto scratch = Connection::open_in_memory();
  if (!scratch) return std::unexpected(std::move(scratch.error()));
  std::vector<MigrationEntry> entries;
  for (const MigrationEntry& entry : list)
    if (entry.version <= version) entries.push_back(entry);
  if (auto migrated = apply_migration_list(*scratch, entries); !migrated) return std::unexpected(migrated.error());
  return read_reference_objects(*scratch);
}

}  // namespace nomvel::store::migrations
