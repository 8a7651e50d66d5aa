#include <benchmark/benchmark.h>

#include <cstdint>

#include "nomvel/app/actor/reply_slot.hpp"
#include "nomvel/app/actor/store_reader.hpp"

namespace {

using namespace nomvel::app;

// One request's answer through a fresh slot with a channel callback: making the channel and the slot, completing it
// and taking the answer.
void BM_CompleteShellReplyThroughAChannel(benchmark::State& state) {
  for (auto _ : state) {
    auto [sender, receiver] = nomvel::base::make_reply<std::uint64_t>();
    auto slot = new_shell_reply_slot<std::uint64_t>(shell_channel_reply(std::move(sender)));
    complete_shell_reply(std::move(slot), std::uint64_t{7});
    benchmark::DoNotOptimize(receiver.try_recv());
  }
}
BENCHMARK(BM_CompleteShellReplyThroughAChannel);

// One command-lane job queued behind seven waiting ones (the last place the lane has). The figure includes taking that
// job back out under the lanes' lock, so the lane stays at seven; timing pauses would cost more than the push.
void BM_QueueStoreReadJobBehindSeven(benchmark::State& state) {
  StoreReaderQueue queue;
  for (int i = 0; i < 7; ++i) {
    queue_store_read_job(queue, StoreReadKind::history, [](AppStorePort&) { return StoreReadOutput{}; });
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        queue_store_read_job(queue, StoreReadKind::history, [](AppStorePort&) { return StoreReadOutput{}; }));
    queue.lanes.recover([](StoreReaderQueue::Lanes& lanes, bool) { lanes.command_lane.pop_back(); });
  }
}
BENCHMARK(BM_QueueStoreReadJobBehindSeven);

}  // namespace
