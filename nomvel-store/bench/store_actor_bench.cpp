// The storage actor's own cost, over a hub that has nothing to write: the round trip of one reply command on an idle
// actor, and the throughput of one-way commands from 4 producers through the channel of 256.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"

namespace {

using namespace nomvel::store;

class IdleHub final : public StoreHub {
 public:
  StoreResult<ApplicationSettingRegistry> load_application_setting_registry() override { return {}; }
  std::optional<Clock::time_point> session_backup_check_time() override { return std::nullopt; }
  StoreResult<void> expire_session_backup() override { return {}; }
  StoreResult<void> apply_authoritative_session(const nomvel::core::BoundedSessionState&) override { return {}; }
  std::vector<DeferredWrite> write_application_settings(std::span<const PendingSetting> w) override {
    return std::vector<DeferredWrite>(w.size(), DeferredWrite::written);
  }
  std::vector<DeferredWrite> record_visits(std::span<const PendingVisit> v) override {
    return std::vector<DeferredWrite>(v.size(), DeferredWrite::written);
  }
  ActivityWrite apply_time_batch(const ActivityBatch&) override { return ActivityWrite::written; }
  void close() override {}
};

StoreClient start() {
  auto client = start_storage_actor(std::make_unique<IdleHub>());
  if (!client) std::abort();
  return std::move(*client);
}

void BM_ReplyRoundTrip(benchmark::State& state) {
  auto client = start();
  std::int64_t sum = 0;
  for (auto _ : state) {
    auto answer = client.request<int>(StoreCommandKind::list_chats, [](StoreHub&) { return 1; });
    sum += answer.value_or(0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
  (void)client.stop_storage_actor(Clock::time_point::max());
}
BENCHMARK(BM_ReplyRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

constexpr int kProducers = 4;
constexpr std::int64_t kCommandsPerProducer = 50'000;

// Each producer puts 50,000 one-way commands on the channel, trying again while it is full; the run ends when the
// actor has served them all (a flush answered behind them). Items per second are commands served.
void BM_OneWayThroughput(benchmark::State& state) {
  auto client = start();
  std::atomic<std::int64_t> served = 0;
  for (auto _ : state) {
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (std::int64_t i = 0; i < kCommandsPerProducer; ++i) {
          for (;;) {
            auto sent = client.send(StoreCommandKind::save_favicon, [&](StoreHub&) { served.fetch_add(1); });
            if (sent) break;
            std::this_thread::yield();
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    if (!client.flush_store()) std::abort();
  }
  benchmark::DoNotOptimize(served.load());
  state.SetItemsProcessed(state.iterations() * kProducers * kCommandsPerProducer);
  (void)client.stop_storage_actor(Clock::time_point::max());
}
BENCHMARK(BM_OneWayThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
