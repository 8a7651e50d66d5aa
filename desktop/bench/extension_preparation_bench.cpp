// The preparation pass over 100 entries whose prepared copies are current (each costs its compatibility key, one
// look at its folder and the host package written into it; no original is read), and storing a 256 MiB original
// into an empty extension folder (written, flushed and linked into place). Reports the time of one pass and of one
// store.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/web_extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/platform/fakes.hpp"

namespace extension_preparation_bench {

using namespace nomvel;
using namespace nomvel::desktop;
namespace fs = std::filesystem;

constexpr int kCurrentEntries = 100;
constexpr std::size_t kStoredBytes = std::size_t{256} << 20;

std::string numbered_id(int number) {
  std::string id(32, 'a');
  for (int i = 0; i < 8; ++i) id[31 - i] = static_cast<char>('a' + ((number >> (4 * i)) & 0xf));
  return id;
}

void BM_PassOverCurrentEntries(benchmark::State& state) {
  platform::ScratchDirectory scratch;
  const fs::path root = fs::path(scratch.path()) / "webext";
  const core::ids::ProfileId profile(*core::parse_canonical_ulid("01HZX3K5Q8M4N7P2R9S6T1V0WY"));
  WebExtensions extensions(root);
  std::vector<ExtensionCatalogEntry> entries;
  for (int i = 0; i < kCurrentEntries; ++i) {
    ExtensionCatalogEntry entry;
    entry.install = core::new_time_ordered_id();
    entry.id = numbered_id(i);
    entry.version = "1.0";
    entry.enabled = true;
    entry.source = "crx-" + std::string(64, 'a');
    entry.prepared_digest = std::string(64, 'b');
    entry.compat = extension_compat_key(ExtensionAccessAll{});
    entry.started = entry.compat;
    entry.package = package_folder_name(entry.source, entry.compat, entry.prepared_digest);
    const fs::path package = root / "packages" / entry.id / entry.package;
    fs::create_directories(package);
    std::ofstream(package / "manifest.json") << R"({"manifest_version":3,"name":"E","version":"1.0"})";
    entries.push_back(std::move(entry));
  }
  fs::create_directories(extensions.catalog_path(profile).parent_path());
  std::ofstream(extensions.catalog_path(profile)) << json::write(ExtensionCatalog{entries});
  for (auto _ : state) {
    auto result = extensions.prepare_extension_package(profile);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PassOverCurrentEntries)->Unit(benchmark::kMillisecond);

void BM_StoreLargeOriginal(benchmark::State& state) {
  platform::ScratchDirectory scratch;
  const ExtensionPackageOriginal original{std::make_shared<const std::string>(kStoredBytes, 'x'), false, {}};
  const std::string identity = *source_identity(original);
  int round = 0;
  for (auto _ : state) {
    const fs::path folder = fs::path(scratch.path()) / std::to_string(round++);
    fs::create_directories(folder);
    auto stored = store_package_source(folder, identity, original);
    benchmark::DoNotOptimize(stored);
    state.PauseTiming();
    fs::remove_all(folder);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreLargeOriginal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace extension_preparation_bench
