// Reading one Work call of nearly the largest admitted size, as the command reads its argument, and refusing an
// oversized one at the gate, which must cost no parsing whatever the text holds. Past the gate's bound, the reader's
// own rate: a mebibyte of table cells read whole beside its key-ordered copy alone, and the cost of nesting, which
// must grow with the depth and no faster.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/core/work/document_objects.hpp"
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

// An edit of a table artifact of 100 rows of 100 cells, about 1 MiB of call text.
std::string table_edit_text() {
  namespace core_work = nomvel::core::work;
  nomvel::ipc::work::WorkCommandV1 command;
  command.work = *core_work::ids::WorkId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5W6");
  command.command = *core_work::ids::WorkCommandId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5C0");
  core_work::WorkTableData table;
  for (int c = 0; c < 100; ++c) table.columns.push_back("column " + std::to_string(c));
  for (int r = 0; r < 100; ++r) {
    auto& row = table.rows.emplace_back();
    for (int c = 0; c < 100; ++c)
      row.push_back("cell " + std::to_string(r) + "/" + std::to_string(c) + std::string(90, 'x'));
  }
  core_work::runtime::intent::EditArtifact edit;
  edit.execution = *core_work::ids::WorkExecutionId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5E0");
  edit.artifact = *core_work::ids::WorkArtifactId::parse_canonical("01HZX3K7M8N9P0Q1R2S3T4V5A0");
  edit.data = std::move(table);
  command.intent = std::move(edit);
  return nomvel::json::write(WorkCallV1(nomvel::ipc::work::work_call::Execute{command}));
}

void BM_ReadTableEditCall(benchmark::State& state) {
  const std::string text = table_edit_text();
  for (auto _ : state) {
    auto call = nomvel::json::read<WorkCallV1>(text, nomvel::json::front_end);
    if (!call) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadTableEditCall);

void BM_KeyOrderTableEditCall(benchmark::State& state) {
  const std::string text = table_edit_text();
  for (auto _ : state) {
    auto ordered = nomvel::json::key_ordered_text(text);
    if (!ordered) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(ordered);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_KeyOrderTableEditCall);

// A call whose argument nests objects `depth` deep, up to the reader's budget, under a key the command does not name:
// it is refused for that key once the whole text was taken (key-ordered, and the call's object checked whole), so
// the time is the nesting's alone.
void BM_ReadNestedCall(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  std::string nested;
  for (std::size_t i = 0; i < depth; ++i) nested += R"({"b":1,"a":)";
  nested += "0";
  nested.append(depth, '}');
  const std::string text = R"({"kind":"execute","command":{"version":1,"x":)" + nested + "}}";
  for (auto _ : state) {
    auto call = nomvel::json::read<WorkCallV1>(text, nomvel::json::front_end);
    benchmark::DoNotOptimize(call);
  }
  state.SetComplexityN(static_cast<std::int64_t>(depth));
}
BENCHMARK(BM_ReadNestedCall)->RangeMultiplier(2)->Range(8, 120)->Complexity(benchmark::oN);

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
