#include "nomvel/engine/work_resource_request.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_resource_pump.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace work_resource_request {

// A refusal: the step is advanced with 7 and the request dropped.
void refuse(WorkResourceRequest& request) {
  if (request.step) advance_operation_on_native_event(*request.step, kWorkRequestRefused, std::nullopt);
}

bool key_present(const WorkResourceHost& host, const ViewKey& key) {
  return host.resources.contains(key) || (host.agents != nullptr && host.agents->agents.contains(key));
}

std::size_t entries_held(const WorkResourceHost& host) {
  return host.resources.size() + (host.agents != nullptr ? host.agents->agents.size() : 0);
}

// Arming the wake of kinds 3 and 4: the previous timer goes; a wake that cannot be armed closes the operation
// rather than leave it waiting.
void arm_resource_wake(WorkResourceHost& host, WorkResource& resource) {
  if (const auto previous = std::exchange(resource.wake_timer, std::nullopt)) host.native->cancel_timer(*previous);
  if (resource.wake_at) resource.wake_timer = host.native->arm_wake(resource, *resource.wake_at);
  if (!resource.wake_timer) {
    resource.closing_requested = true;
    if (resource.operation) mark_operation_closing(*resource.operation);
  }
  host.native->present_media(resource);
}

// Kinds 3 and 4 on an existing resource: the request waits in its slot for the wake.
void hold_in_slot(WorkResourceHost& host, WorkResource& resource, WorkResourceRequest request) {
  const std::uint8_t kind = request.kind;
  const std::size_t slot = kind == kWorkKindSecondSlot ? 1 : 2;
  const bool free = kind == kWorkKindSecondSlot ? !resource.request_slots[1] && !resource.request_slots[2] : !resource.request_slots[2];
  if (!free) return refuse(request);
  resource.request_slots[slot] = std::move(request);
  if (kind == kWorkKindThirdSlot) resource.pending_media_reads = 0;
  resource.closing_requested = false;
  resource.wake_at = host.clock.now() + kWorkSlotWait;
  resource.waiting_kind = kind;
  arm_resource_wake(host, resource);
}

// Whether the operation takes a further step: open, and neither failed nor finished.
bool operation_accepts_step(EngineOperation& operation) { return operation_is_usable(operation); }

bool view_url_allowed(WorkResourceHost& host, WorkResource& resource) {
  return work_url_allowed(resource.sites, host.native->current_view_url(resource));
}

bool resource_blocked(WorkResourceHost& host, const WorkResource& resource) {
  return profile_is_blocked(*host.tables, resource.profile) || host.retiring_profiles.contains(resource.profile);
}

// The time left until the step's deadline, on the operation's clock; none once it has passed.
std::optional<std::chrono::nanoseconds> time_left(WorkResourceHost& host, const WorkResource& resource) {
  if (!resource.step_deadline) return std::nullopt;
  const OperationInstant now = host.operation_now();
  if (*resource.step_deadline < now) return std::nullopt;
  const auto at = [](const OperationInstant& i) {
    return std::chrono::seconds(i.seconds) + std::chrono::nanoseconds(i.nanos);
  };
  return at(*resource.step_deadline) - at(now);
}

// Kind 0: an observation of 1 to 12 targets in the resource's view, placed until the step's deadline.
void observe_targets(WorkResourceHost& host, WorkResource& resource, WorkResourceRequest request) {
  EngineOperation& operation = *request.step->operation;
  if (!operation_accepts_step(operation) || !view_url_allowed(host, resource) || resource_blocked(host, resource) ||
      !host.engine_now().valid) {
    return refuse(request);
  }
  const auto left = time_left(host, resource);
  if (!left || request.targets.empty() || request.targets.size() > kWorkObservationTargetLimit || !resource.has_view)
    return refuse(request);
  const platform::Clock::time_point deadline =
      host.clock.now() + std::chrono::duration_cast<platform::Clock::time_point::duration>(*left);
  // The observation runs on the resource's ticks: a resource whose last observation dropped them arms them again.
  if (resource.tick_state == kTickAbsent && !host.native->start_operation_ticks(resource)) return refuse(request);
  // Each observation is its own request: an answer meant for an earlier one cannot finish it.
  static std::uint64_t observations = 0;
  const WorkObservationRequest earlier_request = resource.request;
  resource.request = WorkObservationRequest{++observations, {}};
  resource.pending_copy = ObservationCaptureRequest{resource.request.id};
  resource.copy_taken = false;
  auto window = host.native->place_observation_window(resource, deadline);
  if (!window) {
    resource.request = earlier_request;
    resource.pending_copy.reset();
    return refuse(request);
  }
  const std::uint8_t was = resource.status;
  resource.observation_targets = request.targets;
  resource.window = std::move(window);
  resource.deadline = deadline;
  resource.status = kObservationInProgress;
  resource.capture_started = resource.settled = resource.finished = false;
  resource.capture_result.reset();
  resource.ready_since.reset();
  // One tick a period until the deadline, and the one that sees it pass.
  const auto ticks = *left / kOperationTickDelay + 1;
  resource.attempts = 0;
  resource.max_attempts = static_cast<std::uint16_t>(std::min<std::int64_t>(ticks, 0xffff));
  // An observation still unanswered when the next one comes is answered with where it stood.
  answer_work_observation_step(std::exchange(resource.observation_step, std::move(request.step)),
                               StepOutcome{was == kObservationInProgress ? kObservationExpired : was});
  schedule_operation_wake(operation);
}

