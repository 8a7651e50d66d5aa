// The search check against private page text: a 512-character query that repeats none of 64 private texts of 8 KiB,
// so every 24-character run of the query is looked for in every text.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/page_outcome_texts.hpp"

namespace page_outcome_texts_bench {

using namespace nomvel;

void BM_RepeatsPrivateText(benchmark::State& bench) {
  std::vector<std::string> texts;
  std::uint32_t seed = 7;
  auto next_letter = [&] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<char>('a' + (seed >> 16) % 26);
  };
  for (int t = 0; t < 64; ++t) {
    std::string text;
    for (int i = 0; i < 8192; ++i) text.push_back(next_letter());
    texts.push_back(std::move(text));
  }
  std::string query;
  for (int i = 0; i < 512; ++i) query.push_back(i % 6 == 5 ? ' ' : next_letter());
  for (auto _ : bench) benchmark::DoNotOptimize(app::work_lead::repeats_private_text(query, texts));
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_RepeatsPrivateText)->Unit(benchmark::kMillisecond);

}  // namespace page_outcome_texts_bench
