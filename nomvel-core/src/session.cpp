#include "nomvel/core/session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nomvel/core/navigation.hpp"

namespace nomvel::core {

namespace {

using ids::ItemId;
using ids::SpaceId;

constexpr std::string_view kProfileFallback = "Profile";
constexpr std::string_view kSpaceFallback = "Space";
constexpr std::string_view kFolderFallback = "Folder";

double bound_zoom(double zoom) {
  if (!std::isfinite(zoom)) return 1.0;
  return std::clamp(zoom, kSessionMinZoom, kSessionMaxZoom);
}

// Entries past a list's limit are not read at all.
template <class T>
std::span<const T> first_n(const std::vector<T>& list, std::size_t limit) {
  return std::span(list).first(std::min(list.size(), limit));
}

bool is_stored_time(std::uint64_t ms) { return ms >= kSessionMinTimeMs && ms < kSessionTimeLimitMs; }

bool same_split_tree(const SplitTree& a, const SplitTree& b) {
  if (a.node.index() != b.node.index()) return false;
  if (const auto* leaf = std::get_if<SplitLeaf>(&a.node)) return leaf->item == std::get<SplitLeaf>(b.node).item;
  const auto& x = std::get<SplitBranch>(a.node);
  const auto& y = std::get<SplitBranch>(b.node);
  return x.axis == y.axis && x.ratio == y.ratio && same_split_tree(*x.first, *y.first) &&
         same_split_tree(*x.second, *y.second);
}

std::optional<SpaceId> placement_space(const BoundedPlacement& placement) {
  if (const auto* fav = std::get_if<BoundedFavorites>(&placement)) return fav->space;
  return std::get<BoundedSpaceSection>(placement).space;
}

ItemPlacement to_item_placement(const BoundedPlacement& placement, SpaceId space) {
  if (std::holds_alternative<BoundedFavorites>(placement)) return ItemPlacement::favorites(space);
  return ItemPlacement::in_space(space, std::get<BoundedSpaceSection>(placement).section);
}

BoundedPlacement to_bounded_placement(const ItemPlacement& placement) {
  if (const auto section = placement.section()) return BoundedSpaceSection{placement.space(), *section};
  return BoundedFavorites{placement.space(), std::nullopt};
}

// The newest valid entries, at most 32, in their stored order. An entry is valid when it belongs to a kept,
// non-incognito profile and to a space of that profile, carries its session id and closing time together, and opens
// a page that may be reopened. A session id already seen on a newer entry marks an older duplicate.
std::vector<BoundedClosedTab> bound_closed_tabs(std::span<const BoundedClosedTab> entries,
                                                const ProfilesTable& profiles, const SpaceList& spaces) {
  std::vector<BoundedClosedTab> kept;
  std::vector<ids::ClosedSessionId> seen;
  for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < kSessionMaxClosedTabs; ++it) {
    const BoundedClosedTab& e = *it;
    bool duplicate = false;
    if (e.session_id) {
      duplicate = std::ranges::find(seen, *e.session_id) != seen.end();
      seen.push_back(*e.session_id);
    }
    const ProfileRecord* profile = profiles_get(profiles, e.profile);
    const Space* space = space_list_get(spaces, e.space);
    const bool valid = !duplicate && profile != nullptr && profile->kind != ProfileKind::Incognito &&
                       space != nullptr && space->profile == e.profile &&
                       e.session_id.has_value() == e.closed_at_ms.has_value() &&
                       (!e.closed_at_ms || is_stored_time(*e.closed_at_ms)) &&
                       is_public_web_or_extension_url_text(e.url);
    if (!valid) continue;
    BoundedClosedTab entry = e;
    entry.title = page_title_or_untitled(e.title);
    entry.zoom = bound_zoom(e.zoom);
    kept.push_back(std::move(entry));
  }
  std::ranges::reverse(kept);
  return kept;
}

// Builds the table item of a stored entry whose space was restored; none when the entry is dropped.
class ItemRestorer {
 public:
  std::optional<Item> restore(const BoundedItem& entry, SpaceId space) {
    const ItemPlacement placement = to_item_placement(entry.placement, space);
    if (const auto* folder = std::get_if<BoundedFolder>(&entry.kind)) {
      return Item{entry.id, entry.parent, placement, Folder{filter_display_text(folder->name, kFolderFallback)}};
    }
    if (const auto* stored = std::get_if<BoundedTab>(&entry.kind)) {
      auto url = url::parse(stored->url);
      if (!url || !is_public_web_or_extension_url(*url)) return std::nullopt;
      Tab tab;
      tab.url = std::move(*url);
      tab.title = page_title_or_untitled(stored->title);
      tab.zoom = bound_zoom(stored->zoom);
      if (stored->last_active_ms && is_stored_time(*stored->last_active_ms)) {
        tab.last_active_ms = stored->last_active_ms;
      }
      return Item{entry.id, entry.parent, placement, std::move(tab)};
    }
    // Only one settings and one extensions page per space, at the top of a space section.
    const InternalPage page = std::get<BoundedBrowserTab>(entry.kind).page;
    if (entry.parent || !placement.section() || page == InternalPage::Source) return std::nullopt;
    const std::pair key{space, page};
    if (std::ranges::find(pages_seen_, key) != pages_seen_.end()) return std::nullopt;
    pages_seen_.push_back(key);
    return Item{entry.id, std::nullopt, placement, new_item_of_kind(page)};
  }

