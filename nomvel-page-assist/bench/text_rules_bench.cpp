#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "nomvel/page_assist/text_rules.hpp"

namespace {

// A page readout at its size limit: words of ASCII and of two-byte letters, with line breaks and runs of spaces
// as pages give them.
std::string readout_text() {
  constexpr std::size_t kReadoutBytes = 40960;
  const char* const words[] = {"Story",     "  list",    "\n",
                               "caf\u00E9", "\u00FCber", "na\u00EFve",
                               "\t",        "points",    "\u0436\u0443\u0440\u043D\u0430\u043B",
                               "comments",  " "};
  std::string text;
  for (std::size_t i = 0; text.size() < kReadoutBytes; ++i) {
    text += words[i % std::size(words)];
    text += ' ';
  }
  // Back to a character boundary at or below the size.
  std::size_t size = kReadoutBytes;
  while ((static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  return text;
}

void BM_CollapseTextWhitespace(benchmark::State& state) {
  const std::string text = readout_text();
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::page_assist::collapse_text_whitespace(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CollapseTextWhitespace);

void BM_TruncateTextAtWord(benchmark::State& state) {
  const std::string text = readout_text();
  const auto limit = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(nomvel::page_assist::truncate_text_at_word(text, limit));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// A label's length, and a limit past the whole text (the copy road).
BENCHMARK(BM_TruncateTextAtWord)->Arg(64)->Arg(30000)->Arg(50000);

}  // namespace
