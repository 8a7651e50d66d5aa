#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/page_assist/reply/tool_catalogue.hpp"

namespace {

using namespace nomvel::page_assist;

// A restyle call at the stylesheet bound: the reader takes the css as sent, so its cost is the copy and the checks
// of the two short texts.
void BM_ReadRestyleAtTheBound(benchmark::State& state) {
  const std::string rule = "main .card > a:hover{color:#222222;background:#fafafa;margin:0 4px}\n";
  std::string css;
  while (css.size() + rule.size() <= kToolStylesheetBytes) css += rule;
  css.append(kToolStylesheetBytes - css.size(), ' ');
  const nlohmann::json arguments = {{"page", "a"}, {"summary", "Stories as cards"}, {"css", css}};
  for (auto _ : state) {
    auto call = read_tool_arguments("restyle", arguments);
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(css.size()));
}
BENCHMARK(BM_ReadRestyleAtTheBound);

}  // namespace
