#include "nomvel/engine/work_view_timers.hpp"

#include <limits>
#include <utility>

#include "nomvel/engine/agent_browsing_context.hpp"
#include "nomvel/engine/semantic_capture.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

using Clock = platform::Clock;

void cancel_frame_timer(ViewFrameCapture& frames) {
  if (const auto timer = std::exchange(frames.timer, std::nullopt)) cancel_native_timer(*timer);
}

void drop_frame_request(ViewFrameCapture& frames) {
  frames.due = false;
  frames.deadline.reset();
  cancel_frame_timer(frames);
}

void copy_in_flight_into_requested(ViewFrameCapture& frames) { frames.requested->store(frames.in_flight->load()); }

// How long the capture still waits: until its deadline, or until 250 ms after the last capture; none to capture now.
std::optional<Clock::time_point::duration> frame_wait(const ViewFrameCapture& frames, Clock::time_point now) {
  if (frames.deadline && now < *frames.deadline) return *frames.deadline - now;
  if (frames.last_capture && now - *frames.last_capture < kFrameCaptureSpacing) {
    return kFrameCaptureSpacing - (now - *frames.last_capture);
  }
  return std::nullopt;
}

}  // namespace

// ---- observation frames -------------------------------------------------------------------------------------------

void request_post_action_frame(ViewFrameCapture& frames) {
  frames.due = true;
  frames.deadline.reset();
}

void start_opening_frame_capture(ViewFrameCapture& frames, WorkRendering& rendering, Clock::time_point now) {
  frames.deadline = now + kOpeningFrameDelay;
  frames.due = true;
  frames.requested->store(1);
  rendering.capture_requested = frames.requested;
}

void capture_work_view_frame(const std::shared_ptr<ViewFrameCapture>& frames_cell, const ViewFrameInputs& in,
                             const ViewFrameStarter& start, const ViewWake& wake, Clock& clock) {
  ViewFrameCapture& frames = *frames_cell;
  if (in.record_closing || in.retire_pending) drop_frame_request(frames);
  // An opening view whose page is confirmed and whose port is ready is answered by the open step: no frame is owed.
  if (frames.in_flight->load() == 0 && in.open_pending && in.on_confirmed_page && in.port_ready) {
    drop_frame_request(frames);
  }
  if (!frames.due) {
    copy_in_flight_into_requested(frames);
    return;
  }
  if (in.step_running) return;
  if (!in.rendering || !in.web_view) {
    drop_frame_request(frames);
    copy_in_flight_into_requested(frames);
    return;
  }
  if (frames.in_flight->load() != 0) return;

  const Clock::time_point now = clock.now();
  if (const auto wait = frame_wait(frames, now)) {
    if (frames.timer) return;
    frames.timer = arm_native_timeout(NativeTimerPool::General, *wait,
                                      [weak = std::weak_ptr<ViewFrameCapture>(frames_cell), wake] {
                                        if (const auto held = weak.lock()) held->timer.reset();
                                        if (wake) wake();
                                      });
    if (!frames.timer) {
      frames.due = false;
      frames.deadline.reset();
      frames.requested->store(0);
    }
    return;
  }

  drop_frame_request(frames);
  const std::optional<GuardNavigationIdentity> navigation =
      in.guard != nullptr ? navigation_identity(*in.guard) : in.navigation;
  if (!navigation) {
    copy_in_flight_into_requested(frames);
    return;
  }
  frames.in_flight->store(1);
  in.rendering->capture_requested = frames.requested;
  const std::uint64_t serial =
      frames.serial == std::numeric_limits<std::uint64_t>::max() ? frames.serial : frames.serial + 1;
  const bool started = start && start(ViewFrameCaptureStart{in.key, serial, in.rendering, in.web_view, *navigation,
                                                            frames.in_flight, frames.requested});
  if (started) {
    frames.serial = serial;
    frames.last_capture = now;
  } else {
    frames.in_flight->store(0);
    frames.requested->store(0);
  }
}

ViewFrameStarter work_view_frame_starter(std::function<void(ViewFrame)> deliver, ViewWake wake) {
  return [deliver = std::move(deliver), wake = std::move(wake)](ViewFrameCaptureStart start) {
    if (!start.web_view || !start.rendering || !start.rendering->controller) return false;
    const std::shared_ptr<platform::webview2::WebView> view = start.web_view;
    const std::shared_ptr<platform::webview2::Controller> controller = start.rendering->controller;
    capture_work_frame(*view, *controller,
                       [deliver, wake, start = std::move(start)](std::optional<WorkFrame> frame) mutable {
                         start.in_flight->store(0);
                         if (deliver) deliver(ViewFrame{start.key, start.serial, start.navigation, std::move(frame)});
                         if (wake) wake();
                       });
    return true;
  };
}

// ---- URL confirmation ---------------------------------------------------------------------------------------------