// Kind 2: the resource's action runner takes the action.
void run_action(WorkResourceHost& host, WorkResource& resource, WorkResourceRequest request) {
  EngineOperation& operation = *request.step->operation;
  if (!request.action || !host.engine_now().valid || !operation_accepts_step(operation) ||
      !view_url_allowed(host, resource) || resource_blocked(host, resource) || !resource.has_view ||
      resource.action_busy) {
    return refuse(request);
  }
  resource.action_busy = true;
  if (!host.native->run_action(resource, request)) {
    resource.action_busy = false;
    return refuse(request);
  }
  // The runner may have taken the step to answer it when the action ends.
  if (request.step) request.step->taken = true;
}

// Kinds 5 and 6: a check that completes at once with 8, or answers 7 and is tried again in 3 seconds.
void check_step(WorkResourceHost& host, WorkResource& resource, WorkResourceRequest request) {
  EngineOperation& operation = *request.step->operation;
  bool completed = false;
  if (host.engine_now().valid && operation_accepts_step(operation)) {
    if (request.kind == kWorkKindCheckSite) {
      completed = work_url_allowed(request.sites, host.native->current_view_url(resource));
    } else {
      const bool window_free = !resource.window || resource.window->released();
      const auto left = time_left(host, resource);
      if (window_free && view_url_allowed(host, resource) && left) {
        auto window = host.native->place_observation_window(
            resource, host.clock.now() + std::chrono::duration_cast<platform::Clock::time_point::duration>(*left));
        if (window) {
          resource.window = std::move(window);
          completed = true;
        }
      }
    }
  }
  advance_operation_on_native_event(*request.step, completed ? kWorkStepCompleted : kWorkRequestRefused,
                                    std::nullopt);
  if (completed || !resource.has_view || resource.action_busy || resource.retry_timer) return;
  resource.retry_timer = host.native->arm_retry(resource, kWorkStepRetry);
}

WorkResource new_resource(const WorkResourceRequest& request) {
  WorkResource resource;
  resource.sites = request.sites;
  resource.native_record = std::make_shared<WorkResourceNativeRecord>(WorkResourceNativeRecord{request.resource});
  resource.profile = request.profile;
  resource.operation = request.step->operation;
  resource.target_url = request.url;
  resource.frames = std::make_shared<ViewFrameCapture>();
  return resource;
}

