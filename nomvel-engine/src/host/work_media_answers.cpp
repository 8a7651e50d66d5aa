/*
 * Drives the steps of a work item's media run and places its media requests. Page answers and step
 * outcomes come in through two entry points, which record media, wait, queue a page call or move
 * on to the next step through the runner. A step that cannot go on is marked failed and its
 * operation woken. Separately, a deadline task takes a request out of its slot, checks it against
 * the resource and arms a timer before the request replaces an earlier one.
 */
#include "nomvel/engine/work_media_answers.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/work_resource_action.hpp"

namespace nomvel::engine {

namespace work_media_answers {

void move_unless_done(WorkMediaRun& run, std::uint8_t next) {
  if (run.shared) move_media_state_unless_done(run.shared->state, next);
}

// The time from `now_ms` to `until_ms`, at most the step's wait cap; zero when none is left.
std::chrono::milliseconds capped_wait(std::uint64_t now_ms, std::optional<std::uint64_t> until_ms) {
  // This test comes before the unsigned subtraction, which would otherwise wrap for a time already
  // past. From 4200 until 5000 leaves 800 ms, or 500 if the cap were 500.
  if (!until_ms || *until_ms <= now_ms) return std::chrono::milliseconds{0};
  const std::uint64_t left = *until_ms - now_ms;
  return std::chrono::milliseconds{std::min<std::uint64_t>(left, kMediaStepWaitCap.count())};
}

// A fresh identity for one arming of a resource's media timer: never none, never the retired marker.
MediaTimerIdentity next_media_timer_identity(const ViewKey& resource) {
  thread_local std::uint64_t counter = 0;
  // The count runs from 1 to one below the highest value and then starts at 1 again, so both 0 and
  // the highest value are skipped.
  if (++counter == ~0ULL) counter = 1;
  return MediaTimerIdentity{{counter, resource.high, resource.low}};
}

void refuse(WorkMediaRequest& request, std::uint8_t code) {
  // The callback is taken out before it is called, so a request can be refused through it once at
  // most.
  if (auto refused = std::exchange(request.refused, nullptr)) refused(code);
}

bool resource_takes_media(const WorkResourceHost& host, const WorkResource& resource,
                          const WorkMediaRequest& request) {
  const bool erasing = host.retiring_profiles.contains(resource.profile) ||
                       (host.tables != nullptr && host.tables->tombstoned.contains(resource.profile));
  // Two empty operations do not count as a match: the resource must have one, and it must be the
  // request's own.
  return resource.operation && resource.operation == request.operation && !erasing && !resource.closing_requested &&
         !resource.actions.closed && resource.has_page;
}

}  // namespace work_media_answers

namespace wma = work_media_answers;

void fail_work_media_step(WorkMediaStepRecord& step) {
  step.failed = true;
  if (!step.operation) return;
  (void)step.operation->state.with([](OperationState& s) { s.failed = true; });
  // The wake comes after the failed flag is set, so the woken owner finds the failure in place.
  schedule_operation_wake(*step.operation);
}

void work_media_answer(WorkMediaStepRunner& runner, const SharedWorkMediaStep& step, std::uint8_t status,
                       std::string answer) {
  if (!step) return;
  if (status == kMediaCallNoAnswer) return fail_work_media_step(*step);
  // Only text equal to the step's marker can add a record, and only before the deadline: at 3000
  // with a deadline of 3000 it is too late. Any other answer just moves the run on; only a missing
  // answer fails the step.
  if (status == kMediaCallText && answer == step->marker && runner.step_ready(*step)) {
    const EngineClockReading now = runner.now();
    if (now.valid && now.millis < step->deadline_ms) {
      if (auto recorded = runner.admit_recorded_media(*step, answer)) {
        wma::move_unless_done(step->run, kMediaStateRecorded);
        step->run.records.push_back(std::move(*recorded));
      }
    }
  }
  answer.clear();
  runner.next_step(step);
}

void work_media_step_outcome(WorkMediaStepRunner& runner, const SharedWorkMediaStep& step,
                             WorkMediaStepOutcome outcome) {
  if (!step) return;
  using Kind = WorkMediaOutcomeKind;
  if (!runner.step_ready(*step)) {
    // A step that can no longer run never stays pending: failed, or its owner woken to look again.
    if (outcome.kind != Kind::None) return fail_work_media_step(*step);
    if (step->operation) schedule_operation_wake(*step->operation);
    return;
  }
  const EngineClockReading now = runner.now();
  if (!now.valid) return fail_work_media_step(*step);
  // A timed outcome that arrives once the settle time is reached is dropped, and the run moves on.
  if (outcome.timed && step->settle_ms && *step->settle_ms <= now.millis) return runner.next_step(step);
  switch (outcome.kind) {
    case Kind::None: return fail_work_media_step(*step);
    case Kind::MediaItems:
    case Kind::MoreMediaItems: return runner.capture_media(step, outcome.kind, std::move(outcome.data));
    case Kind::Settle: {
      // A step settles once, and only after both of its ready marks are set; otherwise the wait is
      // skipped.
      if (step->settle_used || !step->first_ready || !step->second_ready) return runner.next_step(step);
      step->settle_used = true;
      const auto wait = wma::capped_wait(now.millis, step->settle_ms);
      return runner.deliver_after(step, wait, std::move(outcome));
    }
    case Kind::PageCall: {
      const auto wait = wma::capped_wait(now.millis, step->settle_ms);
      // No time left means no page call. Otherwise the call's end is now plus the capped wait, and
      // the woken operation finds the call stored on the step.
      if (wait.count() == 0) return runner.next_step(step);
      auto call = runner.build_page_call(*step, now.millis, now.millis + static_cast<std::uint64_t>(wait.count()));
      if (!call) return runner.next_step(step);
      step->pending_call = std::move(*call);
      if (step->operation) schedule_operation_wake(*step->operation);
      return;
    }
    case Kind::StateUpdate:
      wma::move_unless_done(step->run, outcome.state);
      // A phase beyond the highest allowed is ignored, though the state change above it still
      // applies.
      if (step->run.shared && outcome.step <= kMaxMediaPhase) step->run.shared->phase.store(outcome.step);
      return runner.next_step(step);
    case Kind::RecordedMedia: {
      auto recorded = runner.admit_recorded_media(*step, outcome.data);
      // Media that is not admitted leads to a follow-up step rather than the next one.
      if (!recorded) return runner.follow_up_step(step, kMediaStepWaitCap);
      step->run.records.push_back(std::move(*recorded));
      return runner.next_step(step);
    }
  }
}

void work_media_deadline_task(WorkResourceHost& host, WorkMediaRequestSlot& slot, const ArmMediaTimer& arm_timer) {
  std::optional<WorkMediaRequest> taken;
  {
    // The lock covers only the taking of the slot; timers and callbacks run after it is released.
    // The Taken state lets one caller through, and a cancelled slot closes its operation instead
    // of placing a request.
    std::lock_guard lock(slot.mutex);
    if (slot.state == WorkMediaSlotState::Taken) return;
    if (slot.state == WorkMediaSlotState::Cancelled) {
      slot.state = WorkMediaSlotState::Taken;
      if (slot.operation) mark_operation_closing(*slot.operation);
      return;
    }
    slot.state = WorkMediaSlotState::Taken;
    taken = std::exchange(slot.request, std::nullopt);
  }
  if (!taken) return;
  WorkMediaRequest& request = *taken;
  const auto found = host.resources.find(request.resource);
  if (found == host.resources.end() || !wma::resource_takes_media(host, found->second, request))
    return wma::refuse(request, kMediaRequestRefused);
  WorkResource& resource = found->second;
  const EngineClockReading now = host.engine_now();
  if (!now.valid) return wma::refuse(request, kMediaRequestNoClock);
  if (!work_action_current(request.window_end_ms, now.millis)) return wma::refuse(request, kMediaRequestRefused);

  // A deadline already past gives a delay of 0, not a wrapped value: 9000 seen at 7500 leaves 1500
  // ms before the cap, seen at 9500 it leaves none.
  const std::uint64_t left = request.deadline_ms > now.millis ? request.deadline_ms - now.millis : 0;
  const auto delay = std::chrono::milliseconds{
      std::min<std::uint64_t>(left, std::chrono::milliseconds(kMediaRequestTimerCap).count())};
  MediaSettleTimer& timer = resource.actions.media_timer;
  const MediaTimerIdentity identity = wma::next_media_timer_identity(request.resource);
  // Armed before the old timer is cancelled, so a failure here leaves the earlier request and its
  // timer as they were.
  std::optional<NativeTimerHandle> armed = arm_timer ? arm_timer(resource, delay, identity) : std::nullopt;
  if (!armed) return wma::refuse(request, kMediaRequestNoClock);
  if (timer.native && host.native) host.native->cancel_timer(*timer.native);
  timer.native = armed;
  timer.identity = identity;

  // The request it replaces is answered, never dropped unheard.
  if (auto previous = std::exchange(resource.actions.media_request, std::nullopt); previous && previous->refused)
    previous->refused(kMediaRequestRefused);
  // The refusal callback moves into the record with the request, so from here on it is the record
  // that can answer.
  resource.actions.media_request =
      MediaRequestRecord{request.deadline_ms, std::move(request.detail), std::move(request.refused)};
  if (host.native) host.native->present_media(resource);
}

// Without a capture the callback still hears back, with the unusable code and no record.
void forward_work_observation(std::optional<ObservationCapture> outcome, const WorkObservationCallback& callback) {
  if (!callback) return;
  if (outcome) return callback(std::move(outcome), kWorkObservationRecord);
  callback(std::nullopt, kObservationUnusable);
}

}  // namespace nomvel::engine
