/*
 * Times two engine calls: taking in an answer of the greatest accepted length in UTF-16 units, and
 * building the request that installs the page runtime.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/engine/cdp_channel.hpp"

namespace cdp_channel_bench {

using namespace nomvel::engine;

// The largest answer an invoke accepts, mixed as a page's text is: ASCII, two- and three-byte letters and a pair.
std::string largest_answer() {
  // Each piece is 69 bytes of UTF-8 but 64 UTF-16 units.
  const std::string piece = std::string(60, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  constexpr std::size_t kPieceUnits = 64;  // 60 + 1 + 1 + 2
  std::string text;
  std::size_t units = 0;
  for (; units + kPieceUnits <= kRuntimeInvokeAnswerLimit; units += kPieceUnits) text += piece;
  // The rest is ASCII at one unit per byte, so the total meets the limit exactly even if it is no
  // multiple of 64.
  text.append(kRuntimeInvokeAnswerLimit - units, 'z');
  return text;
}

void BM_TakeLargestAnswer(benchmark::State& state) {
  const std::string text = largest_answer();
  // A text of another length would time a different case, so the run is marked as failed.
  if (count_utf16_units(text, kRuntimeInvokeAnswerLimit) != kRuntimeInvokeAnswerLimit) state.SkipWithError("size");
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
