// The onboarding question of the start-up path, asked of a real store in a fresh folder: once for a fresh profile
// (the deletion journal and the session probe are read, two settings written) and once for a profile with a saved
// session (the probe finds it and "onboarding" is written done).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_store.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace onboarding_bench {

using namespace nomvel;
using namespace std::chrono_literals;

struct OpenStore {
  std::filesystem::path folder;
  std::unique_ptr<desktop::StoreClientPort> port;

  OpenStore(std::size_t round, bool saved_session) {
    folder = std::filesystem::temp_directory_path() /
             ("nomvel-onboarding-bench-" + std::to_string(::getpid()) + "-" + std::to_string(round));
    port = desktop::bench::open_bench_store(folder);
    if (!saved_session) return;
    core::BoundedSessionState session;
    session.profiles.push_back({core::ids::ProfileId::generate(), "Bench", core::ProfileKind::Named});
    port->save_session_snapshot(core::bound_session(session));
    if (!port->flush_application_settings(platform::real_clock().now() + 10s)) std::abort();
  }
  ~OpenStore() {
    (void)port->stop_storage_actor(platform::real_clock().now() + 30s);
    port.reset();
    std::filesystem::remove_all(folder);
  }
};

void run_start_question(benchmark::State& state, bool saved_session) {
  std::size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<OpenStore>(round++, saved_session);
    state.ResumeTiming();
    benchmark::DoNotOptimize(desktop::onboarding_pending_at_start(*store->port));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

void BM_OnboardingPendingAtStartFreshProfile(benchmark::State& state) { run_start_question(state, false); }
BENCHMARK(BM_OnboardingPendingAtStartFreshProfile)->Iterations(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OnboardingPendingAtStartSavedProfile(benchmark::State& state) { run_start_question(state, true); }
BENCHMARK(BM_OnboardingPendingAtStartSavedProfile)->Iterations(30)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace onboarding_bench
