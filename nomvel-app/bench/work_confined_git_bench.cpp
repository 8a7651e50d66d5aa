/*
 * Times `git status` in a confined work copy, and apart from that the taking and releasing of a
 * worker slot. The first needs its setup in order: the copy is prepared, Git is installed into it,
 * three Git commands make the baseline, and then the status runs are timed. One clock serves the
 * preparation and all the runs.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/app/work_commands/workers.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace {

using namespace nomvel::app::work_commands;

// Turns the coroutine into a plain call: a context of its own runs until the work is done, and the
// callback leaves the result in a local. If run() returns without that callback, the answer is a
// failure.
CommandResult confined_git_bench_run(WorkCopyRunContext context, GitCommandIndex row) {
  asio::io_context io;
  std::optional<CommandResult> answer;
  asio::co_spawn(io, run_confined_command(context, row), [&](std::exception_ptr, CommandResult result) {
    answer = std::move(result);
  });
  io.run();
  return answer.value_or(std::unexpected(RunnerFailure::OperationFailed));
}

// One confined `git status` over a committed copy of 2,000 files: the profile and grant walk, the sandboxed start,
// the run under its ticks, the job ended and the exit confirmed.
void BM_ConfinedGitStatusOverTwoThousandFiles(benchmark::State& state) {
  // Asked first, so that a machine without the sandbox reports that reason and not a failed
  // baseline.
  if (const auto missing = nomvel::platform::sandbox::sandbox_missing_reason(); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  nomvel::platform::ScratchDirectory scratch;
  RunDeadlineClock clock{RunLimit{600, 0}};
  WorkCopyFiles files;
  for (int i = 0; i < 2'000; ++i) {
    // Spreads the files over 20 folders of 100, 1 KiB each; file 45 becomes src/m5/f45.
    files.emplace("src/m" + std::to_string(i % 20) + "/f" + std::to_string(i), std::string(1'024, 'c'));
  }
  auto copy = prepare_protected_work_copy(std::move(files), true, work_copy_continue(clock),
                                          WorkCopyPlace{scratch.path(), {}, std::nullopt});
  if (!copy || install_system_git(*copy) != RunnerFailure::Done) {
    state.SkipWithError("no copy with Git");
    return;
  }
  const WorkCopyRunContext context{*copy, *clock.stop_flag(), clock};
  // The order matters: adding needs a repository, and the commit records what was added.
  for (const GitCommandIndex row : {GitCommandIndex::Init, GitCommandIndex::AddAll, GitCommandIndex::CommitBaseline}) {
    if (!confined_git_bench_run(context, row)) {
      state.SkipWithError("the baseline could not be made");
      return;
    }
  }
  for (auto _ : state) {
    const auto ran = confined_git_bench_run(context, GitCommandIndex::Status);
    // A run can fail to give an answer, or answer that the command itself failed; both end the
    // benchmark.
    if (!ran || !ran->success) state.SkipWithError("status failed");
  }
}
BENCHMARK(BM_ConfinedGitStatusOverTwoThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(10);

// One thread gives its slot back before it takes the next, so at most one is out and the unchecked
// dereference has a value.
void BM_TakeAndReleaseAnUncontendedSlot(benchmark::State& state) {
  const auto pool = std::make_shared<WorkerSlotPool>(kSharedWorkerSlots);
  for (auto _ : state) {
    auto slot = take_worker_slot(pool);
    benchmark::DoNotOptimize(slot.has_value());
    release_worker_slot(std::move(*slot), RunnerFailure::Done);
  }
}
BENCHMARK(BM_TakeAndReleaseAnUncontendedSlot);

}  // namespace
