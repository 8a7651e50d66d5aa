// Opening the store on real files: a data folder whose session names 64 profiles, each with its own migrated
// database (the opening checks, migrates and prunes every one), alone and as the whole start-up step (open, check,
// start the actor and stop it again); and the history listings on a profile whose history fills its 64 MiB budget,
// and on one whose history is mostly not web pages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/core/session.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/store_opening.hpp"
#include "nomvel/store/session/session_commit.hpp"
#include "nomvel/store/store_startup.hpp"

namespace {

using namespace nomvel::store;
using nomvel::core::ids::ProfileId;

constexpr int kProfiles = 64;

std::filesystem::path opening_bench_folder() {
  return std::filesystem::temp_directory_path() / ("nomvel-opening-bench-" + std::to_string(::getpid()));
}

// A data folder with a committed session of 64 profiles and their databases, built once per process.
const std::filesystem::path& folder_of_64_profiles() {
  static const std::filesystem::path folder = [] {
    const auto dir = opening_bench_folder() / "template";
    std::filesystem::create_directories(dir);
    auto hub = open_application_store(dir.string(), WorkStorageChoice{});
    if (!hub) std::abort();
    nomvel::core::BoundedSessionState session;
    for (int i = 0; i < kProfiles; ++i) {
      session.profiles.push_back({ProfileId::generate(), "Profile " + std::to_string(i),
                                  nomvel::core::ProfileKind::Named});
    }
    if (!save_authoritative_session(*hub, nomvel::core::bound_session(session))) std::abort();
    for (ProfileId profile : hub->profile_registry) {
      if (!check_profile_storage_writable(*hub, profile)) std::abort();
    }
    return dir;
  }();
  return folder;
}

std::string fresh_copy_of_64_profiles() {
  const auto copy = opening_bench_folder() / "copy";
  std::filesystem::remove_all(copy);
  std::filesystem::copy(folder_of_64_profiles(), copy);
  return copy.string();
}

void BM_OpenStoreWith64Profiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = fresh_copy_of_64_profiles();
    state.ResumeTiming();
    auto hub = open_application_store(folder, WorkStorageChoice{});
    if (!hub || hub->profile_registry.size() != kProfiles || !hub->degraded_profiles.empty()) {
      state.SkipWithError("opening failed");
      break;
    }
  }
}
BENCHMARK(BM_OpenStoreWith64Profiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// The main thread's wait at start-up: open, check and the actor running; the stop is not timed.
void BM_OpenStoreAtStartupWith64Profiles(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string folder = fresh_copy_of_64_profiles();
    state.ResumeTiming();
    auto client = open_store_at_startup(folder, WorkStorageChoice{});
    state.PauseTiming();
    if (!client) {
      state.SkipWithError("start-up failed");
      break;
    }
    client->stop_storage_actor(nomvel::platform::real_clock().now() + std::chrono::seconds(10));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenStoreAtStartupWith64Profiles)->Unit(benchmark::kMillisecond)->Iterations(5);

std::optional<Connection> open_bench_profile(const std::filesystem::path& file) {
  auto connection = Connection::open(file.string());
  if (!connection || !set_synchronous_normal(*connection)) return std::nullopt;
  if (!apply_migration_list(*connection, profile_migration_list())) return std::nullopt;
  return std::move(*connection);
}

// A profile database whose history fills the 64 MiB budget: 1 KiB visits, one in ten titled for the search.
Connection& full_budget_history() {
  static Connection& connection = [] () -> Connection& {
    std::filesystem::create_directories(opening_bench_folder());
    auto opened = open_bench_profile(opening_bench_folder() / "budget.sqlite");
    if (!opened) std::abort();
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70200) "
        "INSERT INTO history (url, title, visited_at) SELECT "
        "'https://site' || (i % 997) || '.example/page/' || i || '/' || printf('%.900c', 'x'), "
        "'Example page ' || i || CASE WHEN i % 10 = 0 THEN ' release notes' ELSE '' END, "
        "1700000000 + i FROM n";
    if (!opened->execute_script(fill) || !prune_history_to_budget(*opened)) std::abort();
    return *new Connection(std::move(*opened));  // lives for the process
  }();
  return connection;
}

void BM_RecentHistoryOnAFullBudget(benchmark::State& state, const char* text) {
  Connection& connection = full_budget_history();
  for (auto _ : state) {
    auto entries = query_recent_history(connection, text, 10, 1'700'070'000);
    if (!entries || entries->empty()) {
      state.SkipWithError("no suggestion");
      break;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK_CAPTURE(BM_RecentHistoryOnAFullBudget, prefix, "rel")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecentHistoryOnAFullBudget, common_word, "example")->Unit(benchmark::kMicrosecond);

void BM_HistoryPageOnAFullBudget(benchmark::State& state, const char* query) {
  Connection& connection = full_budget_history();
  const HistoryPageRequest request{query, std::nullopt, std::nullopt, kHistoryPageMaxEntries};
  for (auto _ : state) {
    auto page = query_history_page(connection, request);
    if (!page || page->empty()) {
      state.SkipWithError("the page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK_CAPTURE(BM_HistoryPageOnAFullBudget, all_visits, "")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HistoryPageOnAFullBudget, prefix, "release not")->Unit(benchmark::kMicrosecond);

// 50,000 visits of which one in a hundred is a web page: the listing refills from older rows until its page is full.
void BM_HistoryPageMostlyNotWeb(benchmark::State& state) {
  static Connection& connection = [] () -> Connection& {
    std::filesystem::create_directories(opening_bench_folder());
    auto opened = open_bench_profile(opening_bench_folder() / "local.sqlite");
    if (!opened) std::abort();
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO history (url, title, visited_at) SELECT CASE WHEN i % 100 = 0 "
        "THEN 'https://site' || i || '.example/' ELSE 'file:///home/user/doc' || i || '.txt' END, "
        "'Page ' || i, 1700000000 + i FROM n";
    if (!opened->execute_script(fill)) std::abort();
    return *new Connection(std::move(*opened));
  }();
  const HistoryPageRequest request{"", std::nullopt, std::nullopt, kHistoryPageMaxEntries};
  for (auto _ : state) {
    auto page = query_history_page(connection, request);
    if (!page || page->size() != kHistoryPageMaxEntries) {
      state.SkipWithError("the page failed");
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPageMostlyNotWeb)->Unit(benchmark::kMillisecond);

// The files of the run go with the process.
struct RemoveOpeningBenchFolder {
  ~RemoveOpeningBenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(opening_bench_folder(), ignored);
  }
} remove_opening_bench_folder;

}  // namespace
