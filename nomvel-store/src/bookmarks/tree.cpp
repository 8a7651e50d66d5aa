/*
 * Reads and changes the bookmark tree, which lives in one table: a row without a URL is a folder,
 * and siblings are ordered by position, then id. Changes are checked first, with recursive queries
 * that walk up for depth and cycles and down for height, and rows are written after every check
 * has passed. Refusals travel in the inner result and store failures in the outer one, so callers
 * must test both. No transaction is opened here; undoing a half-finished change is up to the
 * caller.
 */
#include "bookmarks/tree.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace nomvel::store::bookmarks {
namespace {

StoreResult<std::int64_t> first_integer(const Row& row) { return row.read_i64(0); }

// Suits queries that yield one row, such as aggregates and EXISTS, which return a row even over an
// empty table.
StoreResult<std::int64_t> one_integer(Connection& connection, std::string_view sql,
                                      std::initializer_list<Param> params) {
  NOMVEL_BOOKMARK_TRY(statement, connection.prepare(sql));
  return query_one_row(*statement, params, first_integer);
}

struct Sibling {
  std::int64_t id = 0;
  bool is_folder = false;
};

StoreResult<Sibling> read_sibling(const Row& row) {
  NOMVEL_BOOKMARK_TRY(id, row.read_i64(0));
  NOMVEL_BOOKMARK_TRY(is_folder, row.read_flag(1));
  return Sibling{*id, *is_folder};
}

// Where the moved entry goes in the list of the destination's other entries.
std::size_t insertion_point(const std::vector<Sibling>& siblings, bool moved_is_folder, std::uint32_t index,
                            IndexRule rule) {
  // An index past the end is clamped, so the entry lands last.
  if (rule == IndexRule::Plain) return std::min<std::size_t>(index, siblings.size());
  // Only the entries of the moved one's own kind are candidates: a folder never lands among the links, nor a
  // link among the folders, whatever the listing index.
  std::vector<std::size_t> same_kind;
  std::size_t folders = 0;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    if (siblings[i].is_folder) ++folders;
    if (siblings[i].is_folder == moved_is_folder) same_kind.push_back(i);
  }
  // A link's listing index first counts past the folders, and one that falls among them becomes 0
  // instead of wrapping below zero. With siblings link A, folder B, link C, folder D and a link
  // moved to index 3, there are two folders, so the group index is 1; the links sit at 0 and 2,
  // and the result is 2, just before C.
  const std::size_t group_index = moved_is_folder ? index : (index < folders ? 0 : index - folders);
  if (group_index < same_kind.size()) return same_kind[group_index];
  // Past the last of its kind, the entry goes directly behind that one, even if entries of the
  // other kind follow. With none of its kind present it goes to the end.
  if (!same_kind.empty()) return same_kind.back() + 1;
  return siblings.size();
}

}  // namespace

// Column numbers follow the order of `kNodeColumns`; the two must change together.
StoreResult<BookmarkNode> read_bookmark_node_row(const Row& row) {
  NOMVEL_BOOKMARK_TRY(id, row.read_i64(0));
  NOMVEL_BOOKMARK_TRY(parent, row.read_optional_i64(1));
  NOMVEL_BOOKMARK_TRY(url, row.read_optional_text(2));
  NOMVEL_BOOKMARK_TRY(title, row.read_text(3));
  NOMVEL_BOOKMARK_TRY(children, row.read_u32(4));
  return BookmarkNode{*id, *parent, std::move(*url), std::move(*title), *children};
}

// Expects the column order of `kEntryColumns`, with the index in third place.
StoreResult<BookmarkEntry> read_bookmark_entry_row(const Row& row) {
  NOMVEL_BOOKMARK_TRY(id, row.read_i64(0));
  NOMVEL_BOOKMARK_TRY(parent, row.read_optional_i64(1));
  NOMVEL_BOOKMARK_TRY(index, row.read_u32(2));
  NOMVEL_BOOKMARK_TRY(url, row.read_optional_text(3));
  NOMVEL_BOOKMARK_TRY(title, row.read_text(4));
  NOMVEL_BOOKMARK_TRY(added_at, row.read_i64(5));
  return BookmarkEntry{*id, *parent, *index, std::move(*url), std::move(*title), *added_at};
}

