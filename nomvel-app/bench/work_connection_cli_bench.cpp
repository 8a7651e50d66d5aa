/*
 * Times the reading of a child's output up to its bound, and the search for known app hosts in a
 * long text. The first starts a new shell in every iteration, while the second searches one text
 * built beforehand.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/app/work_commands/connection_cli.hpp"
#include "nomvel/app/work_commands/sites.hpp"
#include "nomvel/platform/process_job.hpp"

namespace {

using namespace nomvel::app::work_commands;

// A child printing the whole 2 MiB bound of standard output, read to the end with its exit (the spawn included).
void BM_ConnectionCliReadsTwoMebibytes(benchmark::State& state) {
  nomvel::platform::CommandSetup setup;
  setup.error_pipe = true;
  // 2 x 1,048,576 bytes, written out as a number; it has to equal kCliOutputBytes, which the size
  // check below compares with.
  const std::vector<std::string> argv{"/bin/sh", "-c", "head -c 2097152 /dev/zero"};
  for (auto _ : state) {
    auto child = nomvel::platform::start_command_job(argv, setup);
    if (!child) {
      state.SkipWithError("no child");
      return;
    }
    // The 30 seconds are counted anew for each child, so a long benchmark does not use up a shared
    // deadline.
    const auto run = run_connection_cli(*child, nomvel::platform::real_clock().now() + std::chrono::seconds(30));
    if (!run || run->output.size() != kCliOutputBytes) {
      state.SkipWithError("short run");
      return;
    }
    benchmark::DoNotOptimize(run->output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kCliOutputBytes));
}
BENCHMARK(BM_ConnectionCliReadsTwoMebibytes)->Unit(benchmark::kMillisecond);

// 64 KiB of prose that names a few apps among many ordinary words.
void BM_KnownAppHostsInSixtyFourKibibytes(benchmark::State& state) {
  std::string text;
  const std::string_view filler = "Please check the quarterly figures with the team before the meeting on Friday. ";
  while (text.size() < 65'536) {
    text += filler;
    // The filler has 79 bytes and this sentence 40. The size is first a multiple of 7 at 553,
    // after seven fillers, and then again after each further one (593 + 79 = 672).
    if (text.size() % 7 == 0) text += "See notion and slack.com for the notes. ";
  }
  // The loop runs past the size, so the text is cut to exactly the byte count reported below, even
  // within a word.
  text.resize(65'536);
  for (auto _ : state) {
    auto hosts = known_app_hosts_in_text(text);
    benchmark::DoNotOptimize(hosts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65'536);
}
BENCHMARK(BM_KnownAppHostsInSixtyFourKibibytes);

}  // namespace
