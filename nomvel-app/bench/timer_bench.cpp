#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "nomvel/app/actor/timer.hpp"

namespace {

using namespace nomvel::app;
using namespace std::chrono_literals;

// Every slot set and 8 entries in each of the seven tables, all in the future.
TimerDeadlines loaded(Clock::time_point later) {
  TimerDeadlines d;
  d.arm_deadline(later);
  d.arm_kind_163(later);
  d.arm_kind_36(later);
  d.arm_kind_37(later);
  d.arm_kind_38(later);
  d.arm_kind_164(later);
  d.arm_kind_159(later, 1, 0);
  d.arm_kind_105(later, {1, 2, 3, 4, 5});
  for (std::uint8_t n = 0; n < 8; ++n) {
    TimerKey key{};
    key[0] = n;
    const auto at = later + std::chrono::milliseconds(n);
    d.arm_kind_149(key, at, n);
    d.arm_kind_150(key, at, n, at);
    d.arm_kind_152(key, at, n);
    d.arm_kind_153(key, at);
    d.arm_kind_161(key, at, n);
    d.arm_kind_157(key, at, n);
    d.arm_kind_158(key, at, n);
  }
  return d;
}

// One pass that finds nothing due: the scan of every slot and table, then the earliest deadline to sleep until.
void BM_TimerPass(benchmark::State& state) {
  const Clock::time_point now{};
  TimerDeadlines d = loaded(now + 1s);
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.take_expired(now));
    benchmark::DoNotOptimize(d.next_deadline());
  }
}
BENCHMARK(BM_TimerPass);

// One pass that fires the last place of the order (slot 7) and builds its message, then the re-arm of a full
// mailbox puts it back.
void BM_TimerPassFiringLast(benchmark::State& state) {
  const Clock::time_point now{};
  TimerDeadlines d = loaded(now + 1s);
  d.arm_kind_105(now, {1, 2, 3, 4, 5});
  for (auto _ : state) {
    auto firing = d.take_expired(now);
    benchmark::DoNotOptimize(timer_message(*firing));
    d.rearm(*firing, now);
  }
}
BENCHMARK(BM_TimerPassFiringLast);

}  // namespace
