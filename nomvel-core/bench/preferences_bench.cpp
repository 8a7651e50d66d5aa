/*
 * Times the check of a focus-blocking setting at its largest accepted value, after one untimed
 * check has shown that the value is not refused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/core/preferences.hpp"

namespace preferences_bench {

using namespace nomvel::core;

// The longest list the value rule takes for a site-host key: 256 distinct hosts of 253 bytes, four labels each.
std::string longest_blocked_sites() {
  std::string value;
  for (std::size_t i = 0; i < kMaxSiteHostLines; ++i) {
    if (i > 0) value += '\n';
    // Adding 1000 and dropping the first digit pads the index to three digits: 7 becomes "007".
    // The first label is thus 63 bytes for each host, and 63 + 63 + 63 + 61 plus three dots makes
    // 253.
    std::string index = std::to_string(1000 + i).substr(1);
    value += "h" + index + "-" + std::string(58, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
             std::string(61, 'd');
  }
  return value;
}

void BM_CheckLongestFocusBlockedValue(benchmark::State& state) {
  const std::string value = longest_blocked_sites();
  if (!check_profile_setting_value(setting_key::kFocusBlocked, value)) {
    state.SkipWithError("the value was refused");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(check_profile_setting_value(setting_key::kFocusBlocked, value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_CheckLongestFocusBlockedValue)->Unit(benchmark::kMicrosecond);

}  // namespace preferences_bench
