// Placement application. Each native call runs with the stage released; `placement_step_current` after it decides
// whether the step still speaks for the view. A step that lost its footing hides the view rather than leave a window
// where the new layout did not ask for it.

#include "nomvel/engine/placement.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "nomvel/core/split_tree.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace w32 = platform::win32;

namespace {

// The stage's maps are keyed by ViewKey, while the split tree is searched by ItemId; the two
// halves of the key form the Ulid inside that id.
core::ids::ItemId item_of_view(ViewKey view) { return core::ids::ItemId(core::Ulid{view.high, view.low}); }

// A stage that cannot be borrowed counts as the view not being in the layout, so `finish_hiding`
// then goes on to the focus checks instead of skipping them.
bool view_in_layout(const StageRef& stage, ViewKey view) {
  auto s = stage->try_borrow();
  return s && s->in_layout.contains(view);
}

// Hides the controller; controller_visible becomes 0 only when it really was hidden.
bool hide_controller(const PlacementStep& step, AppliedPlacement& applied) {
  // A step without a controller also ends in false, which `finish_hiding` counts as a failure when
  // the step asked for the change.
  if (step.controller && step.controller->put_IsVisible(false).succeeded()) {
    applied.controller_visible = 0;
    return true;
  }
  return false;
}

void hide_window(const PlacementStep& step, AppliedPlacement& applied) {
  // ShowWindow returns whether the window was visible before, not whether the call worked, so its
  // result is not read and the record changes unconditionally.
  stage_windows().ShowWindow(step.view_window, w32::SW_HIDE);
  applied.window_shown = 0;
}

// The tail of hiding a view (the window already handled): the controller, then the record and the focus.
void finish_hiding(const StageRef& stage, const PlacementStep& step, AppliedPlacement applied) {
  bool failed = false;
  if (step.change_controller_visible && !hide_controller(step, applied)) failed = true;
  // Hiding the controller is a native call, so the step is checked again. Only a step that still
  // holds may use up a retry or move the focus; a stale one is recorded without a failure.
  if (placement_step_current(stage, step)) {
    record_applied_placement(stage, step, applied, failed);
    hand_focus_to_root(step.view_window, view_in_layout(stage, step.view));
  } else {
    record_applied_placement(stage, step, applied, false);
  }
}

// Starts from the previous record, so whatever the step leaves alone carries over into the new
// one.
void apply_hidden_step(const StageRef& stage, const PlacementStep& step) {
  AppliedPlacement applied = step.previous;
  if (step.change_window_shown) {
    hide_window(step, applied);
    // ShowWindow can dispatch messages that replace the placement. The controller is then left
    // alone, and the record says only that the window was hidden.
    if (!placement_step_current(stage, step)) {
      record_applied_placement(stage, step, applied, false);
      return;
    }
  }
  finish_hiding(stage, step, applied);
}

// Hides the window whatever `change_window_shown` says, because the shared flag no longer lets the
// view be on screen. The controller still follows `change_controller_visible`.
void apply_unpresentable_step(const StageRef& stage, const PlacementStep& step) {
  AppliedPlacement applied = step.previous;
  hide_window(step, applied);
  if (!placement_step_current(stage, step)) {
    record_applied_placement(stage, step, applied, false);
    return;
  }
  finish_hiding(stage, step, applied);
}

// Applies the geometry of a shown step; false when a check found it stale (it was abandoned).
bool apply_geometry(const StageRef& stage, const PlacementStep& step, AppliedPlacement& applied, bool& failed) {
  // Each block runs one native change, copies it into `applied` only if it succeeded, and then
  // checks the step. A failed call sets `failed` but does not stop the later blocks.
  auto& windows = stage_windows();
  const PixelRect& target = step.target;
  // On a stale step this has already hidden the view and written the record, so the caller must
  // return without recording again.
  const auto still_current = [&] {
    if (placement_step_current(stage, step)) return true;
    abandon_placement_step(stage, step, applied);
    return false;
  };
  if (step.move) {
    if (windows.SetWindowPos(step.view_window, w32::kNoWindow, target.x, target.y, target.width, target.height,
                             w32::SWP_NOACTIVATE | w32::SWP_NOZORDER) != 0) {
      applied.has_position = 1;
      applied.x = target.x;
      applied.y = target.y;
      applied.width = target.width;
      applied.height = target.height;
    } else {
      failed = true;
    }
    if (!still_current()) return false;
  }
  if (step.set_region) {
    if (step.ellipse > 0) {
      // The right and bottom edges of a rounded region are exclusive, hence the extra one: a
      // target of 800 by 600 passes 801 and 601.
      const w32::HRGN region = windows.CreateRoundRectRgn(0, 0, target.width + 1, target.height + 1, step.ellipse,
                                                          step.ellipse);
      if (region == w32::kNoRegion) {
        failed = true;
      } else if (windows.SetWindowRgn(step.view_window, region, w32::TRUE) != 0) {
        // After a successful SetWindowRgn the system owns the region, so the handle must not be
        // used or deleted here any more.
        applied.has_region = 1;
        applied.region_width = target.width;
        applied.region_height = target.height;
        applied.region_ellipse = step.ellipse;
      } else {
        // The window did not take the region, so it still belongs to this function and would leak
        // without the delete.
        windows.DeleteObject(region);
        failed = true;
      }
    } else if (windows.SetWindowRgn(step.view_window, w32::kNoRegion, w32::TRUE) != 0) {
      // A null region takes the clipping away. `has_region` is still 1, and with an ellipse of 0
      // it records that square corners are in place for this size.
      applied.has_region = 1;
      applied.region_width = target.width;
      applied.region_height = target.height;
      applied.region_ellipse = 0;
    } else {
      failed = true;
    }
    if (!still_current()) return false;
  }
  if (step.restack) {
    if (step.fullscreen) {
      if (windows.SetWindowPos(step.view_window, w32::HWND_TOP, 0, 0, 0, 0,
                               w32::SWP_NOSIZE | w32::SWP_NOMOVE | w32::SWP_NOACTIVATE) != 0) {
        applied.fullscreen = 1;
      } else {
        failed = true;
      }
    } else {
      // Leaving fullscreen makes no native call here; only the record changes, and the window
      // keeps its place in the stacking order.
      applied.fullscreen = 0;
    }
    if (!still_current()) return false;
  }
  // The rectangle starts at 0, 0 because the position is carried by the view window; the
  // controller only takes its size.
  if (step.set_bounds) {
    if (step.controller && step.controller->put_Bounds(w32::RECT{0, 0, target.width, target.height}).succeeded()) {
      applied.has_bounds = 1;
      applied.bounds_width = target.width;
      applied.bounds_height = target.height;
    } else {
      failed = true;
    }
    if (!still_current()) return false;
  }
  if (step.notify) {
    if (step.controller && step.controller->NotifyParentWindowPositionChanged().succeeded()) {
      // The notified point is the origin plus the target, so origin 100, 50 with target 20, 30
      // records 120, 80. Without a known origin there is no point to compare later, so the mark is
      // cleared although the call succeeded.
      if (step.origin_known) {
        applied.has_notified = 1;
        applied.notified_x = saturating_add(step.origin.x, target.x);
        applied.notified_y = saturating_add(step.origin.y, target.y);
      } else {
        applied.has_notified = 0;
      }
    } else {
      failed = true;
    }
    if (!still_current()) return false;
  }
  return true;
}

// Tells whether position, size and bounds all match the target; region, stacking and notification
// are not required for showing. It reads the merged record, so a step that moved nothing can pass
// on earlier values, while bounds still at 640 by 480 for an 800 by 600 target keep the view
// hidden.
bool placement_complete(const PlacementStep& step, const AppliedPlacement& applied) {
  const PixelRect& t = step.target;
  return applied.has_position == 1 && applied.x == t.x && applied.y == t.y && applied.width == t.width &&
         applied.height == t.height && applied.has_bounds == 1 && applied.bounds_width == t.width &&
         applied.bounds_height == t.height;
}

// The controller's result is dropped: if it could not be hidden, `controller_visible` keeps its
// old value and the record stays truthful.
void hide_shown_step(const PlacementStep& step, AppliedPlacement& applied) {
  hide_window(step, applied);
  hide_controller(step, applied);
}

void apply_shown_step(const StageRef& stage, const PlacementStep& step) {
  // Without a target there is nothing to place, and the step ends without touching the record.
  if (!step.target_known) return;
  AppliedPlacement applied = step.previous;
  bool failed = false;
  // On false, `abandon_placement_step` has already hidden the view and recorded it.
  if (!apply_geometry(stage, step, applied, failed)) return;
  // Geometry comes first and visibility last, so the view does not appear at an old place or size.
  // The controller is made visible before the window, and the permission is asked again after each
  // of the two calls.
  if (placement_complete(step, applied) && placement_step_may_show(stage, step)) {
    if (step.change_controller_visible) {
      if (step.controller && step.controller->put_IsVisible(true).succeeded()) {
        applied.controller_visible = 1;
      } else {
        failed = true;
      }
    }
    if (placement_step_may_show(stage, step)) {
      // The window follows only a visible controller, whether this step made it visible or an
      // earlier one did; otherwise an empty window would appear.
      if (applied.controller_visible == 1 && step.change_window_shown) {
        // SW_SHOWNA shows the window without activating it, so the user's active window does not
        // change.
        stage_windows().ShowWindow(step.view_window, w32::SW_SHOWNA);
        applied.window_shown = 1;
        raise_view_cover(stage, step.view);
      }
      // Showing may have pumped messages that took the view away again.
      if (!placement_step_may_show(stage, step)) hide_shown_step(step, applied);
    } else {
      if (step.controller) (void)step.controller->put_IsVisible(false);
      hide_window(step, applied);
      applied.controller_visible = 0;
    }
  } else {
    hide_shown_step(step, applied);
  }
  record_applied_placement(stage, step, applied, failed);
}

}  // namespace

