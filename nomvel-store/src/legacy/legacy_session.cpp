// The legacy session conversion. Every refusal gives nothing and says nothing; an object-form text that reads is
// never tried as the version-1 form, so an unconvertible version-2 session cannot turn into a list of tabs.
#include "nomvel/store/legacy/legacy_session.hpp"

#include <algorithm>

#include "nomvel/store/bounded_json.hpp"
#include "nomvel/store/essentials.hpp"
#include "nomvel/store/legacy/legacy_split.hpp"
#include "nomvel/store/session_json.hpp"

namespace nomvel::store {

namespace {

using core::BoundedItem;
using core::BoundedSessionState;
using core::ids::ItemId;
using core::ids::ProfileId;
using core::ids::SpaceId;

// Converts the JSON text of an older session into a bounded session state, or gives nothing. The
// text first passes a bounded check, then goes to the object-form reader, and to the version-1
// reader if the first cannot read it. The object form is converted record by record, and one
// record that fails refuses the whole session. Spaces and the active space are converted before
// items, because placing an essential looks them up. The version-1 form is a plain list of tabs,
// for which a profile, a space and ids are made up here. Both paths end in if_canonical.
constexpr std::string_view kV1ProfileName = "Personal";
constexpr std::string_view kV1SpaceName = "Space";

// The result only when canonicalizing leaves it as it is: the conversion never stores a state it did not make.
std::optional<BoundedSessionState> if_canonical(BoundedSessionState state) {
  // The bounded copy is only compared, never returned: a state that bounding would shorten or
  // repair is refused, not stored in its changed form.
  if (core::bound_session(state) != state) return std::nullopt;
  return state;
}

// Turns a failed parse of any id type into an empty optional, which the callers pass on as a
// refusal.
template <class Id>
std::optional<Id> canonical_id(std::string_view text) {
  auto id = Id::parse_canonical(text);
  if (!id) return std::nullopt;
  return *id;
}

// The kind must match exactly, so "Default" with a capital is refused just like an unknown word.
std::optional<core::BoundedProfile> convert_stored_profile(const core::StoredProfile& stored) {
  const auto id = canonical_id<ProfileId>(stored.id);
  if (!id) return std::nullopt;
  core::ProfileKind kind;
  if (stored.kind == "default") {
    kind = core::ProfileKind::Default;
  } else if (stored.kind == "named") {
    kind = core::ProfileKind::Named;
  } else {
    return std::nullopt;
  }
  return core::BoundedProfile{*id, stored.name, kind};
}

// The profile id is checked for its form only and is not looked up among the converted profiles.
std::optional<core::BoundedSpace> convert_stored_space(const core::StoredSpace& stored) {
  const auto id = canonical_id<SpaceId>(stored.id);
  const auto profile = canonical_id<ProfileId>(stored.profile);
  if (!id || !profile) return std::nullopt;
  return core::BoundedSpace{*id, *profile, stored.name, {}};
}

// The space a profile's essentials go with: the active space when the profile owns it, else its first space.
std::optional<SpaceId> essentials_space(ProfileId profile, const std::vector<core::BoundedSpace>& spaces,
                                        std::optional<SpaceId> active_space) {
  const auto owned = [&](const core::BoundedSpace& space) { return space.profile == profile; };
  if (active_space) {
    const auto active = std::find_if(spaces.begin(), spaces.end(),
                                     [&](const core::BoundedSpace& space) { return space.id == *active_space; });
    // If profile P owns spaces S2 and S3, an active S3 is chosen, while an active S1 of another
    // profile leads to S2, the first one P owns.
    if (active != spaces.end() && owned(*active)) return active->id;
  }
  const auto first = std::find_if(spaces.begin(), spaces.end(), owned);
  // A profile without a space has nowhere to put its essentials; the caller then refuses the item,
  // and with it the session.
  if (first == spaces.end()) return std::nullopt;
  return first->id;
}

// An item has one of two shapes: an essential names only a profile, other items name both a space
// and a section. A mixture or a missing half is refused.
std::optional<BoundedItem> convert_stored_item(const core::StoredItem& stored,
                                               const std::vector<core::BoundedSpace>& spaces,
                                               std::optional<SpaceId> active_space, SharedFavorites& essentials) {
  BoundedItem item;
  if (stored.profile) {
    if (stored.space || stored.section) return std::nullopt;
    const auto profile = canonical_id<ProfileId>(*stored.profile);
    if (!profile) return std::nullopt;
    const auto space = essentials_space(*profile, spaces, active_space);
    if (!space) return std::nullopt;
    // Several essentials of one profile all give the same space, because the spaces and the active
    // space do not change while items are converted.
    essentials.emplace(*profile, *space);
    item.placement = core::BoundedFavorites{*space, std::nullopt};
  } else {
    if (!stored.space || !stored.section) return std::nullopt;
    const auto space = canonical_id<SpaceId>(*stored.space);
    if (!space) return std::nullopt;
    core::ItemSection section;
    if (*stored.section == "pinned") {
      section = core::ItemSection::Pinned;
    } else if (*stored.section == "today") {
      section = core::ItemSection::Today;
    } else {
      return std::nullopt;
    }
    item.placement = core::BoundedSpaceSection{*space, section};
  }
  // Exactly one of folder and url must be set: both present or both absent makes the two sides
  // equal and refuses the item.
  if (stored.folder.has_value() == stored.url.has_value()) return std::nullopt;
  if (stored.url) {
    item.kind = core::BoundedTab{*stored.url, stored.title.value_or(""), 1.0, std::nullopt};
  } else {
    item.kind = core::BoundedFolder{*stored.folder};  // a folder's title is dropped
  }
  // Only the form of the parent id is checked here; whether such an item exists is not looked up.
  if (stored.parent) {
    const auto parent = canonical_id<ItemId>(*stored.parent);
    if (!parent) return std::nullopt;
    item.parent = *parent;
  }
  const auto id = canonical_id<ItemId>(stored.id);
  if (!id) return std::nullopt;
  item.id = *id;
  return item;
}

std::optional<BoundedSessionState> convert_stored_session(const core::StoredSession& stored) {
  // An absent id passes, as both active ids are optional.
  const auto within = [](const std::optional<std::string>& text) {
    return !text || text->size() <= core::kStoredIdMaxBytes;
  };
  // The counts are checked before any record is converted, so an oversized session is refused
  // without building its lists.
  if (stored.v != 2 || stored.profiles.size() > core::kSessionMaxProfiles ||
      stored.spaces.size() > core::kSessionMaxSpaces || stored.items.size() > core::kSessionMaxItems ||
      !within(stored.active_space) || !within(stored.active_item))
    return std::nullopt;

  BoundedSessionState state;
  for (const core::StoredProfile& profile : stored.profiles) {
    auto converted = convert_stored_profile(profile);
    if (!converted) return std::nullopt;
    state.profiles.push_back(std::move(*converted));
  }
  for (const core::StoredSpace& space : stored.spaces) {
    auto converted = convert_stored_space(space);
    if (!converted) return std::nullopt;
    state.spaces.push_back(std::move(*converted));
  }
  if (stored.active_space) {
    state.active_space = canonical_id<SpaceId>(*stored.active_space);
    // Text that is present but does not parse refuses the session; it is not treated as if no
    // space were active.
    if (!state.active_space) return std::nullopt;
  }
  SharedFavorites essentials;
  for (const core::StoredItem& item : stored.items) {
    auto converted = convert_stored_item(item, state.spaces, state.active_space, essentials);
    if (!converted) return std::nullopt;
    state.items.push_back(std::move(*converted));
  }
  // Runs after the loop because it needs the complete item list and every profile-to-space pair.
  // Without essentials the items stay as converted.
  if (!essentials.empty()) state.items = apply_session_essentials(std::move(state.items), state.spaces, essentials);
  if (stored.active_item) {
    state.active_item = canonical_id<ItemId>(*stored.active_item);
    if (!state.active_item) return std::nullopt;
  }
  if (stored.splits) {
    // A split tree that cannot be converted refuses the session; it is not dropped to save the
    // rest.
    state.splits = convert_legacy_split_tree(*stored.splits);
    if (!state.splits) return std::nullopt;
  }
  return if_canonical(std::move(state));
}

// The ids are freshly generated, so converting the same text twice gives equal tabs under
// different ids.
std::optional<BoundedSessionState> convert_v1_session(const core::V1Session& stored) {
  const std::size_t tabs = stored.tabs.size();
  if (tabs > core::V1Session::kMaxTabs) return std::nullopt;
  // With 3 tabs an active index of 2 is accepted and 3 is refused. With no tabs only 0 is
  // accepted, and no active item is set below.
  if (tabs == 0 ? stored.active != 0 : stored.active >= tabs) return std::nullopt;

  // Generated before the loop, since every tab's placement names the space that is appended only
  // afterwards.
  const ProfileId profile = ProfileId::generate();
  const SpaceId space = SpaceId::generate();
  BoundedSessionState state;
  state.items.reserve(tabs);
  for (const core::V1Tab& tab : stored.tabs) {
    state.items.push_back(BoundedItem{ItemId::generate(), std::nullopt,
                                      core::BoundedSpaceSection{space, core::ItemSection::Today},
                                      core::BoundedTab{tab.url, tab.title, 1.0, std::nullopt}});
  }
  if (!state.items.empty()) {
    // Items were appended in tab order, so the stored tab index also selects the matching item.
    state.active_item = state.items[stored.active < state.items.size() ? stored.active : 0].id;
  }
  state.profiles.push_back(core::BoundedProfile{profile, std::string(kV1ProfileName), core::ProfileKind::Default});
  state.spaces.push_back(core::BoundedSpace{space, profile, std::string(kV1SpaceName), {}});
  state.active_space = space;
  return if_canonical(std::move(state));
}

}  // namespace

std::optional<BoundedSessionState> convert_legacy_session(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  // Must come before both readers, so that neither parses text beyond the bounds.
  if (!check_bounded_json(*text, kRecordJsonStringLimit)) return std::nullopt;
  // Returns whatever the conversion gives, including nothing; the version-1 reader runs only when
  // this reader fails.
  if (auto stored = read_stored_session_json(*text)) return convert_stored_session(*stored);
  auto v1 = read_v1_session_json(*text);
  if (!v1) return std::nullopt;
  return convert_v1_session(*v1);
}

}  // namespace nomvel::store
