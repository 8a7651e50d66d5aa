#pragma once
// The "Recently Closed" submenu of the application menu. The shell reports per window the tabs closed there; the
// reports wait in a process-wide cache, so that building the menu never waits for the shell.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/session_records.hpp"
#include "nomvel/desktop/ui_command_dispatch.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kRecentlyClosedMenuId = "recentlyClosed";
inline constexpr std::string_view kRecentlyClosedTitle = "Recently Closed";
inline constexpr std::string_view kReopenItemPrefix = "tab.reopen=";

struct RecentlyClosedEntry {
  std::string id;
  std::string label;
  friend bool operator==(const RecentlyClosedEntry&, const RecentlyClosedEntry&) = default;
};
using RecentlyClosedList = std::vector<RecentlyClosedEntry>;

// Window (the shell's number) to the list of its last report. Lists are replaced whole, and removed only with their
// window.
class RecentlyClosedCache {
 public:
  // Keeps the stored list when the new one equals it.
  void store(std::uint64_t window, RecentlyClosedList entries);
  void forget(std::uint64_t window);
  // The window's list; an empty one when the window has none.
  std::shared_ptr<const RecentlyClosedList> list(std::uint64_t window) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<const RecentlyClosedList>> lists_;
};
RecentlyClosedCache& process_recently_closed_cache();

// How a name is shown as a menu text (the native menus' own rule for names).
using NativeMenuLabel = std::function<std::string(std::string_view name)>;

// The shell's report for a window: each closed tab by its identifier, labelled by its title, or by its address when
// the title is blank. A tab without an identifier cannot be reopened by one and gets no entry.
void store_recently_closed(RecentlyClosedCache& cache, const NativeMenuLabel& label, std::uint64_t window,
                           const std::vector<core::BoundedClosedTab>& records);

// The submenu of the window the shared panel serves now: one "tab.reopen=" item per entry, enabled exactly when
// there is one; the host's message when an item cannot be made.
std::expected<NativeSubmenu, std::string> build_recently_closed_submenu(NativeMenuHost& host,
                                                                        const RecentlyClosedCache& cache,
                                                                        std::uint64_t panel_host_window);

}  // namespace nomvel::desktop
