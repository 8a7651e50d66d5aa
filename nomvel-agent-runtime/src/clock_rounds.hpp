#pragma once
// The waits of the runtime thread run on Asio's steady clock, while a context keeps its own clock.
#include <chrono>

#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_runtime {

// How long one round of a wait sleeps towards `deadline` of the context's clock. On the real clock the timer goes to
// the deadline itself; on another clock (a test's manual clock) real time says nothing about it, so the round wakes
// each millisecond to read that clock again.
inline std::chrono::steady_clock::time_point runtime_round_until(platform::Clock& clock,
                                                                 platform::Clock::time_point deadline) {
  if (&clock == &platform::real_clock()) return deadline;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
}

}  // namespace nomvel::agent_runtime
