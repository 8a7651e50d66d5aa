// Sends into a mailbox from 1, 4 and 8 producer threads at capacities 1, 64 and 1,024 while one consumer drains it
// (nanoseconds per accepted send, and the share dropped, which at capacity 1 is most of them); and one whole round
// trip of a runtime: start, submit a task that returns at once, and the owner's stop wait with its reaper.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nomvel/agent_runtime/mailbox.hpp"
#include "nomvel/agent_runtime/runtime.hpp"

namespace agent_runtime_bench {

using namespace nomvel::agent_runtime;

void BM_MailboxSends(benchmark::State& state) {
  const auto producers = static_cast<int>(state.range(0));
  const auto capacity = static_cast<std::size_t>(state.range(1));
  constexpr int kSendsPerProducer = 20'000;
  std::uint64_t accepted = 0;
  std::uint64_t sent = 0;
  for (auto _ : state) {
    auto mailbox = create_agent_mailbox(capacity);
    std::atomic<int> left{producers};
    std::uint64_t received = 0;
    std::thread consumer([&] {
      for (;;) {
        if (pop_agent_message(*mailbox)) {
          ++received;
        } else if (left.load(std::memory_order_acquire) == 0 && !mailbox->queue.has_front()) {
          return;
        }
      }
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        ActionTerminalReport report;
        for (int i = 0; i < kSendsPerProducer; ++i) benchmark::DoNotOptimize(push_agent_message(*mailbox, report));
        left.fetch_sub(1, std::memory_order_release);
      });
    }
    for (auto& thread : threads) thread.join();
    consumer.join();
    accepted += received;
    sent += static_cast<std::uint64_t>(producers) * kSendsPerProducer;
  }
  state.counters["ns_per_accepted_send"] = benchmark::Counter(
      static_cast<double>(accepted), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["drop_rate"] = sent == 0 ? 0.0 : 1.0 - static_cast<double>(accepted) / static_cast<double>(sent);
}
BENCHMARK(BM_MailboxSends)->ArgsProduct({{1, 4, 8}, {1, 64, 1024}})->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RuntimeRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    AgentRuntimeStart start;
    start.message_capacity = 4;
    start.control_capacity = 1;
    start.factory = AgentJobFactory{AgentJobFactoryKind::Plain,
                                    [](AgentContextRef context, std::shared_ptr<const AgentJobObject>,
                                       std::uint64_t) -> std::optional<AgentTask> {
                                      return [](AgentContextRef c) -> AgentTask {
                                        complete_agent_context(*c, AgentJobReport{}, AgentKeyedOutcome{});
                                        co_return;
                                      }(std::move(context));
                                    }};
    auto handle = start_agent_runtime(std::move(start));
    if (!handle) {
      state.SkipWithError("the runtime did not start (admission still held?)");
      return;
    }
    auto context = handle->context();
    std::atomic<bool> stopped{false};
    register_runtime_stop_waker(*context, [&stopped] { stopped.store(true, std::memory_order_release); });
    auto lease = submit_plain_agent_job(std::move(*handle));
    while (!stopped.load(std::memory_order_acquire)) std::this_thread::yield();
    const bool clean = wait_agent_runtime_stopped(*context, lease.owner->take_entry(),
                                                  nomvel::platform::real_clock().now() + std::chrono::seconds(5));
    if (!clean) state.SkipWithError("the runtime did not stop cleanly");
    lease.owner.reset();
    // The reaper releases the root claim after its join; the next round's start needs it back.
    while (!claim_root_admission()) std::this_thread::yield();
  }
  state.SetLabel("microseconds per start, submit and stop wait, reaper included");
}
BENCHMARK(BM_RuntimeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace agent_runtime_bench
