// 10,000 `work_models` invokes through the asynchronous frame, as the host hands them to the program: the caller and
// argument steps, the admission of a browser window, the shutdown check, the models service's view and the answer
// writer, on 4 runtime workers. The service runs without a store, so each view is the one it answers when it has no
// models to read: the figures are the frame's and the view's, not the disk's. Reports invokes per second and the
// allocations per invoke over every thread that took part.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace work_models_bench {

using namespace nomvel;
using namespace nomvel::desktop;

constexpr int kInvokes = 10'000;
constexpr int kWorkers = 4;

void BM_WorkModelsInvokesOnFourWorkers(benchmark::State& state) {
  const CommandEntry* entry = process_command_table().find("work_models");
  if (entry == nullptr) return state.SkipWithError("work_models is not registered");
  RefusalLogBudget commands;
  RefusalLogBudget navigations;
  auto policy = std::make_shared<PrivilegedViewPolicy>(PrivilegedViewPolicy{nullptr, nullptr, &commands, &navigations});
  platform::host::RecordingInvokeHost host([](platform::host::Invoke) { return true; });
  host.state().manage(policy);
  host.state().manage(std::make_shared<ShutdownCoordinator>());
  const auto context = host.context_of("main", "main");
  const platform::host::InvokeBody body{std::string(R"({"expectedProfile":"01HZX3K5Q8M4N7P2R9S6T1V0WY"})")};
  const AsyncCommandBody work_models = command_future_body("work_models");
  if (work_models == nullptr) return state.SkipWithError("work_models has no body");

  std::uint64_t allocations = 0;
  for (auto _ : state) {
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<std::uint64_t> allocated{0};
    asio::io_context io;
    const std::uint64_t before = platform::allocations_on_this_thread();
    for (int i = 0; i < kInvokes; ++i) {
      auto call = std::make_shared<const AsyncCommandCall>(
          AsyncCommandCall{entry, context, body, platform::host::InvokeResolver([&](platform::host::InvokeAnswer a) {
                             (a.ok ? answered : refused).fetch_add(1, std::memory_order_relaxed);
                           })});
      asio::co_spawn(io, run_command_future(std::move(call), work_models), asio::detached);
    }
    allocated += platform::allocations_on_this_thread() - before;
    std::vector<std::thread> runners;
    for (int w = 0; w < kWorkers; ++w) {
      runners.emplace_back([&io, &allocated] {
        const std::uint64_t start = platform::allocations_on_this_thread();
        io.run();
        allocated += platform::allocations_on_this_thread() - start;
      });
    }
    for (auto& runner : runners) runner.join();
    if (answered.load() != kInvokes) state.SkipWithError("an invoke was refused or not answered");
    allocations += allocated.load();
  }
  state.SetItemsProcessed(state.iterations() * kInvokes);
  state.counters["allocations_per_invoke"] = benchmark::Counter(
      static_cast<double>(allocations) / (static_cast<double>(state.iterations()) * kInvokes));
}
BENCHMARK(BM_WorkModelsInvokesOnFourWorkers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace work_models_bench
