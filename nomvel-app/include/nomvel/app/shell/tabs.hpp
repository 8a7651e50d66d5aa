#pragma once
// The tab commands of the shell: activate, close, navigate, reload, history, opening URLs and lists of URLs, links
// from pages and closing a tab's neighbours. Each checks the request against the focused window, changes the model,
// commits and answers an (outcome, reason) pair; a refusal changes nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url

namespace nomvel::app {

struct ShellState;
class FaviconCache;

inline constexpr std::size_t kMaxUrlListEntries = 16;
inline constexpr std::size_t kMaxPendingUrlEntries = 16;
inline constexpr std::size_t kReopenIdAttempts = 8;

// What a commit reports of the engine's work, combined by OR over several commits.
inline constexpr std::uint8_t kNativeRefused = 1;
inline constexpr std::uint8_t kNativeUnsupported = 2;
inline constexpr std::uint8_t kNativeQueued = 4;
// First match wins: refusal, unsupported, queued, else applied.
OperationAnswer outcome_from_native_flags(std::uint8_t flags);

// The model operations the tab commands call: they apply the change to the shell's tables and commit the resulting
// view changes, answering the native flags.
class ShellModel {
 public:
  virtual ~ShellModel() = default;
  // The item exists, is alive and belongs to the focused window's profile and space.
  virtual bool item_fits_scope(const ShellState& state, core::ids::ItemId item) = 0;
  virtual std::uint8_t commit_shell_changes(ShellState& state) = 0;
  // Makes the item the focused window's active item.
  virtual void activate_item(ShellState& state, core::ids::ItemId item) = 0;
  // Records the tab as recently closed, takes it out of its window and commits: the native flags.
  virtual std::uint8_t close_shell_tab(ShellState& state, core::ids::ItemId item) = 0;
  // A new tab of the focused window's space, after the active tab or at the end; none when refused.
  virtual std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state, bool after_active) = 0;
  // A new tab for the address next to the source, in the source's profile and space; none when refused.
  virtual std::optional<core::ids::ItemId> open_item_beside(ShellState& state, core::ids::ItemId source,
                                                            const url::Url& url) = 0;
  // Notes the person's activity on the tab (its activity time moves).
  virtual void touch_tab(ShellState& state, core::ids::ItemId item) = 0;
  // Splits the active tab with the other one.
  virtual void split_with(ShellState& state, core::ids::ItemId active, core::ids::ItemId other) = 0;
};

// The record of a tab whose native view was ended to save memory; the wake does what it asks.
struct AsleepRecord {
  std::uint64_t generation = 0;
  std::optional<std::string> restore_url;
  bool wake_requested = false;
  bool reload_after_wake = false;
};

struct ShellTabState {
  std::map<core::ids::ItemId, AsleepRecord> sleep_records;
  std::vector<std::string> pending_url_lists;  // before bootstrap, at most 16 entries in all
  // Tabs the person asked to put to sleep; the view lifecycle ends their views.
  std::set<core::ids::ItemId> sleep_requested;
};

// A new tab of the focused window, placed by the new-position preference.
OperationAnswer open_new_tab(ShellState& state, ShellModel& model);
// Renames the focused window's profile; a name that normalises to nothing is refused.
OperationAnswer rename_current_profile(ShellState& state, FaviconCache& cache, std::string_view name);
OperationAnswer activate_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer close_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer navigate_tab(ShellState& state, ShellModel& model, core::ids::ItemId item, std::string_view input);
OperationAnswer reload_tab(ShellState& state, ShellModel& model, core::ids::ItemId item, bool hard);
// Direction 0 back, 1 forward.
OperationAnswer navigate_tab_history(ShellState& state, ShellModel& model, core::ids::ItemId item,
                                     std::uint8_t direction);
OperationAnswer open_url_tab(ShellState& state, ShellModel& model, const url::Url& url, bool after_active);
OperationAnswer open_link_from_tab(ShellState& state, ShellModel& model, core::ids::ItemId source,
                                   std::string_view url_text);
// The answers for the entries are dropped.
void open_url_list(ShellState& state, ShellModel& model, const std::vector<std::string>& entries);
// The start-up pages: the first loads into a blank active tab or a new one, the rest follow, the first is shown.
void open_startup_pages(ShellState& state, ShellModel& model);
// The newest recently closed tab of the focused window's profile, into its space when that still exists.
OperationAnswer reopen_closed_tab(ShellState& state, ShellModel& model);
// The menu's "sleep": only a live tab with an address that no window shows.
OperationAnswer sleep_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer close_neighbour_tabs(ShellState& state, ShellModel& model, core::ids::ItemId item, bool below);

}  // namespace nomvel::app
