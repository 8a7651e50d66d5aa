// Visits and settings through the desktop's storage port from four threads at once while the storage actor drains
// them into a real store in a fresh folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bench_store.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace store_port_bench {

using namespace nomvel;
using namespace std::chrono_literals;

// The benchmarks share one port through file-wide variables, opened before the measured loop and
// closed after it. In the threaded ones thread 0 does both, and the library's barriers at the
// start and end of the loop keep the other threads off the port outside that span. The last
// benchmark runs on one thread and holds the actor inside a command, so that what the calls leave
// on the channel can be counted.
const core::ids::ProfileId kProfile = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P1");

std::filesystem::path folder;
std::unique_ptr<desktop::StoreClientPort> port;

void open_port() {
  // The name is the same for every open in this process, so close_port has to remove the folder
  // before the next benchmark can start from a fresh one.
  folder = std::filesystem::temp_directory_path() / ("nomvel-store-port-bench-" + std::to_string(::getpid()));
  port = desktop::bench::open_bench_store(folder);
  core::BoundedSessionState session;
  // The visits name kProfile, so a session containing it is saved before any of them is recorded.
  session.profiles.push_back({kProfile, "Bench", core::ProfileKind::Named});
  port->save_session_snapshot(core::bound_session(session));
  (void)port->flush_application_settings(platform::real_clock().now() + 10s);
}

void close_port() {
  (void)port->stop_storage_actor(platform::real_clock().now() + 30s);
  // The order matters: the actor is stopped, then the port is destroyed, and only then are the
  // files under the store removed.
  port.reset();
  std::filesystem::remove_all(folder);
}

void BM_RecordHistoryVisit(benchmark::State& state) {
  if (state.thread_index() == 0) open_port();
  const std::string prefix = "https://example.com/" + std::to_string(state.thread_index()) + "/";
  std::size_t i = 0;
  // Each thread cycles through 256 addresses under its own prefix, so four threads touch 1,024
  // distinct pages.
  for (auto _ : state) port->record_history_visit(kProfile, prefix + std::to_string(i++ % 256), "Page");
  // Each thread reports its own iterations; the library adds them up before dividing by the time.
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) close_port();
}
BENCHMARK(BM_RecordHistoryVisit)->Threads(4)->UseRealTime();

void BM_WriteApplicationSetting(benchmark::State& state) {
  if (state.thread_index() == 0) open_port();
  const std::string key = "bench." + std::to_string(state.thread_index());
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(port->write_application_setting(key, std::to_string(i++)));
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) close_port();
}
BENCHMARK(BM_WriteApplicationSetting)->Threads(4)->UseRealTime();

// The commands 1,000 calls put on the actor's channel while the actor is busy with one command: read as the
// channel's 256 places less those still free afterwards (a full channel caps the count at 256). Argument 0: visits
// of 1,000 distinct pages; 1: 1,000 writes of 8 settings.
void BM_CommandsPer1000CallsWhileTheActorIsBusy(benchmark::State& state) {
  open_port();
  double commands = 0;
  for (auto _ : state) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    if (!port->client().send(store::StoreCommandKind::list_chats, [&](store::StoreHub&) {
          std::unique_lock lock(mutex);
          held = true;
          changed.notify_all();
          // Waiting gives up the mutex, which lets the benchmark thread see `held` and later set
          // `released`. The predicate keeps a spurious wake-up from freeing the actor early.
          changed.wait(lock, [&] { return released; });
        })) {
      std::abort();
    }
    {
      std::unique_lock lock(mutex);
      // Once `held` is seen, the blocking command has left the channel and takes none of its
      // places, and nothing sent from here on is drained.
      changed.wait(lock, [&] { return held; });
    }
    for (int i = 0; i < 1000; ++i) {
      if (state.range(0) == 0) {
        port->record_history_visit(kProfile, "https://example.com/" + std::to_string(i), "Page");
      } else {
        benchmark::DoNotOptimize(port->write_application_setting("bench." + std::to_string(i % 8), "v"));
      }
    }
    int free = 0;
    while (port->client().send(store::StoreCommandKind::list_chats, [](store::StoreHub&) {})) ++free;
    // If 248 empty commands still fitted, the 1,000 calls had taken 8 places; if the first was
    // refused, the count is 256.
    commands += 256 - free;
    {
      // The actor is let go before the flush, which would otherwise wait behind the command still
      // holding it.
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
    (void)port->flush_application_settings(platform::real_clock().now() + 30s);
  }
  state.counters["commands_per_1000_calls"] = commands / static_cast<double>(state.iterations());
  close_port();
}
BENCHMARK(BM_CommandsPer1000CallsWhileTheActorIsBusy)->Arg(0)->Arg(1)->Iterations(20)->UseRealTime();

}  // namespace store_port_bench
