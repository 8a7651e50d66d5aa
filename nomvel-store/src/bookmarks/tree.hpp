#pragma once
// The routines the bookmark commands share: row forms, the folder, depth and height checks, the insert with its
// limits, and the move with its two index rules. Each runs inside whatever transaction the caller holds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/store/bookmarks.hpp"
#include "nomvel/store/connection.hpp"

// Binds the value of a `StoreResult` to `name`, or ends the calling routine with its failure.
#define NOMVEL_BOOKMARK_TRY(name, expr) \
  auto name = (expr);                   \
  if (!name) return std::unexpected(std::move(name.error()))

namespace nomvel::store::bookmarks {

// A routine's value, or the refusal that answers the command; the outer layer is a failure of the store.
template <class T>
using Checked = StoreResult<std::expected<T, BookmarkError>>;

template <class T>
Checked<T> refusal(BookmarkError code) {
  return std::expected<T, BookmarkError>(std::unexpect, code);
}

inline constexpr std::string_view kNodeColumns =
    "b.id, b.parent_id, b.url, b.title, (SELECT count(*) FROM bookmarks c WHERE c.parent_id = b.id)";
// The index is counted in sibling order: a lower position, or the same position and a lower id.
inline constexpr std::string_view kEntryColumns =
    "b.id, b.parent_id, (SELECT count(*) FROM bookmarks s WHERE s.parent_id IS b.parent_id AND "
    "(s.position < b.position OR (s.position = b.position AND s.id < b.id))), b.url, b.title, b.added_at";

// The position is the next after the parent's last, computed in the same statement.
inline constexpr std::string_view kInsertBookmarkSql =
    "INSERT INTO bookmarks (parent_id, position, title, url, added_at) "
    "SELECT ?1, coalesce(max(position) + 1, 0), ?2, ?3, ?4 FROM bookmarks WHERE parent_id IS ?1";

StoreResult<BookmarkNode> read_bookmark_node_row(const Row& row);
StoreResult<BookmarkEntry> read_bookmark_entry_row(const Row& row);

// Every row of a statement, mapped by `reader`.
template <class T>
StoreResult<std::vector<T>> read_all_rows(Statement& statement, Params params, StoreResult<T> (*reader)(const Row&)) {
  NOMVEL_BOOKMARK_TRY(cursor, RowCursor::bind(statement, params));
  std::vector<T> out;
  while (true) {
    NOMVEL_BOOKMARK_TRY(next, next_mapped_row(*cursor, reader));
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// Fills the indexes of rows that come grouped by parent in sibling order: each row gets the number of rows with the
// same parent before it (the top level counting as one parent).
void number_entries_by_parent(std::vector<BookmarkEntry>& entries);

// Passes for an existing folder; `Missing` for no row, `Invalid` for a link.
Checked<void> check_bookmark_folder(Connection& connection, std::int64_t id);
// Entries from `id` up to the top level, itself included, counted up to 33; 1 for an id without a row.
StoreResult<std::int64_t> bookmark_depth(Connection& connection, std::int64_t id);
// Levels of the subtree of `id`, itself included, counted up to 33.
StoreResult<std::int64_t> bookmark_height(Connection& connection, std::int64_t id);

// Inserts after the parent's last entry, checking the parent, its depth and the entry limit first; the new id.
Checked<std::int64_t> insert_bookmark(Connection& connection, std::optional<std::int64_t> parent,
                                      std::string_view title, std::optional<std::string_view> url,
                                      std::int64_t added_at);

enum class IndexRule : std::uint8_t {
  Plain,         // the index counts among all the destination's entries
  FoldersFirst,  // the index counts in a listing of all folders before all links
};
// Puts the entry into `new_parent` (the top level when absent) at `index` and renumbers the destination's entries
// 0, 1, 2 …; the entries left behind keep their positions.
Checked<void> move_bookmark(Connection& connection, std::int64_t id, std::optional<std::int64_t> new_parent,
                            std::uint32_t index, IndexRule rule);

// The whole import, in its own transaction; an empty folder title answers `Invalid`.
Checked<bookmark_reply::Imported> import_bookmarks(Connection& connection, const bookmark_command::Import& command,
                                                   std::int64_t added_at);

}  // namespace nomvel::store::bookmarks
