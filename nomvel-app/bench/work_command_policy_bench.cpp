/*
 * Times evaluate_command_policy on a long line of paths and on `git log` beside a large
 * configuration file. Each benchmark builds its own scratch folder, which serves as both the
 * working folder and the single root.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/app/work_commands/policy.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_commands;

// A line of about 4,096 bytes with 200 path words, each resolved to its deepest existing ancestor.
void BM_PolicyTwoHundredPathWords(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  // Resolved first, because a temporary folder can lie behind a symbolic link and resolved paths
  // would then not begin with the root as spelled.
  const std::string root = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(root + "/src/module");
  std::string line = "cat";
  // The size test ends the loop first: "cat" with 10 words of 21 bytes, 90 of 22 and 79 of 23
  // makes 4,010 bytes and 179 paths.
  for (int i = 0; line.size() < 4'000 && i < 200; ++i) line += " src/module/file_" + std::to_string(i) + ".rs";
  const std::vector<std::string> roots{root};
  for (auto _ : state) {
    const CommandDecision decision = evaluate_command_policy(line, root, roots);
    benchmark::DoNotOptimize(decision);
  }
  state.counters["bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_PolicyTwoHundredPathWords);

// "git log" in a repository whose configuration is just within the 262,144 bytes read.
void BM_PolicyGitLogLargeConfiguration(benchmark::State& state) {
  nomvel::platform::ScratchDirectory scratch;
  const std::string root = std::filesystem::canonical(scratch.path()).string();
  std::filesystem::create_directories(root + "/.git");
  std::string config = "[core]\n\tbare = false\n";
  while (config.size() + 24 <= kPolicyConfigBytes) config += "[user]\n\tname = someone\n";
  // The text ends 1 to 23 bytes under the limit, as 23 bytes are added while 24 still fit. The
  // temporary stream closes the file at the end of this statement, before it is read.
  std::ofstream(root + "/.git/config") << config;
  const std::vector<std::string> roots{root};
  for (auto _ : state) {
    const CommandDecision decision = evaluate_command_policy("git log", root, roots);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_PolicyGitLogLargeConfiguration);

}  // namespace
