// Decoding a stored snapshot text into the session model, and the bounds a session must keep to be stored.

#include <algorithm>
#include <map>
#include <vector>

#include "nomvel/json/json.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/essentials.hpp"
#include "nomvel/store/session/session_load.hpp"

namespace nomvel::store {

using core::BoundedFavorites;
using core::BoundedItem;
using core::BoundedSessionState;
using core::BoundedSpace;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace session_decode {

// Walks depth first and stops at the first broken rule. The root has depth 0, so a node at exactly
// kSplitTreeMaxDepth still passes. `visited` is shared by the whole walk, which makes the node
// limit count both subtrees together.
bool visit_layout(const core::SplitTree& node, std::size_t depth, std::size_t& visited) {
  if (depth > core::kSplitTreeMaxDepth || visited >= kSessionSplitLayoutMaxNodes) return false;
  ++visited;
  const auto* branch = std::get_if<core::SplitBranch>(&node.node);
  if (branch == nullptr) return true;
  if (!core::split_ratio_within_limits(branch->ratio)) return false;
  return visit_layout(*branch->first, depth + 1, visited) && visit_layout(*branch->second, depth + 1, visited);
}

// The size is compared first, so an overlong list is refused without running `check` on its
// elements. An empty list passes.
template <class T, class Check>
bool all_within(const std::vector<T>& list, std::size_t limit, Check check) {
  return list.size() <= limit && std::all_of(list.begin(), list.end(), check);
}

}  // namespace session_decode

bool check_session_split_layout(const core::SplitTree& tree) {
  std::size_t visited = 0;
  return session_decode::visit_layout(tree, 0, visited);
}

// A session without splits passes the layout part, and the first list that fails ends the check.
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
  // Runs on the raw text before the parser builds any model from it.
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return refused;
  auto document = read_browser_session_json(text);
  if (!document) return refused;

  std::map<ProfileId, SpaceId> anchors;
  std::vector<BoundedItem> items;
  items.reserve(document->items.size());
  for (auto& item : document->items) {
    if (auto* favorites = std::get_if<BoundedFavorites>(&item.placement)) {
      // Version 1 places favorites by profile and version 2 by space, so a placement with both, or
      // with the other version's form, refuses the whole snapshot.
      if (favorites->space && favorites->profile) return refused;  // neither form
      if (favorites->space && schema_version != 2) return refused;
      if (favorites->profile) {
        if (schema_version != 1) return refused;
        // The first space in document order wins: if spaces A and B both belong to profile P, P's
        // favorites all move to A.
        const auto anchor = std::find_if(document->spaces.begin(), document->spaces.end(),
                                         [&](const BoundedSpace& space) { return space.profile == *favorites->profile; });
        if (anchor == document->spaces.end()) continue;  // a profile without spaces has nowhere to keep it
        // `favorites` points into item.placement, so the profile must be read here, before the
        // next line overwrites it.
        anchors.emplace(*favorites->profile, anchor->id);
        item.placement = BoundedFavorites{anchor->id, std::nullopt};
      }
    }
    items.push_back(std::move(item));
  }
  // Anchors exist only if a profile placement was converted, so version 2 items skip this step.
  if (!anchors.empty()) {
    items = apply_session_essentials(std::move(items), document->spaces, anchors);
  }
  document->items = std::move(items);
  return std::move(*document);
}

}  // namespace nomvel::store
