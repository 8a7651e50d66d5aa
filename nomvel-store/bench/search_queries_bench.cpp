// Address suggestions on a real profile database file under the store's connection settings, holding 1,024
// remembered queries and 50,000 visits: the whole handler (remembered queries, the ranked recent history over the
// newest 4,096 matches, and the merge), for a short prefix that every query and visit matches and for two words.
// Run with repetitions; the median is the figure to read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/search_queries.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/store_hub.hpp"
#include "slot_stand_ins.hpp"

namespace search_queries_bench {

using namespace nomvel::store;
using nomvel::core::ids::ProfileId;

// One admitted profile on one connection; nothing deferred.
class OneProfileHub final : public StoreHub, public ProfileStorageAccess {
 public:
  // Takes the connection over by move, so the hub owns it from here on and the pointer handed out
  // by check_profile_storage_writable refers to this member.
  explicit OneProfileHub(Connection connection) : connection_(std::move(connection)) {}
  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override { return {}; }
  std::optional<nomvel::platform::Clock::time_point> session_backup_check_time() override { return std::nullopt; }
  StoreResult<void> expire_session_backup() override { return {}; }
  StoreResult<void> apply_authoritative_session(const nomvel::core::BoundedSessionState&) override { return {}; }
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting>) override { return {}; }
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit>) override { return {}; }
  ActivityWrite apply_time_batch(const ActivityBatch&) override { return ActivityWrite::written; }
  void close() override { connection_.close(); }
  // The hub is its own profile access, so the pointer is non-owning and lives exactly as long as
  // the hub.
  ProfileStorageAccess* profile_storage() override { return this; }
  bool profile_admits_writes(ProfileId) override { return true; }
  // The id is ignored here and in profile_admits_writes, so every profile id leads to the one
  // database.
  StoreResult<Connection*> check_profile_storage_writable(ProfileId) override { return &connection_; }

 private:
  Connection connection_;
};

// Builds the database on the first call and hands the same hub to later ones, so both captures
// read identical rows. Visit i is stamped (50000 - i) * 600 seconds before now: visit 50000 is the
// newest, and visit 1 lies 29,999,400 seconds back, about 347 days. Since 997 and 5000 share no
// factor, the pair (i % 997, i % 5000) does not repeat within 50,000 rows and every visit has its
// own URL.
OneProfileHub& full_profile() {
  static OneProfileHub& hub = [] -> OneProfileHub& {
    const auto dir =
        std::filesystem::temp_directory_path() / ("nomvel-suggestions-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto connection = Connection::open((dir / "profile.sqlite").string());
    if (!connection || !set_synchronous_normal(*connection) ||
        !apply_migration_list(*connection, test_support::walkable(profile_migration_list()))) {
      // Ends the process rather than letting a benchmark time a database that lacks its schema or
      // settings.
      std::abort();
    }
    const std::int64_t now = nomvel::platform::now_unix_seconds();
    const std::string fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO history (url, title, visited_at) SELECT 'https://site' || (i % 997) || '.example/page/' || "
        "(i % 5000), 'Example page ' || i, " +
        std::to_string(now) +
        " - (50000 - i) * 600 FROM n; "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1024) "
        "INSERT INTO search_queries (query_key, query, url, last_used, use_count) "
        "SELECT printf('example query %04d', i), printf('Example query %04d', i), "
        "'https://search.example/?q=' || i, " +
        std::to_string(now) + " - i, 1 + i % 7 FROM n;";
    if (!connection->execute_script(fill)) std::abort();
    return *new OneProfileHub(std::move(*connection));  // lives for the process
  }();
  return hub;
}

void BM_HistorySuggestions(benchmark::State& state, const char* text) {
  // Fetched before the loop, so the one-time fill stays out of the measured time.
  OneProfileHub& hub = full_profile();
  // A freshly generated id is enough, because OneProfileHub accepts any id.
  const ProfileId profile = ProfileId::generate();
  for (auto _ : state) {
    auto entries = run_history_suggestions(hub, profile, text, 10, nomvel::platform::real_clock());
    // An empty answer would time a search that found nothing. SkipWithError does not leave the
    // loop by itself, hence the break.
    if (entries.empty()) {
      state.SkipWithError("no suggestion");
      break;
    }
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK_CAPTURE(BM_HistorySuggestions, prefix_ex, "ex")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
// Visit titles such as "Example page 7" contain both words, while the remembered queries, such as
// "Example query 0007", have no "pa" in their text or URL.
BENCHMARK_CAPTURE(BM_HistorySuggestions, two_words, "example pa")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace search_queries_bench
