// One projection into a privileged web view as the shell sends them most: a window's items with 500 tabs (the JSON
// writing and the script text) and a short UI command, with the host's part stubbed to keeping the script's size.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/ipc/items.hpp"
#include "nomvel/ipc/tab.hpp"

namespace event_projection_bench {

using namespace nomvel;
using namespace nomvel::desktop;

class CountingHost final : public ProjectionHost {
 public:
  std::size_t bytes = 0;
  bool has_privileged_webview(std::string_view) override { return true; }
  std::optional<std::string> accept_script(std::string_view, std::string script) override {
    bytes += script.size();
    return std::nullopt;
  }
  void log_line(std::string_view) override {}
};

ipc::ItemsState items_with_tabs(std::size_t count) {
  ipc::ItemsState items;
  for (std::size_t i = 0; i < count; ++i) {
    ipc::TabView tab;
    tab.id = "01JAAAAAAAAAAAAAAAAAAA" + std::to_string(1000 + i);
    tab.title = "A page with a title of ordinary length - Example " + std::to_string(i);
    tab.url = "https://www.example.org/section/article-" + std::to_string(i) + "?ref=home";
    items.tabs.push_back(std::move(tab));
  }
  items.active = items.tabs.front().id;
  return items;
}

void BM_ProjectItems500Tabs(benchmark::State& state) {
  CountingHost host;
  const auto items = items_with_tabs(500);
  for (auto _ : state) benchmark::DoNotOptimize(project_items(host, "main", "nomvel:items", items));
  state.counters["script_bytes"] =
      benchmark::Counter(static_cast<double>(host.bytes) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProjectItems500Tabs);

void BM_ProjectUiCommand(benchmark::State& state) {
  CountingHost host;
  for (auto _ : state) {
    benchmark::DoNotOptimize(project_ui_command(host, "main", "nomvel:ui-command", "settings.about"));
  }
}
BENCHMARK(BM_ProjectUiCommand);

}  // namespace event_projection_bench
