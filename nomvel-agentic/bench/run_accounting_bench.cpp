// The run's accounting at its sizes: a model call counted into metrics that already hold 10,000 receipts (the
// receipt goes in at its sorted place), and an audit event recorded into a ledger whose entry table is full.

#include <benchmark/benchmark.h>

#include "nomvel/agentic/agent_audit/audit_ledger.hpp"
#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

namespace run_accounting_bench {

namespace metrics = nomvel::agentic::agent_metrics;
namespace audit = nomvel::agentic::agent_audit;
namespace sv = nomvel::agentic::agent_supervisor;

metrics::ContextKey key(std::uint8_t n) {
  metrics::ContextKey value{};
  value[15] = n;
  return value;
}

metrics::SettledModelCall call(std::uint64_t receipt) {
  metrics::SettledModelCall c;
  c.receipt = receipt;
  c.context = key(1);
  c.source = 1;
  c.measured = true;
  c.input_tokens = 1;
  c.output_tokens = 1;
  c.cost = 1;
  return c;
}

void BM_AccountModelCallAtTenThousandReceipts(benchmark::State& state) {
  sv::SupervisorHeader header{{}, {}, key(9), {}};
  header.topology.nodes = {{key(9), std::nullopt}};
  metrics::MetricsManifest manifest{
      {}, {{key(1), 0, UINT64_MAX, UINT64_MAX, UINT32_MAX, {}}}, UINT64_MAX, UINT64_MAX, UINT32_MAX};
  auto opened = metrics::open_run_metrics(manifest, sv::open_supervisor(header, 1));
  if (!opened) return state.SkipWithError("the metrics did not open");
  // Even receipts counted; each iteration counts an odd one in the middle and takes it out again.
  for (std::uint64_t r = 0; r < 10'000; ++r) {
    if (!metrics::account_model_call(*opened, call(2 * r))) return state.SkipWithError("a receipt was refused");
  }
  std::uint64_t odd = 10'001;
  for (auto _ : state) {
    const auto counted = metrics::account_model_call(*opened, call(odd));
    benchmark::DoNotOptimize(counted);
    auto& receipts = opened->model_receipts;
    receipts.erase(std::lower_bound(receipts.begin(), receipts.end(), odd));
    odd = odd >= 19'999 ? 1 : odd + 2;
  }
}
BENCHMARK(BM_AccountModelCallAtTenThousandReceipts);

void BM_RecordAuditEventWithAFullEntryTable(benchmark::State& state) {
  audit::AuditContextState context;
  context.identity.fill(1);
  context.audit_key.fill(2);
  for (std::uint8_t n = 0; n < 64; ++n) context.entries.emplace(key(n), audit::AuditContextEntry{context.identity, {}});
  auto ledger = audit::open_audit_ledger({context.audit_key, 0, UINT64_MAX, context.identity}, context);
  if (!ledger) return state.SkipWithError("the ledger did not open");
  std::uint64_t sequence = 0;
  for (std::uint8_t n = 0; n < 64; ++n) {
    if (!audit::record_audit_event(*ledger, context, key(n), ++sequence, 1)) return state.SkipWithError("refused");
  }
  ledger->queue.clear();
  std::uint8_t n = 0;
  for (auto _ : state) {
    auto& entry = context.entries.at(key(n));
    entry.state.values[0] += 1;
    const auto recorded = audit::record_audit_event(*ledger, context, key(n), ++sequence, 1);
    benchmark::DoNotOptimize(recorded);
    ledger->queue.pop_front();
    n = static_cast<std::uint8_t>((n + 1) % 64);
  }
}
BENCHMARK(BM_RecordAuditEventWithAFullEntryTable);

}  // namespace run_accounting_bench
