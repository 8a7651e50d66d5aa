/*
 * Carries out split view commands on the focused window: adding and removing panes, finishing a
 * divider drag and placing a tab as the work presentation. Commands check scope, tab kind and
 * current layout first and answer early when these do not fit. Adding or removing a pane then
 * stores a new tree in the window record and commits through the model, whose native flags become
 * the answer. A divider release instead projects the layout and marks the session dirty by itself.
 * The drag state and the presentation slot both live in the window layout state.
 */
#include "nomvel/app/shell/split_view.hpp"

#include <cmath>
#include <utility>
#include <variant>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/app/shell/window_layout.hpp"

namespace nomvel::app {

namespace {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

// Shared refusal for several cases: no current layout, a split already full, a pane outside the
// scope, or a tab that is not a web tab.
constexpr OperationAnswer kNoLayout{OperationOutcome::Rejected, OperationReason::LayoutUnavailable};

// Null stands both for an unknown item and for an item that is not a tab, so callers need one
// test. The pointer leads into the found item and must not be kept across changes to the items.
const core::Tab* split_tab(const ShellState& state, ItemId item) {
  const core::Item* found = core::items_get(state.tables.items, item);
  return found ? std::get_if<core::Tab>(&found->kind) : nullptr;
}

// A web tab: an internal page cannot be a pane.
bool is_web_pane_tab(const ShellState& state, ItemId item) {
  const core::Tab* tab = split_tab(state, item);
  return tab && tab->content.is_web();
}

bool pane_has_live_view(const ShellState& state, ItemId item) {
  const core::Tab* tab = split_tab(state, item);
  return tab && tab->view_open;
}

// Walks the whole tree: a leaf passes, and one bad ratio at any depth fails everything. The finite
// test comes first so the limit check never sees NaN or infinity.
bool ratios_within_limits(const core::SplitTree& tree) {
  const auto* branch = std::get_if<core::SplitBranch>(&tree.node);
  if (!branch) return true;
  return std::isfinite(branch->ratio) && core::split_ratio_within_limits(branch->ratio) &&
         ratios_within_limits(*branch->first) && ratios_within_limits(*branch->second);
}

// Puts the new item beside the target pane of the focused window's layout and commits.
OperationAnswer insert_into_split(ShellState& state, ShellModel& model, SplitViewHooks& hooks, ItemId target,
                                  ItemId new_item, core::SplitAxis axis, bool new_first, std::uint8_t& flags) {
  auto source = current_split_layout(state);
  if (!source) return kNoLayout;
  const auto leaves = core::split_tree_leaves(*source);
  // This runs before the duplicate test, so a full split gives the refusal even for a tab that is
  // already one of its panes.
  if (leaves.size() >= kMaxSplitPanes) return kNoLayout;
  for (const auto leaf : leaves) {
    if (!model.item_fits_scope(state, leaf)) return kNoLayout;
  }
  // Must stay ahead of the wake: a tab that is already a pane is neither woken nor touched, and
  // the caller's flags keep their value.
  if (core::split_tree_contains(*source, new_item)) return answers::kUnchanged;
  // The flags go back through the reference so that the caller can tell a native refusal from a
  // pending wake. If the item still has no view after this, the function ends with the wake's
  // outcome and the window keeps its layout.
  flags = hooks.wake_item_view(state, new_item);
  if (split_has_item_without_view(std::span(&new_item, 1), state.tables.items)) return outcome_from_native_flags(flags);
  model.touch_tab(state, new_item);
  if (!core::split_tree_insert_beside(*source, target, new_item, axis, new_first)) return answers::kUnchanged;
  // Looked up only here because the calls above receive the state for changing, so a record
  // pointer taken before them might no longer hold.
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  window->split = std::move(*source);
  // Merged with the wake flags, so the answer covers both steps.
  flags |= model.commit_shell_changes(state);
  return outcome_from_native_flags(flags);
}

}  // namespace

OperationAnswer split_with_tab(ShellState& state, ShellModel& model, SplitViewHooks& hooks, ItemId other,
                               core::SplitAxis axis) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !window->active_item) return answers::kNoFocusedWindow;
  const ItemId active = *window->active_item;
  if (!model.item_fits_scope(state, active) || !model.item_fits_scope(state, other)) return answers::kInvalidScope;
  if (!is_web_pane_tab(state, active) || !is_web_pane_tab(state, other)) return kNoLayout;
  if (other == active) return answers::kUnchanged;
  // Read before the insert, since waking the tab may remove the very record that shows it was
  // asleep.
  const bool asleep = state.tabs.sleep_records.contains(active) || state.tabs.sleep_records.contains(other);
  std::uint8_t flags = 0;
  const auto answer = insert_into_split(state, model, hooks, active, other, axis, false, flags);
  const bool admitted = answer.outcome == OperationOutcome::Applied || answer.outcome == OperationOutcome::Deferred;
  // Replaces only an applied or deferred answer, and only without a native refusal; a rejection
  // passes through as it is.
  if (asleep && admitted && (flags & kNativeRefused) == 0) return answers::kWakePending;
  return answer;
}