// Both marks must match: the generation tells a changed stage, and the placement id tells a
// placement that was replaced under the same view key. A stage that cannot be borrowed counts as
// stale.
bool placement_step_current(const StageRef& stage, const PlacementStep& step) {
  auto s = stage->try_borrow();
  if (!s || s->generation != step.generation) return false;
  const auto it = s->placements.find(step.view);
  return it != s->placements.end() && it->second.placement_id == step.placement_id;
}

// Stricter than `placement_step_current`: besides matching marks, the view must be wanted by the
// step, allowed by its shared flag, and present in the layout set, the presented set and the split
// tree. If one of these is missing the answer is no, so doubt leaves the view hidden.
bool placement_step_may_show(const StageRef& stage, const PlacementStep& step) {
  if (!step.visible || !step.shared_state || !read_view_shared_flag(*step.shared_state)) return false;
  auto s = stage->try_borrow();
  if (!s || s->generation != step.generation || s->frame_unknown) return false;
  if (!s->in_layout.contains(step.view) || !s->presented.contains(step.view)) return false;
  if (!s->layout || !core::split_tree_contains(*s->layout, item_of_view(step.view))) return false;
  const auto it = s->placements.find(step.view);
  return it != s->placements.end() && it->second.placement_id == step.placement_id &&
         it->second.shared_state == step.shared_state;
}

