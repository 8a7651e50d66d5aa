#pragma once
// The life of a tab inside a browser window: a blank tab opened, a tab made the window's active one, a tab closed
// (by the person, by its page or because the engine reports it), the tab that follows a closed active tab, the slot
// a closed Favorites tab keeps, the recently closed list, tabs that pages open themselves and addresses handed in
// from outside. Everything runs on the shell thread against the shell's tables; engine calls are posts, so nothing
// here waits. A refusal leaves the state as it was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::engine {
class EngineEvent;
}  // namespace nomvel::engine

namespace nomvel::app {

struct ShellState;

// A page may not open another tab while this many tabs have a live view.
inline constexpr std::size_t kMaxPageOpenedLiveViews = 64;
// A closed Favorites tab's entry is re-created under a fresh id; the items table may refuse an id.
inline constexpr std::size_t kFavoriteSlotAttempts = 8;
// The purge of a tab's records walks at most this many items of its subtree.
inline constexpr std::size_t kMaxPurgedItems = core::kMaxItems;
// The activation list keeps the newest entries only.
inline constexpr std::size_t kMaxActivationEntries = core::kMaxItems;
// A wall clock earlier than this many Unix milliseconds is not trusted for stamps.
inline constexpr std::uint64_t kEarliestValidUnixMs = 1000;

// What the tab lifecycle asks of the shell areas around it.
class TabLifecycleHooks {
 public:
  virtual ~TabLifecycleHooks() = default;
  // A tab of a profile being deleted never counts as visible.
  virtual bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) = 0;
  // The tab's media session and its icon state go with the tab.
  virtual void forget_media_session(ShellState& state, core::ids::ItemId item) = 0;
  virtual void forget_tab_icon(ShellState& state, core::ids::ItemId item) = 0;
  // The Work pane loses its tab: it shows its state without one and its generation moves on.
  virtual void release_work_pane_tab(ShellState& state) = 0;
  // The profile's extension records list the extension and its runtime runs.
  virtual bool extension_runtime_running(const ShellState& state, core::ids::ProfileId profile,
                                         std::string_view extension_id) = 0;
  // Shows the tab in the focused window, switching its space when needed.
  virtual OperationAnswer bring_tab_forward(ShellState& state, core::ids::ItemId item) = 0;
  // Keeps the engine event to replay once the browser shows again and leaves the tool view.
  virtual OperationAnswer park_event_and_leave_tool_view(ShellState& state, engine::EngineEvent event) = 0;
  // Creates the tab's native view for the load: false when the engine refused it.
  virtual bool create_tab_view(ShellState& state, const core::CreateViewRequest& request) = 0;
};

// What the lifecycle operations work with: the model they commit through and the areas around them.
struct TabLifecycle {
  ShellModel& model;
  TabLifecycleHooks& hooks;
};

// The wall clock as Unix milliseconds; none when it reads earlier than one second after the Unix epoch.
std::optional<std::uint64_t> unix_now_ms(const ShellState& state);

struct WindowSpaceFit {
  bool visible = false;
  bool in_space = false;
};
// Visible: the profile is not being deleted, the tab is one of the focused window's, the space exists and is the
// profile's, and the tab has a placement; in space: its placement's space is that space.
WindowSpaceFit tab_in_window_space(const ShellState& state, TabLifecycleHooks& hooks, core::ids::ItemId tab,
                                   core::ids::ProfileId profile, core::ids::SpaceId space);
bool in_active_space(const ShellState& state, TabLifecycleHooks& hooks, core::ids::ItemId tab);
// The tabs of the focused window under the placement, depth first through folders.
std::vector<core::ids::ItemId> tabs_under_parent(const ShellState& state, const core::ItemPlacement& placement);
// Today of the space, or every tab of it in a private profile.
std::vector<core::ids::ItemId> after_close_candidates(const ShellState& state, core::ids::ProfileId profile,
                                                      core::ids::SpaceId space);
// The profile of the item's space, else the focused window's, else the registry's primary one; none without any.
struct ProfileScope {
  core::ProfileKind kind = core::ProfileKind::Named;
  core::ids::ProfileId profile;
  friend bool operator==(const ProfileScope&, const ProfileScope&) = default;
};
std::optional<ProfileScope> profile_scope_of_item(const ShellState& state, core::ids::ItemId item);
// A tab the profile's extensions may be offered: the profile is not being deleted, the tab is the profile's and
// exists, it is not the Work pane's tab and no window of its own shows it.
bool extension_visible_tab(const ShellState& state, TabLifecycle& life, core::ids::ItemId tab,
                           core::ids::ProfileId profile);
