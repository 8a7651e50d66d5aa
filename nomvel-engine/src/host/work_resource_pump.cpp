#include "nomvel/engine/work_resource_pump.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/work_media_batch.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_actions.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/engine/work_view_timers.hpp"

namespace nomvel::engine {

namespace work_resource_pump {

using Clock = platform::Clock;

WorkResource* find_view(WorkResourceHost& host, const ViewKey& key) {
  const auto found = host.resources.find(key);
  return found == host.resources.end() ? nullptr : &found->second;
}

void close_record(WorkResource& resource) {
  if (resource.operation) mark_operation_closing(*resource.operation);
}

void cancel(WorkResourceHost& host, std::optional<NativeTimerHandle>& timer) {
  if (const auto armed = std::exchange(timer, std::nullopt); armed && host.native != nullptr)
    host.native->cancel_timer(*armed);
}

void clear_view_deadline(WorkResourceHost& host, WorkResource& resource) {
  cancel(host, resource.wake_timer);
  resource.wake_at.reset();
  resource.waiting_kind = 0;
}

// Answers the item once: its step is advanced with `code`, and the Work side hears it.
void answer_item(std::optional<WorkResourceRequest>& item, std::uint8_t code, StepPayload payload = std::nullopt) {
  auto taken = std::exchange(item, std::nullopt);
  if (taken && taken->step) advance_operation_on_native_event(*taken->step, code, std::move(payload));
}

std::optional<WorkResourceRequest>& item(WorkResource& resource, std::size_t slot) {
  return resource.request_slots[slot];
}
bool pending(const WorkResource& resource, std::size_t slot) { return resource.request_slots[slot].has_value(); }

// True once the rendering is gone or has released.
bool release_rendering(std::shared_ptr<WorkRendering>& rendering) {
  if (!rendering) return true;
  if (release_work_rendering(*rendering) != kRenderingReleased) return false;
  rendering.reset();
  return true;
}

bool rendering_active(const std::shared_ptr<WorkRendering>& rendering) { return rendering && rendering->active != 0; }

bool frame_in_flight(const WorkResource& resource) {
  return resource.frames && resource.frames->in_flight->load() != 0;
}

bool observation_in_progress(const WorkResource& resource) { return resource.window && !resource.finished; }

bool record_live(EngineOperation& operation) { return operation_is_usable(operation); }

// Not failed, and nothing in flight the record still waits on.
bool record_idle(EngineOperation& operation) {
  return operation_is_usable(operation) && operation.state
                                               .with([](OperationState& s) {
                                                 return !s.failed && !s.navigation_wait && !s.second_wait &&
                                                        !s.pending_input && s.held_input == 0 &&
                                                        s.blocking_items == 0 && s.dispatched == 0;
                                               })
                                               .value_or(false);
}

// The open item's step is still due: the record has not opened yet and its time is not up.
bool open_step_due(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.operation || !operation_is_new(*resource.operation)) return false;
  return !resource.step_deadline || host.operation_now() < *resource.step_deadline;
}

bool agent_port_ready(const WorkResource& resource) {
  const auto port = resource.operation ? resource.operation->port.lock() : nullptr;
  if (!port) return false;
  return port->state.with([](AgentPortState& s) { return !s.failed && !s.sealed; }).value_or(false);
}

bool profile_erasing(const WorkResourceHost& host, const WorkResource& resource) {
  return host.retiring_profiles.contains(resource.profile);
}

ViewWake wake_of(WorkResourceHost& host, WorkResource& resource) {
  return host.native != nullptr ? host.native->view_wake(resource) : ViewWake{};
}

std::shared_ptr<platform::webview2::WebView> web_view_of(WorkResourceHost& host, WorkResource& resource) {
  return host.native != nullptr && resource.has_view ? host.native->resource_web_view(resource) : nullptr;
}

void end_open_item(WorkResourceHost& host, WorkResource& resource) {
  (void)release_rendering(resource.observation_rendering);
  if (resource.waiting_kind == kViewDeadlineOpen) clear_view_deadline(host, resource);
  answer_item(item(resource, kOpenItemSlot), kItemRefused);
}

// The action is the view's navigation: it is abandoned, which answers its owner once.
void finish_view_navigation(WorkResource& resource) {
  const std::shared_ptr<RunningWorkNavigation> running = std::exchange(resource.navigation, nullptr);
  if (running && !running->answered && running->port) {
    run_navigation_watch_step(running->navigation, *running->port, true);
  }
  resource.action_busy = false;
}

// Opening: the view is open once on its confirmed page; the rendering gives way, the view takes its activity and the
// open item hears the URL.
void answer_opened(WorkResourceHost& host, WorkResource& resource, std::string url) {
  const bool released = release_rendering(resource.observation_rendering);
  const bool active = host.native == nullptr || host.native->set_resource_view_active(resource, resource.activate);
  clear_view_deadline(host, resource);
  if (!released || !active) return answer_item(item(resource, kOpenItemSlot), kItemRefused);
  answer_item(item(resource, kOpenItemSlot), kOpenItemOpened, std::move(url));
}

// The guard's navigation and load state, read once.
struct GuardReading {
  GuardPhase phase = GuardPhase::Ended;
  std::uint8_t kind = 0;
  bool navigated = false;
  bool loaded = false;
  Clock::time_point commit_instant{};
};
GuardReading read_guard(AgentRequestGuard& guard) {
  return guard.lock()
      .with([](AgentRequestGuardState& s) {
        return GuardReading{s.phase, s.kind.value_or(0), s.navigated, s.loaded != 0, s.commit_instant};
      })
      .value_or(GuardReading{});
}

// A committed page whose document never reports ready is taken as ready after its limit; until then a one-shot
// timer wakes the view at the limit, and 100 ms later.
void watch_loading(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.guard || !resource.has_view) return;
  const bool opening = pending(resource, kOpenItemSlot);
  const GuardReading guard = read_guard(*resource.guard);
  std::optional<Clock::time_point::duration> limit;
  if (opening && guard.kind == kWatchedNavigationKind && guard.phase == GuardPhase::Committed && guard.navigated) {
    limit = kOpeningDocumentLimit;
  } else if (!opening && guard.loaded && guard.phase == GuardPhase::Committed) {
    limit = kLoadedDocumentLimit;
  }
  const Clock::time_point now = host.clock.now();
  if (limit) {
    const Clock::time_point due = guard.commit_instant + *limit;
    if (now >= due) {
      (void)mark_document_settling(*resource.guard);
      cancel(host, resource.loading_timer);
    } else if (!resource.loading_timer || now >= resource.loading_due) {
      // A timer that fired early leaves its handle behind: it no longer counts as armed.
      std::weak_ptr<EngineOperation> owner = resource.operation;
      ViewWake wake = wake_of(host, resource);
      resource.loading_timer = arm_view_timeout(
          owner,
          [wake] {
            if (wake) wake();
          },
          due - now + kLoadingWatchSlack);
      resource.loading_due = due + kLoadingWatchSlack;
      if (!resource.loading_timer) close_record(resource);
    }
  }
  if (opening || !phase_is_ready(*resource.guard)) return;
  cancel(host, resource.loading_timer);
  if (!resource.url_confirmation) resource.url_confirmation = std::make_shared<UrlConfirmationCell>();
  const UrlConfirmation confirmed = confirm_view_url(resource.url_confirmation, web_view_of(host, resource),
                                                     *resource.guard, wake_of(host, resource));
  if (confirmed.state == UrlConfirmationState::Failed || confirmed.state == UrlConfirmationState::NotArmed) {
    close_record(resource);
  }
}

