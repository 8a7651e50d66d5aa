#pragma once
// Most-recently-used tab switching in the focused window: the recent order of each window's tabs, the keyboard
// command that jumps to the previous tab, and the tab switcher session that the privileged panel shows and steps
// through. The recent order is brought up to date after every committed change.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/session_records.hpp"
#include "nomvel/ipc/calls.hpp"

namespace nomvel::app {

struct ShellState;
struct TabActivation;
class ShellModel;
class TabWindowHooks;
class ShellMessage;

// The shell messages of the switcher: open (bytes 8-15 session id, byte 16 reverse, byte 17 keyboard), an action
// (bytes 8-15 session id, the `ipc::TabSwitcherAction` owned at byte 16) and shown (bytes 8-15 session id).
inline constexpr std::uint8_t kTabSwitcherOpenKind = 9;
inline constexpr std::uint8_t kTabSwitcherActionKind = 10;
inline constexpr std::uint8_t kTabSwitcherShownKind = 11;
// The desktop's menu of recently closed tabs lists at most this many, newest first.
inline constexpr std::size_t kClosedTabsMenuEntries = 10;

struct TabSwitcherSession {
  core::ids::ProfileId profile;
  core::ids::SpaceId space;
  std::vector<core::ids::ItemId> entries;  // recent order
  std::uint64_t session_id = 0;
  std::uint64_t window = 0;
  std::uint32_t selected = 0;
  bool keyboard = false;
  bool shown = false;  // may be projected
};

// What the chrome was last told of the window's private session.
struct PrivateStateMark {
  bool showing = false;
  bool session = false;
  std::uint64_t tabs = 0;
};

struct RecentTabsState {
  RecentTabsState();
  ~RecentTabsState();
  // Per window number: most recent first, each item once, only items that exist.
  std::map<std::uint64_t, std::vector<core::ids::ItemId>> orders;
  std::map<std::uint64_t, core::ids::ItemId> last_active;
  std::optional<TabSwitcherSession> session;
  // The recently closed menu last sent, so that an unchanged one is not sent again.
  std::optional<std::vector<core::BoundedClosedTab>> closed_menu;
  PrivateStateMark private_mark;
  // The activations reported for the extensions and not yet sent, and the last one reported of each window; both
  // forget windows and tabs that are gone.
  std::vector<TabActivation> activation_queue;
  std::map<std::uint64_t, core::ids::ItemId> reported_activations;
};

// The focused window's switchable tabs, most recent first, then the rest of its space in strip order.
std::vector<core::ids::ItemId> recent_tab_list(const ShellState& state, ShellModel& model);
std::optional<std::uint32_t> initial_switcher_index(const ShellState& state, std::span<const core::ids::ItemId> list,
                                                    bool reverse);

// The keyboard command: the previous tab, or (reverse) the least recent one.
OperationAnswer switch_to_recent_tab(ShellState& state, ShellModel& model, bool reverse);
void open_tab_switcher(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t session_id,
                       bool reverse, bool keyboard);
void on_tab_switcher_shown(ShellState& state, TabWindowHooks& hooks, std::uint64_t session_id);
void apply_tab_switcher_action(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t session_id,
                               const ipc::TabSwitcherAction& action);
void project_tab_switcher(ShellState& state, TabWindowHooks& hooks);
// After every committed change: the orders follow the windows' active items and the session is checked again.
void update_recent_tabs(ShellState& state, ShellModel& model, TabWindowHooks& hooks);
// Queues a tab's activation for the extensions; the flush sends what is queued to the engine.
void report_tab_activation(ShellState& state, std::uint64_t window, core::ids::ItemId item);
void flush_tab_activations(ShellState& state);
// Before a committed change: a focused window whose active tab is no longer the one last recorded reports it, and
// what is queued is sent. A window never recorded reports nothing (its first activation is no change). True when
// the focused window's active tab changed.
bool report_focused_activation(ShellState& state);
// The window's menu of recently closed tabs: its profile's newest first, none for a private window; sent only when
// it differs from the one last sent.
void project_recently_closed_menu(ShellState& state, std::uint64_t window);
// The open and action messages, as the desktop sends them for the switcher the panel shows.
ShellMessage tab_switcher_open_message(std::uint64_t session_id, bool reverse, bool keyboard);
ShellMessage tab_switcher_action_message(std::uint64_t session_id, ipc::TabSwitcherAction action);
// The person may now see the session: the shell reports it from here on.
ShellMessage tab_switcher_shown_message(std::uint64_t session_id);
// Messages 9, 10 and 11; any other message is left alone.
void take_tab_switcher_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, ShellMessage& message);

}  // namespace nomvel::app
