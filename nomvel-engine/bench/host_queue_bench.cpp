#include <benchmark/benchmark.h>

#include <cstdint>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace {

using namespace nomvel::engine;

void nothing(EngineHost&) {}

HostTask captureless(HostTaskClass task_class, OptionalHostTaskKey key = std::nullopt) {
  return HostTask{key, [](EngineHost& host) { nothing(host); }, task_class};
}

// The benchmark thread plays the UI thread; its host lives until the process ends.
bool ui_thread_host() {
  static const bool installed = install_host_cell(PreparedHostInputs{}).has_value();
  return installed;
}

// Admission into a full ring of keyless upkeep tasks: a keyed view-state task finds no equal task (one walk from the
// newest) and evicts the oldest upkeep task. The admitted task is taken back and an upkeep task put at the head, so
// every admission meets the same queue.
void BM_AdmitAtQueued(benchmark::State& state) {
  const auto queued = static_cast<std::size_t>(state.range(0));
  HostQueue queue;
  for (std::size_t i = 0; i < queued; ++i) {
    HostTask task = captureless(HostTaskClass::PageUpkeep);
    queue.push_back(task);
  }
  std::uint64_t view = 0;
  for (auto _ : state) {
    const auto key = HostTaskKey::plain(HostTaskKeyKind::RetireView, ViewKey{0, ++view});
    benchmark::DoNotOptimize(admit_host_task(queue, captureless(HostTaskClass::ViewState, key)));
    HostTask admitted = queue.take(queue.size() - 1);
    if (queue.size() < queued) {
      HostTask upkeep = captureless(HostTaskClass::PageUpkeep);
      queue.push_front(upkeep);
    }
  }
}
BENCHMARK(BM_AdmitAtQueued)->Arg(3'900)->Arg(4'000)->Arg(4'095);

// One post whose task queues `range` tasks (upkeep up to its limit, then profile erasures), which the same post then
// drains: the time per item is one queued post and its run.
void BM_PostAndDrain(benchmark::State& state) {
  if (!ui_thread_host()) {
    state.SkipWithError("no host");
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [count](EngineHost&) {
      for (std::size_t i = 0; i < count; ++i) {
        const auto task_class = i < 3'907 ? HostTaskClass::PageUpkeep : HostTaskClass::ProfileErasure;
        post_to_engine_host(task_class, std::nullopt, [](EngineHost& host) { nothing(host); });
      }
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_PostAndDrain)->Arg(3'900)->Arg(4'000)->Arg(4'095);

// A task that captures nothing, posted to a free host: it runs at once, and nothing is allocated for it.
void BM_CapturelessPost(benchmark::State& state) {
  if (!ui_thread_host()) {
    state.SkipWithError("no host");
    return;
  }
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) { nothing(host); }));
  }
  state.counters["allocations"] =
      static_cast<double>(nomvel::platform::allocations_on_this_thread() - before) /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_CapturelessPost);

}  // namespace
