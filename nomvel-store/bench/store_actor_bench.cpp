// The storage actor's own cost, over a hub that has nothing to write: the round trip of one reply command on an idle
// actor, the throughput of one-way commands from 4 producers through the channel of 256, the refusal of a post by 8
// threads contending on a full channel, and the buffering of a burst of visits and setting writes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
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

// Keeps the actor inside one command until released, so that the channel behind it stays as the test filled it.
class Hold {
 public:
  CommandWork work() {
    return [this](StoreHub&) {
      std::unique_lock lock(mutex_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    };
  }
  void await_entered() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

constexpr int kContenders = 8;
constexpr std::int64_t kPostsPerContender = 20'000;

// Eight threads post to a channel that already holds 256 commands; every post is refused at once. Items per second
// are refused posts, so the time per item is one post's latency under contention.
void BM_PostOnAFullChannel(benchmark::State& state) {
  auto client = start();
  Hold hold;
  if (!client.send(StoreCommandKind::list_chats, hold.work())) std::abort();
  hold.await_entered();
  while (client.send(StoreCommandKind::save_favicon, {})) {
  }
  std::atomic<std::int64_t> refused = 0;
  for (auto _ : state) {
    std::vector<std::thread> contenders;
    for (int t = 0; t < kContenders; ++t) {
      contenders.emplace_back([&] {
        for (std::int64_t i = 0; i < kPostsPerContender; ++i) {
          if (!client.send(StoreCommandKind::save_favicon, {})) refused.fetch_add(1);
        }
      });
    }
    for (auto& t : contenders) t.join();
  }
  benchmark::DoNotOptimize(refused.load());
  state.SetItemsProcessed(state.iterations() * kContenders * kPostsPerContender);
  hold.release();
  (void)client.stop_storage_actor(Clock::time_point::max());
}
BENCHMARK(BM_PostOnAFullChannel)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst buffered while the actor is busy: 2,048 distinct visits and 128 setting keys written twice each, then one
// flush writes what they coalesced into. Items are buffered writes.
void BM_CoalesceVisitsAndSettings(benchmark::State& state) {
  auto client = start();
  const auto profile = nomvel::core::ids::ProfileId::generate();
  std::vector<std::string> urls;
  std::vector<std::string> keys;
  for (int i = 0; i < 2'048; ++i) urls.push_back("https://site" + std::to_string(i) + ".example/page");
  for (int i = 0; i < 128; ++i) keys.push_back("bench.key" + std::to_string(i));
  for (auto _ : state) {
    for (const auto& url : urls) client.record_history_visit(profile, url, "Title");
    for (int round = 0; round < 2; ++round) {
      for (const auto& key : keys) {
        if (!client.write_application_setting(key, "value")) std::abort();
      }
    }
    state.PauseTiming();
    if (!client.flush_store()) std::abort();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (2'048 + 2 * 128));
  (void)client.stop_storage_actor(Clock::time_point::max());
}
BENCHMARK(BM_CoalesceVisitsAndSettings)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
