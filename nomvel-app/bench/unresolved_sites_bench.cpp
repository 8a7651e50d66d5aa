/*
 * Times collect_unresolved_sites over a projection that is built once before the loop, so that
 * every pass reads the same 4,096 steps.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/app/work_agent_reads/unresolved_sites.hpp"

namespace unresolved_sites_bench {

using namespace nomvel::app::work_agent_reads;
namespace rt = nomvel::core::work::runtime;
namespace ids = nomvel::core::work::ids;

// A Work of 16 runs with 256 reads each, every eighth read failing on sign-in: the read every page batch makes.
void BM_CollectUnresolvedSites(benchmark::State& state) {
  rt::WorkRuntimeProjection work;
  for (int r = 0; r < 16; ++r) {
    rt::WorkExecutionFact run;
    run.id = ids::WorkExecutionId::generate();
    // The result is dereferenced unchecked, so the number must be one that from_value accepts; r +
    // 1 gives revisions 1 to 16 and never 0.
    run.approved_revision = *nomvel::core::work::WorkRevision::from_value(r + 1);
    for (int s = 0; s < 256; ++s) {
      rt::WorkStepFact step;
      step.kind = rt::step_kind::Read{"https://site" + std::to_string(s % 32) + ".example/page" + std::to_string(s),
                                      std::nullopt, std::nullopt};
      // Sites repeat every 32 steps and failures every 8, so the 32 failures of a run fall on four
      // sites: 0, 8, 16 and 24, with 8 failures each.
      step.status = s % 8 == 0 ? rt::WorkStepStatus::Failed : rt::WorkStepStatus::Succeeded;
      if (s % 8 == 0) step.note = std::string(kSignInFailureText);
      run.steps.push_back(std::move(step));
    }
    work.executions.push_back(std::move(run));
  }
  for (auto _ : state) benchmark::DoNotOptimize(collect_unresolved_sites(work));
}
BENCHMARK(BM_CollectUnresolvedSites)->Unit(benchmark::kMicrosecond);

}  // namespace unresolved_sites_bench