// Writes the outcome of a step under one exclusive borrow and decides whether a new layout is
// needed. The layout request and the failure sink are only collected there and run after the
// borrow has ended, since either may need the stage itself.
void record_applied_placement(const StageRef& stage, const PlacementStep& step, const AppliedPlacement& applied,
                              bool failed) {
  bool request_layout = false;
  StageFailureSink sink;
  ViewEventTargetRef event_target;
  {
    auto s = stage->try_borrow_mut();
    if (!s) return;
    const auto it = s->placements.find(step.view);
    // A placement that is gone or was replaced must not receive the state of an older window.
    if (it == s->placements.end() || it->second.placement_id != step.placement_id) return;
    ViewPlacement& placement = it->second;
    if (s->generation == step.generation) {
      placement.applied = applied;
      if (failed) {
        // The count is held at 255, so a long run of failures cannot bring it back into the retry
        // range.
        if (placement.failure_count < 255) ++placement.failure_count;
        // Failures in a row pass through three phases. With a limit of 2, failures 1 and 2 mark
        // the view dirty and request a layout, failure 3 is reported through the sink, and failure
        // 4 only marks it dirty for the next layout that comes anyway.
        if (placement.failure_count <= kPlacementRetries) {
          s->dirty.insert(step.view);
          request_layout = true;
        } else if (!placement.failure_reported) {
          // Success resets the count but not this flag, so a later run of failures gets its
          // retries again without a second report.
          placement.failure_reported = true;
          s->dirty.erase(step.view);
          sink = s->failure_sink;
          event_target = placement.event_target;
        } else {
          s->dirty.insert(step.view);
        }
      } else {
        placement.failure_count = 0;
        const std::uint8_t visible = step.visible ? 1 : 0;
        // The forced refresh ends only when window and controller both have the visibility the
        // step wanted; one of them alone is not enough.
        if (applied.window_shown == visible && applied.controller_visible == visible) s->force_refresh.erase(step.view);
      }
    } else {
      // The stage moved on during the native calls. The stored record is left as it was and can no
      // longer be relied on, so the next layout is told to refresh the view in full.
      s->force_refresh.insert(step.view);
      s->dirty.insert(step.view);
      request_layout = true;
    }
  }
  if (request_layout) request_stage_layout(stage);
  if (sink) sink(step.view, std::move(event_target));
}

