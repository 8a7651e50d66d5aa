#include "nomvel/engine/agent_callbacks.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

// ---- Probe retry ----------------------------------------------------------------------------------------------------

void retry_agent_probe_result(AgentProbeSlot& slot, AgentProbeAnswer answer, AgentProbeContext& context) {
  auto taken = slot.with([](std::optional<AgentPendingProbe>& pending) { return std::exchange(pending, std::nullopt); });
  if (!taken || !taken->has_value()) return;
  AgentPendingProbe probe = **taken;
  if (answer.state == kAgentProbeFinal) {
    probe.retries = 0;
    probe.settled = true;
    context.deadline_step(probe, true);
    return;
  }
  if (!answer.flag) {
    probe.settled = false;
    probe.retries = 0;
    context.give_up(probe, false);
    return;
  }
  if (probe.retries < std::numeric_limits<std::uint8_t>::max()) ++probe.retries;
  if (probe.retries < kAgentProbeRetryLimit) {
    probe.settled = true;
    context.deadline_step(probe, false);
    return;
  }
  probe.retries = 0;
  context.give_up(probe, true);
}

// ---- Deadline timer ---------------------------------------------------------------------------------------------------

std::uint8_t agent_deadline_event(AgentDeadlineTimer& timer, PendingStep& step) {
  if (!timer.history || !timer.deadline_ms || step.taken || !step.operation) return kAgentDeadlineNotYet;
  // A shared borrow fails only while the history call completion writes the state.
  const auto history = timer.history->try_borrow();
  if (!history || history->failed || history->calls_pending != 0) return kAgentDeadlineNotYet;
  if (!operation_is_usable(*step.operation)) return kAgentDeadlineNotYet;
  const EngineClockReading now = timer.now ? timer.now() : engine_clock_now_ms();
  if (!now.valid) return kAgentDeadlineNotYet;
  return now.millis >= *timer.deadline_ms ? kAgentDeadlinePassed : kAgentDeadlineNotYet;
}

void agent_deadline_timer_fired(AgentDeadlineTimer& timer) {
  if (!timer.pending) return;
  auto taken = timer.pending->with([](std::unique_ptr<PendingStep>& pending) { return std::move(pending); });
  if (!taken || !*taken) return;
  std::unique_ptr<PendingStep> step = std::move(*taken);
  const std::uint8_t event = agent_deadline_event(timer, *step);
  const SharedOperation operation = step->operation;
  advance_operation_on_native_event(*step, event, std::nullopt);
  step.reset();
  if (operation) schedule_operation_wake(*operation);
}

// ---- Native state byte --------------------------------------------------------------------------------------------------

std::uint8_t move_agent_state_byte(std::atomic<std::uint8_t>& state) {
  std::uint8_t seen = state.load();
  for (;;) {
    std::uint8_t next = seen;
    std::uint8_t outcome = 3;
    if (seen == 0) {
      next = 1;
      outcome = 0;
    } else if (seen == 2 || seen == 3) {
      next = 5;
      outcome = 1;
    } else if (seen == 4) {
      outcome = 2;
    }
    if (next == seen || state.compare_exchange_weak(seen, next)) return outcome;
  }
}

std::uint8_t settle_agent_state_byte(std::atomic<std::uint8_t>& state, std::vector<std::uint8_t> payload,
                                     AgentContextPort& port, AgentStateByteDelivery deliver) {
  const std::uint8_t outcome = move_agent_state_byte(state);
  const bool posted = post_to_engine_host(
      HostTaskClass::AgentCallback, std::nullopt,
      [outcome, payload = std::move(payload), deliver = std::move(deliver)](EngineHost& host) mutable {
        if (deliver) deliver(host, outcome, std::move(payload));
      });
  if (!posted) fail_agent_port_once(port);
  return outcome;
}

// ---- Semantic screenshots -------------------------------------------------------------------------------------------

namespace agent_callbacks {

// Live and not finished: neither failed nor at one of the two finishing states.
bool screenshot_operation_open(EngineOperation& operation) {
  return operation.state
      .with([](OperationState& s) {
        return !s.failed && s.state != kOperationFinishedByStep && s.state != kOperationFinishedBySignal;
      })
      .value_or(false);
}

bool screenshot_owner_gone(const std::weak_ptr<EngineOperation>& owner) {
  const auto operation = owner.lock();
  return !operation || !screenshot_operation_open(*operation);
}

}  // namespace agent_callbacks

bool AgentScreenshotBuffer::store(std::uint64_t key, const SharedOperation& operation, SharedAgentScreenshot image) {
  std::lock_guard lock(mutex_);
  const auto same = std::ranges::find(entries_, key, &Entry::key);
  if (same != entries_.end()) {
    same->operation = operation;
    same->image = std::move(image);
    return true;
  }
  if (entries_.size() >= kAgentScreenshotCapacity) {
    const auto evictable = std::ranges::find_if(
        entries_, [](const Entry& entry) { return agent_callbacks::screenshot_owner_gone(entry.operation); });
    if (evictable == entries_.end()) return false;
    entries_.erase(evictable);
  }
  entries_.push_back(Entry{key, operation, std::move(image)});
  return true;
}

