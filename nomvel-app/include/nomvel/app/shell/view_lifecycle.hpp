#pragma once
// The settings half of the tab sleep controller: when background tabs may sleep, how many stay live and warm, which
// tabs count as heavy, which sites never sleep, and how the budgets tighten while the system reports memory
// pressure. Owned by the shell thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app {

namespace performance_key {
inline constexpr std::string_view kSleep = "performance.sleep";
inline constexpr std::string_view kAfter = "performance.after";
inline constexpr std::string_view kMemory = "performance.memory";
inline constexpr std::string_view kExceptions = "performance.exceptions";
}  // namespace performance_key

inline constexpr std::string_view kMemoryKeepReady = "keep-ready";
inline constexpr std::string_view kMemorySaveMemory = "save-memory";

// 0 plenty of memory, 1 neither plenty nor low, 2 low.
inline constexpr std::uint8_t kMemoryPressureLow = 2;

struct MemoryProfile {
  std::uint32_t live_budget = 24;
  std::uint32_t warm_count = 2;
  std::uint64_t memory_threshold = 268'435'456;  // 256 MiB
  std::chrono::seconds heavy_idle_after{180};
};
inline constexpr MemoryProfile kKeepReadyMemory{28, 10, 536'870'912, std::chrono::seconds(600)};
inline constexpr MemoryProfile kSaveMemoryMemory{12, 2, 167'772'160, std::chrono::seconds(60)};
inline constexpr MemoryProfile kBalancedMemory{};

inline constexpr std::chrono::minutes kDefaultSleepAfter{30};  // also for an unreadable "performance.after"
inline constexpr std::chrono::seconds kMaxSuspendAfter{30};
// The least time between two asks of the engine for the hidden tabs' memory.
inline constexpr std::chrono::seconds kMemorySweepGap{30};
// Under memory pressure no tab waits longer than this before it may sleep.
inline constexpr std::chrono::seconds kPressureIdleCap{120};

struct ViewLifecycleSettings {
  bool sleep_enabled = true;
  std::chrono::seconds sleep_after = kDefaultSleepAfter;
  std::chrono::seconds suspend_after = kMaxSuspendAfter;
  std::uint32_t live_budget_setting = kBalancedMemory.live_budget;
  std::uint32_t warm_count_setting = kBalancedMemory.warm_count;
  std::uint64_t memory_threshold = kBalancedMemory.memory_threshold;
  std::chrono::seconds heavy_idle_after = kBalancedMemory.heavy_idle_after;
  std::chrono::seconds memory_sweep_gap = kMemorySweepGap;
  std::vector<std::string> exceptions;
  // "save-memory" keeps no page ready ahead of a tab: the engine's spare view is switched off.
  bool spares_off_setting = false;
  std::uint8_t memory_pressure = 0;
  std::uint32_t live_budget = kBalancedMemory.live_budget;
  std::uint32_t warm_count = kBalancedMemory.warm_count;
  std::chrono::seconds prepare_timeout{2};
  std::chrono::seconds wake_cooldown{300};
};

// Applies a performance key (the four the person sets and the start-only ones); any other key is ignored.
void apply_performance_setting(ViewLifecycleSettings& settings, std::string_view key, std::string_view value);
// Stores the pressure and sets `live_budget` and `warm_count` from the settings for it.
void recompute_effective_budgets(ViewLifecycleSettings& settings, std::uint8_t pressure);

// The engine's spare-off byte: 1 while the memory setting saves memory or the system reports pressure, else 0.
std::uint8_t spare_views_off(const ViewLifecycleSettings& settings);

// The idle times as applied: at most 120 s while the pressure is not 0.
std::chrono::seconds effective_sleep_after(const ViewLifecycleSettings& settings);
std::chrono::seconds effective_heavy_idle_after(const ViewLifecycleSettings& settings);

}  // namespace nomvel::app
