// An effect admitted against a run holding 128 source records (the data check reads each), and the permit digest
// over the same records.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "nomvel/agentic/agent_policy/effect/effect_policy.hpp"
#include "policy_bench_run.hpp"

namespace effect_policy_bench {

namespace effect_policy = nomvel::agentic::agent_policy;

// Times two steps of letting an effect through: its admission against a run ledger and the digest
// over its permit. bench_run prepares one consistent set of ledger, approval, permit and request,
// all about the same page and the same pair of identities. The admission loop changes the request
// and the ledger between passes, while the digest loop reads a constant run.
constexpr std::string_view kBenchPage = "https://bench.example.com/page";

using policy_bench_run::page_identity;

// The locator tells the records apart; page and size are the same for all of them.
effect_policy::SourceRecord bench_source(std::uint64_t locator) {
  return policy_bench_run::page_source(kBenchPage, locator, 64);
}

struct BenchRun {
  effect_policy::RunBudgetLedger ledger;
  effect_policy::PreparedApproval approval;
  effect_policy::EffectPermit permit;
  effect_policy::EffectRequest request;
};

BenchRun bench_run() {
  effect_policy::RunBudgetLedger ledger =
      policy_bench_run::one_context_ledger(kBenchPage, {.tokens = 1000, .cost = 1000, .operations = 1000}, 0x7F);
  // Locators 0 to 127, so the approval's own source, locator 0, is also among the run's records.
  for (std::uint64_t i = 0; i < 128; ++i) ledger.run_sources.push_back(bench_source(i));
  nomvel::agentic::observation::PreparedPageAction action{
      .target = {.identity = {.origin = *nomvel::url::parse(kBenchPage)}}};
  action.effect = effect_policy::EffectClass::LocalWrite;
  // The owner is copied from the ledger here, before the ledger is moved into the result. The
  // identity pair is the one the request's head repeats below.
  effect_policy::PreparedApproval approval{.action = std::move(action),
                                           .identities = {page_identity(), page_identity()},
                                           .owner_id = ledger.config.owner_id,
                                           .target = effect_policy::TargetDetails{.reference = 3},
                                           .page_url = std::string(kBenchPage),
                                           .profile_id = page_identity().ids[2],
                                           .source = bench_source(0)};
  // Prepared from the approval's own address, target and effect, so permit and approval agree. It
  // has to come before the approval is moved out, and the dereference relies on the preparation
  // succeeding.
  effect_policy::EffectPermit permit =
      *effect_policy::prepare_effect_permit(approval, approval.page_url, approval.target, approval.action.effect);
  // Now and the time of observation are equal, so the observation has an age of zero.
  effect_policy::EffectRequest request{.context_id = 5,
                                       .now_ms = 1'000'000,
                                       .observed_at_ms = 1'000'000,
                                       .state = {0, 0, 1, 0, 0, 12, 4},
                                       .head = {.identities = {page_identity(), page_identity()}}};
  return {std::move(ledger), std::move(approval), std::move(permit), request};
}

void BM_AdmitEffect(benchmark::State& state) {
  BenchRun run = bench_run();
  for (auto _ : state) {
    // Gives each admission a new sequence number, so no pass repeats the request of the one
    // before.
    ++run.request.sequence;
    auto admission = effect_policy::admit_effect(run.ledger, run.request, run.approval, run.permit);
    if (!std::holds_alternative<effect_policy::EffectAdmitted>(admission)) state.SkipWithError("not admitted");
    // Empties the list so that each pass starts with no pending effects and the work does not grow
    // with the number of iterations.
    run.ledger.pending_effects.clear();
  }
}
BENCHMARK(BM_AdmitEffect);

void BM_EffectPermitDigest(benchmark::State& state) {
  const BenchRun run = bench_run();
  for (auto _ : state) {
    benchmark::DoNotOptimize(effect_policy::effect_permit_digest(run.ledger.config, run.request, 1, run.approval,
                                                                 run.permit, run.ledger.run_sources));
  }
}
BENCHMARK(BM_EffectPermitDigest);

}  // namespace effect_policy_bench
