#pragma once
// Small lists the shell builds from its own tables: the windows that show an item, the recent tabs of a profile,
// the items under given parents, and the runtime capability pairs it reports to the front-end.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"

namespace nomvel::app {

struct WindowShowingItem {
  core::ids::SpaceId active_space;
  std::uint64_t window = 0;
  bool active = false;  // the item is the window's active item (else a leaf of its split)
  friend bool operator==(const WindowShowingItem&, const WindowShowingItem&) = default;
};

// In display order, windows without a record skipped.
std::vector<WindowShowingItem> windows_showing_item(const ShellTables& shell, core::ids::ItemId item);

inline constexpr std::size_t kRecentTabEntryLimit = 10;

struct RecentTabPair {
  core::ids::ProfileId profile;
  core::Ulid recorded;
  friend bool operator==(const RecentTabPair&, const RecentTabPair&) = default;
};

// The newest present entries of the profile's, newest first, at most 10; empty without a profile (a private one).
std::vector<RecentTabPair> recent_tab_entries(const ShellTables& shell, std::optional<core::ids::ProfileId> profile);

// The items under each key in turn, in the table's order, repeats kept.
std::vector<core::ids::ItemId> items_under_parents(const ShellTables& shell,
                                                   std::span<const core::ItemParentKey> parents);
// The items under (present, kind, id) for each kind in turn.
std::vector<core::ids::ItemId> items_under_kinds(const ShellTables& shell, core::Ulid id,
                                                 std::span<const std::uint8_t> kinds);

struct RuntimePair {
  std::uint8_t code = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const RuntimePair&, const RuntimePair&) = default;
};

// The pairs the shell reports, filtered by the engine's capability byte.
inline constexpr RuntimePair kRuntimeStatusPairs[] = {{0, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 3}};

// The pairs whose capability bit is set in the mask, in order; a pair of kind 1 with code 3 has no bit and is never
// kept.
std::vector<RuntimePair> filter_runtime_pairs(std::span<const RuntimePair> pairs, std::uint8_t mask);

}  // namespace nomvel::app
