#include "nomvel/engine/work_resource_actions.hpp"

#include <mutex>
#include <utility>
#include <variant>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_action.hpp"
#include "nomvel/engine/work_resource_pump.hpp"
#include "nomvel/engine/work_view_timers.hpp"

namespace nomvel::engine {

namespace work_resource_actions {

using Clock = platform::Clock;

std::mutex& phase_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& phase_slot() {
  static std::string slot;
  return slot;
}

std::atomic<std::uint64_t>& serial_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

WorkResource* find_view(WorkResourceHost& host, const ViewKey& key) {
  const auto found = host.resources.find(key);
  return found == host.resources.end() ? nullptr : &found->second;
}

void close_record(const SharedOperation& record) {
  if (record) mark_operation_closing(*record);
}

std::shared_ptr<platform::webview2::WebView> web_view_of(WorkResourceHost& host, WorkResource& resource) {
  return host.native != nullptr && resource.has_view ? host.native->resource_web_view(resource) : nullptr;
}

bool port_present(const WorkResource& resource) { return resource.operation && !resource.operation->port.expired(); }

bool port_ready(const WorkResource& resource) {
  const auto port = resource.operation ? resource.operation->port.lock() : nullptr;
  return port && port->state.with([](AgentPortState& s) { return !s.failed && !s.sealed; }).value_or(false);
}

bool frame_in_flight(const WorkResource& resource) {
  return resource.frames && resource.frames->in_flight->load() != 0;
}

// The record still waits for this action: the Work side has not settled its reply, the record can still be used and
// the request's window is still open.
bool record_waits(const SharedOperation& record, const std::shared_ptr<std::atomic<std::uint8_t>>& reply_state,
                  std::uint64_t window_end_ms, EngineClockReading now) {
  return record && now.valid && reply_state && reply_state->load() == kWorkReplyWaiting &&
         operation_is_usable(*record) && work_action_current(window_end_ms, now.millis);
}

// The page the action was made for is still the view's: with a guard its settled page, without one the page the
// view was opened on.
bool document_current(WorkResourceHost& host, WorkResource& resource, const std::array<std::uint64_t, 2>& document) {
  if (!resource.guard) return view_on_confirmed_page(host, resource);
  const auto identity = committed_identity(*resource.guard);
  return identity && *identity == document;
}

// The guard waits on an observation it still wants while the page is on its way.
bool observation_outstanding(AgentRequestGuard* guard) {
  if (guard == nullptr) return false;
  return guard->lock()
      .with([](AgentRequestGuardState& s) {
        const bool moving = s.phase <= GuardPhase::Intermediate || s.phase == GuardPhase::HandOff;
        return s.pending_observation_id.has_value() && s.observation_wanted && moving;
      })
      .value_or(false);
}

bool guard_settled(AgentRequestGuard* guard) {
  return guard != nullptr &&
         guard->lock().with([](AgentRequestGuardState& s) { return s.phase == GuardPhase::Settled; }).value_or(false);
}

void stop_tick(WorkResourceHost& host, RunningWorkAction& action) {
  if (const auto timer = std::exchange(action.tick_timer, std::nullopt); timer && host.native != nullptr) {
    host.native->cancel_timer(*timer);
  }
  action.tick = WorkActionTick::Stopped;
}

bool start_tick(WorkResourceHost& host, WorkResource& resource, RunningWorkAction& action) {
  if (host.action_native == nullptr) return false;
  action.tick_in_flight->store(false);
  action.tick_timer = host.action_native->arm_action_tick(resource, action.tick_in_flight);
  if (!action.tick_timer) return false;
  action.tick = WorkActionTick::Running;
  return true;
}

std::uint8_t rendering_status(const std::shared_ptr<WorkRendering>& rendering) {
  return rendering ? work_rendering_status(*rendering) : kRenderingFailed;
}

// The preparation's answer as the requester hears it. A status or a refusal ends the dispatch: the page never took
// the action, so nothing will settle it.
WorkActionOutcome outcome_of(const SemanticCdpAnswer& answer) {
  if (const auto* status = std::get_if<SemanticCdpStatus>(&answer)) {
    return {WorkActionOutcomeKind::Status, status->code, fault_outcome_class(status->code).value_or(0), {}};
  }
  if (const auto* refused = std::get_if<SemanticCdpRefusal>(&answer)) {
    return {WorkActionOutcomeKind::Refused, refused->refusal_class, refused->reason, {}};
  }
  return {WorkActionOutcomeKind::PageAnswer, 0, 0, std::get<SemanticCdpPageAnswer>(answer).text};
}

// A preparation answer left by its reply becomes the action's outcome; one that never reached the page ends the action.
void take_dispatch_answer(WorkResourceHost& host, WorkResource& resource, RunningWorkAction& action) {
  if (!action.dispatch_answer || !*action.dispatch_answer) return;
  WorkActionOutcome outcome = std::move(**action.dispatch_answer);
  action.dispatch_answer->reset();
  const bool ended = outcome.kind != WorkActionOutcomeKind::PageAnswer;
  if (!action.settle_record) action.outcome = std::move(outcome);
  if (!ended) return;
  action.dispatch_ended = true;
  finish_work_resource_action(host, resource);
}

// Hands the request to the view's semantic runtime.
void dispatch(WorkResourceHost& host, const ViewKey& key, WorkResource& resource, RunningWorkAction& action,
              const std::shared_ptr<platform::webview2::WebView>& web_view) {
  const SharedOperation record = resource.operation;
  if (!action.reply || !action.reply->pending() || action.parameters.page_request.empty()) {
    close_record(record);
    action.finishing = true;
    return;
  }
  action.dispatched = true;
  if (!web_view) {
    close_record(record);
    action.finishing = true;
    action.reply.reset();
    return;
  }
  action.dispatch_answer = std::make_shared<std::optional<WorkActionOutcome>>();
  WorkActionDispatch context(host, key, action, record, resource.runtime_state == 3);
  SemanticActionState* state =
      host.action_native != nullptr ? host.action_native->semantic_action_state(resource) : nullptr;
  // A later answer wakes the view so that its pump reads it; one given at once is read below.
  const ViewWake wake = host.native != nullptr ? host.native->view_wake(resource) : ViewWake{};
  auto answered_at_once = std::make_shared<bool>(true);
  prepare_semantic_cdp_action(
      SemanticCdpAction{action.parameters.kind, action.serial}, action.serial, context, state,
      [slot = std::weak_ptr(action.dispatch_answer), answered_at_once, wake](SemanticCdpAnswer answer) {
        const auto held = slot.lock();
        if (!held) return;
        *held = outcome_of(answer);
        if (!*answered_at_once && wake) wake();
      });
  *answered_at_once = false;
  take_dispatch_answer(host, resource, action);
}

// Closes the cell and answers its request.
void complete(WorkResourceHost& host, WorkResource& resource, bool post_frame) {
  RunningWorkAction taken = std::move(*resource.actions.running);
  resource.actions.running.reset();
  stop_tick(host, taken);
  if (post_frame) request_post_action_frame(resource, taken);
  const EngineClockReading now = host.engine_now();
  if (taken.reply) taken.reply->answer(std::move(taken.outcome), now.millis);
}

}  // namespace work_resource_actions

using namespace work_resource_actions;

std::string last_expired_action_phase() {
  std::lock_guard lock(phase_mutex());
  return phase_slot();
}

void record_expired_action_phase(std::string_view phase) {
  std::lock_guard lock(phase_mutex());
  phase_slot() = phase;
}

WorkActionReply::~WorkActionReply() {
  if (!answered_) answer(std::nullopt, engine_clock_now_ms().millis);
}

void WorkActionReply::refuse(std::uint8_t code, std::uint64_t at_ms) {
  if (std::exchange(answered_, true)) return;
  action_.outcome = nullptr;
  if (auto complete = std::exchange(action_.complete, nullptr)) {
    complete(WorkActionRefusal{code, at_ms});
  } else {
    close_record(action_.operation);
  }
}

void WorkActionReply::answer(std::optional<WorkActionOutcome> outcome, std::uint64_t at_ms) {
  if (outcome && action_.outcome && !answered_) {
    answered_ = true;
    action_.complete = nullptr;
    return std::exchange(action_.outcome, nullptr)(std::move(*outcome));
  }
  refuse(kWorkActionNoOutcome, at_ms);
}

WorkActionDispatch::WorkActionDispatch(WorkResourceHost& host, ViewKey key, const RunningWorkAction& action,
                                       SharedOperation record, bool runtime_retired)
    : host(host),
      key(key),
      expiry(action.deadline),
      document(action.document),
      reply_state(action.reply_state),
      window_end_ms(action.window_end_ms),
      rendering(action.rendering),
      record(std::move(record)),
      serial(action.serial),
      page_request(action.parameters.page_request),
      retried(action.retried),
      page_read_granted(action.page_read_granted),
      runtime_retired_(runtime_retired) {}

std::optional<std::string> WorkActionDispatch::encode_page_action(const SemanticCdpAction&) {
  if (page_request.empty()) return std::nullopt;
  return page_request;
}

bool WorkActionDispatch::check_action_dispatch_still_valid(const SemanticCdpAction&, std::uint64_t) {
  return engine::check_action_dispatch_still_valid(*this);
}

bool check_action_dispatch_still_valid(const WorkActionDispatch& dispatch) {
  WorkResource* resource = find_view(dispatch.host, dispatch.key);
  const bool valid =
      dispatch.host.clock.now() < dispatch.expiry && dispatch.rendering && work_rendering_ready(*dispatch.rendering) &&
      record_waits(dispatch.record, dispatch.reply_state, dispatch.window_end_ms, dispatch.host.engine_now()) &&
      resource != nullptr && resource->operation == dispatch.record &&
      document_current(dispatch.host, *resource, dispatch.document);
  if (!valid) close_record(dispatch.record);
  return valid;
}

void fill_work_action_cell(WorkResourceHost& host, WorkResource& resource, PendingWorkAction action) {
  const SharedOperation record = resource.operation;
  const std::shared_ptr<std::atomic<std::uint8_t>> reply_state = action.reply_state;
  auto reply = std::make_shared<WorkActionReply>(std::move(action));
  const EngineClockReading now = host.engine_now();
  const auto refuse = [&](std::uint8_t code) {
    resource.actions.running.reset();
    reply->refuse(code, now.millis);
  };
  if (!resource.actions.running || !resource.native_record || !record) return refuse(kWorkActionStale);
  const ViewKey key = resource.native_record->key;
  if (!web_view_of(host, resource) || host.action_native == nullptr ||
      !host.action_native->page_runtime_available(resource)) {
    return refuse(kWorkActionClosed);
  }
  RunningWorkAction& running = *resource.actions.running;
  // Another view holding the presentation is only waited for once this view gave its own back.
  bool others_hold = false;
  for (const auto& [other, view] : host.resources)
    others_hold = others_hold || (other != key && view_holds_presentation(view));
  if (others_hold && resource.post_action_rendering && !release_view_presentation(host, resource)) {
    return refuse(kWorkActionBusy);
  }
  // The rendering the last action left is taken over and extended; otherwise a new one lives until the expiry.
  std::shared_ptr<WorkRendering> rendering = std::exchange(resource.post_action_rendering, nullptr);
  if (rendering && !extend_work_rendering(*rendering, running.deadline)) {
    (void)release_work_rendering(*rendering);
    rendering.reset();
  }
  if (!rendering && host.native != nullptr) rendering = host.native->create_rendering(resource, running.deadline);
  if (!rendering) return refuse(kWorkActionBusy);

  running.reply = std::move(reply);
  running.reply_state = reply_state;
  running.serial = serial_counter().fetch_add(1) + 1;
  running.rendering = std::move(rendering);
  if (resource.guard) running.document = committed_identity(*resource.guard).value_or(running.document);
  running.needs_prepare = true;
  if (!start_tick(host, resource, running)) {
    running.finishing = true;
    close_record(record);
  }
  if (!reply_state || reply_state->load() != kWorkReplyWaiting) running.finishing = true;
  run_work_resource_action(host, key, record);
}

void run_work_resource_action(WorkResourceHost& host, const ViewKey& key, const SharedOperation& record) {
  WorkResource* resource = find_view(host, key);
  if (!record || resource == nullptr || resource->operation != record || !resource->actions.running) return;
  RunningWorkAction& action = *resource->actions.running;
  // Whatever woke the view, this run is the wake a fired tick was bringing: the next tick is started afresh below.
  action.tick_in_flight->store(false);
  // A retiring view ends its action with everything else it runs.
  if (resource->request_slots[kRetireItemSlot]) finish_work_resource_action(host, *resource);
  take_dispatch_answer(host, *resource, action);

  const EngineClockReading now_ms = host.engine_now();
  const Clock::time_point now = host.clock.now();
  const auto web_view = web_view_of(host, *resource);
  const bool waiting = record_waits(record, action.reply_state, action.window_end_ms, now_ms);
  const bool erasing = host.retiring_profiles.contains(resource->profile);
  const bool on_page = view_on_confirmed_page(host, *resource);
  const bool rendering_ready = !action.rendering || work_rendering_ready(*action.rendering);
  const bool document_equal = web_view && document_current(host, *resource, action.document);
  const bool outstanding = observation_outstanding(resource->guard.get());
  const bool valid = waiting && document_equal && rendering_ready && on_page && !erasing;
  // The page settled the dispatched action, by the agent port's word, while the request still stands.
  const bool may_settle = now_ms.valid && action.reply_state && action.reply_state->load() == kWorkReplyWaiting &&
                          work_action_current(action.window_end_ms, now_ms.millis) && !erasing && action.rendering &&
                          work_rendering_ready(*action.rendering) && web_view && port_present(*resource);
  const bool settled = may_settle && action.dispatched && !action.finishing && host.action_native != nullptr &&
                       host.action_native->port_settle_verdict(*resource, action.serial);
  const bool before_expiry = now < action.deadline;

  if (before_expiry) {
    if (!valid && !settled) {
      if (!outstanding) finish_work_resource_action(host, *resource);
    } else if (settled && !valid && !outstanding) {
      action.settled_finish = true;
      if (rendering_status(action.rendering) != kRenderingReady) finish_work_resource_action(host, *resource);
    }
  } else {
    const std::string_view phase = !action.dispatched                                  ? kActionPhaseDispatch
                                   : action.settle_record                              ? kActionPhaseSettle
                                   : !web_view || guard_settled(resource->guard.get()) ? kActionPhasePage
                                                                                       : kActionPhaseNavigation;
    record_expired_action_phase(phase);
    if (action.dispatched && !action.settle_record && port_present(*resource) && host.action_native != nullptr) {
      host.action_native->mark_port_entry_settled(*resource, action.serial);
    }
    finish_work_resource_action(host, *resource);
  }

  stop_tick(host, action);

  bool keep_ticking = false;
  if (!action.finishing && !action.settled_finish && !frame_in_flight(*resource) && !action.dispatched) {
    const bool may_prepare = action.needs_prepare && valid && before_expiry && no_other_view_presenting(host, key);
    if (action.needs_prepare && may_prepare) {
      if (action.rendering) (void)prepare_work_rendering(*action.rendering);
      action.needs_prepare = false;
    }
    if (!action.needs_prepare) {
      if (!action.rendering) {
        action.finishing = true;
      } else {
        const std::uint8_t status = work_rendering_status(*action.rendering);
        if (status == kRenderingReady) {
          dispatch(host, key, *resource, action, web_view);
        } else if (status != kRenderingPreparing) {
          action.finishing = true;
        }
      }
    }
  }

  // The settle window: the page is given until its instant while the rendering stays ready.
  if (action.settle_until && !action.finishing) {
    const bool ready = rendering_status(action.rendering) == kRenderingReady;
    if (now < action.deadline && ready && now < *action.settle_until) {
      keep_ticking = true;
    } else {
      if (!ready || now >= action.deadline) {
        action.finishing = true;
        close_record(record);
      }
      action.settle_until.reset();
    }
  }

  // Read before the rendering is given back below, which ends whatever status it had.
  const bool rendering_failed = action.rendering && work_rendering_status(*action.rendering) == kRenderingFailed;
  bool completion_allowed = false;
  bool post_frame = false;
  if (!keep_ticking) {
    if (!action.settle_record && !action.finishing) {
      keep_ticking = true;
    } else if (action.finishing || !action.settle_record || resource->request_slots[kWaitItemSlot] ||
               resource->request_slots[kRetireItemSlot]) {
      completion_allowed = stop_action_ticks(host, *resource);
    } else {
      stop_tick(host, action);
      completion_allowed = true;
      post_frame = true;
    }
  }

  if (!keep_ticking) {
    if (rendering_failed) close_record(record);
    const bool port_allows = !web_view || port_ready(*resource);
    // An expired action is answered now, settled or not: nothing later would answer it before its ticks ran out.
    if (port_allows && completion_allowed &&
        (!action.dispatched || action.settle_record || action.dispatch_ended || !before_expiry)) {
      return complete(host, *resource, post_frame);
    }
  }

  // Keep ticking.
  if (action.ticks < kActionTickBudget) {
    ++action.ticks;
    if (!start_tick(host, *resource, action)) {
      action.ticks = kActionTickBudget;
      finish_work_resource_action(host, *resource);
      close_record(record);
      schedule_operation_wake(*record);
    }
    return;
  }
  finish_work_resource_action(host, *resource);
  close_record(record);
  // The budget is spent: nothing will wake the action again, so its request hears what it came to now.
  (void)stop_action_ticks(host, *resource);
  complete(host, *resource, false);
}

void finish_work_resource_action(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.actions.running) return;
  RunningWorkAction& action = *resource.actions.running;
  std::uint8_t loaded_byte = 0;
  if (resource.guard) {
    loaded_byte = loaded(*resource.guard);
    (void)resource.guard->lock().with([](AgentRequestGuardState& s) {
      s.pending_observation_id.reset();
      s.pending_observation_url.reset();
    });
  }
  // What a dispatched action leaves behind is settled once, by the first finish.
  const bool first = !std::exchange(action.finishing, true);
  stop_tick(host, action);
  if (!first || !action.dispatched) return;
  if (loaded_byte == 0) return close_record(resource.operation);
  if (!action.settle_record && web_view_of(host, resource) && port_present(resource) && host.action_native != nullptr) {
    host.action_native->abandon_port_entry(resource, kAbandonedEntryFirst, kAbandonedEntrySecond);
  }
}

