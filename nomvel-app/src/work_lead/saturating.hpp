#pragma once
// The run's counters and usage totals stop at their largest value rather than wrap round to a small one.

#include <cstdint>
#include <limits>

namespace nomvel::app::work_lead {

inline std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  return b > most - a ? most : a + b;
}

}  // namespace nomvel::app::work_lead
