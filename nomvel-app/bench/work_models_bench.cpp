/*
 * Times how a model is resolved for a role, how the models page's view is built, and how long
 * another caller waits for the state lock meanwhile. BenchModels prepares a WorkModels with known
 * key states and a saved lead choice, read through a settings store whose delay comes from the
 * benchmark's argument in milliseconds. The resolutions read that store while they hold the lock,
 * which is why the delay also shows up in the lock wait. Coroutine calls are run to completion on
 * a local io_context inside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "nomvel/app/work_models/model_routes.hpp"
#include "nomvel/app/work_models/models_view.hpp"
#include "nomvel/platform/fake_credential_store.hpp"

namespace {

using namespace nomvel::app::work_models;
using namespace std::chrono_literals;

// The lead is saved and later resolved under this same profile; a different one would not match
// the saved choice.
const auto kBenchProfile = nomvel::core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WX").value();

// The settings of a profile with a lead chosen, answering at once or after `delay` (a store that is slow to answer).
class BenchSettings final : public SettingsReader {
 public:
  explicit BenchSettings(std::chrono::milliseconds delay) : delay_(delay) {}
  std::optional<std::string> read_setting(std::string_view key) override {
    // Blocks the calling thread, and so any lock it holds, for each key read. A delay of zero
    // skips the sleep call altogether, and writes are never delayed.
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    const auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  bool write_setting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return true;
  }
  std::map<std::string, std::string> values;

 private:
  std::chrono::milliseconds delay_;
};

// The constructor works in a fixed order: a fast store is installed, the lead is chosen through
// it, and its values are then copied into the delayed store that replaces it. Copying before the
// choice would leave the delayed store without a lead.
struct BenchModels {
  explicit BenchModels(std::chrono::milliseconds delay) {
    auto fast = std::make_shared<BenchSettings>(0ms);
    models.install_settings_reader(fast);
    models.install_provider_key_access({std::make_shared<nomvel::platform::credentials::FakeCredentialStore>(),
                                        &nomvel::platform::real_clock(), pool.get_executor()});
    {
      const auto locked = models.lock_state();
      // Gives each provider in the order an entry, so that a missing key is recorded as absent and
      // not left unknown; two are then marked present.
      for (const ProviderKind provider : kProviderOrder) locked.state().key_present[provider] = false;
      locked.state().key_present[ProviderKind::Anthropic] = true;
      locked.state().key_present[ProviderKind::OpenAi] = true;
      locked.state().key_marks[ProviderKind::Anthropic] = kKeyMarkValid;
    }
    static_cast<void>(choose_model(models, kBenchProfile, WorkModelRole::Lead, "anthropic/claude-sonnet-5-5"));
    auto settings = std::make_shared<BenchSettings>(delay);
    settings->values = fast->values;
    models.install_settings_reader(settings);
  }
  // Declared before models, so it is destroyed after it: the key access installed in models holds
  // this pool's executor.
  asio::thread_pool pool{1};
  WorkModels models;
};

void BM_EffectiveModelForRole(benchmark::State& state) {
  BenchModels bench(std::chrono::milliseconds(state.range(0)));
  for (auto _ : state) {
    // The lock is a temporary that lives to the end of this statement, so it covers the whole
    // resolution and is free again before the next iteration. The role asked for is Page, though
    // the set-up chose a model for Lead.
    auto model = effective_model_for_role(bench.models.lock_state(), kBenchProfile, WorkModelRole::Page);
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK(BM_EffectiveModelForRole)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

void BM_ModelRouteForRole(benchmark::State& state) {
  BenchModels bench(std::chrono::milliseconds(state.range(0)));
  asio::io_context io;
  for (auto _ : state) {
    bool routed = false;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          routed = (co_await model_route_for_role(bench.models, kBenchProfile, WorkModelRole::Lead)).has_value();
        },
        asio::use_future);
    // The context counts as stopped once run has returned. Without the restart the second
    // iteration's run would return at once and done.get() would wait forever.
    io.restart();
    io.run();
    done.get();
    benchmark::DoNotOptimize(routed);
  }
}
BENCHMARK(BM_ModelRouteForRole)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

// The models page's read: every provider listed (its built-in models as its listing), every key state known, so the
// view is built from the record alone.
void BM_BuildWorkModelsViewRead(benchmark::State& state) {
  BenchModels bench(std::chrono::milliseconds(0));
  {
    const auto locked = bench.models.lock_state();
    // Taken before the listings are filled, so the loop copies from a fixed catalogue and not from
    // what it has just added.
    const auto catalogue = model_catalogue(locked);
    for (const ProviderKind provider : kProviderOrder) {
      auto& listed = locked.state().listed_models[provider];
      for (const auto& entry : catalogue) {
        if (entry.model.provider == provider) listed.push_back(entry);
      }
    }
  }
  asio::io_context io;
  for (auto _ : state) {
    WorkModelsV1 view;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          view = co_await build_work_models_view(bench.models, {true, kBenchProfile.to_string()}, WorkModelsCall{});
        },
        asio::use_future);
    io.restart();
    io.run();
    done.get();
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_BuildWorkModelsViewRead)->Unit(benchmark::kMicrosecond);

// The state is locked for the length of a resolution, its settings reads included: another caller that only wants
// the lock (a key outcome, say) waits behind a resolution over a slow store.
void BM_LockWaitBehindAResolution(benchmark::State& state) {
  BenchModels bench(std::chrono::milliseconds(state.range(0)));
  std::atomic<bool> done{false};
  std::thread resolver([&] {
    while (!done.load()) {
      auto model = effective_model_for_role(bench.models.lock_state(), kBenchProfile, WorkModelRole::Lead);
      benchmark::DoNotOptimize(model);
    }
  });
  for (auto _ : state) {
    // Holds the lock for a single id lookup, so with a slow store nearly all of the time here is
    // the wait for the resolver thread.
    auto id = provider_key_handle_id(bench.models.lock_state(), ProviderKind::Anthropic);
    benchmark::DoNotOptimize(id);
  }
  // The resolver loops until it sees this flag, so it must be set before the join.
  done.store(true);
  resolver.join();
}
// Real time is needed because a thread blocked on a lock uses hardly any processor time.
BENCHMARK(BM_LockWaitBehindAResolution)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
