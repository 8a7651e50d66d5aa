// The run ledger's hot arithmetic: the count of sources in play at its limits (128 distinct records holding 16,384
// references in all, half of them met again in the pending calls), and one budget check.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"

namespace run_ledger_bench {

namespace policy = nomvel::agentic::agent_policy;

policy::SourceRecord bench_record(std::size_t index, std::uint16_t first_reference) {
  policy::SourceRecord record{.url = *nomvel::url::parse("https://bench.example.com/page/" + std::to_string(index))};
  for (std::uint16_t i = 0; i < 128; ++i) record.references.push_back(static_cast<std::uint16_t>(first_reference + i));
  return record;
}

void BM_CountSourcesInPlay(benchmark::State& state) {
  policy::SourceRecordSet run;
  for (std::size_t i = 0; i < 64; ++i) run.push_back(bench_record(i, 0));
  std::vector<policy::SourceRecordSet> pending(4);
  for (std::size_t i = 0; i < 64; ++i) pending[i % 4].push_back(bench_record(i, 0));
  policy::SourceRecordSet next;
  for (std::size_t i = 64; i < 128; ++i) next.push_back(bench_record(i, 0));
  for (auto _ : state) {
    auto counted = policy::count_sources_in_play(run, pending, next);
    benchmark::DoNotOptimize(counted);
  }
}
BENCHMARK(BM_CountSourcesInPlay);

void BM_CheckBudget(benchmark::State& state) {
  const policy::RunBudgetLimits limits{.tokens = 1'000'000, .cost = 50'000, .operations = 200};
  policy::RunUsage usage{.tokens_used = 400'000, .tokens_reserved = 30'000, .operations_settled = 120};
  for (auto _ : state) {
    benchmark::DoNotOptimize(usage);
    benchmark::DoNotOptimize(policy::check_budget(limits, usage, 8'000, 12));
  }
}
BENCHMARK(BM_CheckBudget);

}  // namespace run_ledger_bench