// A parent's counter starts at 0 on its first row, as the map creates missing values zeroed.
// Top-level rows have no parent id to serve as a key, hence the separate counter. Parents 7, 7,
// none, 7 give 0, 1, 0, 2.
void number_entries_by_parent(std::vector<BookmarkEntry>& entries) {
  std::unordered_map<std::int64_t, std::uint32_t> seen;
  std::uint32_t top_level = 0;
  for (BookmarkEntry& entry : entries) entry.index = entry.parent_id ? seen[*entry.parent_id]++ : top_level++;
}

Checked<void> check_bookmark_folder(Connection& connection, std::int64_t id) {
  NOMVEL_BOOKMARK_TRY(statement, connection.prepare_cached("SELECT url FROM bookmarks WHERE id = ?1"));
  auto url = query_one_row(*statement, {Param(id)}, [](const Row& row) { return row.read_optional_text(0); });
  // No row and a row with a null URL are different answers: the first is a missing entry, the
  // second a folder.
  if (!url && url.error().kind() == StoreError::Kind::NoRow) return refusal<void>(BookmarkError::Missing);
  if (!url) return std::unexpected(std::move(url.error()));
  if (*url) return refusal<void>(BookmarkError::Invalid);
  return {};
}

// The walk starts from the given id itself at depth 1, so a top-level entry has depth 1. The bound
// on `up.depth` lets it go one step beyond the limit, which is enough to show an excess, and also
// ends it should the parent links form a loop, since UNION ALL drops no repeats.
StoreResult<std::int64_t> bookmark_depth(Connection& connection, std::int64_t id) {
  return one_integer(connection,
                     "WITH RECURSIVE up(id, depth) AS (SELECT ?1, 1 UNION ALL "
                     "SELECT b.parent_id, up.depth + 1 FROM up JOIN bookmarks b ON b.id = up.id "
                     "WHERE b.parent_id IS NOT NULL AND up.depth <= ?2) SELECT max(depth) FROM up",
                     {Param(id), Param(kMaxBookmarkDepth)});
}

// A link or an empty folder has height 1, and each level of children adds one. The bound works as
// in `bookmark_depth`: counting stops one above the limit.
StoreResult<std::int64_t> bookmark_height(Connection& connection, std::int64_t id) {
  return one_integer(connection,
                     "WITH RECURSIVE down(id, height) AS (SELECT ?1, 1 UNION ALL "
                     "SELECT b.id, down.height + 1 FROM down JOIN bookmarks b ON b.parent_id = down.id "
                     "WHERE down.height <= ?2) SELECT max(height) FROM down",
                     {Param(id), Param(kMaxBookmarkDepth)});
}

Checked<std::int64_t> insert_bookmark(Connection& connection, std::optional<std::int64_t> parent,
                                      std::string_view title, std::optional<std::string_view> url,
                                      std::int64_t added_at) {
  if (parent) {
    NOMVEL_BOOKMARK_TRY(folder, check_bookmark_folder(connection, *parent));
    if (!*folder) return refusal<std::int64_t>(folder->error());
    NOMVEL_BOOKMARK_TRY(depth, bookmark_depth(connection, *parent));
    // The new entry would sit one level below its parent, so a parent already at the maximum depth
    // can take no children, links included.
    if (*depth > kMaxBookmarkDepth - 1) return refusal<std::int64_t>(BookmarkError::Full);
  }
  NOMVEL_BOOKMARK_TRY(count, one_integer(connection, "SELECT count(*) FROM bookmarks", {}));
  if (*count > kMaxBookmarks - 1) return refusal<std::int64_t>(BookmarkError::Full);
  NOMVEL_BOOKMARK_TRY(statement, connection.prepare_cached(kInsertBookmarkSql));
  // The parameters follow the numbering in `kInsertBookmarkSql`, where the parent also selects the
  // siblings whose highest position is continued. A null parent works there because the query
  // compares with IS.
  NOMVEL_BOOKMARK_TRY(inserted, statement->execute({Param(parent), Param(title), Param(url), Param(added_at)}));
  return connection.last_insert_rowid();
}