void start_frame_capture(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.frames) return;
  if (!resource.frame_capture_started && pending(resource, kOpenItemSlot) && open_step_due(host, resource) &&
      resource.has_view && resource.guard && navigation_identity(*resource.guard) &&
      rendering_active(resource.observation_rendering)) {
    resource.frame_capture_started = true;
    start_opening_frame_capture(*resource.frames, *resource.observation_rendering, host.clock.now());
  }
  ViewFrameInputs inputs;
  inputs.key = resource.native_record ? resource.native_record->key : ViewKey{};
  inputs.record_closing = !resource.operation || !record_live(*resource.operation);
  inputs.retire_pending = pending(resource, kRetireItemSlot);
  inputs.open_pending = pending(resource, kOpenItemSlot);
  inputs.on_confirmed_page = view_on_confirmed_page(host, resource);
  inputs.port_ready = agent_port_ready(resource);
  inputs.step_running = observation_in_progress(resource) || resource.action_busy || resource.navigation;
  inputs.rendering = rendering_active(resource.post_action_rendering)   ? resource.post_action_rendering
                     : rendering_active(resource.observation_rendering) ? resource.observation_rendering
                                                                        : nullptr;
  inputs.web_view = web_view_of(host, resource);
  inputs.guard = resource.guard.get();
  if (!resource.guard && inputs.on_confirmed_page && host.native != nullptr) {
    inputs.navigation = host.native->view_navigation(resource);
  }
  WorkResourceNative* native = host.native;
  const ViewFrameStarter start = [native, &resource](ViewFrameCaptureStart started) {
    return native != nullptr && native->start_view_frame(resource, std::move(started));
  };
  capture_work_view_frame(resource.frames, inputs, start, wake_of(host, resource), host.clock);
}

