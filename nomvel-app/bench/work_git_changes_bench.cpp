/*
 * Times the Git change inspection alone and then the whole diff run, on a repository made with the
 * git command line. The fixture commits and packs the files first and changes the selected ones
 * afterwards, so the index and the working tree differ in just those. Both benchmarks stop with an
 * error if the repository could not be made, and the diff also if the sandbox is missing.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/work_commands/git_changes.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace {

using namespace nomvel::app::work_commands;
namespace fs = std::filesystem;

// A repository of 10,000 indexed files packed into one pack, 64 of them of 64 KiB with a changed working version.
struct GitChangesBenchRepository {
  nomvel::platform::ScratchDirectory scratch;
  // The scratch path is resolved while it exists and "/repo" is added after, so the root holds no
  // symbolic links. It needs scratch to be declared above it.
  std::string root = fs::canonical(scratch.path()).string() + "/repo";
  nomvel::app::work_files::WorkFolderGrants grants;
  std::vector<std::string> selected;
  bool made = false;

  GitChangesBenchRepository() {
    fs::create_directories(root);
    std::string sixty_four_kib;
    // 63 letters and a newline, 1,024 times, make 65,536 bytes.
    for (int line = 0; line < 1'024; ++line) sixty_four_kib += std::string(63, 'a' + line % 26) + "\n";
    for (int i = 0; i < 10'000; ++i) {
      // Spreads the files over 100 folders of 100: file 137 is d37/f137.txt. The first 64, the
      // selected ones, each fall in a different folder.
      const std::string path = "d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
      fs::create_directories(fs::path(root + "/" + path).parent_path());
      // 1,024 lines of 64 bytes: the diff of an appended line stays far inside the output bound.
      std::ofstream(root + "/" + path) << (i < 64 ? sixty_four_kib : "small " + path + "\n");
      if (i < 64) selected.push_back(path);
    }
    // System and global configuration are shut out and the identity is given here, so the result
    // does not depend on the machine's own Git setup.
    const std::string git = "cd '" + root +
                            "' && env GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=b "
                            "-c user.email=b@bench.invalid ";
    // The commands are chained, so made is true only if every one of them succeeded.
    made = std::system((git + "init -q && " + git + "add -A && " + git + "commit -q -m base && " + git +
                        "repack -a -d -q && " + git + "prune")
                           .c_str()) == 0;
    // Appended after the commit, so each selected file is 65,544 bytes on disk against 65,536 in
    // the index.
    for (const std::string& path : selected) std::ofstream(root + "/" + path, std::ios::app) << "changed\n";
    grants = {{root}, {root}, {}};
  }
};

void BM_InspectSixtyFourSelectedFilesOfATenThousandEntryIndex(benchmark::State& state) {
  GitChangesBenchRepository repository;
  if (!repository.made) {
    state.SkipWithError("no repository");
    return;
  }
  for (auto _ : state) {
    auto inspection = inspect_git_changes(repository.grants, repository.root, repository.selected,
                                          std::make_shared<RunStopFlag>());
    if (!inspection) state.SkipWithError(std::string(git_inspection_message(inspection.error())).c_str());
    benchmark::DoNotOptimize(inspection);
  }
  // Both versions of each file are counted, without the 8 appended bytes: 8,388,608 bytes a pass.
  state.SetBytesProcessed(state.iterations() * 64 * 2 * 65'536);
}
BENCHMARK(BM_InspectSixtyFourSelectedFilesOfATenThousandEntryIndex)->Unit(benchmark::kMillisecond);

// The whole diff: inspection, the copy, the four baseline runs and the diff in the sandbox, the re-verification and
// the copy's removal.
void BM_GitChangesDiffOfSixtyFourFiles(benchmark::State& state) {
  // Tested before the fixture, so a machine without the sandbox does not build 10,000 files for
  // nothing.
  if (const auto missing = nomvel::platform::sandbox::sandbox_missing_reason(); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  GitChangesBenchRepository repository;
  if (!repository.made) {
    state.SkipWithError("no repository");
    return;
  }
  for (auto _ : state) {
    // A new clock for each pass, so that no run uses up the time of the next.
    RunDeadlineClock clock{RunLimit{600, 0}};
    asio::io_context io;
    std::optional<GitResult<CommandOutcome>> answer;
    asio::co_spawn(io,
                   run_git_changes(GitChangesRequest{repository.grants, repository.root, repository.selected,
                                                     GitChangesOperation::Diff, clock}),
                   [&](std::exception_ptr, GitResult<CommandOutcome> result) { answer = std::move(result); });
    io.run();
    // An empty answer means the coroutine never delivered a result; an answer holding an error
    // gives its own message.
    if (!answer || !*answer) {
      state.SkipWithError(answer ? std::string(git_inspection_message(answer->error())).c_str() : "no answer");
    }
  }
}
BENCHMARK(BM_GitChangesDiffOfSixtyFourFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
