// The two older session forms converted into the current one. Any rule broken yields no session at all: the import
// that calls this reports its own failure.

#include "nomvel/store/session/legacy_session.hpp"

#include <algorithm>
#include <utility>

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

template <class Id>
bool canonical_optional(const std::optional<std::string>& text, std::optional<Id>& out) {
  if (!text) return true;
  out = canonical<Id>(*text);
  return out.has_value();
}

std::optional<BoundedSessionState> if_canonical(BoundedSessionState session) {
  if (!(core::bound_session(session) == session)) return std::nullopt;
  return session;
}

// A favourites item of `profile` is kept with the active space when the profile owns it, else with the profile's
// first space.
std::optional<SpaceId> favorites_space(const BoundedSessionState& session, ProfileId profile) {
  if (session.active_space) {
    const auto active = std::ranges::find(session.spaces, *session.active_space, &core::BoundedSpace::id);
    if (active != session.spaces.end() && active->profile == profile) return active->id;
  }
  const auto first = std::ranges::find(session.spaces, profile, &core::BoundedSpace::profile);
  if (first == session.spaces.end()) return std::nullopt;
  return first->id;
}

// `essentials` records, for each profile with favourites, the space they were tied to.
std::optional<BoundedItem> convert_item(const core::StoredItem& stored, const BoundedSessionState& session,
                                        SharedFavorites& essentials) {
  BoundedItem item;
  auto id = canonical<ItemId>(stored.id);
  if (!id || !canonical_optional(stored.parent, item.parent)) return std::nullopt;
  item.id = *id;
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
    auto space = favorites_space(session, *profile);
    if (!space) return std::nullopt;
    essentials.emplace(*profile, *space);
    item.placement = core::BoundedFavorites{*space, std::nullopt};
  }
  if (stored.folder) {
    if (stored.url) return std::nullopt;
    item.kind = core::BoundedFolder{*stored.folder};
  } else {
    if (!stored.url) return std::nullopt;
    item.kind = core::BoundedTab{*stored.url, stored.title.value_or(""), 1.0, std::nullopt};
  }
  return item;
}

}  // namespace legacy_session

std::optional<BoundedSessionState> convert_stored_session(const core::StoredSession& stored) {
  using namespace legacy_session;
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
    auto item = convert_item(stored_item, session, essentials);
    if (!item) return std::nullopt;
    session.items.push_back(std::move(*item));
  }
  // A profile's favourites are shared by all its spaces: the other spaces get their copies, within 1,024 items.
  if (!essentials.empty()) session.items = apply_session_essentials(std::move(session.items), session.spaces, essentials);
  if (stored.splits) {
    session.splits = convert_legacy_split_tree(*stored.splits);
    if (!session.splits) return std::nullopt;
  }
  return if_canonical(std::move(session));
}

std::optional<BoundedSessionState> convert_v1_session(const core::V1Session& stored) {
  if (stored.tabs.size() > core::V1Session::kMaxTabs) return std::nullopt;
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
                             core::BoundedTab{stored.tabs[i].url, stored.tabs[i].title, 1.0, std::nullopt}});
    if (i == stored.active) session.active_item = id;
  }
  return legacy_session::if_canonical(std::move(session));
}

std::optional<BoundedSessionState> decode_legacy_session(std::string_view text) {
  if (!check_bounded_json(text, kRecordJsonStringLimit)) return std::nullopt;
  if (auto stored = read_stored_session_json(text)) return convert_stored_session(*stored);
  auto v1 = read_v1_session_json(text);
  if (!v1) return std::nullopt;
  return convert_v1_session(*v1);
}

}  // namespace nomvel::store
