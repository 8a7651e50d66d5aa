#pragma once
// The answers of a Work resource's media steps as they come back to the UI thread: the page call of a step, the
// outcome of a delayed step, and the task that brings a new media request into its resource. A step never stays
// pending: every answer ends in the next step, a failed step (its operation marked failed and woken) or a scheduled
// wake. Waits are bounded: a settle wait or a page call never waits more than 1.5 s, and a media request never arms
// its timer more than 30 s ahead. What a step does with the page and how media records are built is the media
// runner's (`WorkMediaStepRunner`); this file only decides which of its operations runs. UI thread only, except the
// pending request's slot, which the Work side fills from its own thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/engine/work_media_sample.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

// The longest a step waits for its page to settle, or gives a page call.
inline constexpr std::chrono::milliseconds kMediaStepWaitCap{1'500};
// The longest a media request's timer is armed ahead.
inline constexpr std::chrono::seconds kMediaRequestTimerCap{30};

// The status of a page call's answer: a text, or no answer at all; any other status is an empty answer.
inline constexpr std::uint8_t kMediaCallText = 3;
inline constexpr std::uint8_t kMediaCallNoAnswer = 6;

// A media request's refusals: the resource is gone, not this operation's, stale, closing, under erasure or without a
// ready page (9); the engine clock cannot give the deadline (8).
inline constexpr std::uint8_t kMediaRequestRefused = 9;
inline constexpr std::uint8_t kMediaRequestNoClock = 8;

// The media step state of a resource (shared by reference count on the UI thread).
struct WorkMediaStepRecord {
  std::string marker;                     // the text the pending page call answers when it is this step's
  std::uint64_t deadline_ms = 0;          // the step's deadline on the engine clock
  std::optional<std::uint64_t> settle_ms; // a timed step's settle time on the engine clock
  bool settle_used = false;               // the settle wait ran once
  bool first_ready = false;               // the two readiness marks
  bool second_ready = false;
  std::optional<std::string> pending_call;  // the follow-up page call waiting for the operation's owner
  bool failed = false;
  SharedOperation operation;
  WorkMediaRun run;  // the shared media state and the recorded media items
};
using SharedWorkMediaStep = std::shared_ptr<WorkMediaStepRecord>;

// The outcome of a delayed step.
enum class WorkMediaOutcomeKind : std::uint8_t {
  None,           // nothing came: the step fails
  MediaItems,     // media items of the first kind, for the media capture
  MoreMediaItems, // media items of the second kind
  Settle,         // wait for the page to settle, then deliver again
  PageCall,       // ask the page: the call is built and left for the owner
  StateUpdate,    // the run's state byte (and its step number) moves
  RecordedMedia,  // one recorded media item
};
struct WorkMediaStepOutcome {
  WorkMediaOutcomeKind kind = WorkMediaOutcomeKind::None;
  std::string data;        // the items, or the recorded item's answer
  std::uint8_t state = 0;  // StateUpdate: the state to move to
  std::uint8_t step = 0;   // StateUpdate: the step number, kept when at most 8
  bool timed = false;      // the step is a timed one: past its settle time it runs the next step
};

// The media runner's operations the answers use.
class WorkMediaStepRunner {
 public:
  virtual ~WorkMediaStepRunner() = default;
  virtual EngineClockReading now() = 0;
  // The view is live, its media reader ready and the engine clock before the step's deadline.
  virtual bool step_ready(WorkMediaStepRecord& step) = 0;
  // Runs the next media step.
  virtual void next_step(const SharedWorkMediaStep& step) = 0;
  // The answer as a recorded media item, or none when it is over its kind's limit.
  virtual std::optional<RecordedMedia> admit_recorded_media(WorkMediaStepRecord& step, std::string_view answer) = 0;
  // Hands media items to the media capture.
  virtual void capture_media(const SharedWorkMediaStep& step, WorkMediaOutcomeKind kind, std::string items) = 0;
  // Delivers `outcome` to `work_media_step_outcome` again after `delay`.
  virtual void deliver_after(const SharedWorkMediaStep& step, std::chrono::milliseconds delay,
                             WorkMediaStepOutcome outcome) = 0;
  // The next page call, asked at `now_ms` to answer by `deadline_ms`; none when none can be built.
  virtual std::optional<std::string> build_page_call(WorkMediaStepRecord& step, std::uint64_t now_ms,
                                                     std::uint64_t deadline_ms) = 0;
  // Hands the step to a new step limited to `limit`.
  virtual void follow_up_step(const SharedWorkMediaStep& step, std::chrono::milliseconds limit) = 0;
};

// Ends the step as failed: its operation is marked failed and its owner woken.
void fail_work_media_step(WorkMediaStepRecord& step);

// The callback of the page call of one step: a text answer that is exactly the step's marker, while the step may
// still run before its deadline, is recorded (the run's state moves to 12 unless it is 9); no answer fails the step;
// every other answer, and a recorded one, runs the next step.
void work_media_answer(WorkMediaStepRunner& runner, const SharedWorkMediaStep& step, std::uint8_t status,
                       std::string answer);

// The callback of a delayed step.
void work_media_step_outcome(WorkMediaStepRunner& runner, const SharedWorkMediaStep& step,
                             WorkMediaStepOutcome outcome);

// A media request the Work side leaves for the deadline task, and the slot it waits in.
struct WorkMediaRequest {
  ViewKey resource;
  SharedOperation operation;
  std::uint64_t window_end_ms = 0;  // the request is current while the engine clock is before this
  std::uint64_t deadline_ms = 0;    // when the media must be ready
  std::string detail;
  // Hears the refusal code once; never called for a request the resource took.
  std::function<void(std::uint8_t code)> refused;
};
enum class WorkMediaSlotState : std::uint8_t { Waiting, Taken, Cancelled };
struct WorkMediaRequestSlot {
  std::mutex mutex;
  WorkMediaSlotState state = WorkMediaSlotState::Waiting;
  std::optional<WorkMediaRequest> request;
  SharedOperation operation;  // marked closing when the request was withdrawn
};

// Arms a resource's media timer `delay` ahead under `identity`; none when it could not be armed. The resource's
// native side provides it.
using ArmMediaTimer = std::function<std::optional<NativeTimerHandle>(WorkResource&, std::chrono::milliseconds delay,
                                                                     MediaTimerIdentity identity)>;

// The task that brings a new media request into its resource: taken once from its slot ("cancel" marks the
// operation closing), checked against the resource and the engine clock, its timer armed at most 30 s ahead, stored
// in the resource in place of the previous one (which hears 9), and the resource's media presented.
void work_media_deadline_task(WorkResourceHost& host, WorkMediaRequestSlot& slot, const ArmMediaTimer& arm_timer);

// Hands an observation outcome to the resource's observation callback: the record (kind 0) when the outcome carries
// one, else the empty observation (kind 13).
inline constexpr std::uint8_t kWorkObservationRecord = 0;
using WorkObservationCallback = std::function<void(std::optional<ObservationCapture>, std::uint8_t kind)>;
void forward_work_observation(std::optional<ObservationCapture> outcome, const WorkObservationCallback& callback);

}  // namespace nomvel::engine
