#pragma once
// Two small cells the engine shares with the owner of a pending page operation, in the style of the page record
// guard: a state byte moved only by compare-and-swap or exchange, every other field under the cell's own lock, and
// no waker woken while that lock is held. A poisoned lock never propagates: it closes a wake cell and abandons a
// completion cell.
//
// - `WakeCell`: the engine wakes the owner of a pending operation through a `WakeHandle` it is given once; the
//   handle arms the cell the first time it is used, and any misuse (another page, a second use, an unarmed cell, no
//   waker) closes the cell and still wakes the owner, who then sees it closed.
// - `CompletionCell`: an operation's result, handed over exactly once: set by the engine, fired to the waiting task,
//   taken by it; anything out of order abandons the cell rather than delivering twice or never saying so.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/agentic/observation/page_registry.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"
#include "nomvel/base/lock.hpp"

namespace nomvel::agentic::policy {

// ---- Wake cells ---------------------------------------------------------------------------------------------------

// States 0 to 3; 4 and above belong to the cell's owner and are never changed here.
inline constexpr std::uint8_t kWakeCellIdle = 0;
inline constexpr std::uint8_t kWakeCellArmed = 1;
inline constexpr std::uint8_t kWakeCellDone = 2;
inline constexpr std::uint8_t kWakeCellClosed = 3;

struct WakeCell {
  base::PoisonableLock<std::shared_ptr<const TaskWaker>> waker;
  std::atomic<std::uint8_t> state{kWakeCellIdle};
  // A registered waker counts only while this is set (by the cell's owner).
  std::atomic<std::uint8_t> armed{0};
  std::atomic<bool> wake_pending{false};
};

struct WakeHandle {
  observation::PageRecordIdentity key;
  std::shared_ptr<WakeCell> cell;
  std::atomic<bool> used{false};
};

// Wakes the registered waker (it stays registered); with none, or a poisoned lock, closes the cell.
void wake_cell_owner(WakeCell& cell);
// Armed, state 1 and a waker registered.
bool cell_has_waiter(WakeCell& cell);
// Stores `waker`; a second waker or a poisoned lock closes the cell instead. A wake that came first is delivered.
// Answers `cell_poll_state`.
std::uint8_t register_cell_waker(WakeCell& cell, const TaskWaker& waker);
// 0 idle, 1 armed with a waiter, 2 done, 3 otherwise (a poisoned lock closes the cell first).
std::uint8_t cell_poll_state(WakeCell& cell);

// The handle is for `key`, has been used, and its cell has a waiter.
bool handle_cell_armed(WakeHandle& handle, const observation::PageRecordIdentity& key);
// Wakes the cell's owner once through a used handle; whether the cell has a waiter.
bool wake_handle(WakeHandle& handle);
// The handle's one use: arms an idle cell that has a waiter and wakes its owner; answers `handle_cell_armed`. Any
// other case closes a cell in states 0 to 3, wakes the owner and answers false.
bool arm_handle_once(WakeHandle& handle, const observation::PageRecordIdentity& key);

// ---- Completion cells -----------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kCompletionWaiting = 0;
inline constexpr std::uint8_t kCompletionFiring = 1;
inline constexpr std::uint8_t kCompletionFired = 2;
inline constexpr std::uint8_t kCompletionAbandoned = 3;

// The result byte: unset, one of the two outcomes, taken.
inline constexpr std::uint8_t kCompletionUnset = 0;
inline constexpr std::uint8_t kCompletionTaken = 3;

struct CompletionFields {
  std::optional<TaskWaker> waker;
  std::uint8_t phase = kCompletionWaiting;
  std::uint8_t claimed = 0;
};

struct CompletionCell {
  base::PoisonableLock<CompletionFields> fields;
  std::atomic<std::uint8_t> abandoned{0};
  std::atomic<std::uint8_t> result{kCompletionUnset};
};

// Sets the outcome (1 or 2) once; whether this call set it. A first outcome while an unclaimed waker waits, or a
// poisoned lock, abandons the cell instead (the second outcome is still recorded under a poisoned lock).
bool set_completion(CompletionCell& cell, std::uint8_t outcome);
// Claims a waiting cell for firing: 0, or 2 when it is not waiting, already claimed or poisoned.
std::uint8_t claim_completion(CompletionCell& cell);
// Wakes the waiting task of a set result; whether the cell ended fired (an unset result abandons it).
bool fire_completion(CompletionCell& cell);
// 0 fired or firing (take the result now), 3 the waker is stored (wait), 1 refused (the cell is abandoned).
std::uint8_t register_completion_waker(CompletionCell& cell, const TaskWaker& waker);

enum class CompletionTake : std::uint8_t { Taken, Unset, Lost, Abandoned };
struct CompletionTaken {
  CompletionTake kind = CompletionTake::Unset;
  // For `Taken`: the outcome was 1.
  bool first_outcome = false;
  friend bool operator==(const CompletionTaken&, const CompletionTaken&) = default;
};
// The set result, exactly once; afterwards lost.
CompletionTaken take_completion(CompletionCell& cell);

}  // namespace nomvel::agentic::policy
