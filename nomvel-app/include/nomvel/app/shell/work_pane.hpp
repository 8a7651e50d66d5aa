#pragma once
// The Work pane: one web page that a window showing the Work surface places beside the Work canvas, either an
// existing tab or a tab opened for the pane, inside a rectangle the front-end gives and moves. Each window keeps its
// own pane and its own generation counter, so that a move meant for an earlier pane is dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

struct ShellState;
struct TabLifecycle;
class TabLifecycleHooks;
class ShellMessage;

enum class WorkPaneKind : std::uint8_t { ExistingTab = 0, OpenedTab = 1, None = 2 };

struct WorkPaneState {
  WorkPaneKind kind = WorkPaneKind::None;
  core::ids::ItemId item;
  core::SplitRect rect;
  std::uint32_t generation = 0;  // the window's counter: moves on at every show and hide, never 0 after the first
};
// By window number.
using WorkPanes = std::map<std::uint64_t, WorkPaneState>;

// The counter's next value: one more, skipping 0 when it wraps.
std::uint32_t next_work_pane_generation(std::uint32_t generation);

// An address (as sent) or an existing tab.
using WorkPaneTarget = std::variant<std::string, core::ids::ItemId>;

OperationAnswer work_pane_show(ShellState& state, TabLifecycle& life, const WorkPaneTarget& target,
                               const core::SplitRect& rect);
// Dropped unless the generation is the focused window's pane's and the clamped rectangle is valid.
void work_pane_set_rect(ShellState& state, std::uint32_t generation, const core::SplitRect& rect);
OperationAnswer work_pane_hide(ShellState& state, TabLifecycle& life);
// Removes the focused window's pane without an answer, closing the tab opened for it: whether there was one.
bool close_work_pane(ShellState& state, TabLifecycle& life);
// The pane's tab is going away: the pane shows no tab and its generation moves on.
void release_work_pane(ShellState& state);
// The focused window's pane, when it has one.
const WorkPaneState* focused_work_pane(const ShellState& state);
// The focused window's page: its active tab while it browses; the pane's live tab of the window's space while it
// shows Work; else none.
std::optional<core::ids::ItemId> work_pane_target(const ShellState& state, TabLifecycleHooks& hooks);

// Kinds 91 (an operation), 92 and 93: false for any other kind.
bool take_work_pane_message(ShellState& state, TabLifecycle& life, ShellMessage& message,
                            std::optional<OperationAnswer>& answer);

}  // namespace nomvel::app
