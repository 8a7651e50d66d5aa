#pragma once
// A gate where a fake holds whoever calls it (on the blocking pool or a thread of its own) until the test opens it,
// with what the fake records of each call kept under the same lock.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace held_gate {

class HeldGate {
 public:
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Records the call (`note` runs under the lock), then waits while the gate is held.
  template <class Note>
  void pass(Note note) {
    std::unique_lock lock(mutex_);
    note();
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  // `read` under the lock, once `ready` holds or after 10 s (the callers run on real threads).
  template <class Ready, class Read>
  auto read_when(Ready ready, Read read) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), ready);
    return read();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

}  // namespace held_gate