UrlConfirmation confirm_view_url(const std::shared_ptr<UrlConfirmationCell>& cell,
                                 const std::shared_ptr<platform::webview2::WebView>& web_view, AgentRequestGuard& guard,
                                 const ViewWake& wake) {
  if (auto slot = std::exchange(cell->slot, std::nullopt)) {
    if (!web_view) return {UrlConfirmationState::Failed, {}};
    switch (enter_url_confirmation(guard, slot->notifier, slot->identity)) {
      case ConfirmationEntry::Stale:
        return {UrlConfirmationState::Pending, {}};
      case ConfirmationEntry::Refused:
        return {UrlConfirmationState::Failed, {}};
      case ConfirmationEntry::Entered:
        break;
    }
    // Read outside the guard's lock: the view's handlers take it too.
    const std::optional<std::string> url = current_view_url(*web_view);
    if (auto committed = finish_url_confirmation(guard, slot->identity, url)) {
      return {UrlConfirmationState::Confirmed, std::move(*committed)};
    }
    return {UrlConfirmationState::Failed, {}};
  }
  if (cell->timer) return {UrlConfirmationState::Pending, {}};
  std::optional<GuardReadyRecord> ready = ready_record(guard);
  if (!ready) return {UrlConfirmationState::Pending, {}};
  cell->timer = arm_native_timeout(NativeTimerPool::General, kUrlConfirmationDelay,
                                   [weak = std::weak_ptr<UrlConfirmationCell>(cell), ready = std::move(*ready), wake] {
                                     if (const auto held = weak.lock()) {
                                       held->timer.reset();
                                       held->slot = UrlConfirmationCell::Slot{ready.notifier, ready.identity};
                                     }
                                     if (wake) wake();
                                   });
  return {cell->timer ? UrlConfirmationState::Pending : UrlConfirmationState::NotArmed, {}};
}

// ---- hand-off probe -----------------------------------------------------------------------------------------------

bool probe_quiet_hand_off(const HandOffProbeInputs& in, Clock& clock) {
  if (!in.window_placed) return false;
  const EngineClockReading engine_now = engine_clock_now_ms();
  if (!engine_now.valid || !in.first_presentation_due || !in.sink || !in.web_view || in.guard == nullptr) return false;
  if (!hand_off_quiet(*in.guard)) return false;
  HandOffSink& sink = *in.sink;
  std::uint8_t idle = 0;
  if (!sink.busy.compare_exchange_strong(idle, 1)) return false;
  // Checked again under the busy flag: the person may have moved since.
  const std::optional<HandOffIdentities> quiet = hand_off_quiet(*in.guard);
  if (quiet && in.port != nullptr &&
      in.port->submit_hand_off_probe(
          HandOffProbe{clock.now(), engine_now.millis, in.record, in.web_view, *quiet, in.sink})) {
    return true;
  }
  // The quiet window starts again, so the next probe waits its 300 ms rather than retrying at every wake.
  if (quiet) note_person_activity(*in.guard, quiet->window, false, false);
  if (sink.receiver) sink.receiver(2);
  sink.busy.store(0);
  return false;
}

// ---- suspension ---------------------------------------------------------------------------------------------------

namespace {

// Ends the wait once: the guard timer is cancelled and the step answered.
void finish_suspension_wait(const std::shared_ptr<SuspensionWaitCell>& cell) {
  if (cell->borrowed || !cell->wait) return;
  SuspensionWait wait = std::move(*cell->wait);
  cell->wait.reset();
  cancel_native_timer(wait.guard_timer);
  advance_operation_on_native_event(*wait.step, kSuspensionSettled, std::move(wait.data));
}

void refuse_suspension(std::unique_ptr<PendingStep> step, StepPayload data) {
  mark_operation_closing(*step->operation);
  advance_operation_on_native_event(*step, kSuspensionRefused, std::move(data));
}

}  // namespace

void suspend_agent_view(const AgentViewServices& services, AgentBrowsingContext* context,
                        AgentViewSuspension& suspension, std::unique_ptr<PendingStep> step, StepPayload data) {
  if (context == nullptr || !context->view.web_view) {
    advance_operation_on_native_event(*step, kSuspensionNoWebView, std::move(data));
    return;
  }
  suspension.activate = false;
  const std::shared_ptr<SuspensionWaitCell> cell = suspension.cell;
  if (suspension.suspend_requested || cell->borrowed || cell->wait) {
    refuse_suspension(std::move(step), std::move(data));
    return;
  }
  cell->borrowed = true;
  const auto guard = arm_native_timeout(NativeTimerPool::General, kSuspensionGuardDelay,
                                        [weak = std::weak_ptr<SuspensionWaitCell>(cell)] {
                                          if (const auto held = weak.lock()) finish_suspension_wait(held);
                                        });
  if (!guard) {
    cell->borrowed = false;
    refuse_suspension(std::move(step), std::move(data));
    return;
  }
  cell->wait = SuspensionWait{std::move(step), std::move(data), *guard};
  cell->borrowed = false;

  AgentSuspensionCells& cells = *context->suspension;
  // Whoever waited on the suspension before keeps its answer; this wait ends after it.
  cells.pending = [previous = std::move(cells.pending),
                   weak = std::weak_ptr<SuspensionWaitCell>(cell)](std::uint8_t outcome) mutable {
    if (previous) previous(outcome);
    if (const auto held = weak.lock()) finish_suspension_wait(held);
  };
  const AgentActivityAnswer answer = set_agent_view_active(services, *context, false);
  if (!answer.done || !cells.in_flight) finish_suspension_wait(cell);
}

// ---- view timeout -------------------------------------------------------------------------------------------------

std::optional<NativeTimerHandle> arm_view_timeout(std::weak_ptr<EngineOperation> owner, NativeTimerCallback data,
                                                  std::chrono::nanoseconds duration) {
  return arm_native_timeout(NativeTimerPool::General, duration,
                            [owner = std::move(owner), data = std::move(data)]() mutable {
                              if (owner.expired()) return;
                              if (data) data();
                              static_cast<void>(OperationWaker{owner}.wake());
                            });
}

}  // namespace nomvel::engine
