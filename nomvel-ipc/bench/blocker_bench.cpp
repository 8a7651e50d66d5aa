// Copying and writing a full content blocker status as the shell queues and sends it on every change: the site
// controls with hides, every nullable member set and the three shared diagnostics present, so the copy pays for
// the shared pointers and the writer walks every nested record.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/ipc/blocker.hpp"

namespace blocker_bench {

// Fills a status by plain assignment over an empty one, so any member not set here keeps the value
// the empty status gave it. The benchmark below calls this once, before its timed loop.
nomvel::ipc::BlockerStatusView full_status() {
  using namespace nomvel::ipc;
  BlockerStatusView v = empty_blocker_status();
  v.site = BlockerSiteView{{"01BX5ZZKBKACTAV9WEVGEMMVRZ", "01BX5ZZKBKACTAV9WEVGEMMVS0", "news.example.com",
                            "0000000000000004"},
                           false,
                           false,
                           true,
                           false,
                           {{"00000000000000a1", "Cookie banner", true}, {"00000000000000a2", "Sidebar ad", false}}};
  v.projection_revision = "0000000000000000000000000000beef";
  v.protection = BlockerProtection::Degraded;
  v.phase = BlockerPhase::Failed;
  v.preference = BlockerPreferenceState::Authoritative;
  v.config_revision = "0000000000000003";
  v.desired_enabled = true;
  v.applied_enabled = true;
  v.desired_generation = "0000000000000009";
  v.retained_generation = "0000000000000008";
  v.failure = BlockerFailure::NativeInstallation;
  v.retryable = true;
  v.retries_remaining = 2;
  v.applied_coverage = blocker_rule_coverage(BlockerRuleCounts{120000, 118000, 2000, 40, 30, 20, 10, 5, 90000});
  // The inner braces build the record first, because make_shared forwards its arguments and cannot
  // deduce a bare brace list. The pointee is const, so copies of the status can share this one
  // object.
  v.runtime_diagnostics = std::make_shared<const BlockerRuntimeDiagnostics>(
      BlockerRuntimeDiagnostics{987654321, 12, 0, 3, 44, 1});
  v.source_phase = BlockerSourcePhase::Stale;
  v.source_package_revision = "0000000000000005";
  v.source_installed_revision = "0000000000000005";
  v.source_package_provenance = BlockerSourceProvenance::TufRepository;
  v.source_installed_provenance = BlockerSourceProvenance::TufRepository;
  v.source_identities = blocker_source_identities(
      {std::string(64, 'a'), "0000000000000006", std::string(64, 'b'), std::string(64, 'c')});
  v.source_package_created_unix = "1765400000";
  v.source_package_expires_unix = "1766000000";
  v.source_package_stale = true;
  v.source_refresh_due = true;
  v.source_count = 4;
  v.source_bytes = blocker_source_bytes(3'500'000);
  v.source_last_refresh_attempt_unix = "1765430000";
  v.source_refresh_operation = "00000000000000c3";
  v.can_enable = true;
  v.can_refresh_sources = true;
  return v;
}

void BM_CopyAndWriteBlockerStatus(benchmark::State& state) {
  const auto status = full_status();
  // Declared outside the loop so the buffer's capacity carries over; after the first pass, the
  // writes mostly measure writing, not growth.
  std::string out;
  for (auto _ : state) {
    // A copy by value, not a reference: its construction and its destruction at the end of the
    // pass are both timed.
    const nomvel::ipc::BlockerStatusView queued = status;
    // Without this, append would add each status after the last, and the text would grow with the
    // iteration count.
    out.clear();
    nomvel::json::append(out, queued);
    benchmark::DoNotOptimize(out.data());
  }
  // The buffer was cleared before the last write, so this is the length of one status, not a total
  // over all passes.
  state.counters["bytes"] = static_cast<double>(out.size());
  // The size of the object alone; text and records it holds on the heap are not in it.
  state.counters["sizeof"] = static_cast<double>(sizeof(nomvel::ipc::BlockerStatusView));
}
BENCHMARK(BM_CopyAndWriteBlockerStatus);

}  // namespace blocker_bench
