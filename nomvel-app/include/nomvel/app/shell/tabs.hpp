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
namespace nomvel::core {
struct CreateViewRequest;
struct NavigateRequest;
}  // namespace nomvel::core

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

// What the tool-view side reports of the focused window: whether a tool view covers the browser, whether it is
// Work with its pane's tab, and whether a parked command is being replayed (a replay never parks again).
struct ToolViewFacts {
  bool shown = false;
  bool work = false;
  std::optional<core::ids::ItemId> work_pane_item;
  bool replaying = false;
};

// The shell message kinds that a tab command parks while the window returns to browsing.
namespace parked_kind {
inline constexpr std::uint8_t kNewTab = 49;
inline constexpr std::uint8_t kActivate = 50;
inline constexpr std::uint8_t kClose = 51;
inline constexpr std::uint8_t kNavigate = 62;
inline constexpr std::uint8_t kCommandId = 100;
inline constexpr std::uint8_t kOpenUrl = 120;
inline constexpr std::uint8_t kUrlList = 123;
}  // namespace parked_kind

// A copy of a command's message, kept to run once the browser is visible again.
struct ParkedTabCommand {
  std::uint8_t kind = 0;
  std::optional<core::ids::ItemId> item;
  std::string text;
  bool flag = false;
  std::vector<std::string> list;
  std::optional<core::ids::SpaceId> space = std::nullopt;  // of a space switch
  friend bool operator==(const ParkedTabCommand&, const ParkedTabCommand&) = default;
};

struct PrivateWindowFacts {
  bool exists = false;
  bool shown = false;
};

// The model operations the tab commands call: they apply the change to the shell's tables and commit the resulting
// view changes, answering the native flags; with them the operations of the neighbouring shell areas (tool views,
// windows, prompts, extension data, sleep) that a tab command sets off.
class ShellModel {
 public:
  virtual ~ShellModel() = default;
  // The item exists, is alive and belongs to the focused window's profile and space.
  virtual bool item_fits_scope(const ShellState& state, core::ids::ItemId item) = 0;
  virtual std::uint8_t commit_shell_changes(ShellState& state) = 0;
  // Commits with the tab's load: the engine is asked for the tab's view, or to navigate the view it has. A model
  // without an engine only commits.
  virtual std::uint8_t commit_view_start(ShellState& state, const core::CreateViewRequest& request);
  virtual std::uint8_t commit_navigation(ShellState& state, const core::NavigateRequest& request);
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

  virtual ToolViewFacts tool_view(const ShellState& state) = 0;
  // Keeps the command (replacing an earlier one) and starts the return to browsing: the return's answer.
  virtual OperationAnswer park_and_return_to_browsing(ShellState& state, ParkedTabCommand command) = 0;
  // An internal page becomes the view itself: the tool view is cleared.
  virtual void clear_tool_view(ShellState& state) = 0;
  virtual void dismiss_permission_prompt(ShellState& state, core::ids::ItemId item) = 0;
  virtual void recheck_permission_prompt(ShellState& state) = 0;
  // The key of the open search-suggestion session, if any, and its end.
  virtual std::optional<std::string> search_session_key(const ShellState& state) = 0;
  virtual void end_newtab_search(ShellState& state) = 0;
  virtual PrivateWindowFacts private_window(const ShellState& state) = 0;
  virtual OperationAnswer open_private_window(ShellState& state) = 0;
  virtual void show_regular_window(ShellState& state) = 0;
  // The focused window's private session lost its last tab: the session ends (the native flags of its commit). A
  // model without private sessions of its own shows the regular side.
  virtual std::uint8_t end_emptied_private_session(ShellState& state) {
    show_regular_window(state);
    return 0;
  }
  // Shows the space in the focused window with the item active.
  virtual void switch_window_space(ShellState& state, core::ids::SpaceId space, core::ids::ItemId item) = 0;
  virtual std::uint8_t close_blank_tab(ShellState& state, core::ids::ItemId item) = 0;
  // Tells the extension data subscribers that the tab came back.
  virtual void post_tab_restored(ShellState& state, core::ids::ItemId item) = 0;
  // The tab into a window of its own, or into a video window.
  virtual OperationAnswer detach_tab(ShellState& state, core::ids::ItemId item, bool video_window) = 0;
  virtual OperationAnswer bookmark_page(ShellState& state, core::ids::ItemId item) = 0;
  // The tab has a reason to stay awake (media, capture, a pending request).
  virtual bool view_busy(const ShellState& state, core::ids::ItemId item) = 0;
  virtual void reconcile_views(ShellState& state) = 0;
  // History of the profile from `since` (Unix seconds) on, all of it without, is being cleared: the site zoom levels
  // set since then go with it. A model without site zoom keeps none.
  virtual void forget_site_zoom_since(ShellState& state, core::ids::ProfileId profile,
                                      std::optional<std::int64_t> since) {
    static_cast<void>(state);
    static_cast<void>(profile);
    static_cast<void>(since);
  }
};

// Where a closed tab stood, written when it is closed: whether it was essential and its index among its space's
// items.
struct ClosedTabPlace {
  core::ids::ItemId item;
  bool essential = false;
  std::size_t position = 0;
};

// A tab's camera and microphone capture: kind 3 means none; the token names the capture the menu may stop.
inline constexpr std::uint8_t kNoCapture = 3;
struct TabCapture {
  std::uint8_t kind = kNoCapture;
  std::uint64_t token = 0;
  bool active = false;
  std::uint64_t view_generation = 0;
  bool camera = false;
  bool microphone = false;
};

