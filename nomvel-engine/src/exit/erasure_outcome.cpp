#include "nomvel/engine/erasure_outcome.hpp"

#include <algorithm>
#include <condition_variable>
#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace nomvel::engine {

// The done flag one watchdog thread waits on: set by the erasure's outcome or by `stop`.
struct ThreadErasureWatchdog::Wait {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
};

ThreadErasureWatchdog::~ThreadErasureWatchdog() {
  std::unordered_map<const ProfileErasure*, Watch> watches;
  {
    std::lock_guard lock(mutex_);
    watches.swap(watches_);
  }
  for (auto& [erasure, watch] : watches) {
    watch.wait->finish();
    static_cast<void>(watch.thread.join_until(platform::Clock::time_point::max()));
  }
}

void ThreadErasureWatchdog::start(const SharedProfileErasure& erasure) {
  if (!erasure) return;
  auto wait = std::make_shared<Wait>();
  erasure->on_finished([wait] { wait->finish(); });
  platform::Clock& clock = clock_;
  auto thread = base::Thread::start(
      std::string(kErasureWatchdogName),
      [wait, erasure, &clock] {
        const auto deadline = clock.now() + kErasureWatchdogLimit;
        bool done = false;
        {
          std::unique_lock lock(wait->mutex);
          done = clock.wait_until(lock, wait->cv, deadline, [&] { return wait->done; });
        }
        if (!done) erasure->complete(kErasureOutcomeTimedOut);
      },
      clock);
  if (!thread) {
    base::write_engine_diagnostic(std::string(kErasureWatchdogNotStarted) + thread.error().text);
    erasure->complete(kErasureOutcomeTimedOut);
    return;
  }
  std::lock_guard lock(mutex_);
  // Watches that ended are joined here, so that a long-running program keeps no finished threads.
  std::erase_if(watches_, [](const auto& entry) { return entry.second.thread.ended(); });
  Watch& watch = watches_[erasure.get()];
  if (watch.wait) watch.wait->finish();  // a second start replaces the first watch
  watch.wait = std::move(wait);
  watch.thread = std::move(*thread);
}

void ThreadErasureWatchdog::stop(const SharedProfileErasure& erasure) {
  std::lock_guard lock(mutex_);
  if (const auto found = watches_.find(erasure.get()); found != watches_.end()) found->second.wait->finish();
}

bool ThreadErasureWatchdog::join(const SharedProfileErasure& erasure, platform::Clock::time_point deadline) {
  base::Thread thread;
  {
    std::lock_guard lock(mutex_);
    const auto found = watches_.find(erasure.get());
    if (found == watches_.end()) return true;
    thread = std::move(found->second.thread);
    watches_.erase(found);
  }
  return thread.join_until(deadline).has_value();
}

void finish_profile_clear(bool failed, std::move_only_function<void()> continue_deletion) {
  if (failed) base::write_engine_diagnostic(kProfileClearFailed);
  if (continue_deletion) continue_deletion();
}

std::optional<base::Thread> start_erasure_worker_task(ProfileDataClear clear, const SharedProfileErasure& erasure) {
  auto worker = start_erasure_worker(std::move(clear));
  if (!worker && erasure) erasure->complete(kErasureOutcomeNotErased);
  return worker;
}

bool profile_clear_completed(bool succeeded, ViewKey profile, SharedProfileErasure erasure, ErasureStep next) {
  if (!erasure) return false;
  if (succeeded) {
    const bool posted = post_to_engine_host(
        HostTaskClass::ProfileErasure, std::nullopt,
        [profile, erasure, next = std::move(next)](EngineHost& host) mutable {
          if (next) next(host, profile, std::move(erasure));
        });
    if (posted) return true;
  }
  erasure->complete(kErasureOutcomeNotErased);
  return false;
}

}  // namespace nomvel::engine
