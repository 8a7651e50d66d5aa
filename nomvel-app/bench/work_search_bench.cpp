#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "nomvel/app/work_computer/search.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_computer;
namespace fs = std::filesystem;

// A tree of 60,000 entries: 300 folders of 199 files and a ".gitignore" each, the rules differing from folder to
// folder so that every ignore file is built, and every path tested against every folder above it. Listing and
// handing out each cost a step, so the walk ends at its 60,000-step limit about half way through.
void BM_WalkSixtyThousandEntriesWithIgnoreFiles(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string root = scratch / "tree";
  for (int folder = 0; folder < 300; ++folder) {
    const std::string path = root + "/d" + std::to_string(folder / 30) + "/e" + std::to_string(folder);
    fs::create_directories(path);
    std::ofstream(path + "/.gitignore") << "*.log\n!keep-" << folder << ".log\nbuild-" << folder << "/\n";
    for (int file = 0; file < 199; ++file) std::ofstream(path + "/f" + std::to_string(file) + ".txt") << file;
  }
  std::size_t walked = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    FolderWalk walk = start_folder_walk(root);
    walked = 0;
    while (next_walked_file(walk)) ++walked;
    steps = walk.steps();
    benchmark::DoNotOptimize(walked);
  }
  // A step is one listed entry or one file handed out: what the walk's limits count.
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(walked), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["steps_per_second"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalkSixtyThousandEntriesWithIgnoreFiles)->Unit(benchmark::kMillisecond);

// `grep` in lines output over 2,000 files of 64 KiB, a few matches in each.
void BM_GrepTwoThousandFilesOf64KiB(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string root = scratch / "files";
  fs::create_directories(root);
  std::string text;
  for (int line = 0; text.size() < 64 * 1024; ++line) {
    text += line % 500 == 0 ? "let needle = compute(value);\n" : "let ordinary = other_function(value, 42);\n";
  }
  text.resize(64 * 1024);
  for (int i = 0; i < 2'000; ++i) std::ofstream(root + "/f" + std::to_string(i) + ".rs") << text;
  const GrepRequest request{"needle\\s*=", std::nullopt, false, GrepOutput::Lines, 2};
  for (auto _ : state) {
    auto listing = search_file_contents(root, request);
    if (!listing || listing->total == 0) state.SkipWithError("the search failed");
    benchmark::DoNotOptimize(listing);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2'000 * 64 * 1024);
}
BENCHMARK(BM_GrepTwoThousandFilesOf64KiB)->Unit(benchmark::kMillisecond);

// Compiling a 256-byte pattern of alternatives and classes.
void BM_CompileTwoHundredFiftySixBytePattern(benchmark::State& state) {
  std::string pattern = "(?:w0[a-z]+\\d)";
  for (int i = 1; pattern.size() + 20 <= 256; ++i) pattern += "|(?:w" + std::to_string(i) + "[a-z]+\\d)";
  pattern += '|';
  pattern.append(256 - pattern.size(), 'z');
  for (auto _ : state) {
    auto regex = compile_search_regex(pattern, false);
    if (!regex) state.SkipWithError("the pattern did not compile");
    benchmark::DoNotOptimize(regex);
  }
}
BENCHMARK(BM_CompileTwoHundredFiftySixBytePattern)->Unit(benchmark::kMicrosecond);

}  // namespace
