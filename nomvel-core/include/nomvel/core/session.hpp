#pragma once
// The saved browser session and its two conversions: restoring the shell's tables from a stored record, and taking
// a record of the tables. Restoring checks every part of the record and drops whatever fails, one part at a time,
// so that a restore followed by a snapshot (`bound_session`) always gives a record that obeys every rule here.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/item_section.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::core {

inline constexpr std::size_t kSessionMaxProfiles = 64;
inline constexpr std::size_t kSessionMaxSpaces = 512;
inline constexpr std::size_t kSessionMaxItems = 1024;
inline constexpr std::size_t kSessionMaxClosedTabs = 32;
inline constexpr double kSessionMinZoom = 0.3;
inline constexpr double kSessionMaxZoom = 3.0;
// Stored times are Unix milliseconds from 1,000 up to, not including, 2^53: beyond that a JSON number loses digits.
inline constexpr std::uint64_t kSessionMinTimeMs = 1000;
inline constexpr std::uint64_t kSessionTimeLimitMs = std::uint64_t{1} << 53;

struct BoundedProfile {
  ids::ProfileId id;
  std::string name;
  ProfileKind kind = ProfileKind::Named;
  friend bool operator==(const BoundedProfile&, const BoundedProfile&) = default;
};

struct BoundedSpace {
  ids::SpaceId id;
  ids::ProfileId profile;
  std::string name;
  SpaceLook look;
  friend bool operator==(const BoundedSpace&, const BoundedSpace&) = default;
};

// A space's favourites row. Older records may name only the profile, or nothing; such items are not restored.
struct BoundedFavorites {
  std::optional<ids::SpaceId> space;
  std::optional<ids::ProfileId> profile;
  friend bool operator==(const BoundedFavorites&, const BoundedFavorites&) = default;
};
struct BoundedSpaceSection {
  ids::SpaceId space;
  ItemSection section = ItemSection::Pinned;
  friend bool operator==(const BoundedSpaceSection&, const BoundedSpaceSection&) = default;
};
using BoundedPlacement = std::variant<BoundedFavorites, BoundedSpaceSection>;

struct BoundedFolder {
  std::string name;
  friend bool operator==(const BoundedFolder&, const BoundedFolder&) = default;
};
struct BoundedTab {
  std::string url;
  std::string title;
  double zoom = 1.0;
  std::optional<std::uint64_t> last_active_ms;
  friend bool operator==(const BoundedTab&, const BoundedTab&) = default;
};
// One of the browser's own pages; only the settings and extensions pages are kept.
struct BoundedBrowserTab {
  InternalPage page = InternalPage::Settings;
  friend bool operator==(const BoundedBrowserTab&, const BoundedBrowserTab&) = default;
};
using BoundedKind = std::variant<BoundedFolder, BoundedTab, BoundedBrowserTab>;

struct BoundedItem {
  ids::ItemId id;
  std::optional<ids::ItemId> parent;
  BoundedPlacement placement;
  BoundedKind kind;
  friend bool operator==(const BoundedItem&, const BoundedItem&) = default;
};

struct BoundedSessionState {
  std::vector<BoundedProfile> profiles;
  std::vector<BoundedSpace> spaces;
  std::vector<BoundedItem> items;  // a parent before its children
  std::optional<ids::SpaceId> active_space;
  std::optional<ids::ItemId> active_item;
  std::optional<SplitTree> splits;  // of the active space
  std::vector<BoundedClosedTab> recently_closed;  // oldest first

  // Every field, the split tree node for node with its ratios, and the order of every list.
  friend bool operator==(const BoundedSessionState& a, const BoundedSessionState& b);
};

struct RestoredSession {
  ProfilesTable profiles;
  SpaceList spaces;
  ItemsTable items;
  std::optional<ids::SpaceId> active_space;
  std::optional<ids::ItemId> active_item;
  std::optional<SplitTree> split;
  std::vector<BoundedClosedTab> recently_closed;  // oldest first
};

// Never fails: invalid parts of the record are dropped one by one.
RestoredSession restore_session(const BoundedSessionState& state);

// Incognito profiles and whatever belongs to them are never saved.
BoundedSessionState snapshot_session(const ProfilesTable& profiles, const SpaceList& spaces, const ItemsTable& items,
                                     std::optional<ids::SpaceId> active_space,
                                     std::optional<ids::ItemId> active_item, const SplitTree* split,
                                     std::span<const BoundedClosedTab> recently_closed);

// The record as a restore and a snapshot leave it; applying it twice changes nothing more.
BoundedSessionState bound_session(const BoundedSessionState& state);

// --- persisted form -----------------------------------------------------------------------------------------------
//
// The element checks of the stored lists. They look only at sizes and ranges, never across records.
inline constexpr std::size_t kSpaceThemePresetMaxBytes = 64;

// Not incognito (private profiles are never stored); a name of at most 1,024 bytes.
bool check_persisted_profile(const BoundedProfile& profile);
// A name of at most 1,024 bytes, an emoji of at most 32, a preset theme name of at most 64, a custom theme of 320.
bool check_persisted_space(const BoundedSpace& space);
// A folder name of at most 1,024 bytes; a tab's URL of 8,192, title of 2,048 and a finite zoom from 0.3 to 3.0.
bool check_persisted_item(const BoundedItem& item);
// As a tab, plus the closed-session id and the close time both present or both absent, the time from 1,000 to
// 2^53 - 1.
bool check_persisted_closed_tab(const BoundedClosedTab& tab);

NOMVEL_JSON_TYPE(ProfileKind);
NOMVEL_JSON_TYPE(InternalPage);
NOMVEL_JSON_TYPE(SpaceIcon);
NOMVEL_JSON_TYPE(SpaceTheme);
NOMVEL_JSON_TYPE(SpaceLook);
NOMVEL_JSON_TYPE(BoundedProfile);
NOMVEL_JSON_TYPE(BoundedSpace);
NOMVEL_JSON_TYPE(BoundedPlacement);
NOMVEL_JSON_TYPE(BoundedKind);
NOMVEL_JSON_HOLDS_REALS(BoundedKind);
NOMVEL_JSON_TYPE(BoundedItem);
NOMVEL_JSON_HOLDS_REALS(BoundedItem);
NOMVEL_JSON_TYPE(BoundedSessionState);
NOMVEL_JSON_HOLDS_REALS(BoundedSessionState);

}  // namespace nomvel::core
