/*
 * Handles views that end or fail to load, and brings the tables, the crash marks and the layout
 * back into step. take_renderer_gone deals with one item and take_profile_views_end with a batch
 * from one profile; both clear the old view through mark_view_ended and consult the shared crash
 * times before asking for a new one. handle_view_failure keeps no crash time: it first tries the
 * http address from the fallback hook, and otherwise takes the item out of the focused window's
 * split. The layout is measured after the tables have changed.
 */
#include "nomvel/app/shell/view_failure.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "nomvel/app/shell/chrome_presentation.hpp"
#include "nomvel/app/shell/projections.hpp"
#include "nomvel/app/shell/session_save.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/view_hooks.hpp"
#include "nomvel/app/shell/window_layout.hpp"
#include "nomvel/base/log_line.hpp"

namespace nomvel::app {

using core::ids::ItemId;

namespace {

// Notes the end and answers whether an earlier end lies less than 30 seconds back.
bool record_crash(ShellState& state, ItemId item) {
  const MonotonicInstant now = shell_now(state);
  auto& times = state.view_lifecycle.crash_times;
  // The earlier time is compared before it is overwritten, because both steps use the same map
  // entry. The new time is stored even for a recent end, so the wait starts again with each one:
  // ends at 0, 20 and 40 seconds make the second and the third recent.
  const auto earlier = times.find(item);
  const bool recent = earlier != times.end() && now - earlier->second < kCrashLoopGuard;
  times[item] = now;
  return recent;
}

}  // namespace

// Puts the item back to having no view. The crash mark follows the flag both ways, so an item that
// ends while out of sight also loses a mark left from before.
void mark_view_ended(ShellState& state, ShellViewHooks& hooks, ItemId item, bool shown_as_crashed) {
  drop_sleep_record(state, item);
  forget_view_bookkeeping(state, item);
  hooks.drop_blocker_bookkeeping(state, item);
  static_cast<void>(core::items_reset_view(state.tables.items, item));
  if (shown_as_crashed) {
    state.projections.crashed_views.insert(item);
  } else {
    state.projections.crashed_views.erase(item);
  }
}

void take_renderer_gone(ShellState& state, ShellViewHooks& hooks, ItemId item) {
  if (core::items_get(state.tables.items, item) == nullptr) return;
  clear_presentation_state(state, item);
  note_tab_activity(state, item);
  // An item counts as shown when it is the focused window's active item or the tab in the shown
  // Work pane. Other leaves of a split do not count here, unlike in take_profile_views_end.
  const ShellWindowRecord* window = focused_window_record(state);
  const bool shown = (window != nullptr && window->active_item == item) || hooks.shown_work_pane_item(state) == item;
  mark_view_ended(state, hooks, item, shown);
  state.intake.loading_views.erase(item);
  // Noted for hidden items too, so an end out of sight counts against a shown one that follows
  // within the guard time. A shown item with a recent end keeps its crash mark and gets no new
  // view here.
  const bool recent = record_crash(state, item);
  if (shown && !recent) {
    if (auto request = core::items_open_view(state.tables.items, item)) hooks.create_shell_view(state, *request);
  }
  if (shown) {
    static_cast<void>(project_window_layout(state));
    reconcile_views(state, hooks);
  }
  project_tab_view(state, hooks.favicon_cache(), item);
}

void take_profile_views_end(ShellState& state, ShellViewHooks& hooks, core::ids::ProfileId profile,
                            const std::vector<ItemId>& items) {
  // Read before the loop resets any view: current_split_layout gives a lone tab only while its
  // view is open, so asking later could lose the tab that was on screen.
  std::vector<ItemId> laid_out;
  if (const auto split = current_split_layout(state)) laid_out = core::split_tree_leaves(*split);
  const auto is_laid_out = [&](ItemId item) { return std::find(laid_out.begin(), laid_out.end(), item) != laid_out.end(); };
  std::vector<core::CreateViewRequest> views;
  std::vector<ItemId> failed;
  for (const ItemId item : items) {
    if (item_profile(state.tables, item) != profile) continue;
    clear_presentation_state(state, item);
    note_tab_activity(state, item);
    const bool recent = record_crash(state, item);
    const bool shown = is_laid_out(item);
    mark_view_ended(state, hooks, item, shown);
    // Items outside the layout are reset and marked as ended, but no view is requested for them.
    if (!shown) continue;
    if (recent) {
      failed.push_back(item);
    } else if (auto request = core::items_open_view(state.tables.items, item)) {
      views.push_back(std::move(*request));
    }
  }
  ShellWindowRecord* window = focused_window_record(state);
  // When the active item is among those not reopened, focus goes to the first leaf that did not
  // fail and still exists. With leaves A and B, A active and failed, B becomes active. If no leaf
  // qualifies, the active item stays.
  if (window != nullptr && window->active_item &&
      std::find(failed.begin(), failed.end(), *window->active_item) != failed.end()) {
    for (const ItemId candidate : laid_out) {
      if (std::find(failed.begin(), failed.end(), candidate) != failed.end()) continue;
      if (core::items_get(state.tables.items, candidate) == nullptr) continue;
      window->active_item = candidate;
      touch_tab(state, candidate);
      // The loop above may already have requested this leaf's view, and a second request for the
      // same item must not join the batch.
      if (std::none_of(views.begin(), views.end(), [&](const auto& v) { return v.item == candidate; })) {
        if (auto request = core::items_open_view(state.tables.items, candidate)) views.push_back(std::move(*request));
      }
      break;
    }
  }
  static_cast<void>(hooks.commit_shell_changes(state, views));
}

void handle_view_failure(ShellState& state, ShellViewHooks& hooks, ItemId item) {
  forget_view_bookkeeping(state, item);
  base::write_log_line(kViewFailureLine);
  hooks.drop_blocker_bookkeeping(state, item);
  clear_presentation_state(state, item);
  drop_sleep_record(state, item);
  static_cast<void>(core::items_reset_tab_page(state.tables.items, item));
  FaviconCache& cache = hooks.favicon_cache();
  // The early return needs a navigation that yields a request for a new view. With no fallback
  // address, a refused navigation or another kind of load, the failure is handled as below.
  if (const auto http = hooks.take_https_fallback(state, item)) {
    const auto load = core::items_navigate_tab(state.tables.items, item, *http);
    if (load) {
      std::vector<core::CreateViewRequest> views;
      if (const auto* create = std::get_if<core::CreateViewRequest>(&*load)) views.push_back(*create);
      if (!views.empty()) {
        static_cast<void>(hooks.commit_shell_changes(state, views));
        static_cast<void>(project_window_layout(state));
        project_tab_view(state, cache, item);
        return;
      }
    }
  }
  ShellWindowRecord* window = focused_window_record(state);
  if (window != nullptr && window->split && core::split_tree_contains(*window->split, item)) {
    // The leaf is removed from a clone, so the window's own tree stays whole until the replacement
    // has been chosen.
    const auto remaining = core::split_tree_remove(core::split_tree_clone(*window->split), item);
    cancel_split_divider_drag(state);
    std::optional<ItemId> replacement;
    // A replacement is sought just when the failed item was active; the first remaining leaf with
    // an open view wins. If there is none, the active item is left as it is.
    if (window->active_item == item && remaining) {
      for (const ItemId leaf : core::split_tree_leaves(*remaining)) {
        const core::Tab* tab = core::items_tab(state.tables.items, leaf);
        if (tab != nullptr && tab->view_open) {
          replacement = leaf;
          break;
        }
      }
    }
    if (remaining) {
      window->split = core::split_tree_clone(*remaining);
    } else {
      window->split.reset();
    }
    if (replacement) {
      window->active_item.reset();
      hooks.activate_item(state, *replacement);
      if (auto request = core::items_open_view(state.tables.items, *replacement)) {
        hooks.create_shell_view(state, *request);
      }
    }
    // The window's split has changed, so the session is marked for saving. The path for an item
    // outside the split leaves it alone.
    advance_session_revision(state.session_save);
    mark_session_dirty(state);
    static_cast<void>(project_window_layout(state));
    project_shell_views(state, cache);
    return;
  }
  static_cast<void>(project_window_layout(state));
  project_tab_view(state, cache, item);
}

}  // namespace nomvel::app
