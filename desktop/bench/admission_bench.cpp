// Command admission as every front-end command pays it, and shell-bound submissions from four threads against one
// ledger while a shell thread takes the operations, records their outcomes and the chrome acknowledges them.
#include <benchmark/benchmark.h>

#include <memory>
#include <set>
#include <thread>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace admission_bench {

using namespace nomvel;
using namespace nomvel::desktop;

class OpenWindows final : public BrowserWindowDirectory {
 public:
  bool main_window_closing() const override { return false; }
  bool holds_open_window(std::uint64_t number) const override { return number >= 2 && number <= 9; }
};

void BM_AdmitInvokeCaller(benchmark::State& state, const char* label) {
  RefusalLogBudget commands, navigations;
  // A refusal below is silent: the budget is spent before the loop, as it is after the first 16 in a run.
  while (commands.take()) {
  }
  const PrivilegedViewPolicy policy{std::make_shared<OpenWindows>(), nullptr, &commands, &navigations};
  const platform::host::InvokeContext context(label, nullptr, nullptr, nullptr, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(admit_invoke_caller(policy, context, InvokeCallerSet::BrowserWindows, "tabs_close"));
  }
  state.counters["admissions_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_AdmitInvokeCaller, main, "main");
BENCHMARK_CAPTURE(BM_AdmitInvokeCaller, browser_window, "browser-3");
BENCHMARK_CAPTURE(BM_AdmitInvokeCaller, refused_panel, "panel");

// The shell and the chrome of the submission benchmark, shared by its threads.
struct ShellSide {
  std::shared_ptr<app::ShellSharedState> state = std::make_shared<app::ShellSharedState>();
  std::shared_ptr<app::AppWorkerSet> workers = std::make_shared<app::AppWorkerSet>();
  std::shared_ptr<app::ShellStartGate> gate = std::make_shared<app::ShellStartGate>();
  app::ShellActorHandle owner = app::ShellActorHandle::owner(state, workers, gate);
  PendingOperationLedger ledger;
  OperationTokenCounter counter;
  std::jthread shell;

  ShellSide() {
    shell = std::jthread([this] {
      for (;;) {
        app::ShellMessage m = app::recv_shell_message(*state);
        if (m.kind() == app::kShellNoMoreMessages) return;
        const std::string token = *m.attached<std::string>(16);
        record_operation_outcome(ledger, {token, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied});
        operation_acknowledge(ledger, token);
      }
    });
  }
  ~ShellSide() {
    // What is still queued is dropped; the shell then sees the mailbox closed.
    app::close_shell_mailbox(*state);
    shell.join();
  }
};

std::unique_ptr<ShellSide> shared_side;

void BM_SubmitFromFourThreads(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared_side = std::make_unique<ShellSide>();
  }
  std::int64_t accepted = 0, refused = 0;
  for (auto _ : state) {
    // Refused while the shell is behind: the mailbox (960) or the ledger (1,024 pending) is full.
    const auto admission =
        submit_shell_operation(&shared_side->ledger, shared_side->owner, app::ShellMessage(27), shared_side->counter);
    admission.accepted ? ++accepted : ++refused;
  }
  state.counters["accepted_per_second"] = benchmark::Counter(static_cast<double>(accepted), benchmark::Counter::kIsRate);
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  if (state.thread_index() == 0) shared_side.reset();
}
BENCHMARK(BM_SubmitFromFourThreads)->Threads(4)->UseRealTime();

// The ledger alone, without the mailbox: each iteration reserves a token, records its outcome and acknowledges it,
// as submission, the shell event sink and the chrome do, from four threads under the one mutex.
PendingOperationLedger cycle_ledger;
OperationTokenCounter cycle_counter;

void BM_LedgerCycleFromFourThreads(benchmark::State& state) {
  for (auto _ : state) {
    const std::string token = ipc::operation_id_text(*cycle_counter.mint());
    admit_operation_token(cycle_ledger, token);
    record_operation_outcome(cycle_ledger, {token, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied});
    benchmark::DoNotOptimize(operation_acknowledge(cycle_ledger, token));
  }
  state.counters["cycles_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LedgerCycleFromFourThreads)->Threads(4)->UseRealTime();

}  // namespace admission_bench
