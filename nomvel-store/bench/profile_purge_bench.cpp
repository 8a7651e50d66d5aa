// The purge of a deleted profile whose history fills its whole 64 MiB budget: the scrub (secure deletion of the
// full-text index, every row deleted, the log truncated, the file vacuumed) and the unlink. Planting the history is
// outside the timing; each iteration purges a freshly planted copy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/deletion.hpp"
#include "nomvel/store/hub/history.hpp"

namespace {

using namespace nomvel::store;

void BM_PurgeProfileWithFullHistory(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("nomvel-purge-bench-" + std::to_string(::getpid()));
  const auto profile = nomvel::core::ids::ProfileId::generate();
  const std::string folder = dir.string();
  // Rows of about 1 KiB (a 100-byte URL and a 924-byte title) until the budget is full.
  const std::int64_t rows = kHistoryByteBudget / 1'024;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      auto db = open_or_create_profile_database(profile_database_path(folder, profile));
      if (!db || !set_synchronous_normal(*db) || !apply_migration_list(*db, profile_migration_list())) std::abort();
      if (!db->execute_script("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                              std::to_string(rows) +
                              ") INSERT INTO history (url, title, visited_at) "
                              "SELECT printf('https://a.example/%089d', i), printf('%0924d', i), i FROM n; COMMIT;")) {
        std::abort();
      }
    }
    state.ResumeTiming();
    if (!purge_deleted_profile_data(folder, profile)) std::abort();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PurgeProfileWithFullHistory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
