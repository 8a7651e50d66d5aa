/*
 * Answers questions about the shell's tables by scanning them, without changing them, and returns
 * fresh vectors. Windows come in the stored window order, recent tabs from the back of their list
 * forward, and items in the order of the parents or kinds passed in.
 */
#include "nomvel/app/shell/collections.hpp"

namespace nomvel::app {

namespace {

// 0 for no bit.
std::uint8_t runtime_pair_bit(const RuntimePair& pair) {
  // Kind 1 is split by its code into bits 2, 4 and 8, and its other codes match no mask. Kinds
  // other than 1, 2 and 3 share bit 1.
  switch (pair.kind) {
    case 1:
      switch (pair.code) {
        case 0: return 2;
        case 1: return 4;
        case 2: return 8;
        default: return 0;
      }
    case 2: return 16;
    case 3: return 32;
    default: return 1;
  }
}

}  // namespace

std::vector<WindowShowingItem> windows_showing_item(const ShellTables& shell, core::ids::ItemId item) {
  std::vector<WindowShowingItem> out;
  for (const std::uint64_t number : shell.windows.order) {
    const auto it = shell.windows.records.find(number);
    if (it == shell.windows.records.end()) continue;
    const ShellWindowRecord& w = it->second;
    const bool active = w.active_item == item;
    // A window whose split tree holds the item counts too, with the active flag false.
    if (active || (w.split && core::split_tree_contains(*w.split, item))) {
      out.push_back(WindowShowingItem{w.active_space, number, active});
    }
  }
  return out;
}

std::vector<RecentTabPair> recent_tab_entries(const ShellTables& shell, std::optional<core::ids::ProfileId> profile) {
  std::vector<RecentTabPair> out;
  if (!profile) return out;
  // The limit counts kept entries, so skipped ones of other profiles do not use it up.
  for (auto it = shell.recent_tabs.rbegin(); it != shell.recent_tabs.rend() && out.size() < kRecentTabEntryLimit;
       ++it) {
    if (it->present && it->profile == *profile) out.push_back(RecentTabPair{*profile, it->recorded});
  }
  return out;
}

std::vector<core::ids::ItemId> items_under_parents(const ShellTables& shell,
                                                   std::span<const core::ItemParentKey> parents) {
  std::vector<core::ids::ItemId> out;
  for (const auto& key : parents) {
    const auto items = core::items_under_parent(shell.items, key);
    // A parent named twice contributes its items twice.
    out.insert(out.end(), items.begin(), items.end());
  }
  return out;
}

std::vector<core::ids::ItemId> items_under_kinds(const ShellTables& shell, core::Ulid id,
                                                 std::span<const std::uint8_t> kinds) {
  std::vector<core::ItemParentKey> parents;
  parents.reserve(kinds.size());
  for (const std::uint8_t kind : kinds) parents.push_back(core::ItemParentKey{true, kind, id});
  return items_under_parents(shell, parents);
}

std::vector<RuntimePair> filter_runtime_pairs(std::span<const RuntimePair> pairs, std::uint8_t mask) {
  std::vector<RuntimePair> out;
  for (const RuntimePair& pair : pairs) {
    // Mask 18, for example, keeps kind 2 (16) and kind 1 with code 0 (2).
    if ((runtime_pair_bit(pair) & mask) != 0) out.push_back(pair);
  }
  return out;
}

}  // namespace nomvel::app
