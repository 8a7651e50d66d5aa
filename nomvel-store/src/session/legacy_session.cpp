// The two older session forms converted into the current one. Any rule broken yields no session at all: the import
// that calls this reports its own failure.

#include "nomvel/store/session/legacy_session.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "nomvel/core/items.hpp"
#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/essentials.hpp"
#include "nomvel/store/legacy/legacy_split.hpp"
#include "nomvel/store/session_json.hpp"

namespace nomvel::store {

using core::BoundedItem;
using core::BoundedSessionState;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

namespace legacy_session {

// Identifier texts of the version-2 form count only in canonical form (26 upper-case digits that encode back to the
// same text), unlike those of the current snapshot.
template <class Id>
std::optional<Id> canonical(std::string_view text) {
  auto id = Id::parse_canonical(text);
  if (!id) return std::nullopt;
  return *id;
}

// An absent text is acceptable and leaves out untouched; a present one must parse. The false
// result therefore means malformed, not missing.
template <class Id>
bool canonical_optional(const std::optional<std::string>& text, std::optional<Id>& out) {
  if (!text) return true;
  out = canonical<Id>(*text);
  return out.has_value();
}

// Accepts a session only if bound_session would leave it unchanged. Whatever that function would
// trim or alter makes the conversion fail instead of being quietly adjusted.
std::optional<BoundedSessionState> if_canonical(BoundedSessionState session) {
  if (!(core::bound_session(session) == session)) return std::nullopt;
  return session;
}

// A favourites item of `profile` is kept with the active space when the profile owns it, else with the profile's
// first space.
std::optional<SpaceId> favorites_space(std::span<const core::BoundedSpace> spaces, std::optional<SpaceId> active_space,
                                       ProfileId profile) {
  if (active_space) {
    const auto active = std::ranges::find(spaces, *active_space, &core::BoundedSpace::id);
    // An active space owned by another profile is passed over. With S1 of profile P and S2 of
    // profile Q active, favourites of P go to S1. A profile without spaces yields nothing, which
    // fails the item.
    if (active != spaces.end() && active->profile == profile) return active->id;
  }
  const auto first = std::ranges::find(spaces, profile, &core::BoundedSpace::profile);
  if (first == spaces.end()) return std::nullopt;
  return first->id;
}

}  // namespace legacy_session

// Turns one stored item into the bounded form, or nothing if a field breaks a rule. spaces must
// already be complete, because the home of a favourites item is looked up in it. For a section
// item the space id is just parsed here, not searched for.
std::optional<BoundedItem> convert_legacy_item(const core::StoredItem& stored,
                                               std::span<const core::BoundedSpace> spaces,
                                               std::optional<SpaceId> active_space) {
  using legacy_session::canonical;
  BoundedItem item;
  // The profile field selects the shape: without it both space and section are required, with it
  // both must be absent.
  if (!stored.profile) {
    if (!stored.space || !stored.section) return std::nullopt;
    auto space = canonical<SpaceId>(*stored.space);
    if (!space) return std::nullopt;
    core::ItemSection section{};
    if (*stored.section == "pinned") {
      section = core::ItemSection::Pinned;
    } else if (*stored.section == "today") {
      section = core::ItemSection::Today;
    } else {
      return std::nullopt;
    }
    item.placement = core::BoundedSpaceSection{*space, section};
  } else {
    if (stored.space || stored.section) return std::nullopt;
    auto profile = canonical<ProfileId>(*stored.profile);
    if (!profile) return std::nullopt;
    auto space = legacy_session::favorites_space(spaces, active_space, *profile);
    if (!space) return std::nullopt;
    item.placement = core::BoundedFavorites{*space, std::nullopt};
  }
  // Equal presence means both or neither, and an item has to be exactly one of folder and tab.
  if (stored.folder.has_value() == stored.url.has_value()) return std::nullopt;
  if (stored.folder) {
    item.kind = core::BoundedFolder{*stored.folder};
  } else {
    // An absent and an empty title are the same page title once shown.
    item.kind = core::BoundedTab{*stored.url, core::page_title_or_untitled(stored.title.value_or("")), 1.0,
                                 std::nullopt};
  }
  if (!legacy_session::canonical_optional(stored.parent, item.parent)) return std::nullopt;
  auto id = canonical<ItemId>(stored.id);
  if (!id) return std::nullopt;
  item.id = *id;
  return item;
}

// Maps a placement to its group key: {0, 0, space} for favorites, {1, 0, space} for pinned, {1, 1,
// space} for today. list_space_containers builds the same triples by hand, so the two must change
// together or lookups will miss.
LegacyContainerKey legacy_container_of(const core::BoundedPlacement& placement) {
  if (const auto* section = std::get_if<core::BoundedSpaceSection>(&placement)) {
    return {1, static_cast<std::uint8_t>(section->section == core::ItemSection::Pinned ? 0 : 1), section->space};
  }
  // A favorites placement without a space gets the default SpaceId, so such items would share one
  // key. group_items_by_space refuses them before calling this.
  return {0, 0, std::get<core::BoundedFavorites>(placement).space.value_or(SpaceId{})};
}

// The display order of containers, three keys for each space in the order given. Two spaces S1 and
// S2 yield six keys: favorites, pinned and today of S1, then the same for S2. Callers iterate this
// list and not their map, whose order follows the key values.
std::vector<LegacyContainerKey> list_space_containers(std::span<const core::BoundedSpace> spaces) {
  std::vector<LegacyContainerKey> keys;
  keys.reserve(spaces.size() * 3);
  for (const auto& space : spaces) {
    keys.push_back({0, 0, space.id});
    keys.push_back({1, 0, space.id});
    keys.push_back({1, 1, space.id});
  }
  return keys;
}

// Gives each item a new id and redirects parent links to the new ids, tagging the results with
// batch. Parents must come before their children, as in the order the tree walk produces: a parent
// not yet seen is not in renamed, and the link keeps its old id.
std::vector<RekeyedLegacyItem> rekey_converted_items(std::vector<BoundedItem> items, core::Ulid batch) {
  std::map<ItemId, ItemId> renamed;
  std::vector<RekeyedLegacyItem> out;
  out.reserve(items.size());
  for (auto& item : items) {
    const ItemId fresh = ItemId::generate();
    // Has to run before item.id is overwritten, since the old id is the key children look up.
    // After folder F becomes F2, a later child with parent F gets parent F2.
    renamed.insert_or_assign(item.id, fresh);
    item.id = fresh;
    if (item.parent) {
      if (const auto found = renamed.find(*item.parent); found != renamed.end()) item.parent = found->second;
    }
    out.push_back({std::move(item), batch});
  }
  return out;
}

// Converts the version-2 form. The order is fixed by the lookups: the active space and the spaces
// are filled before the items, because convert_legacy_item uses both to place favourites. A single
// bad id, kind or item discards the whole session.
std::optional<BoundedSessionState> convert_stored_session(const core::StoredSession& stored) {
  using namespace legacy_session;
  // Sizes are tested before the loops, so an oversized session is refused without converting
  // anything.
  if (stored.v != 2 || stored.profiles.size() > core::kSessionMaxProfiles ||
      stored.spaces.size() > core::kSessionMaxSpaces || stored.items.size() > core::kSessionMaxItems)
    return std::nullopt;
  BoundedSessionState session;
  if (!canonical_optional(stored.active_space, session.active_space) ||
      !canonical_optional(stored.active_item, session.active_item))
    return std::nullopt;
  for (const auto& p : stored.profiles) {
    auto id = canonical<ProfileId>(p.id);
    if (!id) return std::nullopt;
    core::ProfileKind kind{};
    if (p.kind == "default") {
      kind = core::ProfileKind::Default;
    } else if (p.kind == "named") {
      kind = core::ProfileKind::Named;
    } else {
      return std::nullopt;
    }
    session.profiles.push_back({*id, p.name, kind});
  }
  for (const auto& s : stored.spaces) {
    auto id = canonical<SpaceId>(s.id);
    auto profile = canonical<ProfileId>(s.profile);
    if (!id || !profile) return std::nullopt;
    session.spaces.push_back({*id, *profile, s.name, {}});
  }
  SharedFavorites essentials;
  for (const auto& stored_item : stored.items) {
    auto item = convert_legacy_item(stored_item, session.spaces, session.active_space);
    if (!item) return std::nullopt;
    if (const auto* favorites = std::get_if<core::BoundedFavorites>(&item->placement)) {
      // Records which space holds a profile's favourites. The dereferences hold because
      // convert_legacy_item has already parsed this profile text and given the placement a space.
      // Items of the same profile resolve to the same space, so emplace keeping the first entry
      // loses nothing.
      essentials.emplace(*ProfileId::parse_canonical(*stored_item.profile), *favorites->space);
    }
    session.items.push_back(std::move(*item));
  }
  // A profile's favourites are shared by all its spaces: the other spaces get their copies, within 1,024 items.
  if (!essentials.empty()) session.items = apply_session_essentials(std::move(session.items), session.spaces, essentials);
  if (stored.splits) {
    session.splits = convert_legacy_split_tree(*stored.splits);
    // A stored split tree that cannot be converted fails the session; an absent one leaves splits
    // empty.
    if (!session.splits) return std::nullopt;
  }
  return if_canonical(std::move(session));
}

// Builds a session around the old flat tab list: one default profile, one space, and the tabs in
// its today section in stored order. The ids are generated, so converting the same text twice
// gives sessions with different ids.
std::optional<BoundedSessionState> convert_v1_session(const core::V1Session& stored) {
  if (stored.tabs.size() > core::V1Session::kMaxTabs) return std::nullopt;
  // active is an index: with 3 tabs, 0 to 2 are valid and 3 is refused. An empty list must say 0,
  // and it leaves active_item unset.
  if (stored.tabs.empty() ? stored.active != 0 : stored.active >= stored.tabs.size()) return std::nullopt;
  BoundedSessionState session;
  const auto profile = ProfileId::generate();
  const auto space = SpaceId::generate();
  session.profiles.push_back({profile, "Personal", core::ProfileKind::Default});
  session.spaces.push_back({space, profile, "Space", {}});
  session.active_space = space;
  for (std::size_t i = 0; i < stored.tabs.size(); ++i) {
    const auto id = ItemId::generate();
    session.items.push_back({id, std::nullopt, core::BoundedSpaceSection{space, core::ItemSection::Today},
                             core::BoundedTab{stored.tabs[i].url, core::page_title_or_untitled(stored.tabs[i].title),
                                              1.0, std::nullopt}});
    if (i == stored.active) session.active_item = id;
  }
  return legacy_session::if_canonical(std::move(session));
}

// Checks the bounds of the JSON before either reader sees it, then tries the version-2 form first.
// Text that reads as that form is decided there: if its conversion fails, the older form is not
// tried.
std::optional<BoundedSessionState> decode_legacy_session(std::string_view text) {
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return std::nullopt;
  if (auto stored = read_stored_session_json(text)) return convert_stored_session(*stored);
  auto v1 = read_v1_session_json(text);
  if (!v1) return std::nullopt;
  return convert_v1_session(*v1);
}

}  // namespace nomvel::store