Checked<void> move_bookmark(Connection& connection, std::int64_t id, std::optional<std::int64_t> new_parent,
                            std::uint32_t index, IndexRule rule) {
  NOMVEL_BOOKMARK_TRY(kind, connection.prepare("SELECT url IS NULL FROM bookmarks WHERE id = ?1"));
  auto is_folder = query_one_row(*kind, {Param(id)}, [](const Row& row) { return row.read_flag(0); });
  if (!is_folder && is_folder.error().kind() == StoreError::Kind::NoRow) return refusal<void>(BookmarkError::Missing);
  if (!is_folder) return std::unexpected(std::move(is_folder.error()));

  if (new_parent) {
    NOMVEL_BOOKMARK_TRY(folder, check_bookmark_folder(connection, *new_parent));
    if (!*folder) return refusal<void>(folder->error());
    // The new parent and its ancestors, each once: the moved entry among them would hang it below itself.
    NOMVEL_BOOKMARK_TRY(cycle, one_integer(connection,
                                           "WITH RECURSIVE chain(id) AS (SELECT ?1 UNION "
                                           "SELECT b.parent_id FROM chain JOIN bookmarks b ON b.id = chain.id "
                                           "WHERE b.parent_id IS NOT NULL) "
                                           "SELECT EXISTS (SELECT 1 FROM chain WHERE id = ?2)",
                                           {Param(*new_parent), Param(id)}));
    // Refused before any depth is measured. UNION drops ids already seen, so the chain query ends
    // even on looping parent links. Moving a folder into itself counts too, since the chain begins
    // with the new parent.
    if (*cycle != 0) return refusal<void>(BookmarkError::Cycle);
    NOMVEL_BOOKMARK_TRY(depth, bookmark_depth(connection, *new_parent));
    NOMVEL_BOOKMARK_TRY(height, bookmark_height(connection, id));
    // The whole subtree moves, so its deepest entry ends up at the parent's depth plus the
    // subtree's height. With a limit of 32, a folder of height 3 fits under a parent at depth 29,
    // but not at 30. A move to the top level skips this, as nothing can lie shallower.
    if (*depth + *height > kMaxBookmarkDepth) return refusal<void>(BookmarkError::Full);
  }

  // The destination's entries without the moved one, so the index means the place after removal,
  // even within the same parent. Moving A in A, B, C to index 2 leaves B, C and gives B, C, A.
  std::vector<Sibling> siblings;
  {
    NOMVEL_BOOKMARK_TRY(list, connection.prepare_cached("SELECT id, url IS NULL FROM bookmarks "
                                                        "WHERE parent_id IS ?1 AND id != ?2 ORDER BY position, id"));
    const Param params[] = {Param(new_parent), Param(id)};
    NOMVEL_BOOKMARK_TRY(rows, read_all_rows(*list, params, read_sibling));
    siblings = std::move(*rows);
  }
  std::vector<std::int64_t> order;
  order.reserve(siblings.size() + 1);
  for (const Sibling& sibling : siblings) order.push_back(sibling.id);
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(insertion_point(siblings, *is_folder, index, rule)), id);

  // Runs for a move within the same parent as well, where it leaves the parent as it was.
  NOMVEL_BOOKMARK_TRY(reparented,
                      connection.execute("UPDATE bookmarks SET parent_id = ?2 WHERE id = ?1", {id, Param(new_parent)}));
  NOMVEL_BOOKMARK_TRY(update, connection.prepare_cached("UPDATE bookmarks SET position = ?2 WHERE id = ?1"));
  // Every entry of the destination is rewritten, the moved one included, which closes gaps and
  // resolves equal positions. The cost grows with the number of siblings.
  for (std::size_t position = 0; position < order.size(); ++position) {
    NOMVEL_BOOKMARK_TRY(placed, update->execute({Param(order[position]), Param(static_cast<std::int64_t>(position))}));
  }
  return {};
}

}  // namespace nomvel::store::bookmarks
