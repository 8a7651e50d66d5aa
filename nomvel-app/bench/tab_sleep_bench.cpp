// One pass of the tab sleep controller over a full items table: 1,024 tabs in 8 spaces shown by 8 windows, 64 of
// them live with instants and memory reports, memory pressure low so that every rule of the pass runs. The engine
// takes nothing, so each pass looks at the same tabs again.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "../tests/shell/recording_favicon_cache.hpp"
#include "bench_tables.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/shell/view_hooks.hpp"

namespace tab_sleep_bench {

using namespace nomvel;
using app::ShellState;
using core::ids::ItemId;

struct PassHooks : app::ShellViewHooks {
  app::FaviconCache& favicon_cache() override { return cache; }
  bool keep_awake(const ShellState&, ItemId) override { return false; }
  std::optional<ItemId> shown_work_pane_item(const ShellState&) override { return std::nullopt; }
  void sync_work_pane(ShellState&) override {}
  void create_shell_view(ShellState&, const core::CreateViewRequest&) override {}
  void drop_blocker_bookkeeping(ShellState&, ItemId) override {}
  void activate_item(ShellState&, ItemId) override {}
  std::uint8_t commit_shell_changes(ShellState&, const std::vector<core::CreateViewRequest>&) override { return 0; }
  std::uint8_t commit_navigation(ShellState&, const core::NavigateRequest&) override { return 0; }
  std::optional<std::string> take_https_fallback(ShellState&, ItemId) override { return std::nullopt; }
  app::test_support::RecordingFaviconCache cache;
};

// Every live tab used a little earlier than the one before and reporting more memory.
void build_state(ShellState& state) {
  bench_tables::fill(state);
  const auto now = std::chrono::steady_clock::now();
  for (std::uint64_t s = 0; s < bench_tables::kSpaces; ++s) {
    for (std::uint64_t t = 0; t < bench_tables::kTabsPerSpace; t += bench_tables::kLiveEvery) {
      state.view_lifecycle.last_activated[bench_tables::tab_id(s, t)] = now - std::chrono::seconds(t);
      state.view_lifecycle.memory_use[bench_tables::tab_id(s, t)] = t << 20;
    }
  }
  app::recompute_effective_budgets(state.settings.view_lifecycle, app::kMemoryPressureLow);
}

void BM_ReconcileViews(benchmark::State& bench) {
  ShellState state;
  build_state(state);
  state.ports.engine = std::make_shared<app::EnginePort>();
  PassHooks hooks;
  for (auto _ : bench) {
    app::reconcile_views(state, hooks);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReconcileViews)->Unit(benchmark::kMicrosecond);

}  // namespace tab_sleep_bench
