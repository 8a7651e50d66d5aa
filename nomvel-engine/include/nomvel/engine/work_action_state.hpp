#pragma once
// What a Work resource keeps of its actions and its media: the generation its actions must name, whether it is
// closed, the running action with its deadline timer, and the identity of its media settle timer. Plain data, kept
// in the resource (work_observation.hpp); the tasks that change it are in work_resource_action.hpp.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/native_timer.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

// What an action asks for: its kind, the page request it carries, and whether it needs the resources to itself.
struct WorkActionParameters {
  std::uint8_t kind = 0;
  std::string page_request;
  bool exclusive = false;
  friend bool operator==(const WorkActionParameters&, const WorkActionParameters&) = default;
};

// The action's deadline timer: the native timer and the instant it is due.
struct WorkActionDeadlineTimer {
  NativeTimerHandle timer;
  platform::Clock::time_point due{};
  friend bool operator==(const WorkActionDeadlineTimer&, const WorkActionDeadlineTimer&) = default;
};

struct WorkRendering;
class WorkActionReply;

// What an action came to, as its requester hears it: the preparation's status (with the outcome class its code stands
// for) or refusal (class and reason), the page's own answer to the dispatch, or the page's settling evidence.
enum class WorkActionOutcomeKind : std::uint8_t { Status, Refused, PageAnswer, Settled };
struct WorkActionOutcome {
  WorkActionOutcomeKind kind = WorkActionOutcomeKind::Status;
  std::uint8_t code = 0;    // the status, or the refusal's class
  std::uint8_t detail = 0;  // the status's outcome class, or the refusal's reason
  std::string text;         // the page's answer, or the settle record
  friend bool operator==(const WorkActionOutcome&, const WorkActionOutcome&) = default;
};

enum class WorkActionTick : std::uint8_t { Running, Stopped };

// The action a resource runs, from its admission until the action runner is done with it.
struct RunningWorkAction {
  WorkActionParameters parameters;
  platform::Clock::time_point started{};
  platform::Clock::time_point deadline{};
  std::uint64_t window_end_ms = 0;  // on the engine clock, exclusive
  NativeTimerHandle deadline_timer;
  bool page_read_granted = false;
  bool retried = false;    // the attempt byte was above 1
  bool finishing = false;  // the reply is settled or the window is over: the runner only winds the action down

  // The runner's own part (work_resource_actions.hpp), filled once the action was admitted. The request with its
  // one-shot answer and the Work side's word on whether it still waits; the serial the dispatch and the agent port
  // name it by.
  std::shared_ptr<WorkActionReply> reply;
  std::shared_ptr<std::atomic<std::uint8_t>> reply_state;
  std::uint64_t serial = 0;
  // The view's rendering taken over for the action, and the page it was made for.
  std::shared_ptr<WorkRendering> rendering;
  std::array<std::uint64_t, 2> document{};
  std::optional<platform::Clock::time_point> settle_until;
  std::optional<std::string> settle_record;
  std::optional<WorkActionOutcome> outcome;
  // The preparation's answer, left here by its reply (which may come later, from the page's runtime).
  std::shared_ptr<std::optional<WorkActionOutcome>> dispatch_answer;
  // The preparation answered without reaching the page: nothing will settle.
  bool dispatch_ended = false;
  WorkActionTick tick = WorkActionTick::Stopped;
  std::optional<NativeTimerHandle> tick_timer;
  // Set when the tick fired and its wake is on its way.
  std::shared_ptr<std::atomic<bool>> tick_in_flight = std::make_shared<std::atomic<bool>>(false);
  std::uint8_t ticks = 0;
  bool needs_prepare = true;
  bool dispatched = false;
  bool settled_finish = false;  // it ended because the page reported it settled
};

// Three words naming one arming of the media settle timer; all zero is none, all ones the retired marker.
struct MediaTimerIdentity {
  std::array<std::uint64_t, 3> words{};
  static constexpr MediaTimerIdentity none() { return {}; }
  static constexpr MediaTimerIdentity retired() { return {{~0ULL, ~0ULL, ~0ULL}}; }
  friend bool operator==(const MediaTimerIdentity&, const MediaTimerIdentity&) = default;
};

struct MediaSettleTimer {
  MediaTimerIdentity identity;
  std::optional<NativeTimerHandle> native;  // while still armed
  std::shared_ptr<void> settle_record;      // what the armed step keeps alive until the timer fires
  bool taken = false;                       // a timer task is working on it
};

// The media request the resource serves (work_media_answers.hpp): when its media must be ready, what it asks, and
// where a refusal goes once.
struct MediaRequestRecord {
  std::uint64_t deadline_ms = 0;
  std::string detail;
  std::function<void(std::uint8_t code)> refused;
};

struct WorkResourceActionState {
  std::uint64_t generation = 0;
  bool closed = false;
  bool allows_parallel = false;  // may run while another resource runs an exclusive action
  std::optional<WorkActionDeadlineTimer> deadline_timer;
  std::optional<RunningWorkAction> running;
  MediaSettleTimer media_timer;
  std::optional<MediaRequestRecord> media_request;
};

}  // namespace nomvel::engine
