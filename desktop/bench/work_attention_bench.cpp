#include <benchmark/benchmark.h>

#include "nomvel/desktop/work_attention.hpp"

namespace work_attention_bench {

using namespace nomvel::desktop;

// Drawn at each change of the waiting pages, on the UI thread.
void BM_WorkCountBadge(benchmark::State& state) {
  std::size_t waiting = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(work_count_badge(waiting));
    waiting = waiting % 12 + 1;
  }
}
BENCHMARK(BM_WorkCountBadge);

// The badge over the program's icon, as the window manager is given it.
void BM_BadgedWindowIcon(benchmark::State& state) {
  const WindowIcon icon;
  const auto badge = work_count_badge(10);
  for (auto _ : state) benchmark::DoNotOptimize(badged_window_icon(icon, badge));
}
BENCHMARK(BM_BadgedWindowIcon);

}  // namespace work_attention_bench
