#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/host_queue.hpp"

namespace engine_port_bench {

using namespace nomvel::engine;

constexpr ViewKey kBenchView{1, 1};
constexpr ViewKey kBenchProfile{2, 1};
// As the event loop's channel, the stand-in holds at most this many closures; the caller waits for room.
constexpr std::size_t kChannelBound = 10'000;

class CountingBodies final : public PortTaskBodies {
 public:
  void run_port_task(EngineHost&, PortTask&) override { ran.fetch_add(1, std::memory_order_release); }
  std::atomic<std::uint64_t> ran{0};
};

// The UI thread: a real engine host, fed from a locked queue as the event loop's channel feeds it.
class BenchLoop final : public MainLoopDispatcher {
 public:
  explicit BenchLoop(std::shared_ptr<CountingBodies> bodies) {
    thread_.emplace(std::move(*nomvel::base::Thread::start("port-bench-ui", [this, bodies] {
      PreparedHostInputs inputs;
      inputs.port_tasks = bodies;
      static_cast<void>(install_host_cell(std::move(inputs)));
      serve();
    })));
  }
  ~BenchLoop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    static_cast<void>(thread_->join_until(nomvel::platform::Clock::time_point::max()));
  }
  bool run_on_main_loop(MainLoopClosure closure) override {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kChannelBound; });
    queue_.push_back(std::move(closure));
    lock.unlock();
    changed_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto closure = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      room_.notify_one();
      closure();
      closure = nullptr;
      lock.lock();
    }
  }
  std::optional<nomvel::base::Thread> thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable room_;
  std::deque<MainLoopClosure> queue_;
  bool stopping_ = false;
};

// One view operation from the benchmark's thread to its task on the UI thread: the registry check, the boxed
// closure, the channel, the second check and the post. The time counts until the last task has run.
void BM_ViewOperationToItsTask(benchmark::State& state) {
  auto bodies = std::make_shared<CountingBodies>();
  auto loop = std::make_shared<BenchLoop>(bodies);
  auto registry = new_view_registry();
  {
    std::lock_guard lock(registry->mutex);
    static_cast<void>(register_view(registry->state, kBenchView, kBenchProfile));
  }
  EnginePortParts parts;
  parts.dispatcher = loop;
  parts.registry = registry;
  parts.sink = new_caller_sink();
  EnginePort port(std::move(parts));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(port.reload_view(kBenchView));
    ++sent;
  }
  while (bodies->ran.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_ViewOperationToItsTask)->UseRealTime();

}  // namespace engine_port_bench
