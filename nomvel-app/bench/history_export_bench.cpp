// The history export over the largest history it writes: 250,000 visits with 8,192-byte addresses and 2,048-byte
// titles, served by a store port in memory. Reports the time and the size of the text, which is kept whole.

#include <benchmark/benchmark.h>

#include <string>

#include "../tests/shell/history_port.hpp"
#include "nomvel/app/shell/history_export.hpp"

namespace {

void BM_HistoryExportLargest(benchmark::State& state) {
  const auto rows = state.range(0);
  nomvel::app::test_support::HistoryPort port(rows, "https://a.example/" + std::string(8'192 - 18, 'p'),
                                              std::string(2'048, 't'));
  const nomvel::core::ids::ProfileId profile(nomvel::core::Ulid{1, 1});
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto text = nomvel::app::export_history_csv(port, profile);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * rows);
}

BENCHMARK(BM_HistoryExportLargest)->Arg(250'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
