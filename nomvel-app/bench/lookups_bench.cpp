// The two lookups a pass repeats at scale: the favicon pass of 512 addresses against a shell that knows 10,000
// (profile, origin) pairs, and the timer's fold over 1,000 page resources of Work runs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/work_lead/lookups.hpp"

namespace lookups_bench {

using namespace nomvel;
using core::ids::ProfileId;

void BM_FaviconProbeOrigins(benchmark::State& bench) {
  const ProfileId profile(core::Ulid{1, 1});
  // The set owns its strings while the probe gets a string_view, so is_known below builds a
  // std::string for every lookup, and that cost is part of the figure.
  std::set<std::pair<ProfileId, std::string>, std::less<>> known;
  for (int n = 0; n < 10'000; ++n) known.emplace(profile, "https://site" + std::to_string(n) + ".test");
  // Half the addresses are of known origins, a quarter repeat an origin, a quarter are new.
  std::vector<std::string> texts;
  for (int n = 0; n < 512; ++n) {
    // Even n give 0, 14, ... 3,570, all below 10,000 and so known. For n % 4 == 1, n / 8 pairs
    // neighbours: 1 and 5 both give 20,000, so 128 addresses share 64 origins. The remaining 128
    // are distinct, which leaves 192 different unknown origins.
    const int site = n % 2 == 0 ? n * 7 : n % 4 == 1 ? 20'000 + n / 8 : 30'000 + n;
    texts.push_back("https://site" + std::to_string(site) + ".test/page/" + std::to_string(n) + "?q=1");
  }
  const app::KnownFaviconOrigin is_known = [&](ProfileId owner, std::string_view origin) {
    return known.contains(std::pair{owner, std::string(origin)});
  };
  for (auto _ : bench) {
    // Starts empty for each pass, so origins noted in one iteration cannot shorten the next.
    std::set<std::string> seen;
    benchmark::DoNotOptimize(app::favicon_probe_origins(texts, profile, is_known, seen));
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(texts.size()));
}
BENCHMARK(BM_FaviconProbeOrigins)->Unit(benchmark::kMicrosecond);

void BM_EarliestResourceDeadlineFold(benchmark::State& bench) {
  using Clock = std::chrono::system_clock;
  // A fixed point in time instead of the real clock gives every run the same deadlines.
  const Clock::time_point now = Clock::time_point(std::chrono::hours(500'000));
  std::vector<app::work_lead::PageResourceTimes> resources(1'000);
  for (std::size_t n = 0; n < resources.size(); ++n) {
    auto& resource = resources[n];
    // The moduli 3, 4, 5, 7 and 11 share no factor, so their combination repeats only after 4,620
    // resources and all 1,000 differ.
    resource.idle = n % 5 == 0;
    resource.activity_deadline = now + std::chrono::seconds(1'000 + n);
    if (n % 3 == 0) resource.stored = now + std::chrono::seconds(500 + n);
    resource.phase = static_cast<std::uint8_t>(n % 7);
    resource.stopped = n % 4 == 0;
    resource.second_phase = static_cast<std::uint8_t>(n % 11);
    // These deadlines fall from 2,000 to 1,001 seconds while the activity deadlines rise from
    // 1,000 to 1,999. The time is captured by value, so the callback does not depend on the loop
    // variable.
    resource.hand_over_deadline = [at = now + std::chrono::seconds(2'000 - n)] { return std::optional(at); };
  }
  for (auto _ : bench) {
    Clock::time_point next = Clock::time_point::max();
    // Each result is the input of the next call, with max() as the neutral start of a minimum.
    for (const auto& resource : resources) next = app::work_lead::earliest_resource_deadline(next, resource);
    benchmark::DoNotOptimize(next);
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(resources.size()));
}
BENCHMARK(BM_EarliestResourceDeadlineFold)->Unit(benchmark::kMicrosecond);

}  // namespace lookups_bench