SharedAgentScreenshot AgentScreenshotBuffer::find(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  const auto found = std::ranges::find(entries_, key, &Entry::key);
  return found == entries_.end() ? nullptr : found->image;
}

std::size_t AgentScreenshotBuffer::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

AgentScreenshotBuffer& agent_screenshot_buffer() {
  static AgentScreenshotBuffer buffer;
  return buffer;
}

bool store_agent_screenshot(AgentScreenshotBuffer& buffer, const AgentScreenshotTarget& target,
                            const AgentCapture& capture, std::optional<AgentScreenshotImage> image) {
  const bool current =
      target.request && target.request
                            ->with([&](std::optional<AgentCaptureName>& named) { return named == capture.name; })
                            .value_or(false);
  const bool operation_live = target.operation && agent_callbacks::screenshot_operation_open(*target.operation);
  const bool held = !target.operation || !target.operation->page_hold || page_hold_active(*target.operation->page_hold);
  const bool state_open = target.state_byte && target.state_byte->load() < kAgentScreenshotStateLimit;
  bool stored = false;
  if (held && operation_live && state_open && current && image) {
    stored = buffer.store(target.key, target.operation,
                          std::make_shared<const AgentScreenshotImage>(std::move(*image)));
    if (stored && target.waiter) wake_waiter_cell(*target.waiter);
  }
  if (capture.in_flight) capture.in_flight->store(false);
  if (target.operation) schedule_operation_wake(*target.operation);
  // An image that was not stored is freed with `image` here.
  return stored;
}

bool complete_agent_screenshot(AgentScreenshotBuffer& buffer, const AgentScreenshotTarget& target,
                               const AgentCapture& capture, bool succeeded, std::optional<AgentScreenshotImage> image) {
  const bool finished = !target.operation || !agent_callbacks::screenshot_operation_open(*target.operation);
  if (!succeeded || finished) {
    if (target.request) (void)target.request->with([](std::optional<AgentCaptureName>& named) { named.reset(); });
    image.reset();
  }
  // With its request freed the capture is no longer current, so the step stores nothing and only settles the flag.
  return store_agent_screenshot(buffer, target, capture, std::move(image));
}

// ---- Wake and forwarding closures -------------------------------------------------------------------------------------

void wake_agent_operation(const SharedOperation& operation) {
  if (operation) schedule_operation_wake(*operation);
}

void close_and_wake_agent_operation(const SharedOperation& operation) {
  if (!operation) return;
  mark_operation_closing(*operation);
  schedule_operation_wake(*operation);
}

void dispatch_agent_operation_wake(const SharedOperation& operation, const AgentMainLoopDispatcher& dispatcher) {
  if (!operation) return;
  const bool handed = dispatcher && dispatcher([weak = std::weak_ptr<EngineOperation>(operation)] {
    if (const auto alive = weak.lock()) schedule_operation_wake(*alive);
  });
  if (!handed) mark_operation_closing(*operation);
  close_and_wake_agent_operation(operation);
}

bool run_agent_deadline_check(const std::function<bool()>& check, WakerCell* first, WakerCell* second) {
  if (!check || !check()) return false;
  for (WakerCell* waker : {first, second}) {
    if (waker != nullptr) wake_waiter_cell(*waker);
  }
  return true;
}

void forward_agent_sink_message(const SharedOperation& operation, const AgentTaskSink& sink,
                                std::vector<std::uint8_t> message) {
  const bool sent = sink && sink(std::move(message));
  if (!sent && operation) mark_operation_closing(*operation);
}

void forward_agent_terminal_message(const SharedOperation& operation, const AgentTaskSink& sink,
                                    std::vector<std::uint8_t> message) {
  forward_agent_sink_message(operation, sink, std::move(message));
  close_and_wake_agent_operation(operation);
}

// ---- Work observation relay -------------------------------------------------------------------------------------------

void relay_work_observation_request(const std::shared_ptr<WorkObservationCell>& cell,
                                    std::function<void(EngineHost&, WorkObservationRequest)> admit,
                                    std::function<void(const WorkObservationRequest&, std::uint8_t)> fail) {
  if (!cell) return;
  auto taken = cell->with([](std::optional<WorkObservationRequest>& pending) { return std::exchange(pending, {}); });
  if (!taken || !taken->has_value()) return;
  auto record = std::make_shared<base::PoisonableLock<std::optional<WorkObservationRequest>>>(std::move(**taken));
  const bool posted =
      post_to_engine_host(HostTaskClass::WorkResource, std::nullopt, [record, admit](EngineHost& host) {
        auto request = record->with([](std::optional<WorkObservationRequest>& r) { return std::exchange(r, {}); });
        if (request && request->has_value() && admit) admit(host, std::move(**request));
      });
  if (posted) return;
  auto back = record->with([](std::optional<WorkObservationRequest>& r) { return std::exchange(r, {}); });
  if (back && back->has_value() && fail) fail(**back, kObservationPostRefused);
}

}  // namespace nomvel::engine
