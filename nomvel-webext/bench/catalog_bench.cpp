/*
 * Times three operations on extensions: parsing a catalog's text, deriving the compat key from
 * host scripts and sites, and finding the longest relative path under a folder. Each benchmark
 * builds its input before the timed loop, so the cost of building it is not measured. Results go
 * through DoNotOptimize, which keeps the compiler from dropping calls whose values nobody uses.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/webext/catalog.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace {

namespace catalog_bench = nomvel::webext;

// A catalog of 1,000 entries as the writer writes it, each with its permissions, hosts and a small icon.
std::string catalog_bench_text() {
  std::vector<catalog_bench::CatalogEntry> entries(1000);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    catalog_bench::CatalogEntry& entry = entries[i];
    entry.install = "01HZY3M8K2Q4V6X8Z0B2D4F6H9";
    entry.id = "abcdefghijklmnopabcdefghijklmnop";
    entry.name = "Extension " + std::to_string(i);
    entry.version = "1.2.3";
    entry.description = std::string(200, 'd');
    entry.package = "pkg-0123456789abcdef";
    entry.source = "crx-" + std::string(64, 'a');
    entry.prepared_digest = std::string(64, 'b');
    entry.compat = "windows-" + std::string(32, 'c');
    entry.permissions = {"tabs", "storage", "scripting", "alarms"};
    entry.hosts = {"https://a.example/*", "https://b.example/*"};
    // The icon makes up most of an entry: 2,048 of roughly 2,500 characters of field data.
    entry.icon = "data:image/png;base64," + std::string(2048, 'A');
    entry.access = catalog_bench::AccessSites{{"a.example"}};
  }
  return catalog_bench::extension_catalog_text(entries);
}

void BM_ParseExtensionRegistry(benchmark::State& state) {
  const std::string text = catalog_bench_text();
  for (auto _ : state) {
    auto registry = catalog_bench::parse_extension_registry(text);
    benchmark::DoNotOptimize(registry);
  }
  // Iterations times the text's size lets the report show bytes per second, which stays comparable
  // when the catalog's size changes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseExtensionRegistry)->Unit(benchmark::kMicrosecond);

void BM_WindowsCompatKey(benchmark::State& state) {
  // Scripts of the size the host package's are, and a site list a person might choose.
  const std::string reporter(6000, 'r');
  const std::string relay(5000, 'l');
  const std::string host(9000, 'h');
  // The three scripts come to 20,000 characters, against which the site names hardly count.
  const catalog_bench::WindowsHostScripts scripts{reporter, relay, host};
  const std::vector<std::string> sites{"a.example", "b.example", "c.example"};
  for (auto _ : state) benchmark::DoNotOptimize(catalog_bench::windows_compat_key(sites, scripts));
}
BENCHMARK(BM_WindowsCompatKey)->Unit(benchmark::kMicrosecond);

void BM_LongestRelativePath(benchmark::State& state) {
  // A package just under the entry limit of 20,000: 100 folders of 198 files each, every name three segments deep.
  const nomvel::platform::ScratchDirectory scratch;
  const std::filesystem::path root = scratch.path();
  for (int folder = 0; folder < 100; ++folder) {
    // 19,800 files, 100 group folders and the assets folder make 19,901 entries, so the tree stays
    // under the limit with folders counted too. The longest path has 27 characters, such as
    // assets/group-10/file-100.js.
    const std::filesystem::path below = root / "assets" / ("group-" + std::to_string(folder));
    std::filesystem::create_directories(below);
    // Each temporary stream creates an empty file and closes it at once, so open files do not pile
    // up.
    for (int file = 0; file < 198; ++file) std::ofstream(below / ("file-" + std::to_string(file) + ".js"));
  }
  for (auto _ : state) benchmark::DoNotOptimize(catalog_bench::longest_relative_path(root.string()));
}
BENCHMARK(BM_LongestRelativePath)->Unit(benchmark::kMillisecond);

}  // namespace
