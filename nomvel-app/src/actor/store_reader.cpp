#include "nomvel/app/actor/store_reader.hpp"

#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/ports/app_store_port.hpp"

namespace nomvel::app {

StoreReaderQueue::StoreReaderQueue(platform::Clock& clock) : wake(clock) {}

StoreReaderQueue::~StoreReaderQueue() = default;

bool queue_store_read_job(StoreReaderQueue& queue, StoreReadJob job) {
  const bool queued = queue.jobs.recover([&](StoreReaderQueue::Jobs& jobs, bool) {
    if (jobs.closed) return false;
    jobs.queued.push_back(std::move(job));
    return true;
  });
  if (queued) queue.wake.wake();
  return queued;  // a refused job is destroyed here, outside the lock
}

void close_store_reader_queue(StoreReaderQueue& queue) {
  std::deque<StoreReadJob> discarded;  // a job may own a reply slot: destroyed after the lock is released
  queue.jobs.recover([&](StoreReaderQueue::Jobs& jobs, bool) {
    jobs.closed = true;
    discarded.swap(jobs.queued);
  });
  queue.wake.wake();
}

void run_store_reader_thread(std::shared_ptr<AppStorePort> store, std::shared_ptr<StoreReaderQueue> queue,
                             std::weak_ptr<ShellSharedState> shell) {
  const WeakShellActorHandle handle(std::move(shell));
  for (;;) {
    const auto seen = queue->wake.load();
    auto next = queue->jobs.recover([](StoreReaderQueue::Jobs& jobs, bool) -> std::optional<StoreReadJob> {
      if (jobs.closed) return std::nullopt;
      if (jobs.queued.empty()) return StoreReadJob{};
      StoreReadJob job = std::move(jobs.queued.front());
      jobs.queued.pop_front();
      return job;
    });
    if (!next) return;
    if (!*next) {
      queue->wake.wait_until(seen, platform::Clock::time_point::max());
      continue;
    }
    // A result the shell no longer takes (gone, or refusing) is dropped: the shell asks again if it still needs it.
    if (auto result = (*next)(*store)) send_to_shell_actor_weak(handle, std::move(*result));
  }
}

}  // namespace nomvel::app
