#include "nomvel/engine/observation_admission.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::engine {

namespace observation_admission {

bool other_exclusive_observation(const ObservationAdmissionHost& host, const ViewKey& resource) {
  return std::ranges::any_of(host.observations, [&](const auto& entry) {
    return !(entry.first == resource) && entry.second.current && entry.second.current->exclusive;
  });
}

// The frame's allowance: the time left in the request's window, capped by whether the window was placed already.
std::chrono::milliseconds frame_time(std::uint64_t now_ms, std::uint64_t window_end_ms, bool placed_already) {
  const std::chrono::milliseconds cap = placed_already ? kFrameTimePlaced : kFrameTimeFresh;
  const std::uint64_t left = window_end_ms - now_ms;
  return left < static_cast<std::uint64_t>(cap.count()) ? std::chrono::milliseconds(left) : cap;
}

// 50 ms ticks in the allowance, plus 4: the allowance in 2 ms units kept to 15 bits, divided by 25.
std::uint16_t tick_allowance(std::chrono::milliseconds allowed) {
  const auto units = std::min<std::int64_t>(allowed.count() / 2, 0x7FFF);
  return static_cast<std::uint16_t>(units / 25 + 4);
}

}  // namespace observation_admission

std::optional<std::uint8_t> frame_status_of(std::uint8_t rendering_state) {
  switch (rendering_state) {
    case kRenderingUnknown: return std::nullopt;
    case kRenderingBusy: return kObservationTimedOut;
    case kRenderingExpired: return kObservationExpired;
    default: return kObservationUnusable;
  }
}

void admit_work_observation_task(ObservationAdmissionHost& host, const SharedObservationSlot& slot,
                                 const SharedOperation& operation) {
  if (!slot) return;
  auto taken = slot->with([](ObservationSlot& s) {
    ObservationSlot before = std::move(s);
    s = ObservationSlot{ObservationSlotState::Taken, std::nullopt};
    return before;
  });
  if (!taken || taken->state == ObservationSlotState::Taken) return;
  if (taken->state == ObservationSlotState::Empty || !taken->request) {
    if (operation) mark_operation_closing(*operation);
    return;
  }
  const PendingObservation request = std::move(*taken->request);
  const auto refuse = [&](std::uint8_t code) { host.native.fail_observation_request(request, code); };

  const bool other_exclusive = observation_admission::other_exclusive_observation(host, request.resource);
  const auto found = host.resources.resources.find(request.resource);
  if (found == host.resources.resources.end() || !request.operation || found->second.operation != request.operation) {
    return refuse(kObservationRefusedStale);
  }
  WorkResource& resource = found->second;
  const EngineClockReading now = host.resources.engine_now ? host.resources.engine_now() : EngineClockReading{};
  if (!now.valid) return refuse(kObservationNoClock);

  ResourceObservation& record = host.observations[request.resource];
  const bool in_window = request.window_start_ms <= now.millis && now.millis < request.window_end_ms;
  if (!in_window || host.native.profile_blocked(resource.profile) || resource.closing_requested) {
    return refuse(kObservationRefusedStale);
  }
  if (const ObservationSiteRule rule = host.native.site_rule(resource); rule != ObservationSiteRule::Allowed) {
    return refuse(rule == ObservationSiteRule::MustWait ? kObservationRefusedBusy : kObservationRefusedStale);
  }
  if ((record.last_requested_ms && request.requested_ms <= *record.last_requested_ms) ||
      !host.native.plan_accepted(request.plan_kind)) {
    return refuse(kObservationRefusedStale);
  }
  if (other_exclusive) return refuse(kObservationRefusedBusy);
  if (resource.actions.closed) return refuse(kObservationRefusedClosed);
  if (!resource.window) return refuse(kObservationRefusedNoWindow);

  const bool placed_already = host.native.place_window(resource, request);
  const std::chrono::milliseconds allowed =
      observation_admission::frame_time(now.millis, request.window_end_ms, placed_already);
  const platform::Clock::time_point start = host.resources.clock.now();
  if (start > platform::Clock::time_point::max() - allowed) return refuse(kObservationNoClock);

  if (!host.native.window_rendered(resource)) {
    if (!host.native.render_window(resource)) return refuse(kObservationNotRendered);
  } else if (const std::optional<std::uint8_t> failure = host.native.rendering_failure(resource)) {
    return refuse(*failure == kRenderingBusy      ? kObservationRefusedBusy
                  : *failure == kRenderingExpired ? kObservationNoClock
                                                  : kObservationRenderingFailed);
  }

  record.last_requested_ms = request.requested_ms;
  const bool ticking = host.native.start_operation_tick(resource);
  record.current = request;
  record.frame_deadline = start + allowed;
  record.tick_allowance = observation_admission::tick_allowance(allowed);
  resource.status = kObservationAwaitingFrame;
  if (!ticking) mark_operation_closing(*request.operation);

  if (!host.native.frame_available(resource)) {
    const bool source = host.native.frame_source_exists(resource);
    resource.status = source ? kObservationPreconditions : kObservationTickLost;
    if (!source) mark_operation_closing(*request.operation);
  }
  host.native.observe(request.resource);
}

void accept_observation_frame(ObservationAdmissionHost& host, ObservationFrame frame) {
  const auto found = host.resources.resources.find(frame.resource);
  if (found == host.resources.resources.end() || !frame.operation || found->second.operation != frame.operation ||
      found->second.actions.closed) {
    return;
  }
  WorkResource& resource = found->second;
  ResourceObservation& record = host.observations[frame.resource];
  if (!record.current || record.current->identity != frame.identity) {
    mark_operation_closing(*frame.operation);
    return;
  }
  record.frame = std::move(frame.picture);
  record.frame_ready = true;
  record.rendering_state = frame.rendering_state;
  if (resource.status == kObservationAwaitingFrame) {
    if (const std::optional<std::uint8_t> status = frame_status_of(frame.rendering_state)) resource.status = *status;
  }
  host.native.observe(frame.resource);
}

}  // namespace nomvel::engine
