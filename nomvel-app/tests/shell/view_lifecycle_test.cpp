/*
 * Checks how performance settings and memory pressure together decide the view budgets and idle
 * times. Setting texts enter through apply_performance_setting and pressure through
 * recompute_effective_budgets, and both work on one ViewLifecycleSettings, which remembers the
 * pressure so that either call may come first. The warm and live budgets are read straight from
 * its fields, while the sleep and heavy idle times are read through functions that apply the
 * pressure cap and leave the chosen value in place. A number that cannot be read leaves its
 * setting as it was. The table tests build a new settings object for each row, so the start values
 * show through.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/app/shell/view_lifecycle.hpp"

namespace view_lifecycle_test {

using namespace nomvel::app;
using namespace std::chrono_literals;

// The other tests lean on these values: a refused text is recognised by 1800, 180 or 30 seconds
// still being there.
TEST(ViewLifecycle, StartValues) {
  const ViewLifecycleSettings s;
  EXPECT_TRUE(s.sleep_enabled);
  EXPECT_EQ(s.sleep_after, 1800s);
  EXPECT_EQ(s.suspend_after, 30s);
  EXPECT_EQ(s.live_budget, 24u);
  EXPECT_EQ(s.warm_count, 2u);
  // This is 256 times 1024 times 1024.
  EXPECT_EQ(s.memory_threshold, 268'435'456u);
  EXPECT_EQ(s.heavy_idle_after, 180s);
  EXPECT_EQ(s.prepare_timeout, 2s);
  EXPECT_EQ(s.wake_cooldown, 300s);
}

// Reads "+5" as 5 times 60, so 300 seconds. Empty text and "0" both mean zero and take the suspend
// time down to zero with them. A stray character, a minus sign, a lone plus or a number too large
// to hold leaves both times alone.
TEST(ViewLifecycle, SleepAfterIsWholeMinutes) {
  const struct {
    const char* text;
    std::chrono::seconds after;
    std::chrono::seconds suspend;
  } cases[] = {
      {"+5", 300s, 30s},   {"5", 300s, 30s},   {"5x", 1800s, 30s},  {"", 0s, 0s},
      {"+", 1800s, 30s},   {"-", 1800s, 30s},  {"-3", 1800s, 30s},  {"0", 0s, 0s},
      {" 5", 1800s, 30s},  {"99999999999999999999", 1800s, 30s},
  };
  for (const auto& c : cases) {
    ViewLifecycleSettings s;
    apply_performance_setting(s, "performance.after", c.text);
    EXPECT_EQ(s.sleep_after, c.after) << '"' << c.text << '"';
    EXPECT_EQ(s.suspend_after, c.suspend) << '"' << c.text << '"';
  }
}

// A choice brings its own numbers and pressure then holds them down. With "keep-ready" at pressure
// 1 the warm count goes from 10 to 2, the live budget from 28 to 12 and the heavy time from 600 to
// 120 seconds. The 60 seconds of "save-memory" are already under that cap and stay. The threshold
// does not follow pressure.
TEST(ViewLifecycle, MemoryRowsAndPressure) {
  const struct {
    const char* value;
    std::uint8_t pressure;
    std::uint32_t warm;
    std::uint32_t live;
    std::uint64_t threshold;
    std::chrono::seconds heavy;
  } cases[] = {
      {"keep-ready", 0, 10, 28, 536'870'912, 600s},  {"keep-ready", 1, 2, 12, 536'870'912, 120s},
      {"keep-ready", 2, 0, 4, 536'870'912, 120s},    {"save-memory", 0, 2, 12, 167'772'160, 60s},
      {"save-memory", 2, 0, 4, 167'772'160, 60s},    {"balanced", 0, 2, 24, 268'435'456, 180s},
      {"Keep-Ready", 1, 2, 12, 268'435'456, 120s},   {"", 0, 2, 24, 268'435'456, 180s},
  };
  for (const auto& c : cases) {
    ViewLifecycleSettings s;
    // Pressure comes before the choice here, so applying the choice has to work the budgets out
    // again under the pressure already recorded. The block after the loop takes the opposite
    // order.
    recompute_effective_budgets(s, c.pressure);
    apply_performance_setting(s, "performance.memory", c.value);
    EXPECT_EQ(s.warm_count, c.warm) << c.value << " at " << int{c.pressure};
    EXPECT_EQ(s.live_budget, c.live) << c.value << " at " << int{c.pressure};
    EXPECT_EQ(s.memory_threshold, c.threshold) << c.value;
    EXPECT_EQ(effective_heavy_idle_after(s), c.heavy) << c.value << " at " << int{c.pressure};
  }
  // The pressure going away restores the setting's values.
  ViewLifecycleSettings s;
  apply_performance_setting(s, "performance.memory", "keep-ready");
  recompute_effective_budgets(s, 2);
  // The cap of 120 seconds applies to sleeping too, and the stored 1800 comes back once the
  // pressure is 0.
  EXPECT_EQ(effective_sleep_after(s), 120s);
  recompute_effective_budgets(s, 0);
  EXPECT_EQ(s.warm_count, 10u);
  EXPECT_EQ(s.live_budget, 28u);
  EXPECT_EQ(effective_sleep_after(s), 1800s);
}

// The start-only key puts whole seconds in place of the memory choice's heavy idle time, under the same cap while
// the pressure is up; any other text keeps the choice's, and a later memory choice brings its own back.
TEST(ViewLifecycle, HeavyIdleSecondsReplaceTheMemoryChoicesTime) {
  const struct {
    const char* text;
    std::uint8_t pressure;
    std::chrono::seconds heavy;
  } cases[] = {
      {"5", 0, 5s},     {"0", 0, 0s},     {"86400", 0, 86'400s}, {"300", 2, 120s}, {"5", 1, 5s},
      {"86401", 0, 60s}, {"+5", 0, 60s},  {"5s", 0, 60s},        {"", 0, 60s},     {"-5", 0, 60s},
      {"99999999999999999999", 0, 60s},
  };
  for (const auto& c : cases) {
    ViewLifecycleSettings s;
    recompute_effective_budgets(s, c.pressure);
    // The choice goes first because a later one would replace the seconds. Its own 60 seconds is
    // what the refused texts fall back to.
    apply_performance_setting(s, "performance.memory", "save-memory");
    apply_performance_setting(s, "performance.heavy-idle-seconds", c.text);
    EXPECT_EQ(effective_heavy_idle_after(s), c.heavy) << '"' << c.text << "\" at " << int{c.pressure};
    // The seconds replace just the heavy idle time; the rest of the choice and the sleep time
    // stay.
    EXPECT_EQ(s.memory_threshold, 167'772'160u) << c.text;
    EXPECT_EQ(s.sleep_after, 1800s) << c.text;
  }
  ViewLifecycleSettings s;
  apply_performance_setting(s, "performance.heavy-idle-seconds", "5");
  apply_performance_setting(s, "performance.memory", "keep-ready");
  EXPECT_EQ(effective_heavy_idle_after(s), 600s);
}

// The start-only sweep key puts whole seconds from 1 to a day in place of the half minute between memory sweeps;
// anything else, 0 too, leaves the time as it was.
TEST(ViewLifecycle, MemorySweepSecondsReplaceTheHalfMinuteBetweenSweeps) {
  // Zero is refused here although the heavy idle key accepts it, and so is a leading plus, which
  // the minutes key allows.
  const struct {
    const char* text;
    std::chrono::seconds gap;
  } cases[] = {
      {"2", 2s},   {"1", 1s},   {"86400", 86'400s}, {"0", 30s},  {"86401", 30s},
      {"+2", 30s}, {"2s", 30s}, {"", 30s},          {"-2", 30s}, {"99999999999999999999", 30s},
  };
  for (const auto& c : cases) {
    ViewLifecycleSettings s;
    EXPECT_EQ(s.memory_sweep_gap, kMemorySweepGap);
    apply_performance_setting(s, "performance.memory-sweep-seconds", c.text);
    EXPECT_EQ(s.memory_sweep_gap, c.gap) << '"' << c.text << '"';
    // The memory choice leaves it alone.
    apply_performance_setting(s, "performance.memory", "save-memory");
    EXPECT_EQ(s.memory_sweep_gap, c.gap) << '"' << c.text << '"';
  }
}

TEST(ViewLifecycle, SleepSwitchExceptionsAndOtherKeys) {
  ViewLifecycleSettings s;
  // The comparison is exact, so "True" switches sleeping off. As it starts switched on, this is a
  // real change.
  apply_performance_setting(s, "performance.sleep", "True");
  EXPECT_FALSE(s.sleep_enabled);
  apply_performance_setting(s, "performance.sleep", "true");
  EXPECT_TRUE(s.sleep_enabled);
  // The text is split at line feeds, and a carriage return goes only when a line feed follows it.
  // The blank line stays as an empty entry, and the last return stays part of its entry.
  apply_performance_setting(s, "performance.exceptions", "a.com\r\nb.com\n\nc.com\r");
  EXPECT_EQ(s.exceptions, (std::vector<std::string>{"a.com", "b.com", "", "c.com\r"}));
  // Empty text empties the list and does not leave a list with one empty entry.
  apply_performance_setting(s, "performance.exceptions", "");
  EXPECT_TRUE(s.exceptions.empty());
  apply_performance_setting(s, "performance.unknown", "5");
  // Keys are matched with their case. Had this one been taken, the 1800 seconds below would be
  // 300.
  apply_performance_setting(s, "Performance.after", "5");
  EXPECT_EQ(s.sleep_after, 1800s);
}

}  // namespace view_lifecycle_test
