#pragma once
// The shell's own tables that its selection, ordering and collection rules read: the items and spaces, the windows
// in display order, the per-item page records, the instants the shell recorded per item, the profiles it opens no
// tab for, the items it handles first, and the log of recent tabs. Owned by the shell thread and read without locks.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

using MonotonicInstant = core::MonotonicInstant;

// Where a window's chrome lies around its pages.
struct WindowChromeBand {
  double sidebar_width = 240.0;
  bool sidebar_on_right = false;
  // A hidden sidebar only comes over the page on demand (the peek); the person may have hidden it or the window.
  bool sidebar_hidden = false;
  bool sidebar_hidden_by_person = false;
  bool sidebar_peek = false;
  double frame_inset = 8.0;
  double caption_inset = 0.0;
  bool card_capable = false;
  bool card_pinned = false;
  bool card_shown = false;
};

// What a window with a private session keeps of the side it does not show: the values that move when it shows the
// other side, while its number, size and chrome stay.
struct WindowSide {
  core::ids::ProfileId profile;
  core::ids::SpaceId active_space;
  std::optional<core::ids::ItemId> active_item;
  std::optional<core::SplitTree> split;
};

struct ShellWindowRecord {
  core::ids::ProfileId profile;
  core::ids::SpaceId active_space;
  std::optional<core::ids::ItemId> active_item;
  std::optional<core::SplitTree> split;
  std::uint64_t number = 0;  // also the handle that the engine and the desktop know
  double width = 0;
  double height = 0;
  WindowChromeBand chrome;
  // Present while the window has a private session: the regular side while the private side is shown in its place,
  // the private side while the regular side is shown. Which side is shown is the record's own profile: a private
  // (Incognito) one is the private side. Each window keeps its own, so two windows' sessions never meet.
  std::optional<WindowSide> set_aside;
};

// Keyed by window number; `order` holds the numbers in display order and may name a window whose record is gone.
struct ShellWindows {
  std::vector<std::uint64_t> order;
  std::unordered_map<std::uint64_t, ShellWindowRecord> records;
};

struct ShellPageRecord {
  // From one table-wide counter that only grows by 1; 0 when the record never got one.
  std::uint64_t update_serial = 0;
  MonotonicInstant last_update{};
  std::uint8_t withheld = 0;
  std::optional<std::string> retained_address;
};

// One entry of the recent-tab log, appended at its end.
struct RecentTabLogEntry {
  bool present = false;
  core::Ulid recorded;
  core::ids::ProfileId profile;
};

struct ShellTables {
  core::ProfilesTable profiles;
  core::ItemsTable items;
  core::SpaceList spaces;
  ShellWindows windows;
  std::optional<std::uint64_t> focused_window;
  std::vector<core::BoundedClosedTab> recently_closed;  // oldest first
  // Iterated in identifier order.
  std::map<core::ids::ItemId, ShellPageRecord> pages;
  // Up to three instants per item, one per map.
  std::array<std::unordered_map<core::ids::ItemId, MonotonicInstant>, 3> item_instants;
  std::set<core::ids::ProfileId> excluded_profiles;
  std::set<core::ids::ItemId> priority_items;
  std::vector<RecentTabLogEntry> recent_tabs;
};

// The latest of the item's recorded instants; nothing when no map holds the item.
std::optional<MonotonicInstant> latest_item_instant(const ShellTables& shell, core::ids::ItemId item);
// The profile of the item's space; nothing when the item or its space is missing.
std::optional<core::ids::ProfileId> item_profile(const ShellTables& shell, core::ids::ItemId item);

}  // namespace nomvel::app