// The record no longer lives: what the view holds for it goes, and its items are refused.
void release_for_closed_record(WorkResourceHost& host, WorkResource& resource) {
  (void)release_rendering(resource.observation_rendering);
  clear_view_deadline(host, resource);
  resource.url_confirmation.reset();
  answer_item(item(resource, kOpenItemSlot), kItemRefused);
  answer_item(item(resource, kWaitItemSlot), kItemRefused);
}

// The guarded opening: the rendering first, then the guard's arming and the view's navigation.
void arm_opening(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.observation_rendering && !create_observation_rendering(host, resource)) {
    close_record(resource);
    return end_open_item(host, resource);
  }
  resource.navigation_armed = true;
  const bool armed = agent_port_ready(resource) &&
                     arm_guarded_navigation(*resource.guard, resource.navigation_kind, resource.target_url) == 0;
  if (!armed || host.native == nullptr || !host.native->navigate_resource_view(resource, resource.target_url)) {
    close_record(resource);
    end_open_item(host, resource);
  }
}

void step_opening(WorkResourceHost& host, WorkResource& resource) {
  if (!open_step_due(host, resource)) {
    (void)release_rendering(resource.observation_rendering);
    close_record(resource);
    return answer_item(item(resource, kOpenItemSlot), kItemRefused);
  }
  if (!resource.navigation_armed) {
    if (!resource.has_view) return close_record(resource);
    if (resource.guard && blank_start_allowed(*resource.guard) && !resource.target_url.empty()) {
      return arm_opening(host, resource);
    }
  }
  const bool port_ready = agent_port_ready(resource);
  const bool capture_requested = resource.frames && resource.frames->requested->load() != 0;
  if (resource.guard && resource.has_view && port_ready && phase_is_ready(*resource.guard)) {
    if (!resource.url_confirmation) resource.url_confirmation = std::make_shared<UrlConfirmationCell>();
    const UrlConfirmation confirmed = confirm_view_url(resource.url_confirmation, web_view_of(host, resource),
                                                       *resource.guard, wake_of(host, resource));
    if (confirmed.state == UrlConfirmationState::Pending) return;
    if (capture_requested) {
      // The opening frame is still owed: a page confirmed under it cannot be answered with that frame.
      close_record(resource);
      return end_open_item(host, resource);
    }
    if (confirmed.state == UrlConfirmationState::Confirmed && open_step_due(host, resource)) {
      return answer_opened(host, resource, confirmed.url);
    }
    close_record(resource);
    resource.url_confirmation.reset();
    return end_open_item(host, resource);
  }
  if (!capture_requested && port_ready && view_on_confirmed_page(host, resource)) {
    const auto url = host.native != nullptr ? host.native->current_view_url(resource) : std::nullopt;
    answer_opened(host, resource, url.value_or(resource.target_url));
  }
}

