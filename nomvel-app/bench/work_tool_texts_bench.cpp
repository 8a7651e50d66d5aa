/*
 * Times the text work behind the computer tools: summarising a large test capture, picking the
 * error excerpt out of the same capture, and building the tool catalogue. The two capture
 * benchmarks make their text once before the loop and report throughput from its full length,
 * while the catalogue needs no input and is built and destroyed on every pass.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_computer/test_summary.hpp"

namespace {

using namespace nomvel::app::work_computer;

// 262,144 bytes of mixed runner output, the size of a full capture: compiler noise, a cargo failure with its panic,
// pytest and go lines, and the closing result lines, so that every recogniser and the error-line scan run over it.
std::string mixed_runner_output() {
  std::string text;
  // The size is tested only before a line is added, so the text ends slightly past the bound and
  // is cut back after the loop.
  for (int n = 0; text.size() < 262'144; ++n) {
    switch (n % 8) {
      case 0: text += "   Compiling crate_" + std::to_string(n) + " v0.1.0 (/work/proj/crates/crate)\n"; break;
      case 1: text += "test module_" + std::to_string(n) + "::case ... ok\n"; break;
      case 2: text += "tests/test_mod.py::test_case_" + std::to_string(n) + " PASSED\n"; break;
      case 3: text += "--- PASS: TestCase" + std::to_string(n) + " (0.00s)\n"; break;
      case 4: text += "    warning: unused variable `value` in function body at line " + std::to_string(n) + "\n"; break;
      case 5: text += "ok  \texample.com/pkg/sub" + std::to_string(n) + "\t0.012s\n"; break;
      case 6: text += std::string(120, 'a' + n % 26) + "\n"; break;
      default: text += "running 12 tests\n"; break;
    }
    // Lines average about 50 bytes, so this failure lands roughly a third of the way in, with
    // ordinary output on both sides.
    if (n == 1'500) text += "test module::broken ... FAILED\nthread 'main' panicked at src/lib.rs:10:5\n";
  }
  text.resize(262'144);
  // Added after the cut so that the result line stays whole, which leaves the text a little over
  // 262,144 bytes. The leading newline ends whatever line the cut broke off.
  text += "\ntest result: FAILED. 4100 passed; 1 failed; 3 ignored; 0 measured\n";
  return text;
}

void BM_SummarizeFullCapture(benchmark::State& state) {
  const std::string output = mixed_runner_output();
  for (auto _ : state) {
    auto summary = summarize_test_output(output);
    if (!summary) state.SkipWithError("no summary");
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_SummarizeFullCapture)->Unit(benchmark::kMillisecond);

void BM_ErrorExcerptFullCapture(benchmark::State& state) {
  const std::string output = mixed_runner_output();
  for (auto _ : state) {
    std::string excerpt = error_excerpt(output);
    benchmark::DoNotOptimize(excerpt);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_ErrorExcerptFullCapture)->Unit(benchmark::kMillisecond);

void BM_BuildComputerToolCatalogue(benchmark::State& state) {
  for (auto _ : state) {
    auto tools = computer_tool_catalogue();
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_BuildComputerToolCatalogue)->Unit(benchmark::kMicrosecond);

}  // namespace