// Creating a resource with its view, the checks in their order; each failure refuses the request.
void create_resource(WorkResourceHost& host, WorkResourceRequest request) {
  EngineOperation& operation = *request.step->operation;
  if (!operation_is_new(operation)) return refuse(request);
  // The deadline comes first: a request whose time is up reads no table.
  const OperationInstant now = host.operation_now();
  const auto deadline = operation_time_limit(operation, now);
  if (!deadline || *deadline <= now) return refuse(request);
  if (key_present(host, request.resource)) return refuse(request);
  if (entries_held(host) >= kWorkContextLimit) return refuse(request);
  ViewConstructionTables& tables = *host.tables;
  const ViewKey& profile = request.profile;
  if (tables.tombstoned.contains(profile) || !register_profile_persistence(tables, request.storage, profile)) {
    return refuse(request);
  }
  if (!host.native->has_native_profile(profile)) return refuse(request);
  if (tables.failed || tables.ledger.poisoned()) return refuse(request);
  auto opened = tables.ledger.open_native_reservation(ReservationClass::TransientConstruction);
  if (!opened) return refuse(request);
  HeldReservation reservation(tables.ledger, *opened);
  if (!tables.ledger.move_reservation(*reservation, ReservationClass::AgentContext)) return refuse(request);

  WorkResource resource = new_resource(request);
  resource.view_parts = host.native->build_resource_view(request);
  // A view that could not be built still leaves the record, so that its closing is reported through it.
  resource.has_view = resource.has_page = static_cast<bool>(resource.view_parts);
  if (!resource.view_parts) mark_operation_closing(operation);
  resource.reservation = std::move(reservation);
  resource.step_deadline = deadline;
  // The builder navigated the view to its page: the open item waits for the view to be on it, until the deadline.
  resource.navigation_armed = resource.has_view && !request.url.empty();
  const ViewKey key = request.resource;
  WorkResource& created = host.resources.insert_or_assign(key, std::move(resource)).first->second;
  created.request_slots[kOpenItemSlot] = std::move(request);
  if (const auto left = time_left(host, created)) {
    created.wake_at = host.clock.now() + std::chrono::duration_cast<platform::Clock::time_point::duration>(*left);
    created.waiting_kind = kViewDeadlineOpen;
    created.wake_timer = host.native->arm_wake(created, *created.wake_at);
  }
  if (!created.wake_timer) mark_operation_closing(operation);
  if (!host.native->start_operation_ticks(created)) mark_operation_closing(operation);
  host.native->present_media(created);
}

// Kind 4 for a key not yet present: a resource that holds an agent-context account and no view.
WorkResource* reserve_resource(WorkResourceHost& host, const WorkResourceRequest& request) {
  if (host.agents != nullptr && host.agents->agents.contains(request.resource)) return nullptr;
  auto opened = host.tables->ledger.open_native_reservation(ReservationClass::AgentContext);
  if (!opened) return nullptr;
  WorkResource resource = new_resource(request);
  resource.has_view = resource.has_page = false;
  resource.reservation = HeldReservation(host.tables->ledger, *opened);
  return &host.resources.insert_or_assign(request.resource, std::move(resource)).first->second;
}

}  // namespace work_resource_request

bool work_url_allowed(const std::vector<std::string>& sites, const std::optional<std::string>& url) {
  if (!url) return false;
  // A view that has loaded nothing yet is on no site.
  if (*url == "about:blank") return true;
  const auto parsed = url::parse(*url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->has_host()) return false;
  if (sites.empty()) return true;
  for (const auto& site : sites) {
    if (site == parsed->host()) return true;
  }
  return false;
}

void run_work_resource_request(WorkRequestSlot& slot, WorkResourceHost& host) {
  using namespace work_resource_request;
  // 1. Taken exactly once: the slot is left empty.
  auto taken = slot.with([](std::optional<WorkResourceRequest>& held) { return std::exchange(held, std::nullopt); });
  if (!taken || !*taken) return;
  WorkResourceRequest request = std::move(**taken);
  // 2. A request no longer live is dropped unrun.
  if (!request.live || !request.live->load() || !request.step || !request.step->operation) {
    if (request.step) request.step->taken = true;
    return;
  }
  if (host.tables == nullptr || host.native == nullptr) return refuse(request);
  // 3. By kind.
  if (request.kind == kWorkKindCreate) return create_resource(host, std::move(request));
  auto found = host.resources.find(request.resource);
  WorkResource* resource = found != host.resources.end() ? &found->second : nullptr;
  if (resource == nullptr && request.kind == kWorkKindThirdSlot) {
    const bool closing = request.step->operation->state.with([](OperationState& s) { return s.state == kOperationFailed; })
                             .value_or(true);
    if (!closing) resource = reserve_resource(host, request);
  }
  if (resource == nullptr || resource->operation != request.step->operation) return refuse(request);
  switch (request.kind) {
    case kWorkKindSecondSlot:
    case kWorkKindThirdSlot: return hold_in_slot(host, *resource, std::move(request));
    case kWorkKindObserve: return observe_targets(host, *resource, std::move(request));
    case kWorkKindAction: return run_action(host, *resource, std::move(request));
    case kWorkKindPlaceWindow:
    case kWorkKindCheckSite: return check_step(host, *resource, std::move(request));
    default: return refuse(request);
  }
}

}  // namespace nomvel::engine
