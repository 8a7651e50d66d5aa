// The one-time build of the collector's list at start-up: the core's signatures and the contract's 164, each named
// type entered once into a fresh registry.

#include <benchmark/benchmark.h>

#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/json/registry.hpp"

namespace command_signatures_bench {

void BM_CollectCommandSignatures(benchmark::State& state) {
  for (auto _ : state) {
    nomvel::json::Registry registry;
    benchmark::DoNotOptimize(nomvel::ipc::signatures::collect_command_signatures(registry));
    benchmark::DoNotOptimize(registry.size());
  }
}
BENCHMARK(BM_CollectCommandSignatures)->Unit(benchmark::kMillisecond);

}  // namespace command_signatures_bench
