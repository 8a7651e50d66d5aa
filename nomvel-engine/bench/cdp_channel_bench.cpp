#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/engine/cdp_channel.hpp"

namespace cdp_channel_bench {

using namespace nomvel::engine;

// The largest answer an invoke accepts, mixed as a page's text is: ASCII, two- and three-byte letters and a pair.
std::string largest_answer() {
  const std::string piece = std::string(60, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 60 + 1 + 1 + 2 units
  std::string text;
  while (count_utf16_units(text, kRuntimeInvokeAnswerLimit) + 64 <= kRuntimeInvokeAnswerLimit) text += piece;
  text.append(kRuntimeInvokeAnswerLimit - count_utf16_units(text, kRuntimeInvokeAnswerLimit), 'z');
  return text;
}

void BM_TakeLargestAnswer(benchmark::State& state) {
  const std::string text = largest_answer();
  for (auto _ : state) {
    auto taken = take_cdp_answer(nomvel::platform::webview2::S_OK, text, kRuntimeInvokeAnswerLimit);
    benchmark::DoNotOptimize(taken);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TakeLargestAnswer)->Unit(benchmark::kMillisecond);

void BM_BuildPageRuntimeInstall(benchmark::State& state) {
  for (auto _ : state) {
    auto request = install_page_runtime("8119316351853962377.-4203590254431813520");
    benchmark::DoNotOptimize(request);
  }
}
BENCHMARK(BM_BuildPageRuntimeInstall)->Unit(benchmark::kMillisecond);

}  // namespace cdp_channel_bench