bool stop_action_ticks(WorkResourceHost& host, WorkResource& resource) {
  if (!resource.actions.running) return true;
  RunningWorkAction& action = *resource.actions.running;
  if (action.tick == WorkActionTick::Running) stop_tick(host, action);
  if (!action.rendering) return true;
  if (release_work_rendering(*action.rendering) != kRenderingReleased) return false;
  action.rendering.reset();
  return true;
}

void request_post_action_frame(WorkResource& resource, RunningWorkAction& action) {
  if (!resource.frames) return;
  ViewFrameCapture& frames = *resource.frames;
  request_post_action_frame(frames);
  frames.requested->store(1);
  if (action.rendering) {
    action.rendering->capture_requested = frames.requested;
    resource.post_action_rendering = std::move(action.rendering);
  }
}

void note_work_action_settled(WorkResourceHost& host, const ViewKey& key, std::uint64_t serial, std::string record,
                              std::optional<platform::Clock::time_point> settle_until) {
  WorkResource* resource = find_view(host, key);
  if (resource == nullptr || !resource->actions.running) return;
  RunningWorkAction& action = *resource->actions.running;
  if (action.serial != serial || !action.dispatched) return;
  action.outcome = WorkActionOutcome{WorkActionOutcomeKind::Settled, 0, 0, record};
  action.settle_record = std::move(record);
  action.settle_until = settle_until;
}

}  // namespace nomvel::engine
