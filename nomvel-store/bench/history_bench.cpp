// The history surface's pages and the history import, on a real profile database file of 50,000 visits under the
// store's connection settings: a page of 200 without a search and with one, and an import of 50,000 new visits into
// a full history (the import, its trim to 50,000 rows and its pruning, in one transaction).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "slot_stand_ins.hpp"

namespace {

using namespace nomvel::store;

constexpr int kRows = 50'000;

std::filesystem::path bench_folder() {
  return std::filesystem::temp_directory_path() / ("nomvel-history-bench-" + std::to_string(::getpid()));
}

std::optional<Connection> open_profile(const std::filesystem::path& file) {
  auto connection = Connection::open(file.string());
  if (!connection || !set_synchronous_normal(*connection)) return std::nullopt;
  return std::move(*connection);
}

// A migrated profile database holding 50,000 visits, built once per process and copied for each import run.
const std::filesystem::path& full_history_template() {
  static const std::filesystem::path file = [] {
    const auto dir = bench_folder();
    std::filesystem::create_directories(dir);
    const auto path = dir / "template.sqlite";
    auto connection = open_profile(path);
    if (!connection || !apply_migration_list(*connection, test_support::walkable(profile_migration_list()))) std::abort();
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO history (url, title, visited_at) SELECT 'https://site' || (i % 997) || '.example/page/' || i, "
        "'Example page ' || i || CASE WHEN i % 10 = 0 THEN ' release notes' ELSE '' END, 1700000000 + i FROM n";
    if (!connection->execute_script(fill)) std::abort();
    return path;
  }();
  return file;
}

void BM_HistoryPage(benchmark::State& state, const char* query) {
  auto connection = open_profile(full_history_template());
  if (!connection) {
    state.SkipWithError("cannot open the database");
    return;
  }
  const HistoryPageRequest request{query, std::nullopt, std::nullopt, kHistoryPageMaxEntries};
  for (auto _ : state) {
    auto page = query_history_page(*connection, request);
    if (!page || page->empty()) {
      state.SkipWithError("the page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK_CAPTURE(BM_HistoryPage, all_visits, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HistoryPage, search, "release not")->Unit(benchmark::kMicrosecond);

void BM_ImportHistoryIntoFullHistory(benchmark::State& state) {
  std::vector<ImportedVisit> visits;
  visits.reserve(kRows);
  for (int i = 0; i < kRows; ++i)
    visits.push_back({"https://imported" + std::to_string(i % 1'000) + ".example/" + std::to_string(i),
                      "Imported page " + std::to_string(i), 1'800'000'000 + i});
  const auto file = bench_folder() / "import.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    std::filesystem::copy_file(full_history_template(), file);
    auto connection = open_profile(file);
    if (!connection) {
      state.SkipWithError("cannot open the database");
      break;
    }
    state.ResumeTiming();
    auto added = import_history(*connection, visits);
    if (!added || *added != kRows) {
      state.SkipWithError("the import failed");
      break;
    }
  }
}
BENCHMARK(BM_ImportHistoryIntoFullHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

struct RemoveFolder {
  ~RemoveFolder() { std::filesystem::remove_all(bench_folder()); }
} remove_folder;

}  // namespace
