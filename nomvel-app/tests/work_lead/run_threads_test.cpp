/*
 * Drives one shared work run from several threads at once, then compares its totals with exact
 * sums. In the first test each thread tallies usage, runs a continue check on an io_context of its
 * own and now and then moves the turn on. In the second the threads mint source keys and remember
 * page addresses in the same run. The totals are read through with_core after every thread has
 * joined, so a lost or doubled update shows up as a wrong number.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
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
  // The limit has to stay above the 240,000 tokens the threads tally together (3 x 8 x 10,000), or
  // checks would begin to answer stop and the continued count would fall short.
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
        // Steps are passed as 0, yet the final total expects one step for each tally. One
        // estimated tally per thread, in round 7, is enough to mark the whole cost as estimated.
        tally_run_usage(*run, {.tokens = 3, .cost_micro_usd = 2, .steps = 0, .estimated = (i == 7)});
        asio::co_spawn(io, check_run_may_continue(run), [&](std::exception_ptr, bool on) {
          if (on) ++continued;
        });
        io.run();
        // An io_context that has run out of work stays stopped, so without the restart the next
        // round's run would return at once and its check would never finish.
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
  // The threads ask for 800 turns in all, 100 each, and the number is expected to stay at 255
  // rather than wrap round.
  EXPECT_EQ(run_turn_number(*run), 255);
  EXPECT_EQ(remaining_run_limits(*run).model_tokens, 1'000'000 - 3 * kThreads * kRounds);
}

// Four hands cite and remember at once: every source gets its own key, every address is kept once, and the limits
// push out exactly the oldest surplus.
TEST(RunThreads, SourceKeysAndSeenAddressesFromFourThreadsStayUniqueAndExact) {
  constexpr int kThreads = 4;
  constexpr int kSources = 100;
  constexpr int kAddresses = 200;
  auto run = new_work_run_handle(ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                 ids::WorkPlanNodeId::generate(), "reply", cw::WorkOutputReview::Mechanical, nullptr,
                                 {});
  const auto shared_read = ids::WorkArtifactId::generate();
  // Both vectors get their full size before the threads start, so each thread writes only to its
  // own slot and needs no lock.
  std::vector<std::vector<std::string>> keys(kThreads);
  std::vector<std::string> shared_keys(kThreads);
  // Everyone cites the one shared source before any other, so that it cannot have been pushed out meanwhile.
  std::latch shared_minted(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      shared_keys[t] = mint_source_key(*run, shared_read, 1, std::nullopt);
      shared_minted.arrive_and_wait();
      for (int i = 0; i < kSources; ++i) {
        keys[t].push_back(mint_source_key(*run, ids::WorkArtifactId::generate(), 1, std::nullopt));
        for (int a = 0; a < kAddresses / kSources; ++a) {
          // Two addresses per source give i * 2 + a the values 0 to 199 without a repeat, and the
          // thread number in the host keeps the threads apart.
          const std::string address = "https://t" + std::to_string(t) + ".example/" + std::to_string(i * 2 + a);
          remember_page_url(*run, address);
          remember_page_url(*run, address);
          // The trailing slash must not matter: the address was remembered without it.
          if (is_known_page(*run, address + "/")) continue;
          ADD_FAILURE() << address;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : keys) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kSources));
  EXPECT_FALSE(distinct.contains(shared_keys[0]));
  EXPECT_EQ(std::set<std::string>(shared_keys.begin(), shared_keys.end()).size(), 1u);
  const auto [counter, sources, seen] = run->with_core([](WorkRunCore& core) {
    return std::tuple{core.source_counter, core.sources.size(),
                      std::set<std::string>(core.seen_addresses.begin(), core.seen_addresses.end()).size()};
  });
  // The counter moves once for each new source: 400 private ones and the shared one, which four
  // threads cite but which counts once, so 401.
  EXPECT_EQ(counter, static_cast<std::uint32_t>(kThreads * kSources + 1));
  EXPECT_EQ(sources, kRunSourcesKept);
  EXPECT_EQ(seen, kSeenAddressesKept);
}

}  // namespace work_run_threads_test
