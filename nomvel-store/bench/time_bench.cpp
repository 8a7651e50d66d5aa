// The time view's report on a real profile database file under the store's connection settings, holding a year of
// hourly time records over 500 places: an hourly report of 31 buckets (the window, the previous window, the 50
// leading places and four series). Run with repetitions; the median is the figure to read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/time.hpp"
#include "slot_stand_ins.hpp"

namespace time_bench {

using namespace nomvel::store;

constexpr std::int64_t kFirstHour = 480'000;
constexpr std::int64_t kYearHours = 365 * 24;

Connection& year_of_time() {
  static Connection& connection = [] -> Connection& {
    const auto dir = std::filesystem::temp_directory_path() / ("nomvel-time-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto opened = Connection::open((dir / "profile.sqlite").string());
    if (!opened || !set_synchronous_normal(*opened) ||
        !apply_migration_list(*opened, test_support::walkable(profile_migration_list()))) {
      std::abort();
    }
    // Every hour of the year holds the work place and six of the 500 sites.
    const std::string fill =
        "WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < " + std::to_string(kYearHours - 1) +
        "), k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j < 6) "
        "INSERT INTO time_spent (hour, place, spent_ms, opens) SELECT " +
        std::to_string(kFirstHour) +
        " + i, CASE WHEN j = 0 THEN '' ELSE printf('site%03d.example', (i * 7 + j * 83) % 500) END, "
        "60000 + (i * j) % 1000, j FROM h, k";
    if (!opened->execute_script(fill)) std::abort();
    return *new Connection(std::move(*opened));  // lives for the process
  }();
  return connection;
}

void BM_HourlyTimeReport(benchmark::State& state) {
  Connection& connection = year_of_time();
  const nomvel::core::TimeReportRequest request{std::nullopt, kFirstHour + kYearHours / 2, 1, 31};
  for (auto _ : state) {
    auto report = read_time_report(connection, request);
    if (!report || report->places.empty()) {
      state.SkipWithError("no report");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_HourlyTimeReport)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace time_bench
