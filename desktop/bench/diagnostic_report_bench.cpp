// The diagnostic report once its parts are in: the rows built and formatted and the log's last lines redacted, as
// many as a long-running program's log tail holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/desktop/diagnostic_report.hpp"

namespace diagnostic_report_bench {

using namespace nomvel::desktop;

void BM_DiagnosticReport(benchmark::State& state) {
  const ReportFacts facts{"1.0.8-beta.2", "1.0.8-beta.2", "0123456789abcdef0123456789abcdef01234567", 93'784,
                          "Debian GNU/Linux 12 (bookworm) (x64)", "131.0.6778.85", "2 displays: 1920 x 1080, 2560 x 1440",
                          "no filter lists in this build; list downloads allowed"};
  std::vector<std::string> lines;
  for (int i = 0; i < state.range(0); ++i) {
    lines.push_back(i % 2 == 0 ? "voice: take=" + std::to_string(i) + " phase=start engine=open_ai fault=busy"
                               : "navigation: url=https://example.com/a?q=" + std::to_string(i) + " took=12");
  }
  const auto created = std::chrono::system_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(build_diagnostic_report(diagnostic_rows(facts), lines, created));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagnosticReport)->Arg(0)->Arg(2'000);

}  // namespace diagnostic_report_bench
