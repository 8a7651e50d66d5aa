// The desktop's small services at the sizes they meet: the default-browser lookup over a desktop's six mimeapps
// lists, one memory level read, the tail of a 10 MiB log and the extension list's answer of 64 views.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "nomvel/desktop/desktop_integration.hpp"
#include "nomvel/desktop/diagnostic_report.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/memory_pressure.hpp"

namespace desktop_services_bench {

using namespace nomvel;
using namespace nomvel::desktop;

// Four independent cases share no state, and each prepares its input ahead of its timed loop, so
// that the loop holds little but the call under measurement. The lookup and the log tail read real
// files from a scratch folder, which has to live as long as the loop does. The memory read needs
// no preparation and asks the running system each time. The last case times a round trip, writing
// a whole list of views as JSON before reading any of it back.
void BM_DefaultBrowserLookupSixLists(benchmark::State& state) {
  platform::ScratchDirectory folder;
  DesktopIntegration integration;
  // The roots set here lie in the scratch folder, so the lists written below do not touch the
  // user's own.
  integration.config_home = folder / "config";
  integration.config_dirs = {folder / "etc"};
  integration.data_home = folder / "data";
  integration.desktops = {"gnome"};
  integration.registration_name = "Nomvel";
  // Every list holds other types; the handler of the web schemes is in the last one read.
  const auto lists = mimeapps_lists(integration);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // An output stream does not create missing folders; without this the list would silently not
    // be written.
    std::filesystem::create_directories(std::filesystem::path(lists[i]).parent_path());
    std::ofstream out(lists[i]);
    out << "[Default Applications]\n";
    for (int type = 0; type < 40; ++type) out << "application/x-type-" << type << "=other.desktop\n";
    // With six lists only index 5 gets these lines, so a lookup cannot end early on a match in an
    // earlier list.
    if (i + 1 == lists.size()) out << "x-scheme-handler/http=Nomvel.desktop\nx-scheme-handler/https=Nomvel.desktop\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_default_browser_status(integration));
  // Shows the real number of lists, should `mimeapps_lists` come to return more or fewer than the
  // case's name says.
  state.counters["lists"] = static_cast<double>(lists.size());
}
BENCHMARK(BM_DefaultBrowserLookupSixLists);

void BM_MemoryLevelRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::read_memory_pressure());
}
BENCHMARK(BM_MemoryLevelRead);

void BM_LogTailOfTenMiB(benchmark::State& state) {
  platform::ScratchDirectory folder;
  const std::string path = folder / "nomvel.log";
  {
    // Binary mode keeps the newline one byte, so `written` matches the file. The line has 76
    // bytes, so the loop stops after 137,971 whole lines, 36 bytes past 10 MiB. The enclosing
    // block closes the stream, which flushes its buffer before the first read.
    std::ofstream out(path, std::ios::binary);
    const std::string line = "2026-12-31T12:00:00Z shell: a line of the diagnostic log of ordinary length\n";
    for (std::size_t written = 0; written < 10u * 1024 * 1024; written += line.size()) out << line;
  }
  for (auto _ : state) benchmark::DoNotOptimize(read_log_tail(path));
}
BENCHMARK(BM_LogTailOfTenMiB);

void BM_WebExtensionViewsWriteAndRead(benchmark::State& state) {
  WebExtensionView view;
  view.profile_id = "01J0000000000000000000000A";
  view.install_id = "01J0000000000000000000000B";
  view.id = "abcdefghijklmnopabcdefghijklmnop";
  view.name = "An extension";
  view.version = "1.2.3";
  view.description = "What it does, in a sentence of ordinary length.";
  view.state = "running";
  view.access = "sites";
  view.sites = {"https://example.com", "https://example.org"};
  view.warnings = {"Read and change your data on two sites"};
  // Made once, so the timed loop does not pay for the vector itself.
  std::vector<std::string> written(64);
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (auto& text : written) {
      text = json::write(view);
      bytes += text.size();
    }
    for (const auto& text : written) benchmark::DoNotOptimize(json::read<WebExtensionView>(text, json::persisted));
    benchmark::DoNotOptimize(bytes);
  }
  // An item is one view both written and read.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_WebExtensionViewsWriteAndRead);

}  // namespace desktop_services_bench
