/*
 * Turns the text of performance settings into budgets and times, and lowers them under memory
 * pressure. The values a person chose are kept apart from the effective ones, which are computed
 * again whenever the memory profile or the pressure changes, so a cap disappears once the pressure
 * is back at 0. Idle times are not stored in lowered form; the two effective getters apply the cap
 * at each call.
 */
#include "nomvel/app/shell/view_lifecycle.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "shell/heavy_idle_key.hpp"
#include "shell/setting_lines.hpp"

namespace nomvel::app {

namespace {

// Whole minutes: an optional "+" and decimal digits; empty gives 0; anything else, a lone sign or an overflow gives
// the default.
std::chrono::seconds sleep_after_from_text(std::string_view text) {
  if (text.empty()) return std::chrono::seconds(0);
  if (text.front() == '+') text.remove_prefix(1);
  std::uint64_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // The largest count that can be multiplied by 60 without overflowing the signed seconds. "+5"
  // gives 300 seconds, while "5m" stops short of the end and "-5" is refused for an unsigned
  // number, so both give the default.
  constexpr std::uint64_t kMaxMinutes = std::numeric_limits<std::chrono::seconds::rep>::max() / 60;
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || minutes > kMaxMinutes) {
    return kDefaultSleepAfter;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(minutes) * 60);
}

// Whole seconds, decimal digits alone, at most a day; none for anything else, which leaves the time as it was.
std::optional<std::chrono::seconds> heavy_idle_from_text(std::string_view text) {
  constexpr std::uint64_t kMaxSeconds = 86'400;
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

void apply_performance_setting(ViewLifecycleSettings& settings, std::string_view key, std::string_view value) {
  if (key == performance_key::kExceptions) {
    settings.exceptions = setting_lines::split(value, setting_lines::Empty::kept);
  } else if (key == performance_key::kMemory) {
    // Text that names neither of the two other profiles selects the balanced one.
    const MemoryProfile& row = value == kMemoryKeepReady    ? kKeepReadyMemory
                               : value == kMemorySaveMemory ? kSaveMemoryMemory
                                                            : kBalancedMemory;
    settings.live_budget_setting = row.live_budget;
    settings.warm_count_setting = row.warm_count;
    settings.memory_threshold = row.memory_threshold;
    // This overwrites a heavy idle time set through its own key, and that key overwrites this one,
    // so whichever setting is applied last holds.
    settings.heavy_idle_after = row.heavy_idle_after;
    settings.spares_off_setting = value == kMemorySaveMemory;
    // Passes the current pressure back in, so choosing another profile under pressure does not
    // lift the caps.
    recompute_effective_budgets(settings, settings.memory_pressure);
  } else if (key == performance_key::kSleep) {
    settings.sleep_enabled = value == "true";
  } else if (key == performance_key::kAfter) {
    settings.sleep_after = sleep_after_from_text(value);
    // Suspending never waits longer than sleeping: a sleep time of 0 makes this 0 too, and a long
    // one is cut at kMaxSuspendAfter.
    settings.suspend_after = std::min(settings.sleep_after, std::chrono::seconds(kMaxSuspendAfter));
  } else if (key == performance_key::kHeavyIdleSeconds) {
    // Unlike the sweep gap below, 0 is accepted here.
    if (const auto seconds = heavy_idle_from_text(value)) settings.heavy_idle_after = *seconds;
  } else if (key == performance_key::kMemorySweepSeconds) {
    // Never 0: a sweep at every re-plan would ask the engine again before its last answers came.
    if (const auto seconds = heavy_idle_from_text(value); seconds && *seconds > std::chrono::seconds(0)) {
      settings.memory_sweep_gap = *seconds;
    }
  }
}

std::uint8_t spare_views_off(const ViewLifecycleSettings& settings) {
  return settings.spares_off_setting || settings.memory_pressure != 0 ? 1 : 0;
}

// Each case starts from the settings, not from the last effective values, so repeated calls do not
// add up. A live budget setting of 20 becomes 12 at pressure 1 and 4 at 2 or above, while a
// setting of 3 stays 3 throughout.
void recompute_effective_budgets(ViewLifecycleSettings& settings, std::uint8_t pressure) {
  settings.memory_pressure = pressure;
  switch (pressure) {
    case 0:
      settings.warm_count = settings.warm_count_setting;
      settings.live_budget = settings.live_budget_setting;
      break;
    case 1:
      settings.warm_count = std::min<std::uint32_t>(settings.warm_count_setting, 2);
      settings.live_budget = std::min<std::uint32_t>(settings.live_budget_setting, 12);
      break;
    default:
      settings.warm_count = 0;
      settings.live_budget = std::min<std::uint32_t>(settings.live_budget_setting, 4);
      break;
  }
}

std::chrono::seconds effective_sleep_after(const ViewLifecycleSettings& settings) {
  // The cap can only shorten the time; a sleep time already below it is unchanged.
  return settings.memory_pressure == 0 ? settings.sleep_after : std::min(settings.sleep_after, kPressureIdleCap);
}

std::chrono::seconds effective_heavy_idle_after(const ViewLifecycleSettings& settings) {
  return settings.memory_pressure == 0 ? settings.heavy_idle_after
                                       : std::min(settings.heavy_idle_after, kPressureIdleCap);
}

}  // namespace nomvel::app
