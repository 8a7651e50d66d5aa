#pragma once
// What site work asks of the engine: its process-wide millisecond clock, an instant read as a deadline on it, and
// the browser failure text the engine recorded last. The desktop implements it over the engine's own functions.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nomvel::work_composition::seams {

class Engine {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Engine() = default;

  // None when the clock cannot be read or its reading overflows.
  virtual std::optional<std::uint64_t> engine_clock_now_ms() = 0;
  // None for an instant the engine clock cannot express.
  virtual std::optional<std::uint64_t> engine_clock_deadline(Instant instant) = 0;
  // Printable; empty when nothing was recorded.
  virtual std::string browser_failure_cause() = 0;
};

}  // namespace nomvel::work_composition::seams