bool is_blank_new_tab(const ShellState& state, core::ids::ItemId tab);
// The focused window's active tab in a regular profile, alone in Today and blank.
bool is_lone_blank_tab(const ShellState& state, core::ids::ItemId tab);

std::optional<core::ids::ItemId> open_blank_tab(ShellState& state, TabLifecycle& life, NewTabPosition position);
// False when refused (the tab is not visible in the focused window's active space).
bool activate_shell_tab(ShellState& state, TabLifecycle& life, core::ids::ItemId tab);
void choose_tab_after_close(ShellState& state, TabLifecycle& life, core::ids::ProfileId profile,
                            core::ids::SpaceId space, bool found, std::size_t former_index);
// Both commit and answer the native flags; a tab outside the active space or a lone blank tab is left alone (0).
// Without `keep_record` no recently closed record is made.
std::uint8_t close_shell_tab(ShellState& state, TabLifecycle& life, core::ids::ItemId tab, bool keep_record = true);
std::uint8_t close_any_tab(ShellState& state, TabLifecycle& life, core::ids::ItemId tab, bool keep_record = true);
void purge_tab_state(ShellState& state, core::ids::ItemId tab);

// A closed tab about to enter the recently closed list, with its index in Today when it sat there directly.
struct RecentlyClosedTab {
  core::ids::ItemId item;
  core::BoundedClosedTab record;
  std::optional<std::uint32_t> position;
};
std::optional<RecentlyClosedTab> record_closed_tab(const ShellState& state, core::ids::ItemId tab,
                                                   std::optional<std::uint64_t> closed_at_ms);
// Appends (the oldest goes beyond 32) and tells the profile's extensions that its closed tabs changed.
void remember_closed_tab(ShellState& state, RecentlyClosedTab closed);

// The engine's events about tabs that pages open, close and focus; each is refused silently.
void open_page_requested_tab(ShellState& state, TabLifecycle& life, engine::EngineEvent& event);
void close_tab_for_page(ShellState& state, TabLifecycle& life, core::ids::ItemId tab);
void focus_tab_for_page(ShellState& state, TabLifecycle& life, engine::EngineEvent event);
void open_link_tab(ShellState& state, TabLifecycle& life, core::ids::ItemId source, std::string_view address);
// An extension-owned page of the profile that the engine closed.
void close_item_for_engine(ShellState& state, TabLifecycle& life, core::ids::ProfileId profile,
                           core::ids::ItemId item);
// Kinds 6 (an extension page the engine closed), 45, 46, 47 and 53: false for any other event, which is left alone.
bool take_tab_engine_event(ShellState& state, TabLifecycle& life, engine::EngineEvent& event);

// Shell message 144 carries the request owned at byte 8 and, when its sender waits for the outcome, the reply owned
// at byte 16.
inline constexpr std::uint8_t kOpenExternalUrlKind = 144;
inline constexpr std::size_t kExternalUrlRequestAt = 8;
inline constexpr std::size_t kExternalUrlReplyAt = 16;
struct ExternalUrlRequest {
  core::ids::ProfileId profile;
  // None: the focused window's active Space, when the window shows the profile.
  std::optional<core::ids::SpaceId> space;
  std::string address;
  std::optional<core::ids::ItemId> anchor;  // placed right after it
  bool activate = false;
  // The blank page besides the public web pages: only for senders inside the program that ask for one.
  bool blank_allowed = false;
};
// The new tab, or none when refused.
std::optional<core::ids::ItemId> open_external_url_tab(ShellState& state, TabLifecycle& life,
                                                       const ExternalUrlRequest& request);

// The reply to a waiting sender: the new tab's identifier text, or the refusal's text.
using OpenAddressAnswer = std::expected<std::string, std::string>;
inline constexpr std::string_view kOpenAddressRefused = "The tab could not be opened.";
ShellMessage open_address_message(ExternalUrlRequest request, base::ReplySender<OpenAddressAnswer> reply);
// Message 144: opens the request's tab and answers the reply when one came with it. A message without its request
// answers the refusal.
void take_open_address_message(ShellState& state, TabLifecycle& life, ShellMessage& message);

// The shell's model over its own tables: the tab lifecycle is built here, the operations of the areas built later
// stay for them to fill in.
class ShellTabModel : public ShellModel {
 public:
  explicit ShellTabModel(TabLifecycleHooks& hooks) : hooks_(hooks) {}
  void activate_item(ShellState& state, core::ids::ItemId item) override;
  std::uint8_t close_shell_tab(ShellState& state, core::ids::ItemId item) override;
  std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state, bool after_active) override;

 protected:
  TabLifecycle lifecycle() { return TabLifecycle{*this, hooks_}; }

 private:
  TabLifecycleHooks& hooks_;
};

}  // namespace nomvel::app
