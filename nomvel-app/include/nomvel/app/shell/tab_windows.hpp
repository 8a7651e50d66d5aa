#pragma once
// Tabs moved out into windows of their own: which window holds each tab, the request to the desktop's tab-window
// host and the wait for its answer, the command that opens a new window with a new tab, and the teardown of a
// window with its tabs when the desktop reports it closed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;
class ShellMessage;
class TabWindowHooks;

inline constexpr std::size_t kMaxBrowserWindows = 8;
inline constexpr double kCompactWindowWidth = 480;
inline constexpr double kCompactWindowHeight = 322;

// The desktop's answer: bytes 8-23 item, 24-31 window, byte 32 created.
inline constexpr std::uint8_t kTabWindowCreatedKind = 7;
// The desktop closed a window (kind 2) or asks for it to close (kind 8): bytes 8-15 window.
inline constexpr std::uint8_t kWindowClosedKind = 2;
inline constexpr std::uint8_t kCloseWindowKind = 8;

struct TabWindowRequest {
  core::ids::ItemId item;
  core::ids::ProfileId profile;
  std::uint64_t window = 0;
  std::uint64_t source_window = 0;
  std::shared_ptr<std::atomic<bool>> still_wanted;  // cleared once the shell gives up the window
  bool had_live_view = false;
  bool compact = false;
};
// Posts message 7 for the request's item and window with whether the window was created.
using TabWindowCompletion = std::move_only_function<void(bool created)>;

// Offered by the desktop; the shell may run without one.
class TabWindowHost {
 public:
  virtual ~TabWindowHost() = default;
  // True when the desktop took the request; the completion then follows.
  virtual bool create_window(const TabWindowRequest& request, TabWindowCompletion completion) = 0;
  virtual void bring_to_front(std::uint64_t window) = 0;
  virtual void window_closed(std::uint64_t window) = 0;
};

struct PendingTabWindow {
  TabWindowRequest request;
  std::optional<std::string> operation_token;  // the front-end operation waiting for the window
  bool created_for_window = false;             // the item was made for this window
};

struct TabWindowsState {
  TabWindowsState();
  ~TabWindowsState();
  // An item without an entry belongs to the focused window.
  std::map<core::ids::ItemId, std::uint64_t> item_windows;
  std::map<core::ids::ItemId, PendingTabWindow> pending;
  std::map<std::uint64_t, PendingTabWindow> records;  // by the created window
  std::set<std::uint64_t> secondary_windows;
  // Compact (video) windows and the window each belongs to.
  std::map<std::uint64_t, std::uint64_t> compact_parents;
  std::uint64_t last_window_number = 0;
  std::shared_ptr<TabWindowHost> host;
};

std::optional<std::uint64_t> window_of_item(const ShellState& state, core::ids::ItemId item);
bool item_in_focused_window(const ShellState& state, core::ids::ItemId item);
void pin_items_to_focused_window(ShellState& state);
// The tab the window shows once `leaving` went: the next tab of its list that is the window's, else the nearest one
// before it; none when the list holds no other tab of the window.
std::optional<core::ids::ItemId> next_tab_of_window(const ShellState& state, std::uint64_t window,
                                                    core::ids::ItemId leaving);

// None when the tab may leave its window, else the refusal.
std::optional<OperationAnswer> check_tab_detachable(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                                    core::ids::ItemId item);
// Each stores the operation token in the pending window when it answers deferred / native_work_pending.
OperationAnswer detach_tab(ShellState& state, ShellModel& model, TabWindowHooks& hooks, core::ids::ItemId item,
                           std::optional<std::string> token = std::nullopt);
OperationAnswer detach_tab_to_video_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks,
                                           core::ids::ItemId item, std::optional<std::string> token = std::nullopt);
// The command `window.new`.
OperationAnswer open_new_window(ShellState& state, std::optional<std::string> token = std::nullopt);
OperationAnswer open_tab_window(ShellState& state, core::ids::ItemId item, bool created_for_window, bool compact,
                                std::optional<std::string> token = std::nullopt);
void on_tab_window_created(ShellState& state, ShellModel& model, TabWindowHooks& hooks, core::ids::ItemId item,
                           std::uint64_t window, bool created);
void close_tab_window(ShellState& state, ShellModel& model, TabWindowHooks& hooks, std::uint64_t window);

// Takes the window out of the window table and the secondary and compact windows; a focused window passes the focus
// on to the first remaining window.
void remove_secondary_window(ShellState& state, std::uint64_t window);
// The close-tab clean-up of the shell areas that keep per-tab records here: the recent order, the previews and the
// zoom entry.
void forget_tab_in_windows(ShellState& state, core::ids::ItemId item);

// What the dispatcher knows of a message that may have to wait while a tab window is being created.
struct WindowTransitionProbe {
  std::uint8_t kind = 0;
  std::optional<core::ids::ItemId> item;  // of a close, reload or navigation
  bool switch_to_profile = false;         // a created profile is switched to at once
  std::string_view command_id;            // of a command-id message
};
inline constexpr std::uint8_t kCloseTabKind = 51;
inline constexpr std::uint8_t kNavigateTabKind = 62;
inline constexpr std::uint8_t kReloadTabKind = 63;
inline constexpr std::uint8_t kCreateProfileKind = 56;
inline constexpr std::uint8_t kSwitchProfileKind = 57;
inline constexpr std::uint8_t kSpaceCommandKind = 75;  // see space_command.hpp
inline constexpr std::uint8_t kWorkPaneShowKind = 91;  // work_pane_show
bool is_blocked_during_window_transition(const ShellState& state, const WindowTransitionProbe& probe);

ShellMessage tab_window_created_message(core::ids::ItemId item, std::uint64_t window, bool created);
// Messages 7, 2 and 8; any other message is left alone.
void take_tab_window_message(ShellState& state, ShellModel& model, TabWindowHooks& hooks, const ShellMessage& message);

}  // namespace nomvel::app
