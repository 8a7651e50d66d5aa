#pragma once
// An Asio timer on the test's manual clock, for the coroutines whose timer type is a parameter. Its wait traits tell
// Asio never to block for it, so each poll of the io_context looks at the clock again and a timer fires in the first
// poll after the test moves the clock past its expiry. A test points `source` at its clock while it runs.

#include <asio/basic_waitable_timer.hpp>
#include <chrono>

#include "nomvel/platform/fakes.hpp"

namespace manual_asio_timer {

struct ManualAsioClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ManualAsioClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(source->now().time_since_epoch()); }
  static inline nomvel::platform::ManualClock* source = nullptr;
};
struct ManualAsioWaitTraits {
  static ManualAsioClock::duration to_wait_duration(const ManualAsioClock::duration&) { return {}; }
  static ManualAsioClock::duration to_wait_duration(const ManualAsioClock::time_point& t) {
    return to_wait_duration(t - ManualAsioClock::now());
  }
};
using ManualTimer = asio::basic_waitable_timer<ManualAsioClock, ManualAsioWaitTraits>;

}  // namespace manual_asio_timer
