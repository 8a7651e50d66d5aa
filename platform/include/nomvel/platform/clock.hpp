#pragma once
// Time behind one interface: the monotonic clock that every deadline is measured on, the wall clock that dated
// records are stamped from, sleeping, and waiting on a condition until a deadline. Code that waits seconds (a
// debounce, a back-off, a heartbeat, a shutdown deadline) takes a Clock, so that a test can drive it with the manual
// clock (the test-only fakes.hpp) and run in milliseconds without losing its ordering.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace nomvel::platform {

// A borrowed predicate, so that the wait below can be virtual without copying or allocating its condition. It lives
// only for the call it is passed to.
class WaitCondition {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WaitCondition>)
  WaitCondition(F&& f)  // NOLINT: implicit on purpose, it only borrows
      : self_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* self) { return static_cast<bool>((*static_cast<std::remove_reference_t<F>*>(self))()); }) {}
  bool operator()() const { return call_(self_); }

 private:
  void* self_;
  bool (*call_)(void*);
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using wall_time_point = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  virtual time_point now() = 0;
  virtual wall_time_point wall_now() = 0;
  // Unix milliseconds of the wall clock.
  std::int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  }

  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

  // Waits on `cv` until `ready()` holds or the clock reaches `deadline`, with `lock` held on entry and on return and
  // released while blocked; answers ready() as last seen under the lock. Whoever makes `ready()` true changes its
  // state under the same mutex and then notifies `cv`. time_point::max() waits without a limit.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          WaitCondition ready) = 0;
};

// std::chrono::steady_clock, std::chrono::system_clock, real sleeps and real waits.
Clock& real_clock();

// Whole Unix seconds of the wall clock, rounded down; a clock set before 1970 gives 0, so a stored time is never
// negative.
std::int64_t now_unix_seconds(Clock& clock = real_clock());

}  // namespace nomvel::platform
