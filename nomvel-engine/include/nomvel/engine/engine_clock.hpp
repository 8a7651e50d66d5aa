#pragma once
// The engine's process-wide monotonic clock in whole milliseconds. Deadlines of engine operations, navigation waits,
// operation ticks and agent gates are stored as plain 64-bit numbers on it, so that they go into records, compare
// under a lock and cross threads without a platform time value. Every reading counts from one origin, taken once by
// the first reader. "Now" is truncated and a deadline rounded up, so now is never later than the true time and a
// deadline never earlier than the instant it stands for.

#include <chrono>
#include <cstdint>
#include <optional>

namespace nomvel::engine {

using EngineInstant = std::chrono::steady_clock::time_point;

struct EngineClockReading {
  // False when the milliseconds overflow 64 bits; `millis` is then meaningless.
  bool valid = false;
  std::uint64_t millis = 0;
  friend bool operator==(const EngineClockReading&, const EngineClockReading&) = default;
};

// The origin: taken on the first call of any reader, once per process; concurrent first readers wait for it.
EngineInstant engine_clock_origin();

// Whole milliseconds since the origin, truncated.
EngineClockReading engine_clock_now_ms();

// The reading of `instant` as a deadline: milliseconds since the origin rounded up; none for an instant before the
// origin or a result past 64 bits.
std::optional<std::uint64_t> engine_clock_deadline(EngineInstant instant);

// How `engine_clock_now_ms` reads the time at `instant` (truncated milliseconds since `origin`; an instant before
// the origin reads 0).
EngineClockReading engine_clock_reading_at(EngineInstant origin, EngineInstant instant);

}  // namespace nomvel::engine
