#pragma once
// What the front-end is shown of the shell's tables: one tab view per tab and one layout of the focused window, each
// stamped with a revision from one shell-wide counter, and the browser runtime's status. An unchanged projection
// keeps its revision, so the front-end repaints only what changed.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/shell/favicons.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/ipc/runtime_status.hpp"
#include "nomvel/ipc/tab.hpp"

namespace nomvel::app {

struct ShellState;

inline constexpr int kMinZoomPercent = 30;
inline constexpr int kMaxZoomPercent = 300;
inline constexpr int kUnscaledZoomPercent = 100;
inline constexpr std::size_t kMinSplitGroup = 2;
inline constexpr std::size_t kMaxSplitGroup = 8;
inline constexpr std::uint16_t kMaxDegradedScopesSent = 65;

using ipc::TabAudioView;
using ipc::TabContentView;
using ipc::TabFailure;
using ipc::TabView;

// The shell's layout projection of the focused window is the contract's items snapshot.
using ipc::ItemsState;
using ipc::SidebarNodeView;
using ipc::SidebarSectionView;
using ipc::SpaceView;

struct WindowScopeView {
  std::string window;  // decimal
  std::string profile;
  std::string space;
  bool is_private = false;
  friend bool operator==(const WindowScopeView&, const WindowScopeView&) = default;
};

using ipc::RuntimeRestartReason;
using ipc::RuntimeSecurityAdvisory;
using ipc::RuntimeStatus;

// The extension actions that a profile's runtime reported for one window, bound to one of its tabs or to none.
struct ToolbarActionRecord {
  std::uint64_t window = 0;
  std::optional<core::ids::ItemId> tab;
  std::vector<ipc::ExtensionActionView> actions;
  friend bool operator==(const ToolbarActionRecord&, const ToolbarActionRecord&) = default;
};

// A keyboard shortcut's request to press the action button already shown for the focused tab.
struct ActionShortcutRequest {
  core::ids::ProfileId profile;
  ipc::ExtensionActionRuntimeView runtime;
  std::uint64_t action_revision = 0;
};

// The shell state's `projections` part with the runtime flags and the tables of other parts that projections read.
struct ShellProjections {
  ipc::ProjectionRevisionCounter revisions;
  std::map<core::ids::ItemId, TabView> last_tab_projections;
  std::map<core::ids::ItemId, std::string> projected_revisions;
  std::optional<ItemsState> last_layout_projection;
  // Tabs waiting behind the presentation barrier: projected masked.
  std::set<core::ids::ItemId> hidden_exact_views;
  std::set<core::ids::ItemId> crashed_views;
  std::map<core::ids::ItemId, double> view_zoom;
  // Windows showing a tool view in place of the browser, by number.
  std::set<std::uint64_t> tool_view_windows;
  // Runtime flags: `restart_required` never goes back once set.
  bool restart_required = false;
  bool session_set_aside = false;
  std::set<core::ids::ProfileId> restart_profiles;
  std::uint32_t degraded_user_content_scopes = 0;
  bool user_content_overflow = false;
  // Per profile, in the order the records were reported.
  std::map<core::ids::ProfileId, std::vector<ToolbarActionRecord>> toolbar_action_records;
  // The window and profile whose actions the chrome was told last: a window that comes to browse as another profile
  // is told that profile's, or it keeps showing the buttons of the one it left.
  std::optional<std::pair<std::uint64_t, core::ids::ProfileId>> told_actions;
};

// Percent of a zoom factor, rounded and held to 30..300; 100 for a factor that is not finite.
int zoom_percent(double factor);
// The text after the first "://", else the whole text.
std::string_view strip_scheme_of_address(std::string_view text);

// The two caches of what reached the front-end for a tab.
void remember_tab_projection(ShellState& state, core::ids::ItemId id, const TabView& view);
void remember_projection_revision(ShellState& state, core::ids::ItemId id, const std::string& revision);

TabView build_tab_view(ShellState& state, core::ids::ItemId id, const core::Item& item, std::optional<IconRef> icon);
// The tab's view with its icon, masked behind the presentation barrier; an unchanged view keeps its revision.
TabView build_tab_event(ShellState& state, FaviconCache& cache, core::ids::ItemId id, const core::Item& item,
                        std::optional<core::ids::ProfileId> profile);
void project_tab_view(ShellState& state, FaviconCache& cache, core::ids::ItemId id);

std::optional<ItemsState> build_layout_state(ShellState& state, FaviconCache& cache);
void project_shell_views(ShellState& state, FaviconCache& cache);
// The last items and native-surface layouts are forgotten: the next of each is sent in full.
void forget_layout_projection(ShellState& state);

// The focused tab's actions, when the focused window browses as the profile; an empty set clears the chrome's.
void project_toolbar_actions(ShellState& state, core::ids::ProfileId profile);
// The same for the focused window's profile, only when the chrome was last told another window's or profile's.
void project_toolbar_actions_of_focused_profile(ShellState& state);
// Shown only while the focused window browses as the profile and shows the tab (any tab, for a failure bound to
// none).
void report_action_failure(ShellState& state, core::ids::ProfileId profile, std::optional<core::ids::ItemId> tab,
                           ipc::ExtensionActionFailure reason);
void report_action_shortcut(ShellState& state, const ActionShortcutRequest& request, core::ids::ItemId tab);

RuntimeStatus runtime_status(ShellState& state);
void emit_runtime_status(ShellState& state);
// True when the engine newly reports that a restart is required (the status is then projected).
bool note_runtime_restart_required(ShellState& state);

}  // namespace nomvel::app