 private:
  std::vector<std::pair<SpaceId, InternalPage>> pages_seen_;
};

bool is_tab_in_space(const ItemsTable& items, ItemId id, SpaceId space) {
  const Item* item = items_get(items, id);
  return item != nullptr && std::holds_alternative<Tab>(item->kind) && item->placement.space() == space;
}

// The saved form of a table item, or none for the tabs that are not saved.
std::optional<BoundedKind> to_bounded_kind(const Item& item) {
  if (const auto* folder = std::get_if<Folder>(&item.kind)) return BoundedFolder{folder->name};
  const Tab& tab = std::get<Tab>(item.kind);
  if (tab.content.is_web()) {
    if (!tab.url) return std::nullopt;
    return BoundedTab{std::string(tab.url->href()), tab.title, tab.zoom, tab.last_active_ms};
  }
  const auto page = tab.content.internal_page();
  if (page == InternalPage::Settings || page == InternalPage::Extensions) return BoundedBrowserTab{*page};
  return std::nullopt;  // page source and extension pages
}

// Appends an item and, in pre-order, everything under it.
void snapshot_subtree(const ItemsTable& items, ItemId id, std::vector<BoundedItem>& out) {
  const Item* item = items_get(items, id);
  if (item == nullptr) return;
  if (auto kind = to_bounded_kind(*item)) {
    out.push_back(BoundedItem{item->id, item->parent, to_bounded_placement(item->placement), std::move(*kind)});
  }
  for (const ItemId child : items_children(items, id)) snapshot_subtree(items, child, out);
}

}  // namespace

bool operator==(const BoundedSessionState& a, const BoundedSessionState& b) {
  const bool same_splits =
      a.splits.has_value() == b.splits.has_value() && (!a.splits || same_split_tree(*a.splits, *b.splits));
  return a.profiles == b.profiles && a.spaces == b.spaces && a.items == b.items &&
         a.active_space == b.active_space && a.active_item == b.active_item && same_splits &&
         a.recently_closed == b.recently_closed;
}

