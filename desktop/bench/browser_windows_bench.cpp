// The window lookups every command admission and every event delivery pays, over a full table of eight browser
// windows: a label to its window, and a window to its web view's label.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/desktop/window_events.hpp"

namespace browser_windows_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// Windows 2 to 9, each opened and answered.
const BrowserWindowRegistry& full_table() {
  static BrowserWindowRegistry registry;
  static const bool filled = [] {
    for (std::uint64_t window = 2; window < 10; ++window) {
      BrowserWindowRegistry::Record record;
      record.set_up = true;
      record.chrome_initialized = true;
      (void)registry.admit_opening(window, std::move(record));
    }
    return true;
  }();
  (void)filled;
  return registry;
}

void BM_BrowserWindowForLabel(benchmark::State& state, std::string_view label) {
  const BrowserWindowRegistry& registry = full_table();
  for (auto _ : state) benchmark::DoNotOptimize(browser_window_for_label(&registry, label));
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_BrowserWindowForLabel, main, std::string_view("main"));
BENCHMARK_CAPTURE(BM_BrowserWindowForLabel, last_window, std::string_view("browser-9"));
BENCHMARK_CAPTURE(BM_BrowserWindowForLabel, leading_zero_refused, std::string_view("browser-09"));

// The label of a window as the chrome's event delivery finds it: the table's answer, then the label written.
void BM_WebviewLabelForWindow(benchmark::State& state) {
  const BrowserWindowRegistry& registry = full_table();
  for (auto _ : state) {
    for (std::uint64_t window = 2; window < 10; ++window) {
      if (registry.holds_open_window(window)) benchmark::DoNotOptimize(browser_window_label(window));
    }
  }
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 8), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WebviewLabelForWindow);

// The window a command concerns, over the same table, as every queued command pays it before its admission.
class ServedWindow final : public PanelHostWindow {
 public:
  std::optional<std::uint64_t> panel_host_window() const override { return 5; }
};

void BM_InvokingWindowOfCommand(benchmark::State& state, std::string_view label) {
  PrivilegedViewPolicy policy;
  policy.windows = std::shared_ptr<const BrowserWindowDirectory>(std::shared_ptr<void>(), &full_table());
  const ServedWindow panel;
  for (auto _ : state) benchmark::DoNotOptimize(invoking_window_of_command(policy, &panel, label));
  state.counters["lookups_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_InvokingWindowOfCommand, panel, std::string_view("panel"));
BENCHMARK_CAPTURE(BM_InvokingWindowOfCommand, last_window, std::string_view("browser-9"));
BENCHMARK_CAPTURE(BM_InvokingWindowOfCommand, unknown_label, std::string_view("settings"));

}  // namespace browser_windows_bench
