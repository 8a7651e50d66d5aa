/*
 * Backs the Clock interface with the standard steady and system clocks, and derives whole Unix
 * seconds from any Clock's wall time.
 */
#include "nomvel/platform/clock.hpp"

#include <thread>

namespace nomvel::platform {

namespace {

class RealClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  wall_time_point wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  WaitCondition ready) override {
    // The largest instants overflow inside the timed wait; they mean "no limit" anyway.
    if (deadline == time_point::max()) {
      cv.wait(lock, ready);
      return true;
    }
    // The result is the last value of `ready`, so a condition that comes true right at the
    // deadline still returns true.
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

std::int64_t now_unix_seconds(Clock& clock) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  // Times before 1970 give 0: half a second before the epoch floors to -1 and is clamped.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace nomvel::platform
