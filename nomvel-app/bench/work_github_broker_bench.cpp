#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "nomvel/app/work_commands/github_broker.hpp"
#include "nomvel/app/work_commands/python_runner.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace {

namespace broker_bench = nomvel::app::work_commands;

// The largest head the broker reads: the request line, the host and one long header.
void BM_BrokerRequestHeadOfEightKiB(benchmark::State& state) {
  const std::string token(32, 'a');
  std::string head = "GET /" + token + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Pad: ";
  head += std::string(broker_bench::kBrokerHeadBytesMax - head.size() - 4, 'p') + "\r\n\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(broker_bench::check_broker_request_head(head, token, broker_bench::kBrokerPort));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(head.size()));
}
BENCHMARK(BM_BrokerRequestHeadOfEightKiB);

// Two bodies of about 60 KiB, equal but for their key order: what the echo check compares at its largest.
void BM_BrokerEchoOfSixtyKiB(benchmark::State& state) {
  nlohmann::json a = nlohmann::json::array();
  while (a.dump().size() < 60'000) {
    a.push_back({{"id", a.size()}, {"name", "item-" + std::to_string(a.size())}, {"score", 0.5}, {"tags", {"x", "y"}}});
  }
  const nlohmann::json b = nlohmann::json::parse(a.dump(2));
  for (auto _ : state) benchmark::DoNotOptimize(broker_bench::broker_json_equal(a, b));
}
BENCHMARK(BM_BrokerEchoOfSixtyKiB);

// One run of a one-test module end to end: the reads, the copy with the interpreter, the sandboxed start, the
// confined run, the copy removed and the folder compared.
void BM_PythonRunOfOneTestModule(benchmark::State& state) {
  if (const auto missing = nomvel::platform::sandbox::sandbox_missing_reason(); !missing.empty()) {
    state.SkipWithError(missing.c_str());
    return;
  }
  nomvel::platform::ScratchDirectory scratch;
  std::filesystem::create_directories(scratch / "granted");
  std::filesystem::create_directories(scratch / "copies");
  std::ofstream(scratch / "granted/test_one.py")
      << "import unittest\n\nclass One(unittest.TestCase):\n    def test_one(self):\n        pass\n";
  const nomvel::app::work_files::WorkFolderGrants grants{{scratch / "granted"}, {scratch / "granted"}, {}};
  const std::vector<std::string> tests = {"test_one.py"};
  for (auto _ : state) {
    broker_bench::RunDeadlineClock clock{broker_bench::RunLimit{600, 0}};
    auto selection = broker_bench::select_python_tests(tests, {});
    asio::io_context io;
    std::optional<broker_bench::CommandResult> answer;
    asio::co_spawn(io,
                   broker_bench::run_python_tests(
                       scratch / "granted", *selection,
                       broker_bench::PythonRunContext{
                           grants, clock, std::nullopt, {}, broker_bench::WorkCopyPlace{scratch / "copies", {}, {}}}),
                   [&](std::exception_ptr, broker_bench::CommandResult result) { answer = std::move(result); });
    io.run();
    if (!answer || !*answer || (*answer)->exit_code != 0) state.SkipWithError("the run failed");
  }
}
BENCHMARK(BM_PythonRunOfOneTestModule)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
