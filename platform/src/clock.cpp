#include "nomvel/platform/clock.hpp"

#include <thread>

namespace nomvel::platform {

namespace {

class SystemClock final : public MonotonicClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

MonotonicClock& system_monotonic_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace nomvel::platform
