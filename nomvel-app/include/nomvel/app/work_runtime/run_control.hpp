#pragma once
// What a run reads of its own standing: whether the Work store still lists it as the owner of its execution (and if
// not, why it must stop), the block of the person's decisions that goes after the Work's objective in the models'
// text, and the process-wide slots that keep at most four lead runs going at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_runtime/run_support.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/ipc/work_failure.hpp"

namespace nomvel::app::work_runtime {

// Why a run must stop, as the stop-cause watch holds it; `kRunMayGoOn` while nothing stops it.
enum class RunStopCause : std::uint8_t {
  Unowned = 0,
  Interrupted = 1,
  Requested = 2,
  ExecutionSettled = 3,
  AttemptSettled = 4,
  Deadline = 5,
  Unreadable = 6,
};
inline constexpr std::uint8_t kRunMayGoOn = 7;

// The run's clock: its deadline, which stands still while a pause is held, and the stop-cause watch through which
// the run learns that it must stop. A closed clock is never extended; its cause is published once.
class RunClock {
 public:
  RunClock(platform::Clock& clock, platform::Clock::time_point deadline);
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;

 private:
  friend std::shared_ptr<void> pause_run_clock(const std::shared_ptr<RunClock>& clock);
  friend void resume_run_clock(RunClock& clock);
  friend void extend_run_deadline(RunClock& clock, platform::Clock::time_point::duration by);
  friend platform::Clock::time_point run_deadline(RunClock& clock);
  friend void close_run_clock(RunClock& clock);
  friend void finish_run_clock(RunClock& clock, std::uint8_t cause);
  friend std::uint8_t run_stop_state(RunClock& clock);
  friend std::uint64_t watch_run_stop(RunClock& clock, std::function<void()> waker);

  platform::Clock& clock_;
  std::mutex lock_;
  RunClockTimes times_;
  std::uint32_t pauses_ = 0;
  bool closed_ = false;
  std::uint8_t cause_ = 7;
  // Bumped on every publication: a waiter compares it with the version it saw.
  std::uint64_t version_ = 0;
  std::vector<std::function<void()>> wakers_;
};

std::shared_ptr<RunClock> open_run_clock(platform::Clock& clock, platform::Clock::time_point deadline);
// Holds the deadline still until the last pause handle is released; handles nest.
std::shared_ptr<void> pause_run_clock(const std::shared_ptr<RunClock>& clock);
void resume_run_clock(RunClock& clock);
void extend_run_deadline(RunClock& clock, platform::Clock::time_point::duration by);
// The deadline with the open pause's time so far added.
platform::Clock::time_point run_deadline(RunClock& clock);
void close_run_clock(RunClock& clock);
// Closes the clock and publishes the cause, waking every waiter once.
void finish_run_clock(RunClock& clock, std::uint8_t cause);
std::uint8_t run_stop_state(RunClock& clock);
// Registers a waker called once, outside the clock's lock, at the next publication; the watch's current version.
std::uint64_t watch_run_stop(RunClock& clock, std::function<void()> waker);

// Who the run is within its Work's projection.
struct RunOwnershipIdentity {
  core::work::ids::WorkRuntimeSessionId owner;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkPlanNodeId node;
};

// The cause a projection gives the run (7 while it may go on), and whether the projection's revision becomes the
// run's basis revision: only a projection that still lists the run as the owner of an open attempt is its basis.
struct RunOwnershipReading {
  std::uint8_t cause = kRunMayGoOn;
  bool basis = false;
  friend bool operator==(const RunOwnershipReading&, const RunOwnershipReading&) = default;
};

// The run's standing in the projection; `NotFound` when the projection does not hold its execution.
std::expected<RunOwnershipReading, ipc::work::WorkFailureV1> read_run_ownership(
    const core::work::runtime::WorkRuntimeProjection& projection, const RunOwnershipIdentity& run);

inline constexpr std::size_t kUserDecisionsTextMaxBytes = 8'192;

struct UserDecision {
  std::string question;
  std::string answer;
};

// The text followed by the decisions as one compact JSON array of {"answer","question"} objects in the given order;
// never cut. Refused with 0 when a decision cannot be written (a text that is not UTF-8), with 1 when the result
// would be longer than 8,192 bytes.
std::expected<std::string, std::uint8_t> append_user_decisions(std::string_view text,
                                                               std::span<const UserDecision> decisions);

inline constexpr std::size_t kLeadRunSlotCount = 4;
inline constexpr std::uint8_t kLeadRunSlotRefused = 1;
inline constexpr std::uint8_t kLeadRunSlotsPoisoned = 5;

// A lead run's key: its profile, its Work and the run identifier the lead loop chose.
using LeadRunKey = std::array<core::Ulid, 3>;

struct LeadRunSlots {
  base::PoisonableLock<std::vector<LeadRunKey>> keys;
};

// The process's slot registry.
LeadRunSlots& lead_run_slots();

// A held slot; its end gives the slot back.
class LeadRunSlotGuard {
 public:
  LeadRunSlotGuard(LeadRunSlots& slots, const LeadRunKey& key) : slots_(&slots), key_(key) {}
  LeadRunSlotGuard(LeadRunSlotGuard&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), key_(other.key_) {}
  LeadRunSlotGuard& operator=(LeadRunSlotGuard&&) = delete;
  ~LeadRunSlotGuard();

 private:
  LeadRunSlots* slots_;
  LeadRunKey key_;
};

// A slot for the key, or 1 when four are held or the key is already held, 5 when the registry's lock is poisoned.
std::expected<LeadRunSlotGuard, std::uint8_t> claim_lead_run_slot(LeadRunSlots& slots, const LeadRunKey& key);

}  // namespace nomvel::app::work_runtime
