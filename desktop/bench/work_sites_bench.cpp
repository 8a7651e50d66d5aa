// The check of the store's remembered screenshot origins, at the most a profile holds: every listing and every
// change of the Settings list pays it once.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "nomvel/desktop/work_sites.hpp"

namespace work_sites_bench {

using namespace nomvel;

void BM_ScreenshotOriginsOf512(benchmark::State& state) {
  const auto profile = core::ids::ProfileId::generate();
  store::work_call_answer::ScreenshotSites answer;
  answer.profile = profile;
  for (int i = 0; i < 512; ++i) answer.sites.push_back({"https://site" + std::to_string(1000 + i) + ".example"});
  for (auto _ : state) {
    state.PauseTiming();
    desktop::WorkCallHeard heard{std::nullopt, store::WorkCallAnswer(answer)};
    state.ResumeTiming();
    auto origins = desktop::screenshot_site_origins(std::move(heard), profile);
    benchmark::DoNotOptimize(origins);
  }
}
BENCHMARK(BM_ScreenshotOriginsOf512);

}  // namespace work_sites_bench
