/*
 * Drives one observation of a work resource to its end over repeated timer ticks. Each call of
 * observe_work_resource checks the preconditions and the deadline, advances the window and perhaps
 * starts the capture, then either finishes the request or arms the next tick. The steps share the
 * resource's status, settled and capture_started fields: the first status that replaces the
 * in-progress one stays, and the request is finished only when the resource is settled, the window
 * is done and the runtime is ready.
 */
#include "nomvel/engine/work_observation.hpp"

#include <utility>

#include "nomvel/engine/agent_context_port.hpp"

namespace nomvel::engine {

namespace {

struct AcceptedObservationFormat {
  std::uint32_t first, second, third;
  std::uint16_t fourth;
  std::uint8_t fifth;
};
// All five values must come from the same row: 16384, 65536, 16384 with 320 is refused, since 320
// belongs to the second row.
constexpr AcceptedObservationFormat kAcceptedObservationFormats[] = {{16384, 65536, 16384, 128, 1},
                                                                    {32768, 131072, 16384, 320, 1}};

void stop_observation_tick(WorkResource& resource) {
  if (resource.tick_state != kTickArmed) return;
  if (resource.tick) stop_operation_tick_timer(*resource.tick);
  resource.tick_state = kTickStopped;
}

void close_resource_operation(WorkResource& resource) {
  if (resource.operation) mark_operation_closing(*resource.operation);
}

bool observation_preconditions_hold(WorkResourceHost& host, WorkResource& resource, platform::Clock::time_point now) {
  WorkObservationServices& services = host.services;
  return host.engine_now().valid && services.observation_lease_valid(resource) &&
         !host.retiring_profiles.contains(resource.profile) &&
         (!resource.window || resource.window->released() || !resource.window->deadline_passed(now)) &&
         services.work_view_url_allowed(resource) && resource.has_view && resource.has_page &&
         services.page_committed_document(resource);
}

void start_resource_capture(WorkResourceHost& host, WorkResource& resource) {
  auto request = take_capture_request(resource);
  if (!request) {
    close_resource_operation(resource);
    resource.status = kObservationUnusable;
    resource.settled = true;
    return;
  }
  resource.capture_started = true;
  // A capture that cannot start has nothing in flight to settle it later, so the observation is settled now.
  if (!resource.has_view ||
      host.services.start_observation_capture(resource, std::move(*request)) == kObservationNoView) {
    resource.status = kObservationNoView;
    resource.settled = true;
  }
}

// The window's part of one step: reopen it when a reset waits, then act on its status.
void step_observation_window(WorkResourceHost& host, WorkResource& resource, bool exclusive,
                             platform::Clock::time_point now) {
  // A waiting reset blocks the window until the other resources yield; without that the flag stays
  // set and a later tick tries again.
  if (resource.reset_pending) {
    if (!exclusive) return;
    if (resource.window) resource.window->reopen();
    resource.reset_pending = false;
  }
  // A missing window counts as released, and a released one counts as ready and skips the settle
  // time.
  const bool released = !resource.window || resource.window->released();
  switch (released ? kWindowReady : resource.window->status()) {
    case kWindowWaiting:
    case kWindowNeedsWake: return;
    case kWindowReady:
      // The first ready moment is kept, so the settle time is measured across ticks rather than
      // restarted by each one.
      if (!resource.ready_since) resource.ready_since = now;
      if (!resource.capture_started && (released || now - *resource.ready_since >= kObservationSettleTime))
        start_resource_capture(host, resource);
      return;
    case kWindowFailed: settle_observation_status(resource, kObservationTimedOut); return;
    case kWindowExpired: settle_observation_status(resource, kObservationExpired); return;
    default: settle_observation_status(resource, kObservationUnusable); return;
  }
}

void finish_observation(WorkResourceHost& host, WorkResource& resource) {
  // The absent tick state and the finished flag turn later calls of observe_work_resource away
  // before they touch the request again.
  resource.tick.reset();
  resource.tick_state = kTickAbsent;
  resource.finished = true;
  if (resource.capture_result) {
    const std::uint8_t status =
        resource.status == kObservationInProgress ? kObservationUnusable : resource.status;
    host.services.complete_work_request(resource.request, std::move(*std::exchange(resource.capture_result, {})),
                                        status);
  } else {
    host.services.fail_work_request(resource.request, resource.status);
  }
}

}  // namespace

void answer_work_observation_step(std::unique_ptr<PendingStep> step, StepAnswer answer) {
  if (!step || step->taken) return;
  step->taken = true;
  // The reply goes out before the admission is released and the operation woken, so the woken side
  // finds the answer already delivered.
  if (step->reply) std::exchange(step->reply, nullptr)(std::move(answer));
  release_port_admission(step->admission);
  if (step->operation) schedule_operation_wake(*step->operation);
}

bool is_accepted_observation_format(const ObservationDescriptor& d) {
  for (const auto& f : kAcceptedObservationFormats) {
    if (d.first == f.first && d.second == f.second && d.third == f.third && d.fourth == f.fourth &&
        d.fifth == f.fifth) {
      return true;
    }
  }
  return false;
}

// The first code wins, as a status other than in-progress is left alone; a resource without a page
// reports a timeout whatever code was passed. Before a capture has started there is no answer to
// wait for, so the resource is settled here; after that the capture's answer does it.
void settle_observation_status(WorkResource& resource, std::uint8_t code) {
  if (resource.status == kObservationInProgress) resource.status = resource.has_page ? code : kObservationTimedOut;
  if (!resource.capture_started) resource.settled = true;
  stop_observation_tick(resource);
}

std::optional<ObservationCaptureRequest> take_capture_request(WorkResource& resource) {
  if (resource.copy_taken || !resource.pending_copy) return std::nullopt;
  resource.copy_taken = true;
  return std::exchange(resource.pending_copy, std::nullopt);
}

// Asking also stops an armed tick, so a caller that goes on waiting must arm a new one.
bool observation_window_done(WorkResource& resource) {
  stop_observation_tick(resource);
  return !resource.window || resource.window->released() || resource.window->can_complete_now();
}

bool rearm_work_resource_timer(WorkResourceHost& host, const SharedWorkResourceRecord& record) {
  if (!record) return false;
  const auto found = host.resources.find(record->key);
  // A record replaced under the same key, or a tick that is not parked, is left alone; clearing
  // the flag below makes a repeated call return false.
  if (found == host.resources.end() || found->second.native_record != record || !found->second.tick_parked)
    return false;
  WorkResource& resource = found->second;
  resource.tick_parked = false;
  auto tick = start_operation_tick_timer(resource.operation);
  if (!tick) return false;
  resource.tick = std::move(*tick);
  resource.tick_state = kTickArmed;
  return true;
}

void observe_work_resource(WorkResourceHost& host, const SharedWorkResourceRecord& record) {
  if (!record) return;
  const auto found = host.resources.find(record->key);
  if (found == host.resources.end()) return;
  WorkResource& resource = found->second;
  if (resource.native_record != record || resource.tick_state == kTickAbsent || resource.finished) return;

  const platform::Clock::time_point now = host.clock.now();
  const bool usable = observation_preconditions_hold(host, resource, now);
  // The pass goes on after a failed precondition, so a settled observation can still be finished
  // in the same call.
  if (!usable) settle_observation_status(resource, kObservationPreconditions);

  const bool exclusive = usable && resource.reset_pending && resource.status == kObservationInProgress &&
                         !resource.capture_result && now < resource.deadline &&
                         host.services.other_resources_yield(record->key);

  // A deadline met before the capture started is a timeout and settles at once; one met during a
  // capture is an expiry and still waits for the capture's answer.
  if (now >= resource.deadline && resource.status == kObservationInProgress) {
    resource.status = resource.capture_started ? kObservationExpired : kObservationTimedOut;
    if (!resource.capture_started) resource.settled = true;
    stop_observation_tick(resource);
  }

  if (resource.status == kObservationInProgress && !resource.capture_result)
    step_observation_window(host, resource, exclusive, now);

  // A capture's answer settles the observation it was started for.
  if (resource.capture_result) resource.settled = true;
  if (resource.capture_started && !resource.settled && host.services.capture_reports_completion(resource))
    close_resource_operation(resource);

  bool window_done = false;
  if (resource.capture_result && resource.status == kObservationInProgress && !resource.reset_pending) {
    stop_observation_tick(resource);
    resource.latest_observation = resource.capture_result->capture_id;
    window_done = true;
  } else {
    window_done = observation_window_done(resource);
  }
  if (resource.window && !resource.window->released() && resource.window->status() == kWindowNeedsWake)
    close_resource_operation(resource);

  const bool runtime_done = !resource.has_view || (resource.runtime_state != kSemanticRuntimeRetired &&
                                                   host.services.semantic_runtime_readiness(resource) == 1);
  if (resource.settled && window_done && runtime_done &&
      (resource.capture_result || resource.status != kObservationInProgress)) {
    finish_observation(host, resource);
    return;
  }

  // With max_attempts at 3 and attempts at 0, three unfinished passes each arm a tick and the
  // fourth settles as expired.
  if (resource.attempts < resource.max_attempts) {
    ++resource.attempts;
    if (auto tick = start_operation_tick_timer(resource.operation)) {
      resource.tick = std::move(*tick);
      resource.tick_state = kTickArmed;
      return;
    }
    // No tick will bring the next pass, so the operation is closed and woken directly; raising
    // attempts to the maximum keeps a later pass from trying to arm again.
    resource.attempts = resource.max_attempts;
    settle_observation_status(resource, kObservationTickLost);
    close_resource_operation(resource);
    if (resource.operation) schedule_operation_wake(*resource.operation);
    return;
  }
  settle_observation_status(resource, kObservationExpired);
  close_resource_operation(resource);
}

}  // namespace nomvel::engine
