// The preflight of one page-action batch at a run's size: eight actions checked against 100,000 counted effect and
// attempt ids (binary searches into the sorted lists, the ids staged in fixed arrays, nothing allocated), refused at
// its last action so that nothing is committed and every iteration does the whole check.

#include <benchmark/benchmark.h>

#include "nomvel/agentic/agent_metrics/action_metrics.hpp"

namespace action_preflight_bench {

namespace am = nomvel::agentic::agent_metrics;
namespace sv = nomvel::agentic::agent_supervisor;

am::ContextKey context_key(std::uint8_t n) {
  am::ContextKey value{};
  value[15] = n;
  return value;
}

void BM_PreflightEightActionsAgainstHundredThousandIds(benchmark::State& state) {
  sv::SupervisorHeader header{{}, {}, context_key(9), {}};
  header.topology.nodes = {{context_key(9), std::nullopt}};
  const am::MetricsManifest manifest{{}, {{context_key(1), 0, 0, 0, 0, {}}}, 0, 0, UINT32_MAX};
  auto opened = am::open_action_metrics(manifest, sv::open_supervisor(header, 1));
  if (!opened) return state.SkipWithError("the metrics did not open");
  // Even ids counted; the batch's are odd but for its last effect.
  for (std::uint64_t i = 0; i < 100'000; ++i) {
    opened->effects.push_back(2 * i);
    opened->attempts.push_back(2 * i);
  }
  am::ActionBatch batch{{}, 1, 0, context_key(1), nomvel::agentic::observation::kBatchSingle, 8, 0, 0, 0, {}, {}};
  for (std::uint64_t i = 0; i < 8; ++i) {
    batch.actions.push_back({static_cast<std::uint8_t>(i + 1),
                             false,
                             0,
                             context_key(1),
                             0,
                             25'001 + 2 * i,
                             75'001 + 2 * i,
                             {100, 110, 100, 110, 1, 105}});
  }
  batch.actions.back().effect_id = 50'000;
  for (auto _ : state) {
    const auto code = am::check_preflight_replay(*opened, batch);
    if (code != am::ActionAccountingError::Replay) return state.SkipWithError("the batch was not refused");
    benchmark::DoNotOptimize(code);
  }
}
BENCHMARK(BM_PreflightEightActionsAgainstHundredThousandIds);

}  // namespace action_preflight_bench
