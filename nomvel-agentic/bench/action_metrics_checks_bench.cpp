// The metrics' per-action checks against a run that has recorded 100,000 effects and attempts: a timing added to a
// histogram and one pair staged by binary search without allocating; and a delegation topology of 64 contexts built
// and digested against its grant table.
#include <benchmark/benchmark.h>

#include <vector>

#include "nomvel/agentic/observation/action_metrics_checks.hpp"
#include "nomvel/agentic/observation/delegation_topology.hpp"

namespace action_metrics_checks_bench {

using namespace nomvel::agentic::observation;

constexpr std::size_t kRecorded = 100'000;

std::vector<std::uint64_t> recorded(std::uint64_t step) {
  std::vector<std::uint64_t> ids(kRecorded);
  for (std::size_t i = 0; i < kRecorded; ++i) ids[i] = (i + 1) * step;
  return ids;
}

void BM_RecordInHistogram(benchmark::State& state) {
  DurationHistogram histogram;
  std::uint64_t value = 0;
  for (auto _ : state) {
    auto added = record_in_histogram(histogram, value);
    benchmark::DoNotOptimize(added);
    value = (value + 977) % 70'000;
  }
}
BENCHMARK(BM_RecordInHistogram);

void BM_StageReplayPair(benchmark::State& state) {
  const auto effects = recorded(2);
  const auto attempts = recorded(3);
  std::uint64_t next = 1;
  for (auto _ : state) {
    ReplayStaging staging;
    // Odd effects and attempts off the multiples of three are never recorded: every pair is searched in full.
    benchmark::DoNotOptimize(stage_replay_pair(effects, attempts, staging, 2 * next + 1, 3 * next + 1));
    next = next % kRecorded + 1;
  }
}
BENCHMARK(BM_StageReplayPair);

void BM_BuildDelegationTopology(benchmark::State& state) {
  RunManifest grants;
  grants.digest.fill(0x5A);
  std::vector<DelegationEntry> entries;
  for (std::uint64_t i = 1; i <= kMaxDelegationEntries; ++i) {
    RunGrant grant;
    grant.flags = 3;
    grant.context_id = nomvel::core::Ulid{0, i};
    grants.grants.push_back(grant);
    ContextId128 id{};
    id[15] = static_cast<std::uint8_t>(i);
    ContextId128 parent{};
    parent[15] = static_cast<std::uint8_t>(i <= 8 ? 1 : 1 + i % 8);
    // One root, seven delegates under it and the rest under those, listed last first.
    entries.insert(entries.begin(), DelegationEntry{i == 1 ? std::nullopt : std::optional(parent), id});
  }
  for (auto _ : state) benchmark::DoNotOptimize(build_delegation_topology(grants, entries));
}
BENCHMARK(BM_BuildDelegationTopology);

}  // namespace action_metrics_checks_bench
