#pragma once
// The shell's small choices over its own tables: the tab a window shows when it has none, the order in which it
// works through items by recency, how bookmark and history suggestions merge, which keyboard commands the launcher
// offers and how launcher results stand, and which address it prefers for a page's origin. Each rule reads only what
// it is given (and the feature switches) and changes only the list it builds or sorts. Every order is stable or
// names its tie-break.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/shell_tables.hpp"
#include "nomvel/core/search/suggestions.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

class AppStorePort;

// ---------------------------------------------------------------------------------------------------------------
// Tabs and items.

struct ChosenTab {
  core::ids::ItemId item;
  const ShellPageRecord* page = nullptr;
  MonotonicInstant last_update{};
};

// The shown-nowhere live tab of the window's profile with the largest update serial (the later of equal serials in
// the page table's order); nothing for an excluded profile or when no page record is eligible.
std::optional<ChosenTab> choose_tab_for_window(const ShellTables& shell, const ShellWindowRecord& window);

// Priority items first; within each group by latest instant ascending, items without one first, then by identifier.
void order_items_least_recent_first(const ShellTables& shell, std::vector<core::ids::ItemId>& items);
// By latest instant descending, items without one last; equal instants by identifier descending.
void order_items_most_recent_first(const ShellTables& shell, std::vector<core::ids::ItemId>& items);

// ---------------------------------------------------------------------------------------------------------------
// Launcher.

inline constexpr std::uint8_t kLauncherCommandKind = 3;
inline constexpr std::size_t kOfferedCommandLimit = 3;
inline constexpr std::string_view kCommandSource = "command";
inline constexpr std::string_view kLauncherToggleCommand = "launcher.toggle";
// Alternate and direct-selection bindings, and the Work pane commands: never offered.
inline constexpr std::uint8_t kAlternateCommandGroup = 8;
inline constexpr std::uint8_t kWorkPaneCommandGroup = 10;
// A launcher opened from a new-tab page offers no commands.
inline constexpr std::string_view kNewTabContextPrefix = "newtab:";

struct LauncherItem {
  std::uint8_t kind = 0;
  std::string id;
  std::string source;  // "tab", "history", "bookmark", "search_history", "note", "command" and others
  std::string title;
  std::string detail;
  std::optional<std::string> extra;
  friend bool operator==(const LauncherItem&, const LauncherItem&) = default;
};

struct ScoredSuggestion {
  std::uint16_t score = 0;
  LauncherItem item;
};

// The scope and the query text after it, lower-cased.
struct LauncherQuery {
  core::search::SearchScope scope = core::search::SearchScope::All;
  std::string_view text;
};

// Bookmarks by score (stable), each emitted before the first history suggestion that does not outscore it; the
// history list keeps its given order. The scores are dropped.
std::vector<LauncherItem> merge_scored_suggestions(std::vector<ScoredSuggestion> bookmarks,
                                                   const std::vector<ScoredSuggestion>& history);

// Appends at most 3 commands whose lower-cased label holds the query text, in table order: none in a tab, history
// or notes scope or from a new-tab context; never the launcher toggle, groups 8 and 10, or a switched-off feature's.
void offer_launcher_commands(const LauncherQuery& query, std::optional<std::string_view> context_address,
                             AppStorePort& settings, std::vector<LauncherItem>& results);

// By source rank (unknown labels, then tabs, history, notes, commands), stable.
void order_launcher_items_by_source(std::vector<LauncherItem>& items);

// ---------------------------------------------------------------------------------------------------------------
// Origins.

// The serialized origin of an http or https URL; nothing for any other scheme.
std::optional<std::string> http_origin_text(const url::Url& url);
// Addresses whose origin is exactly `origin` move to the front; both groups keep their order.
void order_urls_same_origin_first(std::vector<std::string>& urls, std::string_view origin);

}  // namespace nomvel::app
