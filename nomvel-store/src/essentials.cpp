/*
 * Copies the favorites of one chosen space per profile into that profile's other spaces and
 * returns the session's items regrouped by space. essentials_map picks the first listed space of a
 * profile as the source, in the map form that apply_session_essentials takes as its shared
 * argument. Items are first sorted into groups per space, then whole favorites groups are replaced
 * by copies within the session's item limit, and last the groups are flattened into one list.
 * Grouping must finish before copying, because a source group is copied as a whole.
 */
#include "nomvel/store/essentials.hpp"

#include <unordered_map>
#include <utility>

#include "nomvel/core/session.hpp"

namespace nomvel::store {

namespace {

using core::BoundedItem;
using core::ids::ItemId;
using core::ids::SpaceId;

struct SpaceGroups {
  std::vector<BoundedItem> favorites;
  std::vector<BoundedItem> pinned;
  std::vector<BoundedItem> today;
};

// The copies of one source group for one target space, in group order; a parent copied earlier in the same pass is
// replaced by its copy.
std::vector<BoundedItem> copy_favorites(const std::vector<BoundedItem>& source, SpaceId target,
                                        const std::function<ItemId()>& fresh_item_id) {
  std::vector<BoundedItem> copies;
  copies.reserve(source.size());
  std::unordered_map<ItemId, ItemId> copied;
  for (const BoundedItem& item : source) {
    BoundedItem copy = item;
    copy.id = fresh_item_id();
    copy.placement = core::BoundedFavorites{target, std::nullopt};
    // The lookup sees only items handled before this one, so a parent has to stand ahead of its
    // children in the source group for the link to move to the copy.
    if (copy.parent) {
      if (const auto it = copied.find(*copy.parent); it != copied.end()) copy.parent = it->second;
    }
    copied.emplace(item.id, copy.id);
    copies.push_back(std::move(copy));
  }
  return copies;
}

}  // namespace

SharedFavorites essentials_map(std::span<const core::BoundedProfile> profiles,
                               std::span<const core::BoundedSpace> spaces) {
  SharedFavorites map;
  for (const core::BoundedProfile& profile : profiles) {
    for (const core::BoundedSpace& space : spaces) {
      // The break makes list order decide: with spaces A and B of one profile, in that order, A is
      // the source. A profile without a space gets no entry.
      if (space.profile != profile.id) continue;
      map.emplace(profile.id, space.id);
      break;
    }
  }
  return map;
}

std::vector<BoundedItem> apply_session_essentials(std::vector<BoundedItem> items,
                                                  std::span<const core::BoundedSpace> spaces,
                                                  const SharedFavorites& shared,
                                                  const std::function<ItemId()>& fresh_item_id) {
  // The subtraction is unsigned, so a list already at or over the limit must take the zero branch
  // or the budget would wrap to a huge number.
  std::size_t budget = items.size() >= core::kSessionMaxItems ? 0 : core::kSessionMaxItems - items.size();

  // A space listed twice keeps its first position; the later one stays empty.
  std::unordered_map<SpaceId, std::size_t> position;
  for (std::size_t i = 0; i < spaces.size(); ++i) position.emplace(spaces[i].id, i);

  std::vector<SpaceGroups> groups(spaces.size());
  std::size_t added = 0;
  std::vector<BoundedItem> remainder;
  for (BoundedItem& item : items) {
    std::optional<SpaceId> space;
    if (const auto* fav = std::get_if<core::BoundedFavorites>(&item.placement)) {
      space = fav->space;
    } else {
      space = std::get<core::BoundedSpaceSection>(item.placement).space;
    }
    const auto at = space ? position.find(*space) : position.end();
    // An item whose space is unset or not listed is kept rather than dropped, and ends up after
    // all groups.
    if (at == position.end()) {
      remainder.push_back(std::move(item));
      continue;
    }
    SpaceGroups& g = groups[at->second];
    if (std::holds_alternative<core::BoundedFavorites>(item.placement)) {
      g.favorites.push_back(std::move(item));
    } else if (std::get<core::BoundedSpaceSection>(item.placement).section == core::ItemSection::Pinned) {
      g.pinned.push_back(std::move(item));
    } else {
      g.today.push_back(std::move(item));
    }
  }

  for (const auto& [profile, source_space] : shared) {
    const auto source = position.find(source_space);
    if (source == position.end() || groups[source->second].favorites.empty()) continue;
    std::vector<std::size_t> targets;
    for (std::size_t i = 0; i < spaces.size(); ++i) {
      // The position test skips the later entry of a space listed twice, which would otherwise
      // receive copies under the same space id.
      if (spaces[i].profile == profile && spaces[i].id != source_space && position.at(spaces[i].id) == i) {
        targets.push_back(i);
      }
    }
    const std::size_t copies = groups[source->second].favorites.size() * targets.size();
    // A profile is served completely or not at all: 4 favorites for 3 targets need 12 places, and
    // with 10 left none is copied. A later profile with a smaller need may still fit.
    if (copies > budget) continue;
    budget -= copies;
    added += copies;
    for (const std::size_t target : targets) {
      // The assignment discards the favorites the target held before. The budget is not credited
      // for them, so the result still stays within the limit.
      groups[target].favorites = copy_favorites(groups[source->second].favorites, spaces[target].id, fresh_item_id);
    }
  }

  std::vector<BoundedItem> out;
  out.reserve(items.size() + added);
  for (SpaceGroups& g : groups) {
    for (auto* group : {&g.favorites, &g.pinned, &g.today}) {
      for (BoundedItem& item : *group) out.push_back(std::move(item));
    }
  }
  for (BoundedItem& item : remainder) out.push_back(std::move(item));
  return out;
}

std::vector<BoundedItem> apply_session_essentials(std::vector<BoundedItem> items,
                                                  std::span<const core::BoundedSpace> spaces,
                                                  const SharedFavorites& shared) {
  return apply_session_essentials(std::move(items), spaces, shared, [] { return ItemId::generate(); });
}

}  // namespace nomvel::store
