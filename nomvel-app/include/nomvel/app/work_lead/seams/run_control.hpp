#pragma once
// What the run handle asks of the run's own control: whether the run's execution may still go on, and when its
// time is up. The run's signal and clock own both; the handle only reads them at a step boundary.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_lead::seams {

class RunControl {
 public:
  virtual ~RunControl() = default;
  // A stop cause byte (7: nothing to stop for), or nothing when the store could not confirm that this run still
  // owns its execution.
  virtual asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() = 0;
  // The run's deadline on the monotonic clock, waits for the person already added.
  virtual platform::Clock::time_point run_deadline() = 0;
};

}  // namespace nomvel::app::work_lead::seams
