// The finish of one shell change by the production model over a full items table: 1,024 tabs in 8 spaces shown by 8
// windows, 56 of them live, and a batch of 8 view creations for unloaded tabs of the focused space. The engine
// refuses every creation, so each pass finds the same tables: the views' pass with the resident ceiling, the re-plan
// of live views, the layout, the recent tabs, the projections and the session's next save.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench_tables.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/items.hpp"

namespace shell_finish_bench {

using namespace nomvel;

void BM_FinishShellOperation(benchmark::State& bench) {
  app::ShellState state;
  bench_tables::fill(state);
  // The last space's live tabs have ended, so the batch stays under the ceiling of 64.
  for (std::uint64_t t = 0; t < bench_tables::kTabsPerSpace; t += bench_tables::kLiveEvery) {
    static_cast<void>(core::items_reset_view(state.tables.items, bench_tables::tab_id(bench_tables::kSpaces - 1, t)));
  }
  state.ports.engine = std::make_shared<app::EnginePort>();
  std::vector<core::CreateViewRequest> batch;
  for (std::uint64_t t = 1; t <= 8; ++t) {
    batch.push_back(core::CreateViewRequest{bench_tables::tab_id(0, t), *url::parse("https://site.test/page"),
                                            std::nullopt});
  }
  app::BrowserShellModel model(nullptr);
  for (auto _ : bench) {
    benchmark::DoNotOptimize(model.commit_shell_changes(state, batch));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FinishShellOperation)->Unit(benchmark::kMicrosecond);

}  // namespace shell_finish_bench
