// The history surface's pages and the history import, on a real profile database file of 50,000 visits under the
// store's connection settings: a page of 200 without a search and with one, and an import of 50,000 new visits into
// a full history (the import, its trim to 50,000 rows and its pruning, in one transaction).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/history_visits.hpp"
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


// One flush of the visit buffer at its limit: 2,048 visits over 4 profiles, each into its own history of 50,000
// visits, with every profile's count prune due (one transaction per profile: the inserts, the trim back to 50,000
// rows and the byte-budget pruning). The databases are opened before the timing.
void BM_VisitFlushIntoFullHistories(benchmark::State& state) {
  constexpr int kProfiles = 4;
  constexpr int kVisits = 2'048;
  std::vector<nomvel::core::ids::ProfileId> profiles;
  for (int p = 0; p < kProfiles; ++p) profiles.push_back(nomvel::core::ids::ProfileId::generate());
  std::vector<PendingVisit> visits;
  visits.reserve(kVisits);
  for (int i = 0; i < kVisits; ++i) {
    visits.push_back({profiles[i % kProfiles], "https://visited" + std::to_string(i % 100) + ".example/" + std::to_string(i),
                      "Visited page " + std::to_string(i)});
  }
  const auto dir = bench_folder() / "visits";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto registry = Connection::open_in_memory();
    if (!registry) std::abort();
    StoreHubState hub(std::move(*registry));
    hub.data_dir = dir.string();
    hub.profile_migrations = test_support::walkable(profile_migration_list());
    VisitPruneCounters counters;
    for (const auto profile : profiles) {
      std::filesystem::copy_file(full_history_template(), profile_database_path(hub.data_dir.value(), profile));
      hub.profile_registry.insert(profile);
      counters[profile] = kVisitCountPruneInterval - 1;
      if (!check_profile_storage_writable(hub, profile)) std::abort();
    }
    state.ResumeTiming();
    const auto outcomes = write_visit_groups(hub, visits, counters);
    if (std::ranges::count(outcomes, DeferredWrite::written) != kVisits) {
      state.SkipWithError("the flush failed");
      break;
    }
  }
}
BENCHMARK(BM_VisitFlushIntoFullHistories)->Unit(benchmark::kMillisecond)->Iterations(5);

struct RemoveFolder {
  ~RemoveFolder() { std::filesystem::remove_all(bench_folder()); }
} remove_folder;

}  // namespace
