#include "nomvel/engine/worker_jobs.hpp"

#include <utility>

#include "nomvel/engine/shutdown_workers.hpp"

namespace nomvel::engine {

namespace worker_jobs {

void mark_done(WorkerJobSlot& slot) {
  std::function<void()> waker;
  {
    std::lock_guard lock(slot.mutex);
    slot.done = true;
    waker = std::exchange(slot.waker, nullptr);
  }
  if (waker) waker();
}

// Marks the slot done when the body's frame ends, however it ends.
class DoneOnExit {
 public:
  explicit DoneOnExit(const SharedWorkerJobSlot& slot) : slot_(slot) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() {
    if (slot_) mark_done(*slot_);
  }

 private:
  SharedWorkerJobSlot slot_;
};

}  // namespace worker_jobs

bool worker_job_done(WorkerJobSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.done;
}

bool wait_for_worker_job(WorkerJobSlot& slot, std::function<void()> waker) {
  std::lock_guard lock(slot.mutex);
  if (slot.done) return false;
  slot.waker = std::move(waker);
  return true;
}

void run_worker_job(std::move_only_function<void()> body, const SharedWorkerJobSlot& slot) {
  const worker_jobs::DoneOnExit done(slot);
  if (body) body();
}

void run_exit_check_job(SharedProcessHandle handle, const SharedWorkerJobSlot& slot) {
  run_worker_job(
      [handle = std::move(handle)] {
        if (handle) static_cast<void>(exit_event_matches_handle(*handle));
      },
      slot);
}

}  // namespace nomvel::engine
