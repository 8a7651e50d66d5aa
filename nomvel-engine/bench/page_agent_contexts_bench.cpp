#include <benchmark/benchmark.h>

#include <memory>

#include "nomvel/engine/page_agent_contexts.hpp"

namespace page_agent_contexts_bench {

using namespace nomvel::engine;

// One open of a view-bound context and its lease given back: one slot-state lock and one view-context lock each. A
// port refuses after its 1,024th open, so a spent port is replaced outside the timing.
void BM_ViewContextOpenAndRelease(benchmark::State& state) {
  auto fresh = [] {
    auto port = std::make_unique<PageAgentContextPort>();
    port->handles = std::make_shared<PageAgentEngineHandles>();
    return port;
  };
  auto port = fresh();
  int opens = 0;
  for (auto _ : state) {
    if (opens == kPageAgentPortOpenLimit) {
      state.PauseTiming();
      port = fresh();
      opens = 0;
      state.ResumeTiming();
    }
    auto opened = open_view_agent_context(*port, PageAgentViewIdentity{{1, 2}}, 1, 0, nullptr);
    if (!opened) {
      state.SkipWithError("open refused");
      break;
    }
    release_view_agent_lease(*opened);
    ++opens;
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_ViewContextOpenAndRelease);

}  // namespace page_agent_contexts_bench