// The wait item is answered once the record reached its own wait and nothing else is pending on the view.
void step_waiting(WorkResourceHost& host, WorkResource& resource) {
  if (!pending(resource, kWaitItemSlot) || frame_in_flight(resource) || resource.post_action_rendering) return;
  EngineOperation& operation = *resource.operation;
  const bool reached = operation.state
                           .with([](OperationState& s) {
                             return s.state == kOperationNavigationLate && !s.failed && !s.navigation_wait &&
                                    !s.second_wait && s.blocking_items == 0 && !s.pending_input;
                           })
                           .value_or(false);
  if (!reached || pending(resource, kRetireItemSlot) || observation_in_progress(resource) || resource.action_busy ||
      resource.navigation || resource.actions.media_request) {
    return;
  }
  if (!view_on_confirmed_page(host, resource) || !agent_port_ready(resource)) return;
  if (host.native != nullptr && !host.native->set_resource_view_active(resource, resource.activate)) return;
  clear_view_deadline(host, resource);
  answer_item(item(resource, kWaitItemSlot), kWaitItemReady);
}

// Everything is answered and released; a removable view with nothing left leaves the table. Answers whether it did.
bool step_retirement(WorkResourceHost& host, const ViewKey& key, WorkResource& resource) {
  if (resource.frames) {
    ViewFrameCapture& frames = *resource.frames;
    frames.due = false;
    frames.deadline.reset();
    frames.last_capture.reset();
    if (const auto timer = std::exchange(frames.timer, std::nullopt)) cancel_native_timer(*timer);
    frames.requested->store(frames.in_flight->load());
  }
  end_open_item(host, resource);
  close_view_observation(resource, kObservationClosedByRetirement);
  finish_view_navigation(resource);
  answer_item(item(resource, kWaitItemSlot), kItemRefused);
  retire_work_resource_view(host, resource);

  EngineOperation& operation = *resource.operation;
  const bool idle = resource.removable && !resource.has_view && record_idle(operation) && !frame_in_flight(resource) &&
                    !resource.navigation && !resource.action_busy;
  if (idle) {
    std::optional<WorkResourceRequest> retire = std::exchange(item(resource, kRetireItemSlot), std::nullopt);
    clear_view_deadline(host, resource);
    cancel(host, resource.retry_timer);
    cancel(host, resource.loading_timer);
    cancel(host, resource.presentation_poll);
    WorkResource removed = std::move(resource);
    host.resources.erase(key);
    answer_item(retire, kRetireItemRemoved);
    return true;
  }
  if (!resource.removable || resource.deadline_expired) answer_item(item(resource, kRetireItemSlot), kItemRefused);
  return false;
}

// The guard's hand-off as the presentation reads it: whether a person holds the page now, and the hand-off's count.
struct HandOffReading {
  bool handing_off = false;
  bool live = false;
  std::uint64_t count = 0;
};
HandOffReading read_hand_off(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.guard) return {};
  const Clock::time_point now = host.clock.now();
  return resource.guard->lock()
      .with([now](AgentRequestGuardState& s) {
        const bool handing_off = s.phase == GuardPhase::HandOff;
        return HandOffReading{handing_off, handing_off && s.window && now < s.window->deadline,
                              s.window ? s.window->count : 0};
      })
      .value_or(HandOffReading{});
}

// The presentation: the observation window stays placed over the browser window while a presentation step of the
// record is due and its placement retry can be armed; the front end hears through the hand-off sink whether a person
// holds the page. Otherwise the presentation ends: the window is parked, the view made inactive, the record closed.
void present_observation_window(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.placement) return;
  ObservationPlacement& window = *resource.placement;
  if (resource.track_client_rect) {
    platform::win32::RECT client{};
    // A failed read keeps the rectangle it had.
    if (window.windows->GetClientRect(window.owner, &client)) window.owner_client = client;
  }
  const std::shared_ptr<platform::webview2::WebView> web_view = web_view_of(host, resource);
  if (const std::shared_ptr<HandOffSink> sink = resource.hand_off) {
    const HandOffReading hand_off = read_hand_off(host, resource);
    sink->live.store(hand_off.live ? 1 : 0);
    if (sink->receiver) sink->receiver(hand_off.live ? 1 : 0);
    if (web_view && hand_off.handing_off) {
      std::uint64_t seen = sink->activity.load();
      while (seen < hand_off.count && !sink->activity.compare_exchange_weak(seen, hand_off.count)) {
      }
    }
  }
  bool kept = false;
  if (!profile_erasing(host, resource)) {
    const bool placed = window.shown ? observation_window_placed(window) : show_observation_window(window);
    const EngineClockReading now = host.engine_now();
    EngineOperation& operation = *resource.operation;
    const bool first_due = now.valid && operation_within_budget(operation, kFirstPresentationStep, now.millis);
    const bool second_due = now.valid && operation_within_budget(operation, kSecondPresentationStep, now.millis);
    if (first_due) {
      (void)probe_quiet_hand_off(HandOffProbeInputs{placed, first_due, resource.hand_off, web_view,
                                                    resource.guard.get(), resource.hand_off_port, resource.operation},
                                 host.clock);
    }
    if (!resource.placement_timer) resource.placement_timer = std::make_shared<PlacementTimer>();
    kept =
        placed && (first_due || second_due) && arm_placement_timer(resource.placement_timer, wake_of(host, resource));
  }
  if (kept) return;
  (void)release_observation_window(resource);
  // The view goes back to waiting hidden: a Work resource view has no agent context of its own to suspend.
  if (web_view && host.native != nullptr) (void)host.native->set_resource_view_active(resource, false);
  close_record(resource);
}

