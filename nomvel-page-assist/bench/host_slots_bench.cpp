#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/page_assist/host/host_slots.hpp"

namespace {

using namespace nomvel::page_assist;
using nomvel::ipc::page_assist::PageAssistDecisionV1;

// The person's decisions meeting the replies' waits on one host: each thread fills its own conversation's slot and
// takes it back with the matching choice, so the two contend for the host's one mutex on every operation.
void BM_TakePendingChoiceContended(benchmark::State& state) {
  static PageAssistHostSlots slots;
  const std::string key = "c" + std::to_string(state.thread_index());
  std::uint64_t generation = 0;
  for (auto _ : state) {
    auto ends = nomvel::base::make_reply<PageAssistDecisionV1>();
    slots.hold_pending(key, PendingSlot{++generation, 2, std::move(ends.sender), std::nullopt});
    auto take = slots.take_pending_choice(key, generation, 2);
    benchmark::DoNotOptimize(take);
  }
}
BENCHMARK(BM_TakePendingChoiceContended)->Threads(2)->UseRealTime();

}  // namespace
