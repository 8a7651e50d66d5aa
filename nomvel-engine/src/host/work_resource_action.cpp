#include "nomvel/engine/work_resource_action.hpp"

#include <limits>
#include <utility>

#include "nomvel/engine/operation_records.hpp"

namespace nomvel::engine {

namespace work_resource_action {

using Nanos = std::chrono::nanoseconds;
constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Hands the refusal to the action's reply; without one nobody would hear it, so the operation is closed instead.
void refuse(PendingWorkAction& action, std::uint8_t code, std::uint64_t at_ms) {
  if (action.complete) {
    std::exchange(action.complete, nullptr)(WorkActionRefusal{code, at_ms});
  } else if (action.operation) {
    mark_operation_closing(*action.operation);
  }
}

// `now` moved by `millis` forwards or backwards; none when the result leaves the clock's range.
std::optional<platform::Clock::time_point> shift_by_millis(platform::Clock::time_point now, std::uint64_t millis,
                                                           bool forwards) {
  const std::int64_t base = now.time_since_epoch().count();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (millis > static_cast<std::uint64_t>(kMax / kNanosPerMilli)) return std::nullopt;
  const std::int64_t delta = static_cast<std::int64_t>(millis) * kNanosPerMilli;
  if (forwards ? base > kMax - delta : base < kMin + delta) return std::nullopt;
  return platform::Clock::time_point(Nanos(forwards ? base + delta : base - delta));
}

bool other_exclusive_action_running(const WorkResourceHost& host, const ViewKey& key) {
  for (const auto& [other_key, other] : host.resources) {
    if (other_key != key && other.actions.running && other.actions.running->parameters.exclusive) return true;
  }
  return false;
}

// Steps 4 to 8 of the admission: the refusal code, or none when the action may run.
std::optional<std::uint8_t> admission_refusal(WorkResourceHost& host, const PendingWorkAction& action,
                                              std::uint64_t now_ms, bool other_exclusive) {
  const auto found = host.resources.find(action.resource);
  if (found == host.resources.end()) return kWorkActionStale;
  WorkResource& resource = found->second;
  if (!action.operation || resource.operation != action.operation ||
      !work_action_current(action.window_end_ms, now_ms)) {
    return kWorkActionStale;
  }
  if (host.retiring_profiles.contains(resource.profile) || resource.closing_requested ||
      !host.services.work_view_url_allowed(resource) || resource.actions.generation != action.first_generation) {
    return kWorkActionStale;
  }
  if (resource.actions.generation != action.second_generation || now_ms < action.window_start_ms ||
      now_ms >= action.window_end_ms) {
    return kWorkActionStale;
  }
  if (other_exclusive && !resource.actions.allows_parallel) return kWorkActionBusy;
  if (resource.actions.closed) return kWorkActionClosed;
  if (resource.has_page && !host.action_native->page_ready_for_action(resource, action.parameters)) {
    return kWorkActionStale;
  }
  return std::nullopt;
}

}  // namespace work_resource_action

bool work_action_current(std::uint64_t window_end_ms, std::uint64_t now_ms) { return now_ms < window_end_ms; }

void admit_work_resource_action(WorkResourceHost& host, const SharedWorkAction& slot) {
  using namespace work_resource_action;
  if (!slot) return;
  std::optional<PendingWorkAction> taken;
  (void)slot->with([&](std::optional<PendingWorkAction>& held) { taken = std::exchange(held, std::nullopt); });
  if (!taken) return;
  PendingWorkAction action = std::move(*taken);
  if (action.withdrawn) {
    if (action.operation) mark_operation_closing(*action.operation);
    return;
  }
  const bool other_exclusive = other_exclusive_action_running(host, action.resource);
  const EngineClockReading clock = host.engine_now();
  // With no reading the refusal carries the time the action was made at.
  if (!clock.valid) return refuse(action, kWorkActionClockUnavailable, action.captured_ms);
  const std::uint64_t now_ms = clock.millis;
  // Without the native side no deadline can be armed nor the action run.
  if (!host.action_native) return refuse(action, kWorkActionBusy, now_ms);
  if (const auto code = admission_refusal(host, action, now_ms, other_exclusive)) {
    return refuse(action, *code, now_ms);
  }
  WorkResource& resource = host.resources.at(action.resource);
  const platform::Clock::time_point now = host.clock.now();
  const auto deadline = shift_by_millis(now, action.window_end_ms - now_ms, true);
  const auto started = shift_by_millis(now, now_ms - action.window_start_ms, false);
  if (!deadline || !started) return refuse(action, kWorkActionClockUnavailable, now_ms);

  WorkResourceActionState& state = resource.actions;
  NativeTimerHandle timer;
  if (!state.deadline_timer) {
    const auto created = host.action_native->create_deadline_timer(resource, *deadline);
    if (!created) return refuse(action, kWorkActionBusy, now_ms);
    timer = *created;
  } else {
    if (!host.action_native->rearm_deadline_timer(resource, state.deadline_timer->timer, *deadline)) {
      return refuse(action, kWorkActionBusy, now_ms);
    }
    timer = state.deadline_timer->timer;
  }
  state.deadline_timer = WorkActionDeadlineTimer{timer, *deadline};

  // The 50 ms tick wakes the operation while the action runs; without it nothing would, so the operation closes.
  if (!host.native || !host.native->start_operation_ticks(resource)) mark_operation_closing(*resource.operation);
  RunningWorkAction& running = state.running.emplace();
  running.parameters = action.parameters;
  running.started = *started;
  running.deadline = *deadline;
  running.window_end_ms = action.window_end_ms;
  running.deadline_timer = timer;
  running.page_read_granted = action.page_read_granted;
  running.retried = action.attempt > 1;
  if (action.reply_state->load() == kWorkReplySettled) {
    state.running->finishing = true;
    mark_operation_closing(*resource.operation);
  } else {
    const EngineClockReading again = host.engine_now();
    if (!again.valid || !work_action_current(action.window_end_ms, again.millis)) state.running->finishing = true;
  }
  host.action_native->run_work_resource_action(resource, std::move(action));
}

void work_media_timer_task(WorkResourceHost& host, const SharedWorkResourceRecord& record,
                           MediaTimerIdentity identity) {
  if (!record) return;
  const auto found = host.resources.find(record->key);
  if (found == host.resources.end() || found->second.native_record != record) return;
  WorkResource& resource = found->second;
  MediaSettleTimer& timer = resource.actions.media_timer;
  if (timer.taken) return;
  if (timer.identity != identity) return;
  timer.taken = true;
  if (timer.native) {
    if (host.native) host.native->cancel_timer(*timer.native);
    timer.native.reset();
  }
  const bool retired = timer.identity == MediaTimerIdentity::retired();
  timer.identity = MediaTimerIdentity::none();
  std::shared_ptr<void> previous = std::exchange(timer.settle_record, nullptr);
  const bool last_reference = previous && previous.use_count() == 1;
  previous.reset();
  if ((retired || last_reference) && resource.operation) mark_operation_closing(*resource.operation);
  timer.taken = false;
  if (host.native) host.native->present_media(resource);
}

void deliver_work_media_answer(const WorkMediaCallback& callback, platform::Clock::time_point started,
                               platform::Clock::time_point now, std::optional<WorkMediaOutcome> answer) {
  if (!callback || !callback->waiting()) return;
  if (now - started <= kMediaAnswerLimit) {
    (void)callback->deliver(answer ? std::move(*answer) : WorkMediaOutcome{{}, kMediaAnswerMissing});
  } else {
    (void)callback->deliver(WorkMediaOutcome{{}, kMediaAnswerTimedOut});
  }
}

void forward_work_media_message(const std::weak_ptr<WorkMediaSink>& sink, WorkMediaMessage message) {
  if (const auto live = sink.lock()) return live->send(std::move(message));
  if (message.callback) (void)message.callback->deliver(WorkMediaOutcome{{}, kMediaResourceGone});
}

bool post_work_media_request(const SharedOperation& operation, HostTaskFn task) {
  RefusalTarget target;
  target.operation = operation;
  return post_closure(relay_row(RelayMember::MediaRequest), ViewKey{}, std::move(task), target);
}

}  // namespace nomvel::engine