void view_phase(WorkResourceHost& host, const ViewKey& key, WorkResource& resource) {
  // The deadline: the record closes, which also cancels its linked agent context (an opening's armed navigation).
  if (resource.wake_at && resource.waiting_kind != kViewDeadlineNoExpiry && host.clock.now() >= *resource.wake_at) {
    resource.deadline_expired = true;
    close_record(resource);
  }
  if (pending(resource, kRetireItemSlot)) {
    (void)step_retirement(host, key, resource);
    return;
  }
  present_observation_window(host, resource);
  if (resource.navigation == nullptr && resource.has_view) watch_loading(host, resource);
  start_frame_capture(host, resource);
  if (resource.observation_rendering) {
    const std::uint8_t status = work_rendering_status(*resource.observation_rendering);
    if (status != kRenderingPreparing && status != kRenderingReady) close_record(resource);
  }
  if (!resource.has_view) close_record(resource);
  if (!record_live(*resource.operation)) return release_for_closed_record(host, resource);
  if (pending(resource, kOpenItemSlot)) return step_opening(host, resource);
  step_waiting(host, resource);
}

// The media batch: a retiring view closes it; once it ended it leaves the view's slot.
void media_phase(WorkResource& resource) {
  if (!resource.media_batch) return;
  if (pending(resource, kRetireItemSlot)) close_work_media_batch(*resource.media_batch);
  const std::shared_ptr<WorkMediaBatch> batch = resource.media_batch;
  if (run_work_media_batch(batch) && resource.media_batch == batch) resource.media_batch.reset();
}

}  // namespace work_resource_pump

using namespace work_resource_pump;

bool view_on_confirmed_page(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.has_view || host.native == nullptr) return false;
  if (resource.guard && resource.target_url.empty()) return blank_start_allowed(*resource.guard);
  const std::optional<std::string> url = host.native->current_view_url(resource);
  if (!url) return false;
  if (resource.guard) return committed_url_matches(*resource.guard, *url);
  // A view asked for a page is not on it while it still shows the blank page it started on.
  constexpr std::string_view kBlank = "about:blank";
  if (!resource.target_url.empty() && resource.target_url != kBlank && *url == kBlank) return false;
  return work_url_allowed(resource.sites, url);
}

bool view_is_busy(const WorkResource& resource) {
  return std::ranges::any_of(resource.request_slots, [](const auto& slot) { return slot.has_value(); }) ||
         resource.actions.media_request.has_value() || observation_in_progress(resource) || resource.action_busy ||
         resource.actions.running.has_value() || resource.navigation != nullptr || resource.media_batch != nullptr;
}

bool view_is_presenting(const WorkResource& resource) {
  return (resource.placement && resource.track_client_rect) || rendering_active(resource.observation_rendering) ||
         rendering_active(resource.post_action_rendering) ||
         (resource.actions.running && rendering_active(resource.actions.running->rendering));
}

bool view_holds_presentation(const WorkResource& resource) {
  return frame_in_flight(resource) || resource.observation_rendering || resource.placement ||
         (resource.capture_started && !resource.finished) || resource.action_busy || resource.media_batch != nullptr ||
         (resource.actions.running && !resource.actions.running->needs_prepare);
}

