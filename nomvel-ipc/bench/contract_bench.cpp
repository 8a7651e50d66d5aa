// Registering the whole front-end contract at start-up (the command signatures of the core and every record of the
// contract, each described once), and finding one record's entry by its path afterwards, as each typed request does.

#include <benchmark/benchmark.h>

#include "nomvel/core/work/command_signatures.hpp"
#include "nomvel/ipc/contract.hpp"
#include "nomvel/json/registry.hpp"

namespace contract_bench {

void BM_RegisterWholeContract(benchmark::State& state) {
  for (auto _ : state) {
    nomvel::json::Registry registry;
    benchmark::DoNotOptimize(nomvel::core::work::commands::command_signatures(registry));
    nomvel::ipc::register_contract_records(registry);
    benchmark::DoNotOptimize(registry.size());
  }
}
BENCHMARK(BM_RegisterWholeContract)->Unit(benchmark::kMillisecond);

void BM_FindRecordByPath(benchmark::State& state) {
  nomvel::json::Registry registry;
  nomvel::core::work::commands::command_signatures(registry);
  nomvel::ipc::register_contract_records(registry);
  for (auto _ : state) benchmark::DoNotOptimize(registry.find("nomvel_ipc::work::WorkCallV1"));
}
BENCHMARK(BM_FindRecordByPath);

}  // namespace contract_bench
