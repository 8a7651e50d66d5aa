// Building a new database from nothing: the store does this for every profile it opens for the first time (up to
// 64 at start-up) and once for the protected Work database. Every step is proven against its reference, which is
// built once per process: the first database of a family pays for its references (cold), later ones find them
// kept (warm). Times the migration alone, on a real file under the store's connection settings; the file is created
// before and removed after each run, outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "migrations/families.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/schema_inventory.hpp"
#include "slot_stand_ins.hpp"

namespace {

using namespace nomvel::store;
namespace fs = std::filesystem;

struct Folder {
  fs::path dir = fs::temp_directory_path() / ("nomvel-migrations-bench-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(dir); }
  ~Folder() { fs::remove_all(dir); }
  // A new empty database file under the store's settings.
  std::optional<Connection> fresh(bool profile) const {
    const auto file = dir / "new.sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    auto connection = Connection::open(file.string());
    if (!connection || !(profile ? set_synchronous_normal(*connection) : configure_durable_connection(*connection)))
      return std::nullopt;
    return std::move(*connection);
  }
};

void migrate_new_file(benchmark::State& state, MigrationList list, bool profile) {
  Folder folder;
  // Steps built elsewhere are walked past as a fresh file would see them.
  const MigrationList entries = test_support::walkable(list);
  for (auto _ : state) {
    state.PauseTiming();
    auto connection = folder.fresh(profile);
    if (!connection) {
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
}

// The first profile database of the process: each iteration registers a copy of the list as a family of its own,
// so every reference is built again.
void BM_FirstNewProfileDatabaseCold(benchmark::State& state) {
  Folder folder;
  const MigrationList walked = test_support::walkable(profile_migration_list());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<MigrationEntry> copy(walked.begin(), walked.end());
    std::optional<migrations::ScopedMigrationFamily> family;
    family.emplace(copy, migrations::MigrationFamily::Profile);
    auto connection = folder.fresh(true);
    if (!connection) {
      state.SkipWithError("cannot open the database");
      break;
    }
    state.ResumeTiming();
    auto migrated = apply_migration_list(*connection, copy);
    state.PauseTiming();
    family.reset();
    state.ResumeTiming();
    if (!migrated) {
      state.SkipWithError(migrated.error().display_text().c_str());
      break;
    }
  }
}

void BM_NewProfileDatabaseWarm(benchmark::State& state) { migrate_new_file(state, profile_migration_list(), true); }
void BM_NewWorkDatabaseWarm(benchmark::State& state) { migrate_new_file(state, work_migration_list(), false); }
void BM_NewRegistryDatabaseWarm(benchmark::State& state) {
  migrate_new_file(state, registry_migration_list(), false);
}

// Opening a profile database already at the newest version: the version is located and proven, no step runs.
void BM_OpenCurrentProfileDatabaseWarm(benchmark::State& state) {
  Folder folder;
  const MigrationList entries = test_support::walkable(profile_migration_list());
  auto connection = folder.fresh(true);
  if (!connection || !apply_migration_list(*connection, entries)) {
    state.SkipWithError("cannot build the database");
    return;
  }
  for (auto _ : state) {
    auto opened = apply_migration_list(*connection, entries);
    if (!opened) {
      state.SkipWithError(opened.error().display_text().c_str());
      break;
    }
  }
}

BENCHMARK(BM_FirstNewProfileDatabaseCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewProfileDatabaseWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCurrentProfileDatabaseWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewWorkDatabaseWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewRegistryDatabaseWarm)->Unit(benchmark::kMillisecond);

// The normal form of the largest SQL text an inventory admits.
void BM_NormaliseLargestSchemaSql(benchmark::State& state) {
  std::string sql;
  while (sql.size() < static_cast<std::size_t>(kSchemaSqlLimit) - 64)
    sql += "CREATE TABLE Some_Table (Id INTEGER PRIMARY KEY, Name TEXT CHECK (Name <> 'x''y'))  -- note\n";
  sql.resize(static_cast<std::size_t>(kSchemaSqlLimit), ' ');
  for (auto _ : state) benchmark::DoNotOptimize(normalise_schema_sql(sql));
}
BENCHMARK(BM_NormaliseLargestSchemaSql)->Unit(benchmark::kMillisecond);

// The inventory of a schema at the object limit.
void BM_ReadInventoryOf192Objects(benchmark::State& state) {
  auto connection = Connection::open_in_memory();
  std::string script;
  for (int i = 0; i < kSchemaObjectLimit / 2; ++i) {
    script += "CREATE TABLE t" + std::to_string(i) + " (id INTEGER PRIMARY KEY, name TEXT NOT NULL, body BLOB);";
    script += "CREATE INDEX t" + std::to_string(i) + "_name ON t" + std::to_string(i) + " (name);";
  }
  if (!connection || !connection->execute_script(script)) {
    state.SkipWithError("cannot build the schema");
    return;
  }
  for (auto _ : state) {
    auto inventory = read_schema_inventory(*connection);
    if (!inventory || inventory->size() != static_cast<std::size_t>(kSchemaObjectLimit)) {
      state.SkipWithError("inventory failed");
      break;
    }
  }
}
BENCHMARK(BM_ReadInventoryOf192Objects)->Unit(benchmark::kMillisecond);

}  // namespace
