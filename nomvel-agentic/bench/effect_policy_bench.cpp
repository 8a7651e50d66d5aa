// An effect admitted against a run holding 128 source records (the data check reads each), and the permit digest
// over the same records.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "nomvel/agentic/agent_policy/effect/effect_policy.hpp"

namespace effect_policy_bench {

namespace effect_policy = nomvel::agentic::agent_policy;

constexpr std::string_view kBenchPage = "https://bench.example.com/page";

effect_policy::ObservationIdentity bench_identity() {
  effect_policy::ObservationIdentity identity{};
  identity.ids[1][15] = 0xA0;
  identity.ids[2][15] = 0xB0;
  return identity;
}

effect_policy::SourceRecord bench_source(std::uint64_t locator) {
  effect_policy::SourceRecord record{.identity = bench_identity(), .url = *nomvel::url::parse(kBenchPage)};
  record.locator.words[0] = locator;
  for (std::uint16_t i = 1; i <= 64; ++i) record.references.push_back(i);
  return record;
}

struct BenchRun {
  effect_policy::RunBudgetLedger ledger;
  effect_policy::PreparedApproval approval;
  effect_policy::EffectPermit permit;
  effect_policy::EffectRequest request;
};

BenchRun bench_run() {
  effect_policy::ContextGrant grant{.key = 1,
                                    .limits = {.tokens = 1000, .cost = 1000, .operations = 1000},
                                    .expires_at_ms = 10'000'000,
                                    .allowed_profiles = {bench_identity().ids[2]},
                                    .allowed_sources = {std::nullopt},
                                    .allowed_urls = {std::string(kBenchPage)},
                                    .sensitivity_ceiling = 1,
                                    .permitted_effects = 0x7F};
  effect_policy::RunLedgerConfig config{.owner_id = bench_identity().ids[1],
                                        .limits = grant.limits,
                                        .deadline_ms = 10'000'000,
                                        .allowed_profiles = grant.allowed_profiles,
                                        .allowed_sources = grant.allowed_sources,
                                        .allowed_urls = grant.allowed_urls,
                                        .sensitivity_ceiling = 1,
                                        .permitted_effects = 0x7F,
                                        .grants = {grant}};
  effect_policy::RunBudgetLedger ledger = *effect_policy::open_run_ledger(config, {{.context_id = 5, .grant_key = 1}});
  for (std::uint64_t i = 0; i < 128; ++i) ledger.run_sources.push_back(bench_source(i));
  effect_policy::PreparedApproval approval{.identities = {bench_identity(), bench_identity()},
                                           .owner_id = config.owner_id,
                                           .target = effect_policy::TargetDetails{.reference = 3},
                                           .page_url = std::string(kBenchPage),
                                           .profile_id = bench_identity().ids[2],
                                           .source = bench_source(0),
                                           .effect_class = effect_policy::EffectClass::LocalWrite};
  effect_policy::EffectPermit permit =
      *effect_policy::prepare_effect_permit(approval, approval.page_url, approval.target, approval.effect_class);
  effect_policy::EffectRequest request{.context_id = 5,
                                       .now_ms = 1'000'000,
                                       .observed_at_ms = 1'000'000,
                                       .state = {0, 0, 1, 0, 0, 12, 4},
                                       .head = {.identities = {bench_identity(), bench_identity()}}};
  return {std::move(ledger), std::move(approval), std::move(permit), request};
}

void BM_AdmitEffect(benchmark::State& state) {
  BenchRun run = bench_run();
  for (auto _ : state) {
    ++run.request.sequence;
    auto admission = effect_policy::admit_effect(run.ledger, run.request, run.approval, run.permit);
    if (!std::holds_alternative<effect_policy::EffectAdmitted>(admission)) state.SkipWithError("not admitted");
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
