#include <benchmark/benchmark.h>

#include "../tests/support/resource_controller_fakes.hpp"
#include "nomvel/app/work_resources_controller/resource_controller.hpp"

namespace resource_controller_bench {

using nomvel::app::work_resources::testing::ControlledPage;

// What every hook that checks authority pays first, on an idle hub with a held lease: the lease's currency, the
// group's state, the hold cell, the gate and the page map's look at the grant's target.
void BM_CheckAuthority(benchmark::State& state) {
  ControlledPage page;
  if (!page.lease().ok()) state.SkipWithError("no lease");
  for (auto _ : state) benchmark::DoNotOptimize(page.controller->check_authority(page.now()));
}
BENCHMARK(BM_CheckAuthority);

// The currency check alone, as the hooks that check only the lease pay it.
void BM_LeaseCurrency(benchmark::State& state) {
  ControlledPage page;
  if (!page.lease().ok()) state.SkipWithError("no lease");
  for (auto _ : state) benchmark::DoNotOptimize(page.controller->lease_current());
}
BENCHMARK(BM_LeaseCurrency);

}  // namespace resource_controller_bench
