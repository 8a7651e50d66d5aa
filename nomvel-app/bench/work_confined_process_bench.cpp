/*
 * Times the output of a child process on its way to a receiving loop. Each iteration spawns a new
 * child, so its start is part of the time. The byte total is checked at the end, so lost output
 * stops the benchmark and does not pass as a faster run.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work_commands/confined_process.hpp"

namespace {

using namespace nomvel::app::work_commands;

// 67,108,864 bytes, used both as the count given to the command and as the total expected back.
constexpr std::int64_t kConfinedBenchBytes = 64 << 20;

// 64 MiB from a command through the reader thread and the channel of 8 chunks of 8 KiB, to the end of the output.
void BM_SixtyFourMebibytesThroughTheOutputChannel(benchmark::State& state) {
  SpawnRequest request;
  request.working_folder = "/";
  request.program = "/usr/bin/head";
  request.arguments = {"-c", std::to_string(kConfinedBenchBytes), "/dev/zero"};
  CommandJobRegistry registry;
  for (auto _ : state) {
    auto spawned = spawn_confined_process(request, registry);
    if (!spawned) {
      state.SkipWithError("no command");
      return;
    }
    std::int64_t total = 0;
    // Ends when recv() has nothing more or when an item holds no chunk; the total below judges
    // both cases.
    while (auto item = spawned->output().recv()) {
      if (!item->has_value()) break;
      total += static_cast<std::int64_t>((*item)->size());
    }
    if (total != kConfinedBenchBytes) {
      state.SkipWithError("short output");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kConfinedBenchBytes);
}
BENCHMARK(BM_SixtyFourMebibytesThroughTheOutputChannel)->Unit(benchmark::kMillisecond);

}  // namespace
