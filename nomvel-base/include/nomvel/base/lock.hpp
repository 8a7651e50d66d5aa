#pragma once
// A mutex that owns its data and remembers a failure inside it. When an exception leaves a locked region the data may
// be half-changed, so the lock marks itself poisoned: later lockers are told so instead of reading a broken record,
// and one of them can still reach the data to repair it.
//
// The data is reached only inside a call that holds the lock for the length of a function; no guard is handed out,
// so no caller can hold two of these at once by accident, and every lock of the program stays a leaf lock.

#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace nomvel::base {

enum class LockError : std::uint8_t { Poisoned };

template <class T>
class PoisonableLock {
 public:
  template <class... Args>
  explicit PoisonableLock(Args&&... args) : data_(std::forward<Args>(args)...) {}
  PoisonableLock(const PoisonableLock&) = delete;
  PoisonableLock& operator=(const PoisonableLock&) = delete;

  // Runs `f(data)` under the lock and answers its result, or Poisoned without running it. An exception leaving `f`
  // poisons the lock and goes on to the caller. `f` returns a value, never a reference into the data.
  template <class F>
  std::expected<std::invoke_result_t<F, T&>, LockError> with(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_.load()) return std::unexpected(LockError::Poisoned);
    Outcome outcome{poisoned_, false};
    if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
      std::invoke(std::forward<F>(f), data_);
      return {};
    } else {
      return std::invoke(std::forward<F>(f), data_);
    }
  }

  // Runs `f(data, was_poisoned)` under the lock, poisoned or not: the way back to the data after a failure. When `f`
  // returns normally the lock is healthy again; when it throws, the lock is poisoned.
  template <class F>
  std::invoke_result_t<F, T&, bool> recover(F&& f) {
    std::lock_guard lock(mutex_);
    const bool was_poisoned = poisoned_.load();
    Outcome outcome{poisoned_, true};
    return std::invoke(std::forward<F>(f), data_, was_poisoned);
  }

  // As `recover`, but never waits: answers nothing at once when another holder has the lock. For callers that must
  // not block on a lock another thread may hold (they refuse for now and come back later).
  template <class F>
  std::optional<std::invoke_result_t<F, T&, bool>> try_recover(F&& f) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const bool was_poisoned = poisoned_.load();
    Outcome outcome{poisoned_, true};
    return std::invoke(std::forward<F>(f), data_, was_poisoned);
  }

  bool poisoned() const { return poisoned_.load(); }

 private:
  // Poisons the lock when an exception leaves the region it guards; heals it, if asked, when none does.
  struct Outcome {
    std::atomic<bool>& poisoned;
    bool heal;
    int exceptions = std::uncaught_exceptions();
    ~Outcome() {
      if (std::uncaught_exceptions() > exceptions) {
        poisoned.store(true);
      } else if (heal) {
        poisoned.store(false);
      }
    }
  };

  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T data_;
};

}  // namespace nomvel::base