RestoredSession restore_session(const BoundedSessionState& state) {
  RestoredSession out;

  for (const BoundedProfile& p : first_n(state.profiles, kSessionMaxProfiles)) {
    if (p.kind == ProfileKind::Incognito) continue;
    profiles_insert(out.profiles, {p.id, filter_display_text(p.name, kProfileFallback), p.kind});
  }

  for (const BoundedSpace& s : first_n(state.spaces, kSessionMaxSpaces)) {
    if (profiles_get(out.profiles, s.profile) == nullptr) continue;
    space_list_insert(out.spaces,
                      Space{s.id, s.profile, filter_display_text(s.name, kSpaceFallback), sanitize_space_look(s.look)});
  }

  // In stored order, so that a parent is in the table before its children.
  ItemRestorer restorer;
  for (const BoundedItem& entry : first_n(state.items, kSessionMaxItems)) {
    const auto space = placement_space(entry.placement);
    if (!space || space_list_get(out.spaces, *space) == nullptr) continue;
    if (auto item = restorer.restore(entry, *space)) items_insert(out.items, std::move(*item));
  }

  if (state.active_space && space_list_get(out.spaces, *state.active_space) != nullptr) {
    out.active_space = state.active_space;
    if (state.active_item && is_tab_in_space(out.items, *state.active_item, *out.active_space)) {
      out.active_item = state.active_item;
    }
    if (state.splits && split_tree_is_valid_for_space(*state.splits, out.items, out.spaces, *out.active_space)) {
      out.split = split_tree_clone(*state.splits);
    }
  }

  out.recently_closed = bound_closed_tabs(state.recently_closed, out.profiles, out.spaces);
  return out;
}

BoundedSessionState snapshot_session(const ProfilesTable& profiles, const SpaceList& spaces, const ItemsTable& items,
                                     std::optional<SpaceId> active_space, std::optional<ItemId> active_item,
                                     const SplitTree* split, std::span<const BoundedClosedTab> recently_closed) {
  BoundedSessionState out;
  for (const auto id : profiles.order) {
    const ProfileRecord* p = profiles_get(profiles, id);
    if (p == nullptr || p->kind == ProfileKind::Incognito) continue;
    out.profiles.push_back({p->id, p->name, p->kind});
  }
  const auto profile_saved = [&](ids::ProfileId id) {
    return std::ranges::find(out.profiles, id, &BoundedProfile::id) != out.profiles.end();
  };

  for (const SpaceId id : spaces.order()) {
    const Space* s = space_list_get(spaces, id);
    if (s == nullptr || !profile_saved(s->profile)) continue;
    out.spaces.push_back({s->id, s->profile, s->name, s->look});
  }

  for (const BoundedSpace& space : out.spaces) {
    for (const ItemPlacement placement :
         {ItemPlacement::favorites(space.id), ItemPlacement::in_space(space.id, ItemSection::Pinned),
          ItemPlacement::in_space(space.id, ItemSection::Today)}) {
      for (const ItemId root : items_root_children(items, placement)) snapshot_subtree(items, root, out.items);
    }
  }
  const auto item_saved = [&](ItemId id) {
    return std::ranges::find(out.items, id, &BoundedItem::id) != out.items.end();
  };

  if (active_space && std::ranges::find(out.spaces, *active_space, &BoundedSpace::id) != out.spaces.end()) {
    out.active_space = active_space;
    if (active_item && item_saved(*active_item) && is_tab_in_space(items, *active_item, *active_space)) {
      out.active_item = active_item;
    }
    if (split && split_tree_is_valid_for_space(*split, items, spaces, *active_space) &&
        std::ranges::all_of(split_tree_leaves(*split), item_saved)) {
      out.splits = split_tree_clone(*split);
    }
  }

  out.recently_closed = bound_closed_tabs(recently_closed, profiles, spaces);
  return out;
}

BoundedSessionState bound_session(const BoundedSessionState& state) {
  const RestoredSession r = restore_session(state);
  return snapshot_session(r.profiles, r.spaces, r.items, r.active_space, r.active_item,
                          r.split ? &*r.split : nullptr, r.recently_closed);
}

}  // namespace nomvel::core
