// Reading the history of an older installation's single database: a legacy file of 60,000 visits (more than the
// 50,000 the import keeps), opened read-only as the import opens it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/store/legacy/legacy_history.hpp"

namespace {

using namespace nomvel::store;

constexpr int kLegacyRows = 60'000;

std::filesystem::path legacy_bench_folder() {
  return std::filesystem::temp_directory_path() / ("nomvel-legacy-bench-" + std::to_string(::getpid()));
}

// The static is filled on the first call and kept for the process, so repeated runs share one file
// instead of planting 60,000 rows again. The writing connection closes when the lambda returns,
// before the path is opened read-only.
const std::filesystem::path& legacy_file() {
  static const std::filesystem::path file = [] {
    const auto dir = legacy_bench_folder();
    std::filesystem::create_directories(dir);
    const auto path = dir / "default.sqlite";
    auto connection = Connection::open(path.string());
    const std::string fill =
        "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, url TEXT NOT NULL, title TEXT NOT NULL, "
        "visited_at INTEGER NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kLegacyRows) +
        ") INSERT INTO history (url, title, visited_at) SELECT 'https://site' || (i % 997) || '.example/page/' || i, "
        "'Example page ' || i, 1600000000 + i FROM n;";
    if (!connection || !connection->execute_script(fill)) std::abort();
    return path;
  }();
  return file;
}

void BM_ImportLegacyHistory(benchmark::State& state) {
  auto legacy = Connection::open(legacy_file().string(), OpenMode::ReadOnly);
  if (!legacy) {
    state.SkipWithError("cannot open the legacy file");
    return;
  }
  for (auto _ : state) {
    auto read = import_legacy_history(*legacy);
    // With 60,000 rows in the file, exactly 50,000 entries must come back, and `complete` must be
    // set although 10,000 rows are left out. Any other result ends the run as an error.
    if (read.entries.size() != 50'000 || !read.complete) {
      state.SkipWithError("the legacy history was not read whole");
      break;
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ImportLegacyHistory)->Unit(benchmark::kMillisecond);

// Destroyed at process exit, after the last benchmark. It works the path out again from the
// process id, because the static in `legacy_file` is already gone by then.
struct RemoveLegacyFolder {
  ~RemoveLegacyFolder() { std::filesystem::remove_all(legacy_bench_folder()); }
} remove_legacy_folder;

}  // namespace
