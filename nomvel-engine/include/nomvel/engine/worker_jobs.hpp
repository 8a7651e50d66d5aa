#pragma once
// One job body run on a worker thread with a shared completion slot that the job marks done on every path (a body
// that fails, or ends by an exception, included), so that whoever waits for the job is never left waiting.

#include <functional>
#include <memory>
#include <mutex>

#include "nomvel/engine/browser_exit.hpp"

namespace nomvel::engine {

struct WorkerJobSlot {
  std::mutex mutex;
  bool done = false;
  std::function<void()> waker;  // a waiter's, called once when the job is done
};
using SharedWorkerJobSlot = std::shared_ptr<WorkerJobSlot>;

bool worker_job_done(WorkerJobSlot& slot);
// Keeps the waker until the job is done; false, with the waker not kept, when it is done already.
bool wait_for_worker_job(WorkerJobSlot& slot, std::function<void()> waker);

// Runs the body, then marks the slot done and wakes a stored waker (outside the slot's lock).
void run_worker_job(std::move_only_function<void()> body, const SharedWorkerJobSlot& slot);

// The exit check of a browser process: whether its exact handle agrees with the exit event that reported it ended.
void run_exit_check_job(SharedProcessHandle handle, const SharedWorkerJobSlot& slot);

}  // namespace nomvel::engine
