#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/one_shot.hpp"

namespace {

using namespace nomvel::base;
using nomvel::platform::real_clock;

constexpr std::int64_t kMessagesPerProducer = 100'000;

// N producers each send 100,000 small messages through a channel of 256 slots to one consumer; items per second are
// messages through the channel.
void BM_ChannelThroughput(benchmark::State& state) {
  const auto producers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto ends = make_channel<std::uint64_t>(256, real_clock());
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([tx = ends.sender] mutable {
        for (std::int64_t i = 0; i < kMessagesPerProducer; ++i) {
          (void)tx.send_until(static_cast<std::uint64_t>(i), Clock::time_point::max());
        }
      });
    }
    { auto ours = std::move(ends.sender); }
    std::uint64_t sum = 0;
    while (auto message = ends.receiver.recv()) sum += *message;
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * producers * kMessagesPerProducer);
}
BENCHMARK(BM_ChannelThroughput)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Request {
  std::uint64_t value = 0;
  ReplySender<std::uint64_t> reply;
};

// A requester asks an actor thread and waits for its answer: request channel, actor, reply slot, requester. Items
// per second are round trips.
void BM_ReplyRoundTrip(benchmark::State& state) {
  auto ends = make_channel<Request>(256, real_clock());
  std::thread actor([rx = std::move(ends.receiver)] mutable {
    while (auto request = rx.recv()) request->reply.send(request->value + 1);
  });
  std::uint64_t value = 0;
  for (auto _ : state) {
    auto reply = make_reply<std::uint64_t>(real_clock());
    (void)ends.sender.try_send(Request{value, std::move(reply.sender)});
    value = *reply.receiver.recv_until(Clock::time_point::max());
  }
  { auto done = std::move(ends.sender); }
  actor.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplyRoundTrip)->UseRealTime();

// The reply slot alone, made, answered and read on one thread: what a request pays for its slot besides the trip.
void BM_ReplySlotOnOneThread(benchmark::State& state) {
  std::uint64_t value = 0;
  for (auto _ : state) {
    auto reply = make_reply<std::uint64_t>(real_clock());
    reply.sender.send(value + 1);
    value = *reply.receiver.recv_until(Clock::time_point::max());
  }
  benchmark::DoNotOptimize(value);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplySlotOnOneThread);

}  // namespace
