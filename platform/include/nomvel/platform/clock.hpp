#pragma once
// Monotonic time and sleeping behind one interface, so that code which waits seconds for a lock or pauses between
// attempts can be driven by a test without the wait.

#include <chrono>

namespace nomvel::platform {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// std::chrono::steady_clock and a real sleep.
MonotonicClock& system_monotonic_clock();

}  // namespace nomvel::platform
