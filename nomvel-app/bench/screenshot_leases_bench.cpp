/*
 * Times two operations on a screenshot lease that already exists: refreshing it, and asking to
 * open it again with the same tab, work and address. Each benchmark first builds its own run,
 * whose constructor remembers the site and then opens the lease, so neither step is timed. The
 * fakes answer at once from constants or from the address text, which leaves the lease code as the
 * measured part.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/work_screenshots/screenshot_context.hpp"

namespace {

using namespace nomvel::app::work_screenshots;

const auto kShotsBenchProfile = nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();
constexpr nomvel::core::Ulid kShotsBenchWork{7, 7};
constexpr ScreenshotTabIdentity kShotsBenchTab{1};

struct ShotsBenchRunSide final : ScreenshotRunSide {
  bool may_take_screenshots() override { return true; }
  std::optional<std::uint8_t> hold_stage() override { return std::nullopt; }
};

struct ShotsBenchNames final : nomvel::app::work_lead::seams::SiteNames {
  std::vector<std::string> known_app_hosts_in_text(std::string_view) override { return {}; }
  std::optional<std::string> registrable_site_of_url(std::string_view url) override {
    return std::string(url.substr(url.find("://") + 3));
  }
};

// A run with a lease already open for the known site, as every later ask of that page finds it.
struct ShotsBenchRun {
  ScreenshotSiteTable sites;
  ShotsBenchNames names;
  // Members are initialised in the order they are declared: the record takes the preference and
  // the context takes the record, so these three must keep their order.
  std::shared_ptr<AccessSwitch> preference = new_access_switch(kSwitchOn);
  std::shared_ptr<RunScreenshotRecord> record = std::make_shared<RunScreenshotRecord>(kShotsBenchProfile, preference);
  ScreenshotContext context{std::make_shared<ShotsBenchRunSide>(), kShotsBenchWork, {1, 1}, kShotsBenchTab, record, 0};
  ShotsBenchRun() {
    (void)record->remembered_sites.with([](auto& remembered) { remembered.push_back("known.example"); });
    open_screenshot_lease(context, sites, names, {kShotsBenchTab, kShotsBenchWork}, "https://known.example");
  }
};

void BM_RefreshScreenshotLease(benchmark::State& state) {
  ShotsBenchRun run;
  // The lambda returns a copy of the first entry's lease, so no reference into the guarded map
  // leaves the call. It relies on the constructor having opened one, since begin() of an empty map
  // can't be read.
  const auto lease = run.record->leases.with([](auto& leases) { return leases.begin()->second; }).value();
  for (auto _ : state) benchmark::DoNotOptimize(refresh_screenshot_lease(*lease));
}
BENCHMARK(BM_RefreshScreenshotLease)->Unit(benchmark::kNanosecond);

void BM_OpenScreenshotLeaseOfAKnownSite(benchmark::State& state) {
  ShotsBenchRun run;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        open_screenshot_lease(run.context, run.sites, run.names, {kShotsBenchTab, kShotsBenchWork}, "https://known.example"));
  }
}
BENCHMARK(BM_OpenScreenshotLeaseOfAKnownSite)->Unit(benchmark::kNanosecond);

}  // namespace
