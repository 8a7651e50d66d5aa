#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>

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

// A run whose sources and seen addresses are at their limits, as late in a long run.
std::shared_ptr<WorkRunHandle> run_handle_bench_full_lists() {
  auto run = run_handle_bench_run();
  for (std::size_t i = 0; i < kRunSourcesKept; ++i) {
    mint_source_key(*run, ids::WorkArtifactId::generate(), 1, "https://source.example/" + std::to_string(i));
  }
  for (std::size_t i = 0; i < kSeenAddressesKept; ++i) remember_page_url(*run, "https://seen.example/" + std::to_string(i));
  return run;
}

// Citing a source already listed last: the whole list is scanned before the key is found.
void BM_RunMintKnownSource(benchmark::State& state) {
  auto run = run_handle_bench_full_lists();
  const auto last = run->with_core([](WorkRunCore& core) { return core.sources.back().read_id; });
  for (auto _ : state) benchmark::DoNotOptimize(mint_source_key(*run, last, 1, std::nullopt));
}
BENCHMARK(BM_RunMintKnownSource);

// A new source on a full list: the scan, the oldest pushed out, the key formatted.
void BM_RunMintNewSource(benchmark::State& state) {
  auto run = run_handle_bench_full_lists();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mint_source_key(*run, ids::WorkArtifactId::generate(), 1, std::nullopt));
  }
}
BENCHMARK(BM_RunMintNewSource);

// The question asked before opening a page while private reads are held: an unknown page scans both lists.
void BM_RunIsKnownPage(benchmark::State& state) {
  auto run = run_handle_bench_full_lists();
  for (auto _ : state) benchmark::DoNotOptimize(is_known_page(*run, "https://unknown.example/page/"));
}
BENCHMARK(BM_RunIsKnownPage);

}  // namespace
