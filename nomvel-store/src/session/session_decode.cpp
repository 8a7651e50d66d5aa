// Decoding a stored snapshot text into the session model, and the bounds a session must keep to be stored.

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using core::BoundedFavorites;
using core::BoundedItem;
using core::BoundedSessionState;
using core::BoundedSpace;
using core::BoundedSpaceSection;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace session_decode {

bool visit_layout(const core::SplitTree& node, std::size_t depth, std::size_t& visited) {
  if (depth > core::kSplitTreeMaxDepth || visited >= kSessionSplitLayoutMaxNodes) return false;
  ++visited;
  const auto* branch = std::get_if<core::SplitBranch>(&node.node);
  if (branch == nullptr) return true;
  if (!std::isfinite(branch->ratio) || branch->ratio < core::kSplitMinRatio || branch->ratio > core::kSplitMaxRatio) {
    return false;
  }
  return visit_layout(*branch->first, depth + 1, visited) && visit_layout(*branch->second, depth + 1, visited);
}

template <class T, class Check>
bool all_within(const std::vector<T>& list, std::size_t limit, Check check) {
  return list.size() <= limit && std::all_of(list.begin(), list.end(), check);
}

// The three groups of one space, in output order.
struct SpaceGroups {
  std::vector<BoundedItem> favorites;
  std::vector<BoundedItem> pinned;
  std::vector<BoundedItem> today;
};

// Favourites that older sessions shared across a profile's spaces become each space's own: the anchor space's
// favourites are copied to the profile's other spaces, profile by profile in identifier order, while the session
// stays within its item limit (a profile whose copies would not fit is left as it is). Items are then grouped
// space by space (favourites, pinned, today) with the items of unknown spaces last.
std::vector<BoundedItem> convert_session_essentials(std::vector<BoundedItem> items, const std::vector<BoundedSpace>& spaces,
                                                    const std::map<ProfileId, SpaceId>& anchors) {
  std::size_t budget = items.size() >= core::kSessionMaxItems ? 0 : core::kSessionMaxItems - items.size();
  std::unordered_map<SpaceId, SpaceGroups> groups;
  for (const auto& space : spaces) groups.try_emplace(space.id);
  std::vector<BoundedItem> remainder;
  for (auto& item : items) {
    const SpaceId* space = nullptr;
    if (const auto* favorites = std::get_if<BoundedFavorites>(&item.placement); favorites && favorites->space) {
      space = &*favorites->space;
    } else if (const auto* section = std::get_if<BoundedSpaceSection>(&item.placement)) {
      space = &section->space;
    }
    const auto group = space ? groups.find(*space) : groups.end();
    if (group == groups.end()) {
      remainder.push_back(std::move(item));
      continue;
    }
    auto& target = std::holds_alternative<BoundedFavorites>(item.placement) ? group->second.favorites
                   : std::get<BoundedSpaceSection>(item.placement).section == core::ItemSection::Pinned
                       ? group->second.pinned
                       : group->second.today;
    target.push_back(std::move(item));
  }

  for (const auto& [profile, source] : anchors) {  // ascending profile identifiers
    const auto& shared = groups[source].favorites;
    std::vector<SpaceId> targets;
    for (const auto& space : spaces)
      if (space.profile == profile && space.id != source) targets.push_back(space.id);
    const std::size_t needed = shared.size() * targets.size();
    if (shared.empty() || needed > budget) continue;
    budget -= needed;
    for (const auto& target : targets) {
      std::vector<BoundedItem> copies;
      std::unordered_map<ItemId, ItemId> copied;
      for (const auto& original : shared) {
        BoundedItem copy = original;
        copy.id = ItemId::generate();
        copy.placement = BoundedFavorites{target, std::nullopt};
        if (copy.parent) {
          if (const auto parent = copied.find(*copy.parent); parent != copied.end()) copy.parent = parent->second;
        }
        copied.emplace(original.id, copy.id);
        copies.push_back(std::move(copy));
      }
      groups[target].favorites = std::move(copies);
    }
  }

  std::vector<BoundedItem> out;
  for (const auto& space : spaces) {
    auto& group = groups[space.id];
    for (auto* list : {&group.favorites, &group.pinned, &group.today}) {
      for (auto& item : *list) out.push_back(std::move(item));
      list->clear();  // a space listed twice yields its items once
    }
  }
  for (auto& item : remainder) out.push_back(std::move(item));
  return out;
}

}  // namespace session_decode

bool check_session_split_layout(const core::SplitTree& tree) {
  std::size_t visited = 0;
  return session_decode::visit_layout(tree, 0, visited);
}

bool check_session_state_bounds(const BoundedSessionState& session) {
  using session_decode::all_within;
  return all_within(session.profiles, core::kSessionMaxProfiles, core::check_persisted_profile) &&
         all_within(session.spaces, core::kSessionMaxSpaces, core::check_persisted_space) &&
         all_within(session.items, core::kSessionMaxItems, core::check_persisted_item) &&
         all_within(session.recently_closed, core::kSessionMaxClosedTabs, core::check_persisted_closed_tab) &&
         (!session.splits || check_session_split_layout(*session.splits));
}

std::expected<BoundedSessionState, SessionDecodingFailure> decode_session_snapshot(std::string_view text,
                                                                                  std::int64_t schema_version) {
  const auto refused = std::unexpected(SessionDecodingFailure{});
  if (schema_version != 1 && schema_version != 2) return refused;
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return refused;
  auto document = json::read<BoundedSessionState>(text, kSessionReadOptions);
  if (!document) return refused;

  std::map<ProfileId, SpaceId> anchors;
  std::vector<BoundedItem> items;
  items.reserve(document->items.size());
  for (auto& item : document->items) {
    if (auto* favorites = std::get_if<BoundedFavorites>(&item.placement)) {
      if (favorites->space && favorites->profile) return refused;  // neither form
      if (favorites->space && schema_version != 2) return refused;
      if (favorites->profile) {
        if (schema_version != 1) return refused;
        const auto anchor = std::find_if(document->spaces.begin(), document->spaces.end(),
                                         [&](const BoundedSpace& space) { return space.profile == *favorites->profile; });
        if (anchor == document->spaces.end()) continue;  // a profile without spaces has nowhere to keep it
        anchors.emplace(*favorites->profile, anchor->id);
        item.placement = BoundedFavorites{anchor->id, std::nullopt};
      }
    }
    items.push_back(std::move(item));
  }
  if (!anchors.empty()) {
    items = session_decode::convert_session_essentials(std::move(items), document->spaces, anchors);
  }
  document->items = std::move(items);
  return std::move(*document);
}

}  // namespace nomvel::store
