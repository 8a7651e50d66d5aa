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

}  // namespace nomvel::core
