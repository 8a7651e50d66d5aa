#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/run_control.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

// A control that always lets the run go on, as between the steps of a healthy run.
class RunHandleBenchControl final : public seams::RunControl {
 public:
  asio::awaitable<std::optional<std::uint8_t>> check_run_ownership() override { co_return kRunGoesOn; }
  nomvel::platform::Clock::time_point run_deadline() override { return nomvel::platform::Clock::time_point::max(); }
};

std::shared_ptr<WorkRunHandle> run_handle_bench_run() {
  static nomvel::platform::ManualClock clock;
  WorkRunSetup setup;
  setup.control = std::make_shared<RunHandleBenchControl>();
  setup.clock = &clock;
  return new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                             ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr,
                             std::move(setup));
}

// Every step of every part charges the run under the one run lock: four hands at once.
void BM_RunUsageTally(benchmark::State& state) {
  static std::shared_ptr<WorkRunHandle> run;
  if (state.thread_index() == 0) run = run_handle_bench_run();
  for (auto _ : state) tally_run_usage(*run, {.tokens = 3, .cost_micro_usd = 2, .steps = 1, .estimated = false});
  if (state.thread_index() == 0) run.reset();
}
BENCHMARK(BM_RunUsageTally)->Threads(4)->UseRealTime();

// The stop check at each step boundary, with its two short lock sections around the control's answer.
void BM_RunStopCheck(benchmark::State& state) {
  static std::shared_ptr<WorkRunHandle> run;
  if (state.thread_index() == 0) run = run_handle_bench_run();
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(io, check_run_may_continue(run), [](std::exception_ptr, bool on) { benchmark::DoNotOptimize(on); });
    io.run();
    io.restart();
  }
  if (state.thread_index() == 0) run.reset();
}
BENCHMARK(BM_RunStopCheck)->Threads(4)->UseRealTime();

}  // namespace
