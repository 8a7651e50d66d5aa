#pragma once
// Applying a layout pass's placement steps to view windows and their controllers, one native call at a time. Every
// window or controller call may pump messages and re-enter the engine, which can change the stage under the step:
// the stage is never borrowed across a call, and after each call the step is checked again and abandoned (the view
// hidden) once it has gone stale. What really happened is written back as the view's applied placement. Also the
// immediate hiding of views outside a layout pass, the focus hand-over after a view window disappears, and the
// failure sink that turns a placement failing past its retries into a terminal host task. UI thread only.

#include <functional>
#include <string_view>
#include <vector>

#include "nomvel/engine/stage.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

inline constexpr std::string_view kStageFailureNotAdmittedText =
    "terminal Windows stage failure was not admitted by the engine host";
// A failing placement is retried by the layout timer this many times before it is reported.
inline constexpr std::uint8_t kPlacementRetries = 2;

// False when the stage is mutably borrowed, its generation moved, or the view's placement is gone or replaced.
bool placement_step_current(const StageRef& stage, const PlacementStep& step);
// Whether the step's view may be shown now: the step shows it, the view is presentable, the stage is free, of the
// step's generation, has a frame and a layout holding the view, and the view is in the layout, presented and still
// placed under the step's placement with the same shared state.
bool placement_step_may_show(const StageRef& stage, const PlacementStep& step);
// Writes back what a step did: the applied state (same generation), the failure count with its two retries and its
// single report, or, when the generation moved, a forced refresh of the view.
void record_applied_placement(const StageRef& stage, const PlacementStep& step, const AppliedPlacement& applied,
                              bool failed);
// Hides the view of a stale step and records what was reached.
void abandon_placement_step(const StageRef& stage, const PlacementStep& step, AppliedPlacement applied);

void apply_placement_step(const StageRef& stage, PlacementStep step);
void hide_views_now(const StageRef& stage, std::vector<ViewKey> views);
// Moves focus from a view window that has just disappeared to its root window, when the root is in the foreground,
// not minimised, and the focus was in the view window. Nothing while the view is still in the layout.
void hand_focus_to_root(platform::win32::HWND view_window, bool still_in_layout);
// Raises the view's paint cover over the freshly shown view window.
void raise_view_cover(const StageRef& stage, ViewKey view);

// The stage's applier of the thread: these functions.
class StagePlacement final : public PlacementApplier {
 public:
  void apply_placement_step(const StageRef& stage, PlacementStep step) override;
  void hide_views_now(const StageRef& stage, std::vector<ViewKey> views) override;
};

// What the host does with a view whose placement failed past its retries (retire it), and where a refused post is
// reported.
using TerminalStageFailureTask = std::function<void(EngineHost&, ViewKey, const ViewEventTargetRef&)>;
using StageErrorCallback = std::function<void(std::string_view)>;
// Posts the terminal task for the view (class ViewState, keyed RetireView). A refused post closes the thread's host
// and reports `kStageFailureNotAdmittedText`; false then.
bool report_terminal_stage_failure(ViewKey view, ViewEventTargetRef event_target, TerminalStageFailureTask task,
                                   const StageErrorCallback& on_error);
// The failure sink a new stage gets.
StageFailureSink terminal_stage_failure_sink(TerminalStageFailureTask task, StageErrorCallback on_error);

}  // namespace nomvel::engine
