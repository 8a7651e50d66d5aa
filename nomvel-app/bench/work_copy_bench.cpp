#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/app/work_commands/output.hpp"
#include "nomvel/app/work_commands/work_copy.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_commands;

// 64 MiB of a command's output in 8 KiB reads: the head, the ring and the running digest.
void BM_CaptureSixtyFourMebibytesInReads(benchmark::State& state) {
  const std::string chunk(8'192, 'o');
  for (auto _ : state) {
    CommandOutputRecorder capture;
    for (int i = 0; i < 8'192; ++i) append_command_output(capture, chunk);
    benchmark::DoNotOptimize(capture.total());
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1'048'576);
}
BENCHMARK(BM_CaptureSixtyFourMebibytesInReads)->Unit(benchmark::kMillisecond);

// The step's record from a full capture: 262,144 bytes decoded, screened and cut to 16,384.
void BM_CollectAFullCapture(benchmark::State& state) {
  CommandOutputRecorder capture;
  std::string line = "compiling module 0042 ... ok\r\n";
  for (std::size_t written = 0; written < 300'000; written += line.size()) append_command_output(capture, line);
  for (auto _ : state) benchmark::DoNotOptimize(collect_command_output(capture));
}
BENCHMARK(BM_CollectAFullCapture)->Unit(benchmark::kMicrosecond);

// A copy of 2,000 files of 16 KiB prepared with the Git attributes and removed again.
void BM_PrepareACopyOfTwoThousandFiles(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  WorkCopyFiles files;
  for (int i = 0; i < 2'000; ++i)
    files.emplace("src/m" + std::to_string(i % 20) + "/f" + std::to_string(i), std::string(16'384, 'c'));
  const WorkCopyContinue go = [] { return RunnerFailure::Done; };
  const WorkCopyPlace place{scratch.path(), {}, std::nullopt};
  for (auto _ : state) {
    auto copy = prepare_protected_work_copy(files, true, go, place);
    if (!copy) state.SkipWithError("the copy failed");
  }
}
BENCHMARK(BM_PrepareACopyOfTwoThousandFiles)->Unit(benchmark::kMillisecond);

}  // namespace
