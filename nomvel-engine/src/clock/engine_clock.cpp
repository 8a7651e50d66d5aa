/*
 * Turns steady-clock instants into whole milliseconds since one origin, which the first call fixes
 * for the rest of the process. Readings round down and deadlines round up, so a reading that has
 * reached a deadline's number is not taken before the deadline's instant.
 */
#include "nomvel/engine/engine_clock.hpp"

#include <limits>
#include <mutex>

namespace nomvel::engine {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kNanosPerMilli = 1'000'000;

struct SplitDuration {
  std::uint64_t seconds;
  std::uint32_t nanos;  // below one billion
};

// None for a negative duration.
std::optional<SplitDuration> split_since(EngineInstant origin, EngineInstant instant) {
  if (instant < origin) return std::nullopt;
  const auto nanos = static_cast<std::uint64_t>(std::chrono::nanoseconds(instant - origin).count());
  return SplitDuration{nanos / kNanosPerSecond, static_cast<std::uint32_t>(nanos % kNanosPerSecond)};
}

}  // namespace

EngineInstant engine_clock_origin() {
  static std::once_flag once;
  static EngineInstant origin;
  std::call_once(once, [] { origin = std::chrono::steady_clock::now(); });
  return origin;
}

EngineClockReading engine_clock_reading_at(EngineInstant origin, EngineInstant instant) {
  // An instant before the origin counts as zero elapsed time and still gives a valid reading; the
  // false answer is kept for an overflow.
  const SplitDuration elapsed = split_since(origin, instant).value_or(SplitDuration{0, 0});
  std::uint64_t millis = 0;
  if (__builtin_mul_overflow(elapsed.seconds, std::uint64_t{1'000}, &millis)) return {false, 0};
  return {true, millis + elapsed.nanos / kNanosPerMilli};
}

EngineClockReading engine_clock_now_ms() {
  const EngineInstant origin = engine_clock_origin();
  return engine_clock_reading_at(origin, std::chrono::steady_clock::now());
}

std::optional<std::uint64_t> engine_clock_deadline(EngineInstant instant) {
  const auto elapsed = split_since(engine_clock_origin(), instant);
  if (!elapsed) return std::nullopt;
  const unsigned __int128 nanos =
      static_cast<unsigned __int128>(elapsed->seconds) * kNanosPerSecond + elapsed->nanos;
  // Rounded up so that no wait ends early: 1,000,001 ns becomes 2 ms here, while a reading at the
  // same instant gives 1 ms.
  const unsigned __int128 millis = nanos / kNanosPerMilli + (nanos % kNanosPerMilli != 0 ? 1 : 0);
  if (millis > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(millis);
}

}  // namespace nomvel::engine
