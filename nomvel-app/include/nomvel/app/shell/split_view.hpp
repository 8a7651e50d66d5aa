#pragma once
// The operations that change a window's split view (up to eight tabs side by side): split the active tab with
// another, drop a dragged tab onto a pane, end the split, take one tab out, release the divider after a drag; and
// the rule by which one pane's tab may take the window over as the Work pane's presentation.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::app {

struct ShellState;
class ShellModel;

inline constexpr std::size_t kMaxSplitPanes = 8;

// What the split operations call of the view lifecycle.
class SplitViewHooks {
 public:
  virtual ~SplitViewHooks() = default;
  // Wakes the tab's view and creates it when it has none: the native flags.
  virtual std::uint8_t wake_item_view(ShellState& state, core::ids::ItemId item) = 0;
};

// Both senders (the command and the context menu's "split") ask for axis 0.
OperationAnswer split_with_tab(ShellState& state, ShellModel& model, SplitViewHooks& hooks, core::ids::ItemId other,
                               core::SplitAxis axis);
OperationAnswer drop_tab(ShellState& state, ShellModel& model, SplitViewHooks& hooks, core::ids::ItemId item, double x,
                         double y);
OperationAnswer unsplit(ShellState& state, ShellModel& model);
OperationAnswer leave_split(ShellState& state, ShellModel& model, core::ids::ItemId item);
OperationAnswer release_divider(ShellState& state, std::optional<core::SplitPoint> final_point);

bool work_item_presentable(ShellState& state, ShellModel& model, core::ids::ItemId item);
// The engine's request to show the Work pane's tab alone in the window, or to end that.
void present_work_item(ShellState& state, ShellModel& model, core::ids::ItemId item, bool present);
// Same shape, axes and leaves, and every proposed ratio finite and within 0.05..0.95.
bool same_split_shape(const core::SplitTree& current, const core::SplitTree& proposed);

}  // namespace nomvel::app
