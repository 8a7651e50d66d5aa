#include <condition_variable>
#include <mutex>

#include "nomvel/platform/credentials/credential_store.hpp"

namespace nomvel::platform::credentials {

namespace {

// A flag under a mutex rather than the mutex itself: the hold is released by whichever thread ends the operation,
// and a waiter gives up at its deadline on the injected clock.
struct ProcessLock {
  std::mutex mutex;
  std::condition_variable released;
  bool busy = false;
};

ProcessLock& process_lock() {
  static ProcessLock lock;
  return lock;
}

}  // namespace

CredentialStoreLock& CredentialStoreLock::operator=(CredentialStoreLock&& other) noexcept {
  if (this != &other) {
    release();
    held_ = other.held_;
    other.held_ = false;
  }
  return *this;
}

void CredentialStoreLock::release() noexcept {
  if (!held_) return;
  held_ = false;
  auto& lock = process_lock();
  {
    const std::lock_guard guard(lock.mutex);
    lock.busy = false;
  }
  lock.released.notify_one();
}

CredentialStoreLock credential_store_lock(std::chrono::milliseconds wait, Clock& clock) {
  auto& lock = process_lock();
  const Clock::time_point now = clock.now();
  const Clock::time_point deadline =
      wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + wait;
  std::unique_lock guard(lock.mutex);
  if (!clock.wait_until(guard, lock.released, deadline, [&lock] { return !lock.busy; })) {
    return CredentialStoreLock(false);
  }
  lock.busy = true;
  return CredentialStoreLock(true);
}

}  // namespace nomvel::platform::credentials
