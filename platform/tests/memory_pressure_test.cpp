/*
 * Feeds meminfo texts to memory_pressure_from_meminfo and compares the levels, then takes one real
 * reading from the machine the test runs on.
 */
#include "nomvel/platform/memory_pressure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nomvel::platform {
namespace memory_pressure_test {

// Of 12800 kB, level 2 lies below 100 kB (1/128) and level 1 below 200 kB (1/64). A missing or
// non-numeric field, or a zero total, gives nullopt, which is not the same as level 0.
TEST(MemoryPressure, LevelsFollowTheAvailableShareOfTheTotal) {
  const struct {
    const char* text;
    std::optional<std::uint8_t> level;
  } cases[] = {
      {"MemTotal:       12800 kB\nMemFree:  1 kB\nMemAvailable:      99 kB\n", 2},
      {"MemTotal:       12800 kB\nMemAvailable:     100 kB\n", 1},
      {"MemTotal:       12800 kB\nMemAvailable:     199 kB\n", 1},
      {"MemTotal:       12800 kB\nMemAvailable:     200 kB\n", 0},
      {"MemAvailable:     200 kB\nMemTotal:       12800 kB", 0},
      {"MemTotal:       12800 kB\n", std::nullopt},
      {"MemTotal:       12800 kB\nMemAvailableX:   1 kB\n", std::nullopt},
      {"MemTotal:       0 kB\nMemAvailable:     0 kB\n", std::nullopt},
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_pressure_from_meminfo(c.text), c.level) << c.text;
}

TEST(MemoryPressure, ThisMachineReportsALevel) {
  const auto level = read_memory_pressure();
  // Stops here on nullopt, since the next line dereferences the level.
  ASSERT_TRUE(level.has_value());
  EXPECT_LE(*level, 2);
}

}  // namespace memory_pressure_test
}  // namespace nomvel::platform
