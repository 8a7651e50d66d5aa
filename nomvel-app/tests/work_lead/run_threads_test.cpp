#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/platform/fakes.hpp"
#include "support/work_run_seams.hpp"

namespace work_run_threads_test {

using namespace nomvel::app::work_lead;
namespace ids = cw::ids;

// Eight threads, each with its own executor, tally and check one run at once: every tally lands and no stop is
// invented by the races.
TEST(RunThreads, TalliesAndStopChecksFromEightThreadsEndWithExactTotals) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10'000;
  nomvel::platform::ManualClock clock;
  auto control = std::make_shared<work_run_seams::ScriptedRunControl>();
  std::atomic<int> events{0};
  WorkRunSetup setup;
  setup.control = control;
  setup.clock = &clock;
  setup.limits.model_tokens = 1'000'000;
  setup.observer = [&](const WorkRunEvent&) { ++events; };
  auto run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr,
                                 std::move(setup));
  std::atomic<int> continued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context io;
      for (int i = 0; i < kRounds; ++i) {
        tally_run_usage(*run, {.tokens = 3, .cost_micro_usd = 2, .steps = 0, .estimated = (i == 7)});
        asio::co_spawn(io, check_run_may_continue(run), [&](std::exception_ptr, bool on) {
          if (on) ++continued;
        });
        io.run();
        io.restart();
        if (i % 100 == 0) next_run_turn(*run);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto totals = run->with_core([](WorkRunCore& core) {
    return StepUsage{core.tokens_used, core.cost_used, core.steps_used, core.cost_estimated};
  });
  EXPECT_EQ(totals, (StepUsage{3 * kThreads * kRounds, 2 * kThreads * kRounds, kThreads * kRounds, true}));
  EXPECT_EQ(continued.load(), kThreads * kRounds);
  EXPECT_EQ(control->checks.load(), kThreads * kRounds);
  EXPECT_EQ(events.load(), 0);
  EXPECT_EQ(run_turn_number(*run), 255);
  EXPECT_EQ(remaining_run_limits(*run).model_tokens, 1'000'000 - 3 * kThreads * kRounds);
}

}  // namespace work_run_threads_test
