// The Extensions page's list as `build_extension_views` makes it: 64 catalog entries, each with its prepared
// package's manifest on disk (read once per entry per list), half of them with a run status. Reports the time of
// one whole list.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/platform/fakes.hpp"

namespace extension_views_bench {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;

constexpr int kEntries = 64;

// A 32-letter extension id ("a" to "p") of the number.
std::string id_of(int number) {
  std::string id(32, 'a');
  for (int i = 0; i < 8; ++i) id[31 - i] = static_cast<char>('a' + ((number >> (4 * i)) & 0xf));
  return id;
}

void BM_BuildExtensionViews(benchmark::State& state) {
  platform::ScratchDirectory scratch;
  const fs::path root = fs::path(scratch.path()) / "webext";
  const core::ids::ProfileId profile(*core::parse_canonical_ulid("01HZX3K5Q8M4N7P2R9S6T1V0WY"));
  std::vector<ExtensionCatalogEntry> entries;
  std::vector<app::ExtensionRunStatus> statuses;
  for (int i = 0; i < kEntries; ++i) {
    ExtensionCatalogEntry entry;
    const core::Ulid install = *core::parse_canonical_ulid(core::new_time_ordered_id());
    entry.install = core::format_ulid(install);
    entry.id = id_of(i);
    entry.name = "Extension " + std::to_string(i);
    entry.version = "1.0." + std::to_string(i);
    entry.enabled = true;
    entry.package = "pkg-" + entry.install;
    entry.hosts = {"https://a.test/*"};
    const fs::path package = root / "packages" / entry.id / entry.package;
    fs::create_directories(package);
    std::ofstream(package / "manifest.json")
        << R"({"manifest_version":3,"name":"E","version":"1.0","permissions":["tabs","storage"],)"
           R"("host_permissions":["https://a.test/*"],"options_ui":{"page":"options.html"}})";
    if (i % 2 == 0) statuses.push_back({install, app::ExtensionRunState::Running, {}});
    entries.push_back(std::move(entry));
  }
  for (auto _ : state) {
    auto views = build_extension_views(profile, entries, statuses, true, root);
    benchmark::DoNotOptimize(views.data());
  }
}
BENCHMARK(BM_BuildExtensionViews)->Unit(benchmark::kMicrosecond);

}  // namespace extension_views_bench
