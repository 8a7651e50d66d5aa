// The line diff of a changed file at the file layer's 1 MiB bound: a file with one line in a hundred edited, where
// the search is cheap, and two unrelated files, where it gives up at its step bound.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nomvel/app/work_computer/diffs.hpp"

namespace diffs_bench {

using namespace nomvel;

std::string mebibyte_of_lines(std::string_view prefix, int edit_every) {
  std::string text;
  for (int n = 0; text.size() < (1u << 20); ++n) {
    text += (edit_every > 0 && n % edit_every == 0 ? "edited " : std::string(prefix)) + std::to_string(n) + "\n";
  }
  return text;
}

void BM_DiffScatteredEdits(benchmark::State& bench) {
  const std::string before = mebibyte_of_lines("line ", 0);
  const std::string after = mebibyte_of_lines("line ", 100);
  for (auto _ : bench) benchmark::DoNotOptimize(app::work_computer::diff_text_hunks(before, after));
}
BENCHMARK(BM_DiffScatteredEdits)->Unit(benchmark::kMillisecond);

void BM_DiffUnrelatedTexts(benchmark::State& bench) {
  const std::string before = mebibyte_of_lines("old ", 0);
  const std::string after = mebibyte_of_lines("new ", 0);
  for (auto _ : bench) benchmark::DoNotOptimize(app::work_computer::diff_text_hunks(before, after));
}
BENCHMARK(BM_DiffUnrelatedTexts)->Unit(benchmark::kMillisecond);

}  // namespace diffs_bench
