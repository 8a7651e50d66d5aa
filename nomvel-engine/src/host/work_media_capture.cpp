/*
 * Turns the answers a media capture step waits for into a next action: a reported outcome code, a
 * started capture or a frame handed on. Geometry answers are first compared with the geometry held
 * in the step or capture record, so that work does not go ahead on a window that has changed. The
 * remaining functions resume or re-run a media step, stop its timer, and release or wake an
 * operation from closures.
 */
#include "nomvel/engine/work_media_capture.hpp"

#include <algorithm>
#include <utility>

namespace nomvel::engine {

bool same_capture_geometry(const CaptureGeometry& a, const CaptureGeometry& b) {
  // Compared as numbers: NaN is unequal to everything, itself included, and 0.0 equals -0.0.
  return a.window == b.window && std::ranges::equal(a.coordinates, b.coordinates) && a.presence == b.presence &&
         a.first_flag == b.first_flag && a.second_flag == b.second_flag;
}

// The gates run in a fixed order and the first that fails decides the code, so a held result is
// reported as kept even while the presenter is running. Nothing is started until geometry,
// presenter, admission and budget have all agreed.
void capture_geometry_answer(MediaCaptureServices& services, MediaStepRecord& step, std::uint8_t status,
                             const CaptureGeometry& answer) {
  const auto outcome = [&](std::uint8_t code) { services.deliver_capture_outcome(step.resource, code); };
  if (status == kGeometryAnswerEmpty || status == kGeometryAnswerUnusable) return outcome(kCaptureGeometryDiffers);
  switch (step.expectation.state) {
    case kExpectStoredGeometry:
      if (!same_capture_geometry(answer, step.expectation.geometry)) return outcome(kCaptureGeometryDiffers);
      break;
    case kExpectAnyGeometry: break;
    default: return outcome(kCaptureGeometryDiffers);
  }
  CapturePresenter& presenter = *step.presenter;
  if (presenter.holds_result && answer.first_flag != 1) return outcome(kCaptureResultKept);
  if (presenter.running) return outcome(kCaptureNotAdmitted);
  MediaCaptureRequest request{step.resource, answer};
  if (!services.resource_admitted(step.resource)) return outcome(kCaptureNotAdmitted);
  // One clock reading serves both the budget check and the start, so both judge the same moment.
  const std::uint64_t now = services.now_ms();
  if (!services.page_call_budget_allows(step.resource, now)) return outcome(kCaptureBudgetRefused);
  if (!services.start_capture(std::move(request), now) && presenter.holds_result) outcome(kCaptureNotStarted);
}

void pixel_geometry_answer(MediaCaptureServices& services, const SemanticCaptureRecord& capture,
                           const std::optional<CaptureGeometry>& answer) {
  if (capture.cancelled && capture.cancelled->load(std::memory_order_acquire)) {
    return services.deliver_capture_outcome(capture.resource, kCaptureNotAdmitted);
  }
  // Two missing geometries count as the same and the frame goes out with 0.0, 0.0; one missing
  // side counts as different. The first test also guarantees that stored has a value where it is
  // dereferenced.
  const bool same = capture.stored.has_value() == answer.has_value() &&
                    (!answer || same_capture_geometry(*capture.stored, *answer));
  if (!same) return services.deliver_capture_outcome(capture.resource, kCaptureGeometryDiffers);
  const double x = answer ? answer->coordinates[0] : 0.0;
  const double y = answer ? answer->coordinates[1] : 0.0;
  services.hand_captured_frame(capture.resource, capture.frame, x, y);
}

void media_step_closure(MediaStepServices& services, const ViewKey& resource, std::atomic<std::uint8_t>& state,
                        std::optional<WorkMediaMessage> message) {
  if (!message) {
    std::uint8_t seen = state.load(std::memory_order_acquire);
    // A failed exchange reloads seen, so the loop ends when this call wrote the rerun state or
    // when it finds it already there.
    while (seen != kMediaStepRerun && !state.compare_exchange_weak(seen, kMediaStepRerun, std::memory_order_acq_rel)) {
    }
    return services.work_media_step(resource);
  }
  if (!services.resource_admitted(resource)) return services.fail_media_step(resource, kMediaStepFailedNotAdmitted);
  services.run_media_message(resource, std::move(*message), kMediaMessageAttempts, kMediaMessageLimit);
}

void stop_media_timer_task(WorkResourceHost& host, const SharedWorkResourceRecord& record) {
  if (!record) return;
  const auto found = host.resources.find(record->key);
  // The key may since have been given to another record, whose timer must be left alone.
  if (found == host.resources.end() || found->second.native_record != record) return;
  WorkResource& resource = found->second;
  MediaSettleTimer& timer = resource.actions.media_timer;
  if (timer.native) {
    if (host.native) host.native->cancel_timer(*timer.native);
    timer.native.reset();
  }
  if (host.native) host.native->present_media(resource);
}

void release_tick_callback(OperationTickSlot& slot) {
  std::move_only_function<void()> dropped;
  {
    const std::lock_guard lock(slot.mutex);
    dropped = std::exchange(slot.wake, nullptr);
  }
  // Destroyed outside the lock: what the closure held may run code of its own as it goes.
}

std::move_only_function<void()> wake_operation_closure(SharedOperation operation, std::shared_ptr<void> captured) {
  return [operation = std::move(operation), captured = std::move(captured)]() mutable {
    // The captured object is let go before the wake is scheduled. Emptying operation makes a
    // second call wake nothing.
    captured.reset();
    if (const SharedOperation woken = std::exchange(operation, nullptr)) schedule_operation_wake(*woken);
  };
}

}  // namespace nomvel::engine
