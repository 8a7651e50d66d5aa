// The run registries under threads: Begins opened and dropped, pairs registered and released, while other threads ask
// which executions are live and which are orphans. Run under ThreadSanitizer, the two readers take the registries'
// locks in their one order.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "../handle_support.hpp"
#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/platform/fakes.hpp"

namespace run_registries_threads_test {

namespace wr = nomvel::app::work_runtime;
namespace ids = nomvel::core::work::ids;
namespace rt = nomvel::core::work::runtime;

TEST(RunRegistriesThreads, LiveAndOrphanReadsRaceBeginsAndRegistrationsWithoutLosingAnEntry) {
  using namespace std::chrono_literals;
  constexpr int kRounds = 2'000;
  nomvel::app::test_support::ShellFixture shell;
  wr::RunRegistries registries;
  nomvel::platform::ManualClock time;
  const auto profile = nomvel::core::ids::ProfileId::generate();
  rt::WorkRuntimeProjection projection;
  projection.work.id = ids::WorkId::generate();
  // One execution per writer thread, each with one open attempt that its thread begins again and again.
  for (int i = 0; i < 2; ++i) {
    rt::WorkExecutionFact execution;
    execution.id = ids::WorkExecutionId::generate();
    execution.status = rt::WorkExecutionStatus::Running;
    execution.attempts.push_back(
        rt::WorkAttemptFact{ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(), {}, std::nullopt});
    projection.executions.push_back(std::move(execution));
  }
  std::atomic<bool> done{false};
  std::atomic<int> orphan_reads{0};
  std::latch start(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const rt::WorkExecutionFact& execution = projection.executions[i];
      const wr::RunBeginIdentity run{profile, projection.work.id, execution.id, execution.attempts[0].id};
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        auto begin = wr::register_run_begin(registries, run);
        ASSERT_TRUE(begin.has_value());
        auto clock = wr::open_run_clock(time, time.now() + 60s, registries, run);
        // While this thread holds the Begin and its clock, no reader may call the execution dead.
        EXPECT_TRUE(wr::is_execution_run_live(registries, profile, projection.work.id, execution.id));
        if (round % 2 == 0) clock.reset();
      }
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int round = 0; round < kRounds; ++round) {
      auto pair = wr::register_work_run(registries, shell.owner, profile, ids::WorkId::generate());
      EXPECT_TRUE(pair.has_value());
    }
  });
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!done.load()) {
        std::vector<ids::WorkExecutionId> orphans;
        wr::collect_orphan_executions(registries, profile, projection, orphans);
        EXPECT_LE(orphans.size(), 2u);
        (void)wr::is_execution_run_live(registries, profile, projection.work.id, projection.executions[0].id);
        ++orphan_reads;
      }
    });
  }
  for (int i = 0; i < 3; ++i) threads[i].join();
  done.store(true);
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  EXPECT_GT(orphan_reads.load(), 0);
  // Every Begin and pair was released: nothing is live and both executions are orphans now.
  EXPECT_EQ(registries.begins.with([](auto& entries) { return entries.size(); }).value(), 0u);
  EXPECT_FALSE(wr::is_execution_run_live(registries, profile, projection.work.id, projection.executions[0].id));
  std::vector<ids::WorkExecutionId> orphans;
  wr::collect_orphan_executions(registries, profile, projection, orphans);
  EXPECT_EQ(orphans.size(), 2u);
}

}  // namespace run_registries_threads_test
