#include "nomvel/agentic/policy/wake_cells.hpp"

#include <utility>

namespace nomvel::agentic::policy {

namespace {

// States 0 to 3 become closed; the owner's own values (4 and above) stay.
void close_wake_cell(WakeCell& cell) {
  std::uint8_t seen = cell.state.load(std::memory_order_acquire);
  while (seen < 4 && seen != kWakeCellClosed &&
         !cell.state.compare_exchange_weak(seen, kWakeCellClosed, std::memory_order_acq_rel)) {
  }
}

// The one wake a handle delivers, whichever of its paths sets the pending flag first.
void wake_once(WakeCell& cell) {
  if (!cell.wake_pending.exchange(true, std::memory_order_acq_rel)) wake_cell_owner(cell);
}

bool handle_is_for(const WakeHandle& handle, const observation::PageRecordIdentity& key) { return handle.key == key; }

}  // namespace

void wake_cell_owner(WakeCell& cell) {
  const auto waker = cell.waker.with([](std::shared_ptr<const TaskWaker>& held) { return held; });
  if (!waker || !*waker) {
    close_wake_cell(cell);
    return;
  }
  (*waker)->wake();
}

bool cell_has_waiter(WakeCell& cell) {
  if (cell.armed.load(std::memory_order_acquire) == 0) return false;
  if (cell.state.load(std::memory_order_acquire) != kWakeCellArmed) return false;
  return cell.waker.with([](std::shared_ptr<const TaskWaker>& held) { return held != nullptr; }).value_or(false);
}

std::uint8_t register_cell_waker(WakeCell& cell, const TaskWaker& waker) {
  const auto stored = cell.waker.with([&](std::shared_ptr<const TaskWaker>& held) {
    if (held) return false;
    held = std::make_shared<const TaskWaker>(waker);
    return true;
  });
  if (!stored.value_or(false)) close_wake_cell(cell);
  if (cell.wake_pending.load(std::memory_order_acquire)) wake_cell_owner(cell);
  return cell_poll_state(cell);
}

std::uint8_t cell_poll_state(WakeCell& cell) {
  if (cell.waker.poisoned()) close_wake_cell(cell);
  switch (cell.state.load(std::memory_order_acquire)) {
    case kWakeCellIdle:
      return kWakeCellIdle;
    case kWakeCellArmed:
      return cell_has_waiter(cell) ? kWakeCellArmed : kWakeCellClosed;
    case kWakeCellDone:
      return kWakeCellDone;
    default:
      return kWakeCellClosed;
  }
}

bool handle_cell_armed(WakeHandle& handle, const observation::PageRecordIdentity& key) {
  return handle_is_for(handle, key) && handle.used.load(std::memory_order_acquire) && handle.cell &&
         cell_has_waiter(*handle.cell);
}

bool wake_handle(WakeHandle& handle) {
  if (!handle.used.load(std::memory_order_acquire) || !handle.cell) return false;
  const bool waiting = cell_has_waiter(*handle.cell);
  if (waiting) wake_once(*handle.cell);
  return waiting;
}

bool arm_handle_once(WakeHandle& handle, const observation::PageRecordIdentity& key) {
  if (!handle.cell) return false;
  WakeCell& cell = *handle.cell;
  const bool first_use = handle_is_for(handle, key) && !handle.used.exchange(true, std::memory_order_acq_rel);
  if (first_use && cell.armed.load(std::memory_order_acquire) != 0) {
    const bool registered =
        cell.waker.with([](std::shared_ptr<const TaskWaker>& held) { return held != nullptr; }).value_or(false);
    if (registered) {
      std::uint8_t idle = kWakeCellIdle;
      cell.state.compare_exchange_strong(idle, kWakeCellArmed, std::memory_order_acq_rel);
      wake_once(cell);
      return handle_cell_armed(handle, key);
    }
  }
  close_wake_cell(cell);
  wake_once(cell);
  return false;
}

bool set_completion(CompletionCell& cell, std::uint8_t outcome) {
  const auto set = cell.fields.with([&](CompletionFields& f) {
    if (outcome == 1 && f.waker && f.claimed == 0) {
      cell.abandoned.store(1, std::memory_order_release);
      return false;
    }
    std::uint8_t unset = kCompletionUnset;
    const bool won = cell.result.compare_exchange_strong(unset, outcome, std::memory_order_acq_rel);
    if (won && f.claimed == 0) f.phase = kCompletionFired;
    return won;
  });
  if (set) return *set;
  cell.abandoned.store(1, std::memory_order_release);
  if (outcome == 2) {
    std::uint8_t unset = kCompletionUnset;
    cell.result.compare_exchange_strong(unset, outcome, std::memory_order_acq_rel);
  }
  return false;
}

std::uint8_t claim_completion(CompletionCell& cell) {
  const auto answer = cell.fields.with([](CompletionFields& f) -> std::uint8_t {
    if (f.phase != kCompletionWaiting || f.claimed != 0) return 2;
    f.claimed = 1;
    return 0;
  });
  if (!answer) cell.abandoned.store(1, std::memory_order_release);
  return answer.value_or(2);
}

bool fire_completion(CompletionCell& cell) {
  const auto firing = cell.fields.with([&](CompletionFields& f) -> std::optional<std::optional<TaskWaker>> {
    if (cell.result.load(std::memory_order_acquire) == kCompletionUnset || f.phase != kCompletionWaiting) {
      f.phase = kCompletionAbandoned;
      cell.abandoned.store(1, std::memory_order_release);
      return std::nullopt;
    }
    f.phase = kCompletionFiring;
    return f.waker;
  });
  if (!firing) {
    cell.abandoned.store(1, std::memory_order_release);
    return false;
  }
  if (!*firing) return false;
  // Woken with the lock released: the task it resumes may register or take at once.
  if (**firing) (**firing)->wake();
  const auto fired = cell.fields.with([&](CompletionFields& f) {
    f.phase = cell.abandoned.load(std::memory_order_acquire) != 0 ? kCompletionAbandoned : kCompletionFired;
    return f.phase == kCompletionFired;
  });
  if (!fired) cell.abandoned.store(1, std::memory_order_release);
  return fired.value_or(false);
}

std::uint8_t register_completion_waker(CompletionCell& cell, const TaskWaker& waker) {
  const auto answer = cell.fields.with([&](CompletionFields& f) -> std::uint8_t {
    if (f.phase == kCompletionFiring || f.phase == kCompletionFired) return 0;
    if (f.phase == kCompletionWaiting && !f.waker && cell.abandoned.load(std::memory_order_acquire) == 0) {
      f.waker = waker;
      return 3;
    }
    cell.abandoned.store(1, std::memory_order_release);
    return 1;
  });
  if (!answer) {
    cell.abandoned.store(1, std::memory_order_release);
    return 1;
  }
  return *answer;
}

CompletionTaken take_completion(CompletionCell& cell) {
  if (cell.fields.poisoned() || cell.abandoned.load(std::memory_order_acquire) != 0) {
    return CompletionTaken{CompletionTake::Abandoned, false};
  }
  std::uint8_t seen = cell.result.load(std::memory_order_acquire);
  if (seen == kCompletionUnset) return CompletionTaken{CompletionTake::Unset, false};
  if ((seen == 1 || seen == 2) &&
      cell.result.compare_exchange_strong(seen, kCompletionTaken, std::memory_order_acq_rel)) {
    return CompletionTaken{CompletionTake::Taken, seen == 1};
  }
  return CompletionTaken{CompletionTake::Lost, false};
}

}  // namespace nomvel::agentic::policy
