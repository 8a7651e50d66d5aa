#include "nomvel/app/work_runtime/run_support.hpp"

namespace nomvel::app::work_runtime {

namespace {
constexpr std::uint64_t kRunSupportNanosPerSecond = 1'000'000'000;
}

RunInstant run_instant(platform::Clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const auto nanos = static_cast<std::uint64_t>(since < 0 ? 0 : since);
  return RunInstant{nanos / kRunSupportNanosPerSecond, static_cast<std::uint32_t>(nanos % kRunSupportNanosPerSecond)};
}

platform::Clock::time_point run_time_point(RunInstant instant) {
  return platform::Clock::time_point(std::chrono::duration_cast<platform::Clock::time_point::duration>(
      std::chrono::seconds(instant.seconds) + std::chrono::nanoseconds(instant.nanoseconds)));
}

platform::Clock::time_point effective_run_deadline(const RunClockTimes& clock, platform::Clock::time_point now) {
  const platform::Clock::time_point deadline = run_time_point(clock.deadline);
  if (clock.pause_start.nanoseconds >= kRunInstantUnset) return deadline;
  const platform::Clock::time_point paused = run_time_point(clock.pause_start);
  return now > paused ? deadline + (now - paused) : deadline;
}

bool register_watch_callback(RunWatchSlot& slot, std::function<void()> callback) {
  auto stored = slot.state.with([&](RunWatchSlot::State& state) {
    if (state.callback) return std::optional<bool>();
    state.callback = callback;
    return std::optional<bool>(state.pending);
  });
  if (!stored || !*stored) return false;
  if (**stored) callback();
  return true;
}

bool wake_run_watcher(RunWatchSlot& slot) {
  auto callback = slot.state.with([](RunWatchSlot::State& state) {
    state.pending = true;
    return state.callback;
  });
  if (!callback) return false;
  if (*callback) (*callback)();
  return true;
}

}  // namespace nomvel::app::work_runtime
