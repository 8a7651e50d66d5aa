#pragma once
// The run's clock in milliseconds, shared by every task of a run: it answers the current time, or nothing while it
// cannot (its source stopped, or never started).

#include <cstdint>
#include <optional>

namespace nomvel::agent_controller {

class RunClock {
 public:
  virtual ~RunClock() = default;
  virtual std::optional<std::uint64_t> now_ms() = 0;
};

}  // namespace nomvel::agent_controller
