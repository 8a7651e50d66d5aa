#pragma once
// Time spent on sites, charged by the shell after every message it handles: the page in front of the focused window
// is timed per local hour and handed to storage in per-profile batches; a batch storage refuses is kept for the next
// charge. The charges after messages hand their time over at most once per `kTimeHandOverGap`: a window left in
// front for an hour is then a few writes, not one after each of the shell's heartbeats. Whoever reads or clears the
// time, the shutdown and a change of the time settings hand it over at once.

#include <chrono>
#include <cstdint>
#include <optional>

#include "nomvel/platform/clock.hpp"

#include "nomvel/core/ids.hpp"
#include "nomvel/core/time_focus.hpp"

namespace nomvel::app {

struct ShellState;

inline constexpr std::chrono::minutes kTimeHandOverGap{5};

// Whether a charge hands what it holds to storage now, or only once the gap since the last hand-over has passed.
enum class TimeHandOver : std::uint8_t { when_due, now };

struct ShellTimeTracking {
  core::ActiveSiteTracker tracker;
  core::TimeBucketTable buckets;
  std::optional<platform::Clock::time_point> handed_over_at;
};

// The oldest local hour storage keeps: the current local hour less 24 hours per day of retention.
std::int64_t time_retention_cutoff_hour(std::int64_t now_ms, std::int64_t retention_days);

// Sends the waiting focus records, charges the page being timed up to now (a web page of a profile that is not
// private, while tracking is on; nothing otherwise) and, as `hand_over` says, hands every profile's batch to storage.
// Nothing charged is nothing written.
void charge_time(ShellState& state, TimeHandOver hand_over);

// Clears the profile's tracked time from the local hour of `from_seconds` (Unix seconds) on, all of it without: the
// time so far is charged first, and once storage takes the clearing the profile's time the shell still holds goes
// with it. Whether storage took it.
bool clear_time_records(ShellState& state, core::ids::ProfileId profile, std::optional<std::int64_t> from_seconds);

}  // namespace nomvel::app
