// Building a new database from nothing: the store does this for every profile it opens for the first time (up to
// 64 at start-up) and once for the protected Work database. Times the migration alone, on a real file under the
// store's connection settings; the file is created before and removed after each run, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "slot_stand_ins.hpp"
#include "nomvel/store/connections.hpp"

namespace {

using namespace nomvel::store;

void migrate_new_file(benchmark::State& state, MigrationList list, bool profile) {
  const auto dir = std::filesystem::temp_directory_path() / ("nomvel-migrations-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Steps built elsewhere are walked past as a fresh file would see them.
  const auto entries = testing::walkable(list);
  for (auto _ : state) {
    state.PauseTiming();
    const auto file = dir / "new.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    auto connection = Connection::open(file.string());
    if (!connection || !(profile ? set_synchronous_normal(*connection) : configure_durable_connection(*connection))) {
      state.SkipWithError("cannot open the database");
      break;
    }
    state.ResumeTiming();
    auto migrated = apply_migration_list(*connection, entries);
    if (!migrated) {
      state.SkipWithError(migrated.error().display_text().c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
}

void BM_MigrateNewProfileDatabase(benchmark::State& state) { migrate_new_file(state, profile_migration_list(), true); }
void BM_MigrateNewWorkDatabase(benchmark::State& state) { migrate_new_file(state, work_migration_list(), false); }
void BM_MigrateNewRegistryDatabase(benchmark::State& state) {
  migrate_new_file(state, registry_migration_list(), false);
}

BENCHMARK(BM_MigrateNewProfileDatabase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateNewWorkDatabase)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MigrateNewRegistryDatabase)->Unit(benchmark::kMillisecond);

}  // namespace
