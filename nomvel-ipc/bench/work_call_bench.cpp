// Reading one Work call of nearly the largest admitted size, as the command reads its argument, and refusing an
// oversized one at the gate, which must cost no parsing whatever the text holds.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/ipc/work.hpp"

namespace work_call_bench {

namespace core_work = nomvel::core::work;
using nomvel::ipc::work::WorkCallV1;

// An approval of a wide plan: many nodes, each with its capability and limits, filled to just under 256 KiB.
std::string wide_approval() {
  nomvel::ipc::work::WorkCommandV1 command;
  command.work = *core_work::ids::WorkId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5W6");
  command.command = *core_work::ids::WorkCommandId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5C0");
  core_work::runtime::WorkExecutionSpec spec;
  spec.request = "Compare the three laptops the person shortlisted and draft a summary";
  std::string text;
  std::optional<core_work::ids::WorkPlanNodeId> parent;
  for (;;) {
    auto& node = spec.nodes.emplace_back();
    node.node = core_work::ids::WorkPlanNodeId::generate();
    node.parent = parent;
    parent = node.node;
    node.capability = core_work::runtime::capability::Synthesize{};
    node.limits = {4000, 1'000'000, 30, 900, 2};
    command.intent = core_work::runtime::intent::Approve{spec};
    std::string next = nomvel::json::write(WorkCallV1(nomvel::ipc::work::work_call::Execute{command}));
    if (next.size() > 256 * 1024) break;
    text = std::move(next);
  }
  return text;
}

void BM_ReadWorkCall(benchmark::State& state) {
  const std::string text = wide_approval();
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
