#pragma once
// What a Work resource keeps of its actions and its media: the generation its actions must name, whether it is
// closed, the running action with its deadline timer, and the identity of its media settle timer. Plain data, kept
// in the resource (work_observation.hpp); the tasks that change it are in work_resource_action.hpp.

#include <array>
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
