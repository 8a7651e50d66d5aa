#pragma once
// The Work pane: one web page beside a window's Work canvas, an existing tab or one opened for an address, in a
// rectangle the front-end gives and moves (shell messages 91 to 93). Each window keeps its own pane; the window
// layout shows the focused window's pane over the Work tool view.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;
class TabLifecycleHooks;
class ToolViewHooks;
class SplitViewHooks;

// The address as sent, or an existing tab.
using WorkPaneTarget = std::variant<std::string, core::ids::ItemId>;

// What showing a pane needs of the rest of the shell.
struct WorkPaneParts {
  ShellModel& model;
  ToolViewHooks& tools;
  TabLifecycleHooks& tabs;
  SplitViewHooks& views;
};

// Rejected invalid_scope without a current window showing the Work surface, for a tab that cannot show in it or
// while the window's profile is being deleted; invalid_input for a rectangle the window cannot hold or an address
// that does not parse; item_limit_reached when no tab can be opened. A show replaces an earlier pane (whose tab it
// does not close).
OperationAnswer show_work_pane(ShellState& state, const WorkPaneParts& parts, const WorkPaneTarget& target,
                               const core::SplitRect& rect);
// Moves the current window's pane when `generation` is its pane's; a rectangle the window cannot hold is ignored.
void place_work_pane(ShellState& state, ShellModel& model, std::uint32_t generation, const core::SplitRect& rect);
// no_op without a pane; else the pane goes (its tab closed when it was opened for the pane) and the window is laid
// out again.
OperationAnswer hide_work_pane(ShellState& state, ShellModel& model);
// The same without an answer: whether there was a pane.
bool close_work_pane(ShellState& state, ShellModel& model);
// The current window's pane tab while the window shows the Work surface and the tab is alive.
std::optional<core::ids::ItemId> shown_work_pane_tab(const ShellState& state);
bool is_work_pane_tab(const ShellState& state, core::ids::ItemId item);
// The tab of a pane closes by other means: its pane goes with it.
void forget_work_pane_tab(ShellState& state, core::ids::ItemId item);
// The pane counter's next value: one more, skipping 0 when it wraps.
std::uint32_t next_work_pane_generation(std::uint32_t generation);

}  // namespace nomvel::app