// Hides both parts, because a half-applied step may have left the window at a place the new layout
// does not want. It records no failure, so being overtaken does not count towards the retry limit.
void abandon_placement_step(const StageRef& stage, const PlacementStep& step, AppliedPlacement applied) {
  hide_window(step, applied);
  hide_controller(step, applied);
  record_applied_placement(stage, step, applied, false);
}

// Sorts a step by what may be on screen now. The shared flag outranks `step.visible`, and a
// missing shared state counts as a lowered flag.
void apply_placement_step(const StageRef& stage, PlacementStep step) {
  if (!placement_step_current(stage, step)) return;
  const bool presentable = step.shared_state && read_view_shared_flag(*step.shared_state);
  if (!presentable) {
    apply_unpresentable_step(stage, step);
  } else if (step.visible) {
    apply_shown_step(stage, step);
  } else {
    apply_hidden_step(stage, step);
  }
}

// Works from a snapshot: the needed fields are copied under one borrow, and the native calls then
// run with the stage free. Each view is checked after each call and recorded on its own, so one
// stale view does not stop the rest.
void hide_views_now(const StageRef& stage, std::vector<ViewKey> views) {
  struct Entry {
    ViewKey view;
    bool window_shown = false;
    bool controller_visible = false;
    // Shared ownership keeps the controller alive through the native calls even if the placement
    // is erased meanwhile.
    std::shared_ptr<platform::webview2::Controller> controller;
    std::uint64_t placement_id = 0;
    std::uint64_t generation = 0;
    w32::HWND view_window = w32::kNoWindow;
  };
  std::vector<Entry> entries;
  {
    auto s = stage->try_borrow();
    if (!s) return;
    for (const ViewKey& view : views) {
      const auto it = s->placements.find(view);
      if (it == s->placements.end()) continue;
      const ViewPlacement& placement = it->second;
      entries.push_back(Entry{view, placement.applied.window_shown != 0, placement.applied.controller_visible != 0,
                              placement.controller, placement.placement_id, s->generation, placement.view_window});
    }
  }
  // The same test as `placement_step_current`, made against the marks saved in the snapshot.
  const auto still_current = [&stage](const Entry& entry) {
    auto s = stage->try_borrow();
    if (!s || s->generation != entry.generation) return false;
    const auto it = s->placements.find(entry.view);
    return it != s->placements.end() && it->second.placement_id == entry.placement_id;
  };
  for (Entry& entry : entries) {
    bool current = true;
    if (entry.window_shown) {
      stage_windows().ShowWindow(entry.view_window, w32::SW_HIDE);
      current = still_current(entry);
    }
    // Starts as true because a controller that was not visible needs no call and may be recorded
    // as hidden.
    bool controller_hidden = true;
    if (current && entry.controller_visible) {
      controller_hidden = entry.controller && entry.controller->put_IsVisible(false).succeeded();
      current = still_current(entry);
    }
    bool request_layout = false;
    bool in_layout = false;
    bool hand_focus = false;
    {
      auto s = stage->try_borrow_mut();
      if (s) {
        const auto it = s->placements.find(entry.view);
        const bool same_placement = it != s->placements.end() && it->second.placement_id == entry.placement_id;
        if (current && same_placement && s->generation == entry.generation) {
          it->second.applied.window_shown = 0;
          if (controller_hidden) {
            it->second.applied.controller_visible = 0;
          } else {
            // The window is hidden but the controller refused. Its record stays visible, and the
            // dirty mark leaves the rest to a later layout.
            s->dirty.insert(entry.view);
          }
          in_layout = s->in_layout.contains(entry.view);
          hand_focus = true;
        } else if (same_placement) {
          // The placement is the same but the step of the stage is not, so the saved state proves
          // nothing; a full refresh is requested instead of writing it.
          s->force_refresh.insert(entry.view);
          s->dirty.insert(entry.view);
          request_layout = true;
        }
      }
    }
    if (hand_focus) hand_focus_to_root(entry.view_window, in_layout);
    if (request_layout) request_stage_layout(stage);
    // Lets go of this controller before the next view's native calls instead of holding all of
    // them until the loop ends.
    entry.controller.reset();
  }
}

