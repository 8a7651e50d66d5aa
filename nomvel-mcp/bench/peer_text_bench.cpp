// The two paths every server answer goes through: the line bound over each read of a local server's output, and
// the rendering of a tool result for the model.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "nomvel/mcp/client.hpp"
#include "nomvel/mcp/stdio_transport.hpp"

namespace {

using namespace nomvel::mcp;

// One line of the bound, as 128 reads of 64 KiB that the reader appends to its buffer and counts.
void BM_LineLimitOverOneEightMebibyteLine(benchmark::State& state) {
  const std::string read(65'536, 'a');
  const std::size_t reads = kMaxMcpLineBytes / read.size();
  std::string buffer;
  buffer.reserve(kMaxMcpLineBytes + 1);
  for (auto _ : state) {
    McpLineLimit limit;
    buffer.clear();
    for (std::size_t i = 0; i < reads; ++i) {
      const std::size_t before = buffer.size();
      buffer += read;
      if (!limit.admit(std::string_view(buffer).substr(before))) state.SkipWithError("refused within the bound");
    }
    buffer += '\n';
    benchmark::DoNotOptimize(limit.admit("\n"));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxMcpLineBytes));
}
BENCHMARK(BM_LineLimitOverOneEightMebibyteLine);

void BM_RenderThousandTextItems(benchmark::State& state) {
  nlohmann::json content = nlohmann::json::array();
  for (int i = 0; i < 1'000; ++i) content.push_back({{"type", "text"}, {"text", "item " + std::to_string(i)}});
  const nlohmann::json structured;
  for (auto _ : state) benchmark::DoNotOptimize(render_mcp_tool_result(content, structured));
}
BENCHMARK(BM_RenderThousandTextItems);

}  // namespace
