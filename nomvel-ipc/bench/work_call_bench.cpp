// Reading one Work call of nearly the largest admitted size, as the command reads its argument, and refusing an
// oversized one at the gate, which must cost no parsing whatever the text holds.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/ipc/work.hpp"
#include "wide_approval.hpp"

namespace work_call_bench {

using nomvel::ipc::work::WorkCallV1;

// An approval of a wide plan, filled to just under 256 KiB.
std::string wide_call_text() {
  const auto text_of = [](const nomvel::ipc::work::WorkCommandV1& command) {
    return nomvel::json::write(WorkCallV1(nomvel::ipc::work::work_call::Execute{command}));
  };
  return text_of(wide_approval::widest_approval(
      [&](const nomvel::ipc::work::WorkCommandV1& command) { return text_of(command).size() <= 256 * 1024; }));
}

void BM_ReadWorkCall(benchmark::State& state) {
  const std::string text = wide_call_text();
  for (auto _ : state) {
    if (!nomvel::ipc::work::work_call_size_gate(text)) state.SkipWithError("gated");
    auto call = nomvel::json::read<WorkCallV1>(text, nomvel::json::front_end);
    if (!call) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadWorkCall);

void BM_GateOversizeCall(benchmark::State& state) {
  // One byte past the bound, and not JSON at all: a parser would fail on the first byte, the gate never looks.
  const std::string text(nomvel::ipc::work::kWorkCallMaxBytes + 1, '{');
  for (auto _ : state) {
    auto gate = nomvel::ipc::work::work_call_size_gate(text);
    benchmark::DoNotOptimize(gate);
  }
}
BENCHMARK(BM_GateOversizeCall);

}  // namespace work_call_bench