// Keeps keyboard input from staying in a hidden view. A view still in the layout keeps its focus,
// since its hiding may be temporary.
void hand_focus_to_root(w32::HWND view_window, bool still_in_layout) {
  if (still_in_layout) return;
  auto& windows = stage_windows();
  const w32::HWND root = windows.GetAncestor(view_window, w32::GA_ROOT);
  // Focus is moved only inside the foreground window; otherwise hiding a view could disturb
  // another application's input.
  if (root == w32::kNoWindow || root != windows.GetForegroundWindow()) return;
  // A minimised root is left alone, and a view window that is visible again still has a right to
  // the focus.
  if (windows.IsIconic(root) != 0 || windows.IsWindowVisible(view_window) != 0) return;
  const w32::HWND focus = windows.GetFocus();
  if (focus == w32::kNoWindow) return;
  // GetFocus answers for the calling thread. The focus moves only if it sits on the view window or
  // one of its descendants.
  if (focus == view_window || windows.IsChild(view_window, focus) != 0) windows.SetFocus(root);
}

// The cover's handle is copied out first, so the borrow has ended before SetWindowPos, which can
// send messages that need the stage.
void raise_view_cover(const StageRef& stage, ViewKey view) {
  w32::HWND cover = w32::kNoWindow;
  {
    auto s = stage->try_borrow();
    if (!s) return;
    const auto it = s->covers.find(view);
    if (it == s->covers.end()) return;
    cover = it->second.window;
  }
  if (cover == w32::kNoWindow) return;
  stage_windows().SetWindowPos(cover, w32::HWND_TOP, 0, 0, 0, 0,
                               w32::SWP_NOACTIVATE | w32::SWP_NOMOVE | w32::SWP_NOSIZE);
}

void StagePlacement::apply_placement_step(const StageRef& stage, PlacementStep step) {
  // The `engine::` prefix is needed: without it the name would find this member first and the call
  // would recurse.
  engine::apply_placement_step(stage, std::move(step));
}

void StagePlacement::hide_views_now(const StageRef& stage, std::vector<ViewKey> views) {
  engine::hide_views_now(stage, std::move(views));
}

// Posts the task to the engine host instead of running it, so true means that it was accepted, not
// that it has run. A refusal marks the host as closed and tells the error callback.
bool report_terminal_stage_failure(ViewKey view, ViewEventTargetRef event_target, TerminalStageFailureTask task,
                                   const StageErrorCallback& on_error) {
  const bool admitted = post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::RetireView, view),
      [view, event_target = std::move(event_target), task = std::move(task)](EngineHost& host) {
        if (task) task(host, view, event_target);
      });
  if (!admitted) {
    set_host_closed();
    if (on_error) on_error(kStageFailureNotAdmittedText);
  }
  return admitted;
}

// The sink keeps its own task and callback and can be called repeatedly: the task is copied into
// each report, not moved out.
StageFailureSink terminal_stage_failure_sink(TerminalStageFailureTask task, StageErrorCallback on_error) {
  return [task = std::move(task), on_error = std::move(on_error)](ViewKey view, ViewEventTargetRef event_target) {
    report_terminal_stage_failure(view, std::move(event_target), task, on_error);
  };
}

}  // namespace nomvel::engine
