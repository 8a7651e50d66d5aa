// Reading and writing one execution record of a few hundred steps of buffered kinds with artifact data (near half
// a megabyte at 600 steps, a quarter at 300, so the pair shows the cost is linear), the same text parsed into a
// generic document tree as the baseline the record reader is measured against, and loading a Work's stored
// executions as the store does: the count and byte caps, the bounded checker with the 65,536-byte string limit,
// the reader and the row checks, for 8 and 16 executions of about 128 KiB each (16 make 2 MiB).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "large_execution.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "nomvel/core/work/bodies.hpp"
#include "nomvel/core/work/steps_json.hpp"
#include "nomvel/store/bounded_json.hpp"

namespace {

namespace work = nomvel::core::work;
using nomvel::store::test_support::kLargeExecutionId;
using nomvel::store::test_support::large_execution_json;
using Fact = work::runtime::WorkExecutionFact;

std::string execution_of_steps(std::int64_t steps) {
  return large_execution_json(static_cast<std::size_t>(steps), static_cast<std::size_t>(steps / 3));
}

void BM_ReadExecution(benchmark::State& state) {
  const std::string text = execution_of_steps(state.range(0));
  for (auto _ : state) {
    auto fact = nomvel::json::read<Fact>(text, nomvel::json::persisted);
    if (!fact) state.SkipWithError("the execution was refused");
    benchmark::DoNotOptimize(fact);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadExecution)->Arg(300)->Arg(600);

// The baseline: a generic parse of the same text into a document tree, with no record rules.
void BM_ParseExecutionDocument(benchmark::State& state) {
  const std::string text = execution_of_steps(state.range(0));
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) state.SkipWithError("the text did not parse");
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseExecutionDocument)->Arg(300)->Arg(600);

void BM_WriteExecution(benchmark::State& state) {
  const std::string text = execution_of_steps(state.range(0));
  const auto fact = nomvel::json::read<Fact>(text, nomvel::json::persisted);
  if (!fact) {
    state.SkipWithError("the execution was refused");
    return;
  }
  for (auto _ : state) {
    std::string written = nomvel::json::write(*fact);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WriteExecution)->Arg(300)->Arg(600);

void BM_LoadWorkExecutions(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  // About 128 KiB each.
  const std::vector<std::string> bodies(count, large_execution_json(150, 50));
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const auto& body : bodies) {
    sizes.push_back(body.size());
    total += body.size();
  }
  const work::WorkExecutionRow row{kLargeExecutionId, 2, "01J9ZQ0000000000000000SESS", 1000, 901000, 5, 900005};
  for (auto _ : state) {
    if (!work::check_execution_bodies(sizes)) state.SkipWithError("over the Work's caps");
    for (const auto& body : bodies) {
      if (!nomvel::store::check_bounded_json(body, work::kWorkExecutionStringBytes)) state.SkipWithError("unbounded");
      auto fact = nomvel::json::read<Fact>(body, nomvel::json::persisted);
      if (!fact || !work::check_execution_row(*fact, row)) state.SkipWithError("the execution was refused");
      benchmark::DoNotOptimize(fact);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(total));
  state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_LoadWorkExecutions)->Arg(8)->Arg(16);

}  // namespace
