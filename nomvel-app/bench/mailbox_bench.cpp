#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"

namespace {

using namespace nomvel::app;

constexpr int kProducers = 4;
constexpr std::uint64_t kBurst = 10'000;

ShellMessage engine_event(std::uint8_t sub_kind, std::size_t at, std::uint64_t key) {
  ShellMessage m(kShellEngineEvent);
  m.set_byte(16, sub_kind);
  m.set_word(at, key);
  return m;
}

// 10,000 keyed engine events (sub-kind 2) from 4 producers while the shell thread drains the mailbox. The argument
// is the number of distinct keys: few keys merge, 10,000 never do. Items per second are pushes.
void BM_EngineEventBurst(benchmark::State& state) {
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t received = 0;
  for (auto _ : state) {
    ShellSharedState shared;
    register_shell_owner(shared);
    std::thread shell([&] {
      while (recv_shell_message(shared).kind() != kShellNoMoreMessages) ++received;
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (std::uint64_t i = p; i < kBurst; i += kProducers) {
          (void)shell_mailbox_push(shared, engine_event(2, 24, i % keys));
        }
      });
    }
    for (auto& t : producers) t.join();
    release_shell_owner(shared);
    shell.join();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBurst));
  state.counters["received"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EngineEventBurst)->Arg(64)->Arg(10'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void prefill(ShellSharedState& shared, std::size_t count, std::uint8_t sub_kind) {
  shared.mailbox.recover([&](ShellMailbox& box, bool) {
    for (std::size_t i = 0; i < count; ++i) {
      ShellMessage m = sub_kind == 0 ? ShellMessage(1) : engine_event(sub_kind, 24, i + 1);
      box.main.push_back(describe_shell_message(std::move(m)));
    }
  });
}

// A priority push and the shell's take, with 12,734 priority messages queued: the plain path near the limit.
void BM_PriorityPushNearLimit(benchmark::State& state) {
  ShellSharedState shared;
  prefill(shared, kShellMailboxPriorityLimit - 1, 0);
  for (auto _ : state) {
    (void)shell_mailbox_push(shared, ShellMessage(1));
    benchmark::DoNotOptimize(recv_shell_message(shared));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PriorityPushNearLimit);

// At the priority limit, a message with a class and no key replaces the only queued one of its class, which sits at
// the back: the longest eviction scan there is.
void BM_PriorityPushReplacingAtLimit(benchmark::State& state) {
  ShellSharedState shared;
  prefill(shared, kShellMailboxPriorityLimit - 1, 0);
  (void)shell_mailbox_push(shared, engine_event(39, 32, 7));
  for (auto _ : state) (void)shell_mailbox_push(shared, engine_event(39, 32, 7));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PriorityPushReplacingAtLimit);

// With 12,000 keyed priority engine events queued and no unkeyed message among them, a new key scans the whole
// queue for its copy before it is appended (and the shell takes one).
void BM_KeyedPushScanningToTheBarrier(benchmark::State& state) {
  ShellSharedState shared;
  prefill(shared, 12'000, 2);
  std::uint64_t key = 1'000'000;
  for (auto _ : state) {
    (void)shell_mailbox_push(shared, engine_event(2, 24, ++key));
    benchmark::DoNotOptimize(recv_shell_message(shared));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyedPushScanningToTheBarrier);

}  // namespace
