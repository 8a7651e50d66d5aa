// A model call admitted beside 127 run source records and four pending calls, bringing 16,384 references in all,
// and the admission digest over 128 records.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/agent_policy/model_calls.hpp"
#include "policy_bench_run.hpp"

namespace model_calls_bench {

namespace calls = nomvel::agentic::agent_policy;

constexpr std::string_view kCallPage = "https://calls.example.com/page";

using policy_bench_run::page_identity;

calls::SourceRecord call_source(std::uint64_t locator, std::uint16_t references) {
  return policy_bench_run::page_source(kCallPage, locator, references);
}

// Tokens, cost and operations are set to the largest values their types hold, so no budget refuses
// an admission however many passes run. The sources come to 127 × 128 = 16,256 references, and the
// 128 of the record admitted in the loop bring the sum to 16,384.
calls::RunBudgetLedger call_ledger() {
  calls::RunBudgetLedger ledger =
      policy_bench_run::one_context_ledger(kCallPage, {.tokens = ~0ull, .cost = ~0ull, .operations = ~0u}, 1);
  // 127 records of 128 references; the four pending calls repeat the first of them.
  for (std::uint64_t i = 0; i < 127; ++i) ledger.run_sources.push_back(call_source(i, 128));
  for (std::uint64_t i = 1; i <= 4; ++i) {
    ledger.pending_calls.push_back({.context_id = 5, .sequence = i, .records = {call_source(0, 128)}});
  }
  // Equals the highest sequence pushed above, because the benchmark derives each new call's
  // sequence from this field.
  ledger.last_call_sequence = 4;
  return ledger;
}

void BM_AdmitModelCall(benchmark::State& state) {
  calls::RunBudgetLedger ledger = call_ledger();
  // Drops one of the four pending calls, so the admission under test makes the fourth again. The
  // last sequence stays 4, which is why the first request asks for 5.
  ledger.pending_calls.pop_back();
  calls::ModelCallRequest request{.observation = page_identity(),
                                  .context_id = 5,
                                  .now_ms = 1'000'000,
                                  .observed_at_ms = 1'000'000,
                                  .reserved_output = 1000};
  for (auto _ : state) {
    // Read from the ledger on every pass, because removing the pending call below does not turn
    // the last sequence back.
    request.sequence = ledger.last_call_sequence + 1;
    // Locator 500 lies outside the 0 to 126 already in the run sources, so the record is a new
    // source and not a repeat.
    auto ticket =
        calls::admit_model_call(ledger, request, page_identity(), calls::kPageCall, {}, {call_source(500, 128)}, 1000);
    if (!ticket) state.SkipWithError("not admitted");
    // Returns the ledger to three pending calls, since without this the list would grow with every
    // pass and later passes would time a different ledger.
    ledger.pending_calls.pop_back();
  }
}
BENCHMARK(BM_AdmitModelCall);

void BM_ModelCallAdmissionDigest(benchmark::State& state) {
  calls::SourceRecordSet records;
  for (std::uint64_t i = 0; i < 128; ++i) records.push_back(call_source(i, 128));
  const calls::ModelCallPreRecord call{.observation = page_identity(), .records = records, .kind = calls::kReadCall};
  for (auto _ : state) benchmark::DoNotOptimize(calls::model_call_admission_digest(call));
}
BENCHMARK(BM_ModelCallAdmissionDigest);

}  // namespace model_calls_bench