// The record of a tab whose native view was ended to save memory; the wake does what it asks.
struct AsleepRecord {
  std::uint64_t generation = 0;
  std::optional<std::string> restore_url;
  bool wake_requested = false;
  bool reload_after_wake = false;
};

// A tab a page opened: whose page opened it, the engine's flag, and whether it is still fresh (not yet left for
// another activation).
struct OpenerEntry {
  core::ids::ItemId opener;
  bool flag = false;
  bool fresh = true;
};

struct ShellTabState {
  std::map<core::ids::ItemId, AsleepRecord> sleep_records;
  std::vector<std::string> pending_url_lists;  // before bootstrap, at most 16 entries in all
  // Tabs the person asked to put to sleep; the view lifecycle ends their views.
  std::set<core::ids::ItemId> sleep_requested;
  // Keyed by the closed record's session id.
  std::map<core::ids::ClosedSessionId, ClosedTabPlace> closed_places;
  std::map<core::ids::ItemId, TabCapture> captures;
  // Tabs that pages opened, by the opened tab; and the tabs whose page opened one.
  std::map<core::ids::ItemId, OpenerEntry> openers;
  std::set<core::ids::ItemId> page_openers;
  // Tabs in the order they became active, oldest first.
  std::vector<core::ids::ItemId> activations;
  // The tab whose view the engine presents on its own, if any.
  std::optional<core::ids::ItemId> presented_tab;
};

// The tabs of the space in strip order (through folders), its essentials first when asked; only the focused window's.
std::vector<core::ids::ItemId> tabs_of_space(const ShellState& state, core::ids::SpaceId space,
                                             bool with_essentials = false);

// A new tab of the focused window, placed by the new-position preference.
OperationAnswer open_new_tab(ShellState& state, ShellModel& model);
// Renames the focused window's profile; a name that normalises to nothing is refused.
OperationAnswer rename_current_profile(ShellState& state, FaviconCache& cache, std::string_view name);
OperationAnswer activate_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer close_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
// Once the tab is gone from the items, nothing of its page stays behind (camera and microphone use, the presentation
// barrier and presented view, previews, view generations): a late report about it finds nothing to attach to.
void forget_closed_tab(ShellState& state, core::ids::ItemId item);
// Every per-tab record the shell keeps for the tab besides its item: the above, its sleep and page records and its
// recorded instants.
void forget_tab_records(ShellState& state, core::ids::ItemId item);
OperationAnswer navigate_tab(ShellState& state, ShellModel& model, core::ids::ItemId item, std::string_view input);
OperationAnswer reload_tab(ShellState& state, ShellModel& model, core::ids::ItemId item, bool hard);
// Direction 0 back, 1 forward.
OperationAnswer navigate_tab_history(ShellState& state, ShellModel& model, core::ids::ItemId item,
                                     std::uint8_t direction);
OperationAnswer open_url_tab(ShellState& state, ShellModel& model, const url::Url& url, bool after_active);
OperationAnswer open_link_from_tab(ShellState& state, ShellModel& model, core::ids::ItemId source,
                                   std::string_view url_text, bool private_window = false);
// The answers for the entries are dropped.
void open_url_list(ShellState& state, ShellModel& model, const std::vector<std::string>& entries);
// The start-up pages: the first loads into a blank active tab or a new one, the rest follow, the first is shown.
void open_startup_pages(ShellState& state, ShellModel& model);
// The newest recently closed tab of the focused window's profile, into its space when that still exists.
OperationAnswer reopen_closed_tab(ShellState& state, ShellModel& model);
// The menu's "sleep": only a live tab with an address that no window shows.
OperationAnswer sleep_tab(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer close_neighbour_tabs(ShellState& state, ShellModel& model, core::ids::ItemId item, bool below);

// The context menu's actions by their byte.
namespace tab_menu_action {
inline constexpr std::uint8_t kDuplicate = 0;
inline constexpr std::uint8_t kNewWindow = 1;
inline constexpr std::uint8_t kVideoWindow = 2;
inline constexpr std::uint8_t kBookmark = 3;
inline constexpr std::uint8_t kCloseOthers = 4;
inline constexpr std::uint8_t kCloseBelow = 5;
inline constexpr std::uint8_t kSleep = 6;
}  // namespace tab_menu_action
OperationAnswer run_tab_menu_action(ShellState& state, ShellModel& model, core::ids::ItemId item, std::uint8_t action);
// A copy of the web tab with an address, opened right after it in its place and loading the same address;
// `opened_tab`, when given, names the new tab once it exists.
OperationAnswer duplicate_tab(ShellState& state, ShellModel& model, core::ids::ItemId item,
                              std::optional<core::ids::ItemId>* opened_tab = nullptr);
// Into the space's essentials, or back among its regular tabs; before the anchor when one is given.
OperationAnswer set_tab_essential(ShellState& state, ShellModel& model, core::ids::ItemId item, bool essential,
                                  std::optional<core::ids::ItemId> anchor);
OperationAnswer stop_tab_capture(ShellState& state, ShellModel& model, core::ids::ItemId item, std::uint64_t token);
// The address bar's request: a new tab, or the active tab when it may be reused.
OperationAnswer open_url_in_browser(ShellState& state, ShellModel& model, std::string_view text, bool new_tab);
// The newest recently closed tab of the profile whose record carries this id.
OperationAnswer reopen_closed_tab_by_id(ShellState& state, ShellModel& model, core::ids::ClosedSessionId id);

}  // namespace nomvel::app
