#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/prompt.hpp"

namespace {

using namespace nomvel::app::work_lead;

// What every model turn of the lead pays before its request is written: the ten tools built afresh (the fourteen
// object data schemas of `create` among them) and each one's parameters written out compactly.
void BM_LeadToolCatalogWritten(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const ToolSpec& tool : lead_tool_catalog()) {
      const std::string text = tool.parameters.dump();
      bytes += text.size() + tool.description.size() + tool.name.size();
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.counters["bytes_per_turn"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LeadToolCatalogWritten)->Unit(benchmark::kMicrosecond);

}  // namespace
