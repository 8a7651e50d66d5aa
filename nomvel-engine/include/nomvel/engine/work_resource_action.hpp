#pragma once
// Admitting one action on a Work resource, and the tasks around the resource's media. The Work side leaves an action
// in a shared slot and posts the admission task; on the UI thread the task takes it, checks it against the resource
// and the engine clock, and either refuses it with a code or arms its deadline and its 50 ms tick and runs it. The
// media step re-runs only from the timer task that matches the stored timer identity, so a late timer of an older
// step does nothing; a media page call is answered once, as a timeout when it took longer than 5 seconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/posting_closures.hpp"
#include "nomvel/engine/work_observation.hpp"

namespace nomvel::engine {

class SemanticActionState;

// Refusal codes of an action.
inline constexpr std::uint8_t kWorkActionStale = 0;  // gone, differs, closing, refused by the site rule, out of window
inline constexpr std::uint8_t kWorkActionBusy = 4;   // another resource runs an exclusive action, or no deadline timer
inline constexpr std::uint8_t kWorkActionClockUnavailable = 9;  // or the deadline does not fit the clock
inline constexpr std::uint8_t kWorkActionClosed = 13;

// The native side of actions: the page's readiness, the deadline timer and the action runner.
class WorkActionNative {
 public:
  virtual ~WorkActionNative() = default;
  virtual bool page_ready_for_action(const WorkResource& resource, const WorkActionParameters& parameters) = 0;
  // A new deadline timer due at `due`; none when it could not be armed.
  virtual std::optional<NativeTimerHandle> create_deadline_timer(WorkResource& resource,
                                                                 platform::Clock::time_point due) = 0;
  // Moves the existing timer to `due`; false (the timer unchanged) when it could not.
  virtual bool rearm_deadline_timer(WorkResource& resource, const NativeTimerHandle& timer,
                                    platform::Clock::time_point due) = 0;
  // Runs the stored action (`resource.actions.running`), which now owns its reply.
  virtual void run_work_resource_action(WorkResource& resource, PendingWorkAction action) = 0;

  // What the running action uses of the view (work_resource_actions.hpp). Whether the view's page runtime can take a
  // semantic action at all; without one the action is refused with 13.
  virtual bool page_runtime_available(WorkResource&) { return false; }
  // The view's semantic-runtime state the dispatch goes through; none where the view has none.
  virtual SemanticActionState* semantic_action_state(WorkResource&) { return nullptr; }
  // The action's 50 ms tick: its firing sets `in_flight` and runs the view's pump; none when it could not be armed.
  virtual std::optional<NativeTimerHandle> arm_action_tick(WorkResource&, std::shared_ptr<std::atomic<bool>>) {
    return std::nullopt;
  }
  // The agent port's part: its settle verdict for the action's serial, marking its entry settled, and abandoning
  // its outstanding entry with two codes.
  virtual bool port_settle_verdict(WorkResource&, std::uint64_t) { return false; }
  virtual void mark_port_entry_settled(WorkResource&, std::uint64_t) {}
  virtual void abandon_port_entry(WorkResource&, std::uint8_t, std::uint8_t) {}
};

// True while the action's window is still open at `now_ms` (the end is exclusive).
bool work_action_current(std::uint64_t window_end_ms, std::uint64_t now_ms);

// The admission task (UI thread): takes the action out of `slot` and refuses or runs it.
void admit_work_resource_action(WorkResourceHost& host, const SharedWorkAction& slot);

// The media settle timer of the resource `record` names fired with `identity`.
void work_media_timer_task(WorkResourceHost& host, const SharedWorkResourceRecord& record,
                           MediaTimerIdentity identity);

// The answer of a media page call: its text and status byte.
inline constexpr std::uint8_t kMediaAnswerTimedOut = 4;
inline constexpr std::uint8_t kMediaAnswerMissing = 6;
inline constexpr std::uint8_t kMediaResourceGone = 2;
inline constexpr std::chrono::seconds kMediaAnswerLimit{5};

struct WorkMediaOutcome {
  std::string text;
  std::uint8_t status = 0;
  friend bool operator==(const WorkMediaOutcome&, const WorkMediaOutcome&) = default;
};
using WorkMediaCallback = std::shared_ptr<base::OneShotSlot<WorkMediaOutcome>>;

// The completion of a media page call started at `started`: the answer (none: status 6) when at most 5 seconds
// passed by `now`, a timeout (status 4) otherwise. An already answered callback is left alone.
void deliver_work_media_answer(const WorkMediaCallback& callback, platform::Clock::time_point started,
                               platform::Clock::time_point now, std::optional<WorkMediaOutcome> answer);

// A media message on its way to the resource's task sink.
struct WorkMediaMessage {
  std::string request;
  WorkMediaCallback callback;
};
class WorkMediaSink {
 public:
  virtual ~WorkMediaSink() = default;
  virtual void send(WorkMediaMessage message) = 0;
};
// Sends the message to the sink while the resource is live; otherwise answers its callback with status 2.
void forward_work_media_message(const std::weak_ptr<WorkMediaSink>& sink, WorkMediaMessage message);

// Posts the resource's media request (class 5); a refused post marks the resource's operation closing.
bool post_work_media_request(const SharedOperation& operation, HostTaskFn task);

}  // namespace nomvel::engine
