// Throughput of the bounded JSON scan over record-sized (16 KiB) and large (2 MiB) texts of typical shape:
// objects of short keys, strings with escapes, a longer body text, numbers and nested arrays (about 25 bytes per
// structure token, so that 2 MiB stays within the token limit).
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/store/bounded_json.hpp"

namespace {

std::string record_text(std::size_t target) {
  std::string text = "[";
  for (std::size_t i = 0; text.size() + 128 < target; ++i) {
    if (i != 0) text += ',';
    text += "{\"id\":\"01HZX";
    text += std::to_string(i);
    text +=
        "\",\"title\":\"A page \\\"title\\\" with "
        "\\u00e9scapes\",\"visited_at\":1767225600,\"tags\":[1,2.5,null,true],\"body\":\"";
    text.append(320, 'b');
    text += "\"}";
  }
  text += ']';
  return text;
}

void BM_CheckBoundedJson(benchmark::State& state) {
  const std::string text = record_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto checked = nomvel::store::check_bounded_json(text, nomvel::store::kRecordJsonStringLimit);
    benchmark::DoNotOptimize(checked);
    if (!checked) state.SkipWithError("the benchmark text was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CheckBoundedJson)->Arg(16 * 1024)->Arg(2 * 1024 * 1024);

}  // namespace
