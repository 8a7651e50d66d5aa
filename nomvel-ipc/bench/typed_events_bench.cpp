// The start-up sequence of the front-end's bindings, whole: an empty builder describes the typed commands, then
// registers and describes the 34 typed events, each named record once.

#include <benchmark/benchmark.h>

#include "nomvel/ipc/command_signatures.hpp"
#include "nomvel/ipc/typed_events.hpp"

namespace typed_events_bench {

void BM_BuildTypedCommandsAndEvents(benchmark::State& state) {
  const nomvel::ipc::DescribeCommands describe = nomvel::ipc::signatures::collect_command_signatures;
  for (auto _ : state) {
    auto builder = nomvel::ipc::build_typed_commands(nullptr, describe);
    benchmark::DoNotOptimize(builder.events().size());
  }
}
BENCHMARK(BM_BuildTypedCommandsAndEvents)->Unit(benchmark::kMicrosecond);

}  // namespace typed_events_bench
