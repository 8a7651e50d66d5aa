// Converting the older per-profile session tables into the session model.

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "nomvel/store/session/session_load.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/legacy/legacy_split.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/session/compatibility_session.hpp"
#include "nomvel/store/session/legacy_session.hpp"
#include "nomvel/core/items.hpp"

namespace nomvel::store {

using core::BoundedItem;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace compatibility {

// One validated items row, held between read_items, which checks ids, placement and kind, and
// walk_compatibility_item_tree, which needs position, read_order and parent to build the final
// order. BoundedItem has no position, so after the walk an item's place in the vector is its
// order.
struct ItemRow {
  ItemId id;
  std::optional<ItemId> parent;
  core::BoundedPlacement placement;
  std::int64_t position = 0;
  std::size_t read_order = 0;  // equal positions keep the order the rows were read in
  core::BoundedKind kind;
};

StoreResult<std::int64_t> count_rows(Connection& connection, std::string_view sql) {
  return count_by_statement(connection, sql);
}

// Counts first, then reads with the size limits inside the SQL, then compares the two numbers. An
// oversized name or id is thus filtered out before its text is loaded, and still fails the
// conversion instead of silently losing a space. The room argument is the largest number of spaces
// accepted, and profile is stamped on each space because the query reads no owner column.
StoreResult<std::vector<core::BoundedSpace>> read_spaces(Connection& db, ProfileId profile, std::size_t room) {
  auto count = count_rows(db, "SELECT count(*) FROM spaces");
  if (!count) return std::unexpected(std::move(count.error()));
  if (static_cast<std::uint64_t>(*count) > room) {
    return std::unexpected(store_error_text("compatibility spaces exceed persistence limit"));
  }
  // SQLite's length() counts characters for text, so the cast to BLOB is what makes these byte
  // limits. A NULL id or name makes the condition NULL, which drops the row and shows up in the
  // count check below. The order by position matters later: the first space receives the
  // favorites, and the containers are walked in this order.
  auto statement = db.prepare(
      "SELECT id, name FROM spaces WHERE length(CAST(id AS BLOB)) <= 26 AND length(CAST(name AS BLOB)) <= ?1 "
      "ORDER BY position LIMIT ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto cursor = RowCursor::bind(*statement, {Param(core::kSessionNameMaxBytes), Param(room)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<core::BoundedSpace> spaces;
  for (;;) {
    auto row = next_mapped_row(*cursor, [&](const Row& r) -> StoreResult<core::BoundedSpace> {
      auto id = r.read_text(0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto name = r.read_text(1);
      if (!name) return std::unexpected(std::move(name.error()));
      const auto space = SpaceId::parse_canonical(*id);
      if (!space) return std::unexpected(store_error_text("compatibility space has an invalid id"));
      return core::BoundedSpace{*space, profile, std::move(*name), {}};
    });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    spaces.push_back(std::move(**row));
  }
  // With 3 rows counted and one name over the limit, 2 spaces arrive here and the whole read
  // fails.
  if (spaces.size() != static_cast<std::uint64_t>(*count)) {
    return std::unexpected(store_error_text("compatibility space rows were filtered by persistence limits"));
  }
  return spaces;
}

// Follows the same count, filtered read and compare pattern as read_spaces. The spaces must
// already be read, since they validate each space id and give favorites a home. Parents are only
// parsed here; whether they exist and form a tree is settled by the walk.
StoreResult<std::vector<ItemRow>> read_items(Connection& db, const std::vector<core::BoundedSpace>& spaces,
                                             std::size_t room) {
  auto count = count_items(db);
  if (!count) return std::unexpected(std::move(count.error()));
  if (static_cast<std::uint64_t>(*count) > room) {
    return std::unexpected(store_error_text("compatibility items exceed persistence limit"));
  }
  // There is no ORDER BY: the rows come in whatever order SQLite yields them, and the walk sorts
  // them by position. The nullable columns need their own IS NULL branch, because length(NULL) is
  // NULL and would otherwise filter out legitimate rows such as tabs without a name.
  auto statement = db.prepare(
      "SELECT id, parent_id, space_id, section, position, kind, name, url, title, zoom FROM items "
      "WHERE length(CAST(id AS BLOB)) <= 26 "
      "  AND (parent_id IS NULL OR length(CAST(parent_id AS BLOB)) <= 26) "
      "  AND (space_id IS NULL OR length(CAST(space_id AS BLOB)) <= 26) "
      "  AND length(CAST(section AS BLOB)) <= 16 AND length(CAST(kind AS BLOB)) <= 16 "
      "  AND (name IS NULL OR length(CAST(name AS BLOB)) <= ?1) "
      "  AND (url IS NULL OR length(CAST(url AS BLOB)) <= ?2) "
      "  AND (title IS NULL OR length(CAST(title AS BLOB)) <= ?3) "
      "LIMIT ?4");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto cursor = RowCursor::bind(*statement, {Param(core::kSessionNameMaxBytes), Param(core::kSessionUrlMaxBytes),
                                             Param(core::kSessionTitleMaxBytes), Param(room)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  std::vector<ItemRow> items;
  for (;;) {
    auto row = next_mapped_row(*cursor, [&](const Row& r) -> StoreResult<ItemRow> {
      ItemRow item;
      auto id = r.read_text(0);
      auto parent = r.read_optional_text(1);
      auto space = r.read_optional_text(2);
      auto section = r.read_text(3);
      auto position = r.read_i64(4);
      auto kind = r.read_text(5);
      auto name = r.read_optional_text(6);
      auto url = r.read_optional_text(7);
      auto title = r.read_optional_text(8);
      auto zoom = r.read_real(9);
      // The columns are all read before any result is tested, and the first failure in column
      // order is the one returned. No value may be dereferenced above this loop.
      for (const StoreError* e : {id ? nullptr : &id.error(), parent ? nullptr : &parent.error(),
                                  space ? nullptr : &space.error(), section ? nullptr : &section.error(),
                                  position ? nullptr : &position.error(), kind ? nullptr : &kind.error(),
                                  name ? nullptr : &name.error(), url ? nullptr : &url.error(),
                                  title ? nullptr : &title.error(), zoom ? nullptr : &zoom.error()}) {
        if (e != nullptr) return std::unexpected(*e);
      }
      const auto item_id = ItemId::parse_canonical(*id);
      if (!item_id) return std::unexpected(store_error_text("compatibility item has an invalid id"));
      item.id = *item_id;
      if (*parent) {
        const auto parent_id = ItemId::parse_canonical(**parent);
        if (!parent_id) return std::unexpected(store_error_text("compatibility item has an invalid parent id"));
        item.parent = *parent_id;
      }
      // Two shapes are accepted: favorites without a space, or pinned/today with a known one. A
      // favorites row that names a space, or a pinned row without one, falls through to the
      // placement error.
      if (!*space && *section == "favorites") {
        if (spaces.empty()) return std::unexpected(store_error_text("compatibility essentials have no space to belong to"));
        // The old tables keep favorites per profile, while the session model ties them to a space,
        // so they go to the first space by position.
        item.placement = core::BoundedFavorites{spaces.front().id, std::nullopt};
      } else if (*space && (*section == "pinned" || *section == "today")) {
        const auto space_id = SpaceId::parse_canonical(**space);
        const bool known = space_id && std::any_of(spaces.begin(), spaces.end(),
                                                   [&](const core::BoundedSpace& s) { return s.id == *space_id; });
        if (!known) return std::unexpected(store_error_text("compatibility item has an invalid space id"));
        item.placement = core::BoundedSpaceSection{
            *space_id, *section == "pinned" ? core::ItemSection::Pinned : core::ItemSection::Today};
      } else {
        return std::unexpected(store_error_text("compatibility item has an invalid placement"));
      }
      // A tab must have a url and no name, a folder a name and no url. A row with both set, or
      // neither, is refused whatever its kind says. The title and zoom of a folder row are read
      // but not carried over.
      if (*kind == "tab" && *url && !*name) {
        item.kind = core::BoundedTab{std::move(**url), core::page_title_or_untitled(title->value_or("")), *zoom, std::nullopt};
      } else if (*kind == "folder" && *name && !*url) {
        item.kind = core::BoundedFolder{std::move(**name)};
      } else {
        return std::unexpected(store_error_text("compatibility item has an invalid kind"));
      }
      item.position = *position;
      // The row is appended after this mapping returns, so the current size is its index: 0 for
      // the first row, 1 for the second.
      item.read_order = items.size();
      return item;
    });
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    items.push_back(std::move(**row));
  }
  if (items.size() != static_cast<std::uint64_t>(*count)) {
    return std::unexpected(store_error_text("compatibility item rows were filtered by persistence limits"));
  }
  return items;
}

// Orders the items container by container, each folder followed by its children, depth first.
StoreResult<std::vector<BoundedItem>> walk_compatibility_item_tree(std::vector<ItemRow> rows,
                                                                   const std::vector<core::BoundedSpace>& spaces,
                                                                   std::size_t room) {
  // std::sort is not stable, so read_order has to be part of the key. Positions 5, 2, 5 read as
  // rows 0, 1, 2 come out as rows 1, 0, 2.
  std::sort(rows.begin(), rows.end(), [](const ItemRow& a, const ItemRow& b) {
    return std::pair(a.position, a.read_order) < std::pair(b.position, b.read_order);
  });
  // Both maps hold pointers into rows, so rows must be neither reordered nor resized from here on;
  // that is why the sort comes first. Filling them in sorted order also leaves each list of
  // siblings sorted.
  std::map<LegacyContainerKey, std::vector<const ItemRow*>> roots;
  std::unordered_map<ItemId, std::vector<const ItemRow*>> children;
  for (const auto& row : rows) {
    if (row.parent) {
      // The parent is not looked up here. Children of an id that does not exist stay in this map
      // unvisited and are caught by the final size check.
      children[*row.parent].push_back(&row);
    } else {
      roots[legacy_container_of(row.placement)].push_back(&row);
    }
  }
  std::vector<BoundedItem> out;
  std::unordered_set<ItemId> taken;
  for (const LegacyContainerKey& container : list_space_containers(spaces)) {
    const auto group = roots.find(container);
    if (group == roots.end()) continue;
    std::vector<std::pair<const ItemRow*, std::size_t>> stack;
    // Pushed in reverse so that the lowest position is popped first. For roots A, B, where folder
    // A holds C, D, the stack gives A, then C, D, then B.
    for (auto it = group->second.rbegin(); it != group->second.rend(); ++it) stack.emplace_back(*it, 0);
    while (!stack.empty() && taken.size() < room) {
      const auto [row, depth] = stack.back();
      stack.pop_back();
      // An id already taken is skipped instead of being reported here. Two rows sharing an id
      // therefore leave taken smaller than rows, which fails the check after the loop.
      if (depth > core::kSplitTreeMaxDepth || !taken.insert(row->id).second) continue;
      out.push_back(BoundedItem{row->id, row->parent, row->placement, row->kind});
      // Only folders are descended into, and not at the maximum depth. A child stored under a tab,
      // or one level too deep, is never pushed and so counts as missing at the end.
      if (!std::holds_alternative<core::BoundedFolder>(row->kind) || depth >= core::kSplitTreeMaxDepth) continue;
      const auto kids = children.find(row->id);
      if (kids == children.end()) continue;
      for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
        // A child has to sit in the same space and section as its folder. One with a different
        // placement is left unvisited, which makes the walk fail instead of moving the item.
        if ((*it)->placement == row->placement) stack.emplace_back(*it, depth + 1);
      }
    }
  }
  // One comparison covers the broken shapes, since each leaves some row unvisited. If A and B name
  // each other as parent, neither is a root, so taken holds 0 ids against 2 rows.
  if (taken.size() != rows.size()) {
    return std::unexpected(store_error_text("compatibility item tree is dangling, cyclic, or too deep"));
  }
  return out;
}

// Copies the active space, active item and split tree into session. NULL columns leave the
// matching session field as it was. Fields are assigned as they pass, so an error on a later one
// leaves the earlier ones set.
StoreResult<void> read_focus(Connection& db, const std::vector<core::BoundedSpace>& spaces,
                             const std::vector<BoundedItem>& items, core::BoundedSessionState& session) {
  auto focus = read_focus_row(db);
  if (!focus) {
    if (focus.error().kind() == StoreError::Kind::NoRow) {
      return std::unexpected(store_error_text("compatibility focus row is missing"));
    }
    return std::unexpected(std::move(focus.error()));
  }
  // BoundedText separates a NULL column from one whose text was withheld: not null yet without a
  // value means the stored text was over the limit.
  const auto too_long = [](const BoundedText& text) { return !text.is_null && !text.value; };
  if (too_long(focus->active_space)) return std::unexpected(store_error_text("compatibility active space exceeds persistence limit"));
  if (too_long(focus->active_item)) return std::unexpected(store_error_text("compatibility active item exceeds persistence limit"));
  if (too_long(focus->splits)) return std::unexpected(store_error_text("compatibility split tree exceeds persistence limit"));
  if (focus->active_space.value) {
    const auto id = SpaceId::parse_canonical(*focus->active_space.value);
    if (!id || std::none_of(spaces.begin(), spaces.end(), [&](const auto& s) { return s.id == *id; })) {
      return std::unexpected(store_error_text("compatibility focus has an invalid active space"));
    }
    session.active_space = *id;
  }
  if (focus->active_item.value) {
    const auto id = ItemId::parse_canonical(*focus->active_item.value);
    // Checked against the walked items of this profile alone, so the active item cannot point into
    // another profile.
    if (!id || std::none_of(items.begin(), items.end(), [&](const auto& i) { return i.id == *id; })) {
      return std::unexpected(store_error_text("compatibility focus has an invalid active item"));
    }
    session.active_item = *id;
  }
  if (focus->splits.value) {
    auto tree = read_legacy_split_text(*focus->splits.value);
    if (!tree) return std::unexpected(store_error_text("compatibility focus has an invalid split tree"));
    session.splits = std::move(*tree);
  }
  return {};
}

}  // namespace compatibility

// Appends one profile's spaces and items to session, so repeated calls gather several profiles
// into the same state. The steps depend on each other: items need the spaces, the walk needs both,
// and the focus is checked against their results. space_room and item_room cap what this single
// call may add.
StoreResult<void> convert_compatibility_session(StoreHubState& hub, ProfileId profile, bool last_profile,
                                                core::BoundedSessionState& session, std::size_t space_room,
                                                std::size_t item_room) {
  // Without a data_dir there is no file to look for. With one, a missing file is reported under
  // its own message before the database is requested.
  if (hub.data_dir) {
    auto exists = store_file_exists(profile_database_path(*hub.data_dir, profile));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) return std::unexpected(store_error_text("compatibility profile database is missing"));
  }
  auto db = check_profile_storage_writable(hub, profile);
  if (!db) return std::unexpected(std::move(db.error()));
  auto spaces = compatibility::read_spaces(**db, profile, space_room);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  auto rows = compatibility::read_items(**db, *spaces, item_room);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto items = compatibility::walk_compatibility_item_tree(std::move(*rows), *spaces, item_room);
  if (!items) return std::unexpected(std::move(items.error()));
  // Focus is taken from the call that passes last_profile as true; other calls leave the session's
  // focus fields alone.
  if (last_profile) {
    if (auto focus = compatibility::read_focus(**db, *spaces, *items, session); !focus) return focus;
  }
  // The lists are moved out last, after read_focus has compared ids against them and the last
  // fallible step is done.
  for (auto& space : *spaces) session.spaces.push_back(std::move(space));
  for (auto& item : *items) session.items.push_back(std::move(item));
  return {};
}

// Reorders session.items into favorites, pinned and today for each space in turn, keeping the
// existing order inside a container. Items are moved out while grouping, so after a false return
// session.items may hold moved-from values and must not be used.
bool group_items_by_space(core::BoundedSessionState& session) {
  std::map<LegacyContainerKey, std::vector<BoundedItem>> groups;
  for (auto& item : session.items) {
    // legacy_container_of would file a favorites item without a space under a default SpaceId, so
    // it is refused before a key is made.
    if (const auto* favorites = std::get_if<core::BoundedFavorites>(&item.placement); favorites && !favorites->space) {
      return false;
    }
    groups[legacy_container_of(item.placement)].push_back(std::move(item));
  }
  std::vector<BoundedItem> out;
  for (const LegacyContainerKey& container : list_space_containers(session.spaces)) {
    const auto group = groups.find(container);
    if (group == groups.end()) continue;
    for (auto& item : group->second) out.push_back(std::move(item));
    // Placed groups are erased so that whatever remains belongs to a space that session.spaces
    // does not list. The check after the loop then refuses the session instead of dropping those
    // items.
    groups.erase(group);
  }
  if (!groups.empty()) return false;
  session.items = std::move(out);
  return true;
}

}  // namespace nomvel::store
