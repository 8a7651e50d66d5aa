// The log character filter over 1 MiB of mixed log text: plain words, tabs and line breaks, accented and CJK text,
// and the marks it drops, about one character in six outside ASCII.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/desktop/text_hygiene.hpp"

namespace text_hygiene_bench {

using namespace nomvel::desktop;

std::string mixed_log_text() {
  const std::string pieces[] = {"ts_ms=1735689600000 session=42 ",
                                "page: load finished\t",
                                "Zoë café ",
                                "日本語 ",
                                "a\u202Eb ",
                                "x\u200By\r\n",
                                "\u2014 ok ",
                                "\uFEFFbom ",
                                "\u0085next "};
  std::string text;
  text.reserve(1 << 20);
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += pieces[i % std::size(pieces)];
  text.resize(1u << 20);
  return text;
}

void BM_CleanLogCharacters1MiB(benchmark::State& state) {
  const std::string text = mixed_log_text();
  std::string out;
  out.reserve(text.size());
  for (auto _ : state) {
    out.clear();
    clean_log_characters(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CleanLogCharacters1MiB);

}  // namespace text_hygiene_bench