bool release_view_presentation(WorkResourceHost& host, WorkResource& resource) {
  cancel(host, resource.presentation_poll);
  if (release_rendering(resource.post_action_rendering)) return true;
  const ViewWake wake = wake_of(host, resource);
  resource.presentation_poll = arm_view_timeout(
      resource.operation,
      [wake] {
        if (wake) wake();
      },
      kPresentationPoll);
  if (!resource.presentation_poll) close_record(resource);
  return false;
}

bool no_other_view_presenting(WorkResourceHost& host, const ViewKey& key) {
  for (const auto& [other, resource] : host.resources) {
    if (other != key && view_holds_presentation(resource)) return false;
  }
  bool all_released = true;
  for (auto& [other, resource] : host.resources) {
    if (other != key && !release_view_presentation(host, resource)) all_released = false;
  }
  return all_released;
}

void close_view_observation(WorkResource& resource, std::uint8_t code) {
  if (!observation_in_progress(resource) || resource.status != kObservationInProgress) return;
  const bool page_loaded = resource.guard && loaded(*resource.guard) != 0;
  settle_observation_status(resource, page_loaded ? kObservationTimedOut : code);
}

bool create_observation_rendering(WorkResourceHost& host, WorkResource& resource) {
  if (resource.waiting_kind != kViewDeadlineOpen || !resource.wake_at || !resource.has_view ||
      resource.observation_rendering || host.native == nullptr) {
    return false;
  }
  resource.observation_rendering = host.native->create_rendering(resource, *resource.wake_at);
  if (!resource.observation_rendering) return false;
  const std::uint8_t status = prepare_work_rendering(*resource.observation_rendering);
  return status == kRenderingPreparing || status == kRenderingReady;
}

bool release_observation_window(WorkResource& resource) {
  if (resource.placement_timer && std::exchange(resource.placement_timer->armed, false)) {
    cancel_native_timer(resource.placement_timer->handle);
  }
  resource.hand_off.reset();
  if (!resource.placement) return true;
  ObservationPlacement& window = *resource.placement;
  const bool parked = park_observation_window(window);
  // A window that is gone has nothing left to park; one still there is parked again at the next pass.
  if (parked || !window.windows->IsWindow(window.window)) {
    resource.placement.reset();
    resource.track_client_rect = false;
  }
  if (!parked) close_record(resource);
  return parked;
}

void retire_work_resource_view(WorkResourceHost& host, WorkResource& resource) {
  if (frame_in_flight(resource)) {
    if (!release_rendering(resource.post_action_rendering)) close_record(resource);
    close_view_observation(resource, kObservationViewRetired);
    finish_view_navigation(resource);
    return;
  }
  // A retire item keeps its deadline: a retirement that cannot finish is still answered when it passes.
  if (resource.waiting_kind != kViewDeadlineRetire) clear_view_deadline(host, resource);
  // Each is asked, whatever the others answer.
  const bool window_released = release_observation_window(resource);
  const bool observation_released = release_rendering(resource.observation_rendering);
  const bool post_action_released = release_rendering(resource.post_action_rendering);
  const bool released = window_released && observation_released && post_action_released;
  close_view_observation(resource, kObservationViewRetired);
  if (!released) return close_record(resource);
  finish_view_navigation(resource);
  // The web view goes last, once nothing of it is in flight: its close gives the view's native parts back.
  cancel(host, resource.loading_timer);
  resource.url_confirmation.reset();
  resource.view_parts.reset();
  resource.has_view = resource.has_page = false;
}

void pump_work_resource_view(WorkResourceHost& host, const ViewKey& key, const SharedOperation& record) {
  if (!record) return;
  // 1. The action: the view's running navigation takes its next step, then its running action.
  wake_work_navigation(host, key);
  run_work_resource_action(host, key, record);
  // 2. The observation in progress, when the view answers to this record.
  if (WorkResource* resource = find_view(host, key);
      resource != nullptr && resource->operation == record && resource->window && resource->native_record) {
    observe_work_resource(host, resource->native_record);
  }
  // The media batch, when the view answers to this record.
  if (WorkResource* resource = find_view(host, key); resource != nullptr && resource->operation == record) {
    media_phase(*resource);
  }
  // 3. The view's own state, found again: the steps before may have changed the table.
  WorkResource* resource = find_view(host, key);
  if (resource == nullptr || resource->operation != record) return;
  view_phase(host, key, *resource);
}

}  // namespace nomvel::engine
