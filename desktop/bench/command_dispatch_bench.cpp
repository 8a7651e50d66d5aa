// One front-end call of `tabs_close` end to end, as the host hands it to the program's dispatcher on the UI thread:
// the name's look-up, the caller, the argument's decoding, the admission, the identifier, the token and the push into
// the shell's mailbox, and the answer. The shell's side (taking the message, recording and acknowledging the
// outcome) runs outside the timing, every 512 calls, so neither the mailbox nor the ledger ever fills.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/workers.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace command_dispatch_bench {

using namespace nomvel;
using namespace nomvel::desktop;

constexpr std::int64_t kBatch = 512;

void BM_TabsCloseEndToEnd(benchmark::State& state) {
  auto shared = std::make_shared<app::ShellSharedState>();
  auto workers = std::make_shared<app::AppWorkerSet>();
  auto gate = std::make_shared<app::ShellStartGate>();
  const app::ShellActorHandle owner = app::ShellActorHandle::owner(shared, workers, gate);
  auto ledger = std::make_shared<PendingOperationLedger>();
  const CommandTable& table = process_command_table();
  const AsyncCommandSpawner spawner;
  platform::host::RecordingInvokeHost host([&](platform::host::Invoke invoke) {
    return dispatch_invoke_command(table, spawner, invoke.command, invoke.context, invoke.body, invoke.resolver);
  });
  host.state().manage(std::make_shared<AppServices>(AppServices{owner.registered_copy()}));
  host.state().manage(ledger);
  const auto context = host.context_of("main", "main");
  const platform::host::InvokeBody body{std::string(R"({"id":"01HZX3K5Q8M4N7P2R9S6T1V0WY"})")};
  std::vector<platform::host::InvokeAnswer> answers;
  answers.reserve(kBatch);
  const auto settle = [&] {
    while (shared->mailbox.recover([](app::ShellMailbox& box, bool) { return box.main.size(); }) != 0) {
      const app::ShellMessage m = app::recv_shell_message(*shared);
      const auto* token = m.innermost().attached<std::string>(16);
      if (!token) continue;
      record_operation_outcome(*ledger, {*token, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied});
      operation_acknowledge(*ledger, *token);
    }
    answers.clear();
  };
  std::uint64_t allocations = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    const std::uint64_t before = platform::allocations_on_this_thread();
    // The host's own part of a call: the resolver over the page's answer slot, and the invoke it moves on.
    platform::host::InvokeResolver resolver(
        [&answers](platform::host::InvokeAnswer answer) { answers.push_back(std::move(answer)); });
    host.application().dispatch(platform::host::Invoke{"tabs_close", context, body, std::move(resolver), {}});
    benchmark::DoNotOptimize(answers.data());
    allocations += platform::allocations_on_this_thread() - before;
    if (++calls % kBatch == 0) {
      state.PauseTiming();
      settle();
      state.ResumeTiming();
    }
  }
  settle();
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(calls));
  state.counters["calls_per_second"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TabsCloseEndToEnd);

// The host's own share of a call, for comparison: the invoke, the resolver's slot and the host's answer to a name
// nobody takes.
void BM_UnknownNameThroughTheHost(benchmark::State& state) {
  const CommandTable& table = process_command_table();
  const AsyncCommandSpawner spawner;
  platform::host::RecordingInvokeHost host([&](platform::host::Invoke invoke) {
    return dispatch_invoke_command(table, spawner, invoke.command, invoke.context, invoke.body, invoke.resolver);
  });
  const auto context = host.context_of("main", "main");
  const platform::host::InvokeBody body{std::string(R"({"id":"01HZX3K5Q8M4N7P2R9S6T1V0WY"})")};
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = platform::allocations_on_this_thread();
    platform::host::InvokeResolver resolver([](platform::host::InvokeAnswer answer) {
      benchmark::DoNotOptimize(answer.json.data());
    });
    host.application().dispatch(platform::host::Invoke{"tabs_clos", context, body, std::move(resolver), {}});
    allocations += platform::allocations_on_this_thread() - before;
  }
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_UnknownNameThroughTheHost);

// The dispatcher's own share: finding the command by the name as sent.
void BM_FindCommand(benchmark::State& state, const char* name) {
  const CommandTable& table = process_command_table();
  const std::string sent = name;
  const std::uint64_t before = platform::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(table.find(sent));
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(platform::allocations_on_this_thread() - before));
}
BENCHMARK_CAPTURE(BM_FindCommand, known, "tabs_close");
BENCHMARK_CAPTURE(BM_FindCommand, unknown, "tabs_clos");

}  // namespace command_dispatch_bench
