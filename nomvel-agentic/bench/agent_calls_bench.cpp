#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/agentic/provider_transport/call_race.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

// A fence that stays open for the whole run: its closing is a wait that only the race's end cancels.
class OpenFence final : public ImageFence {
 public:
  bool admit(const std::function<void()>& action) override {
    if (action) action();
    return true;
  }
  asio::awaitable<void> closed() override { co_await never_.wait(never_.epoch()); }

 private:
  WakeAllNotification never_;
};

// One wait of a call with all five branches live (two signals, the fence, the deadline, the work), woken once by
// the work's completion: the branches started, the wake-up polled in order and the losers cancelled and ended.
void BM_RaceCallFiveBranchesOneWakeUp(benchmark::State& state) {
  asio::io_context io;
  RunCancellationSignal run, context;
  const auto fence = std::make_shared<OpenFence>();
  const auto work = []() -> asio::awaitable<int> { co_return 1; };
  int sum = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const auto outcome = co_await race_call<int>(run, context, fence,
                                                       asio::steady_timer::clock_type::now() + std::chrono::minutes(1),
                                                       work());
          sum += outcome.value_or(0);
        },
        asio::detached);
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_RaceCallFiveBranchesOneWakeUp);

// A register and release pair on one context's registry, four threads at once, each with a call of its own.
void BM_RegisterReleasePairFourThreads(benchmark::State& state) {
  static std::shared_ptr<AgentCallRegistry> registry;
  if (state.thread_index() == 0) registry = std::make_shared<AgentCallRegistry>();
  AgentCallIdentity identity;
  identity.call_id[0] = static_cast<std::uint8_t>(state.thread_index() + 1);
  std::size_t refused = 0;
  for (auto _ : state) {
    auto registration = register_agent_call(registry, identity);
    if (!registration) ++refused;
  }
  if (refused != 0) state.SkipWithError("a registration was refused");
  if (state.thread_index() == 0) state.counters["in_flight_after"] = agent_context_status(*registry)->in_flight;
}
BENCHMARK(BM_RegisterReleasePairFourThreads)->Threads(4)->UseRealTime();

}  // namespace
