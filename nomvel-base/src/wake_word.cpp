#include "nomvel/base/wake_word.hpp"

namespace nomvel::base {

void WakeWord::wake() {
  {
    // Under the mutex, so that a waiter between its look at the word and its block cannot miss the change.
    std::lock_guard lock(mutex_);
    word_.fetch_add(1);
  }
  cv_.notify_all();
}

bool WakeWord::wait_until(std::uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return clock_.wait_until(lock, cv_, deadline, [&] { return word_.load() != seen; });
}

}  // namespace nomvel::base