OperationAnswer drop_tab(ShellState& state, ShellModel& model, SplitViewHooks& hooks, ItemId item, double x, double y) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  // Copied because the insert below may change the window records, while the number is still
  // needed afterwards to clear the hover.
  const std::uint64_t number = window->number;
  const auto target = drop_target_at_point(state, core::SplitPoint{x, y});
  if (!target || !target->item) return answers::kUnchanged;
  // Wrapped in a lambda so that each of its early answers still reaches the hover reset below.
  const auto answer = [&]() -> OperationAnswer {
    if (!model.item_fits_scope(state, *target->item)) return answers::kInvalidScope;
    if (!is_web_pane_tab(state, *target->item) || !is_web_pane_tab(state, item)) return kNoLayout;
    if (*target->item == item) return answers::kUnchanged;
    const auto zone = static_cast<std::uint8_t>(target->side);
    // Sides 0 and 1 split side by side, higher ones stack, and an even side puts the dropped tab
    // first. Side 2 therefore stacks it before the target, and side 3 stacks it after. Reordering
    // the side enum would break this.
    const auto axis = zone <= 1 ? core::SplitAxis::SideBySide : core::SplitAxis::Stacked;
    std::uint8_t flags = 0;
    return insert_into_split(state, model, hooks, *target->item, item, axis, zone % 2 == 0, flags);
  }();
  if (state.ports.engine) state.ports.engine->set_divider_hover(number, std::nullopt);
  return answer;
}

OperationAnswer unsplit(ShellState& state, ShellModel& model) {
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (!window->split) return answers::kUnchanged;
  window->split.reset();
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer leave_split(ShellState& state, ShellModel& model, ItemId item) {
  if (!model.item_fits_scope(state, item)) return answers::kInvalidScope;
  ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return answers::kNoFocusedWindow;
  if (!window->split || !core::split_tree_contains(*window->split, item)) return answers::kUnchanged;
  // The removal works on a clone, so the window's own tree stays whole until the result is
  // assigned.
  auto rest = core::split_tree_remove(core::split_tree_clone(*window->split), item);
  // A split needs two panes: taking one from three leaves a split of two, while taking one from
  // two clears the split.
  if (rest && core::split_tree_leaves(*rest).size() < 2) rest.reset();
  window->split = std::move(rest);
  // A running drag holds a path into the old tree, which may name another branch or none after the
  // removal.
  cancel_split_divider_drag(state);
  return outcome_from_native_flags(model.commit_shell_changes(state));
}

OperationAnswer release_divider(ShellState& state, std::optional<core::SplitPoint> final_point) {
  auto& drag = state.window_layout.divider_drag_state;
  if (!drag) return answers::kUnchanged;
  if (final_point) {
    drag_split_divider(state, *final_point);
    // The reference sees the state's own drag, which the final move may have ended, so it is
    // tested again before use.
    if (!drag) return answers::kUnchanged;
  }
  const DividerDrag taken = std::move(*drag);
  // Moving from an optional leaves it engaged, so the reset is what really ends the drag, and it
  // does so before the layout is projected.
  drag.reset();
  if (taken.preview_ratio) {
    if (state.ports.engine) state.ports.engine->show_resize_guide(taken.window, std::nullopt);
    ShellWindowRecord* window = focused_window_record(state);
    // The focus may have moved or the split gone since the drag began; the ratio is then dropped,
    // but the guide is still hidden and the layout still projected.
    if (window && window->number == taken.window && window->split) {
      core::split_tree_set_ratio(*window->split, taken.divider.path, *taken.preview_ratio);
    }
    static_cast<void>(project_window_layout(state));
  }
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  return answers::kApplied;
}

// Answers without changing the presentation slot. The item must be a web tab with an open view and
// a pane of the current split; a tab shown alone outside that layout does not qualify.
bool work_item_presentable(ShellState& state, ShellModel& model, ItemId item) {
  const ShellWindowRecord* window = focused_window_record(state);
  const auto& flags = state.window_layout.presentation_flags;
  if (window == nullptr || !flags.app_window_shown) return false;
  if (flags.prompt_shown || flags.layout_suppressed || flags.focus_session_running) return false;
  if (state.window_layout.profiles_without_content_policy.contains(window->profile)) return false;
  // Over a tool view the tab is shown only where the engine can place it.
  if (model.tool_view(state).shown && (!state.ports.engine || !state.ports.engine->can_present_work_item())) {
    return false;
  }
  if (!is_web_pane_tab(state, item) || !pane_has_live_view(state, item)) return false;
  const auto source = current_split_layout(state);
  return source && core::split_tree_contains(*source, item);
}

void present_work_item(ShellState& state, ShellModel& model, ItemId item, bool present) {
  auto& slot = state.window_layout.work_presentation_slot;
  if (!present) {
    // A late end for an item that no longer holds the slot is ignored, so it cannot stop the
    // presentation that replaced it.
    if (slot && slot->item == item) {
      // The front-end told of the presentation hears of its end as well, as when the layout pass ends it.
      const bool told = slot->told;
      slot.reset();
      if (told && state.ports.events) state.ports.events->work_presentation(shell_event_window(state), false);
      static_cast<void>(project_window_layout(state));
    }
    return;
  }
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || !work_item_presentable(state, model, item)) {
    if (state.ports.engine) state.ports.engine->release_work_presentation(item);
    return;
  }
  const auto previous = slot;
  // A repeated request for the same item in the same window keeps the told mark; another item or
  // window starts untold. The old slot is copied first because the next line overwrites it.
  const bool told = previous && previous->item == item && previous->window == window->number && previous->told;
  slot = WorkPresentationSlot{item, window->number, told};
  if (previous && previous->item != item && state.ports.engine) {
    state.ports.engine->release_work_presentation(previous->item);
  }
  // Comes last so that the projection works from the new slot.
  static_cast<void>(project_window_layout(state));
}

// The limits are tested on the proposed tree only; the current one is taken as it stands.
bool same_split_shape(const core::SplitTree& current, const core::SplitTree& proposed) {
  return core::split_tree_equal(current, proposed) && ratios_within_limits(proposed);
}

}  // namespace nomvel::app
