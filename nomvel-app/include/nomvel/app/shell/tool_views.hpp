#pragma once
// The tool views that may cover a browser window (Work, Settings, Extensions, History, Downloads, Tasks, Notes, Time,
// Source), the switch to one, and the guarded return to browsing: the exact chrome snapshot the window must show
// afterwards is handed to the window's chrome, and only when the chrome applied it and the live state still equals
// it does the window leave the tool view and replay the command that asked for the return.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

struct ShellState;
struct ShellWindowRecord;
class ShellViewHooks;

enum class ToolView : std::uint8_t {
  Work = 0,
  Settings = 1,
  Extensions = 2,
  History = 3,
  Downloads = 4,
  Tasks = 5,
  Notes = 6,
  Time = 7,
  Source = 8,
  None = 9,
};
inline constexpr std::array<std::string_view, 10> kToolViewSignals = {
    "browser.work",  "browser.settings", "browser.extensions", "browser.history", "browser.downloads",
    "browser.tasks", "browser.notes",    "browser.time",       "browser.source",  "browser.return"};
inline constexpr std::string_view kReturnFailedSignal = "browser.return-failed";
// The value remembered as signalled while no window was focused.
inline constexpr std::uint8_t kNoWindowSignal = 10;

inline constexpr std::uint8_t kOpenToolTabKind = 90;
inline constexpr std::uint8_t kReturnCompletedKind = 94;

// One item the chrome must list after the return.
struct ReturnSnapshotItem {
  std::string id;
  bool folder = false;
  std::optional<std::string> title;
};
struct PendingReturn {
  std::string profile;
  std::string space;
  std::optional<std::string> active_item;
  std::vector<ReturnSnapshotItem> items;
  std::optional<core::SplitTree> split;
  std::uint64_t revision = 0;
  std::uint64_t window = 0;
};

struct ToolViewState {
  ToolViewState();
  ToolViewState(const ToolViewState&) = delete;
  ToolViewState& operator=(const ToolViewState&) = delete;
  ~ToolViewState();

  std::optional<std::uint64_t> window;
  ToolView value = ToolView::None;
  std::optional<std::uint64_t> signalled_window;
  std::optional<std::uint8_t> signalled_value;  // none before the first signal
  std::optional<ParkedTabCommand> parked_command;
  bool replaying = false;
  std::optional<PendingReturn> pending_return;
  std::uint64_t return_counter = 0;
};

// What the tool views call of the rest of the shell besides the view hooks.
class ToolViewHooks {
 public:
  virtual ~ToolViewHooks() = default;
  // Runs the parked command through the shell's message entry, exactly as if it had just arrived.
  virtual void replay_parked_command(ShellState& state, const ParkedTabCommand& command) = 0;
  // Ends the Work pane (closing its tab when it was opened only for the pane): false when none was open.
  virtual bool end_work_pane(ShellState& state) = 0;
  // The window's profile is being deleted.
  virtual bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void recheck_permission_prompt(ShellState& state) = 0;
  // Applies the layout of the focused window: false when the engine did not take it.
  virtual bool apply_layout(ShellState& state) = 0;
  virtual void emit_ui_command(ShellState& state, std::string_view command) = 0;
  // The focused window shows its pages again after a return from its tool view (after any parked command ran).
  virtual void browser_shown(ShellState&) {}
};

// Without a focused window 9; else the stored value for that window, else Settings, Extensions or Source for an
// active internal page, else 9.
ToolView focused_tool_surface(const ShellState& state);
// A tool view covers the window in place of its pages.
bool window_shows_tool_view(const ShellState& state, const ShellWindowRecord& window);
// Records the tool view of the window (none: the window browses) and which windows the projections cover.
void store_tool_view(ShellState& state, std::optional<std::uint64_t> window, ToolView value);
void signal_tool_view(ShellState& state, ToolViewHooks& tools);
void resignal_tool_view_if_changed(ShellState& state, ToolViewHooks& tools);

OperationAnswer open_tool_tab(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools, ToolView view);
OperationAnswer begin_return_to_browsing(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools);
void complete_return_to_browsing(ShellState& state, ToolViewHooks& tools, std::uint64_t revision, bool applied);
// Keeps the command (replacing an earlier one) and starts the return to browsing.
OperationAnswer park_and_return(ShellState& state, ShellViewHooks& hooks, ToolViewHooks& tools,
                                ParkedTabCommand command);
// The message 94 that the desktop's completion posts: byte 1 applied, bytes 8-15 the revision.
void take_return_completion(ShellState& state, ToolViewHooks& tools, const ShellMessage& message);

}  // namespace nomvel::app
