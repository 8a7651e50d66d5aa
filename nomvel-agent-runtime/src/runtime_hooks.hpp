#pragma once
// Faults a test injects into the runtime's starts, which the system only produces under resource exhaustion: each
// counter makes that many of the next starts of its kind fail.
#include <atomic>

namespace nomvel::agent_runtime::runtime_hooks {

inline std::atomic<int> failing_runtime_thread_starts{0};
inline std::atomic<int> failing_async_runtimes{0};
inline std::atomic<int> failing_reaper_starts{0};

inline bool take_injected_failure(std::atomic<int>& counter) {
  int left = counter.load();
  while (left > 0) {
    if (counter.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace nomvel::agent_runtime::runtime_hooks
