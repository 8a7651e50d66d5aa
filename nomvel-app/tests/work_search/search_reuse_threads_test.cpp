// The process's one reuse table under several runs' steps at once: lookups, registrations, stores and given-up
// entries from four threads keep its bounds, and every waiter of a search that ended is let through.

#include "nomvel/app/work_search/search_reuse.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/platform/fakes.hpp"

namespace search_reuse_threads_test {

using namespace nomvel::app::work_search;
namespace ws = nomvel::core::work::search;
namespace pt = nomvel::agentic::provider_transport;
namespace ids = nomvel::core::work::ids;

// Four threads share one reuse table, and each makes 300 lookups spread over eleven run keys and
// seventy queries. A lookup that returns New either stores this record under its sequence or gives
// up by letting the claim go. One that finds the search in flight starts a coroutine that waits on
// the entry's gate, on the thread's own io_context. The bounds and the two counters are read after
// the threads are joined.
ws::WorkProviderSearchEvidenceV1 threads_record() {
  ws::WorkProviderSearchEvidenceV1 record;
  record.model = "gpt-6-luna";
  record.response_model = "gpt-6-luna";
  record.response_id = "resp_t";
  record.search_call_id = "ws_t";
  record.answer = "Lisbon hotels cost less in June.";
  record.citations = {{"https://hotels.example/lisbon", "Hotels", 0, 6, std::nullopt}};
  return record;
}

TEST(SearchReuseThreads, FourThreadsOfStepsKeepTheTablesBounds) {
  nomvel::platform::ManualClock clock;
  SearchReuseCache cache(clock);
  std::atomic<int> let_through{0};
  std::atomic<int> waited{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io;
      for (int i = 0; i < 300; ++i) {
        // The keys run from 0 to 10 and start at a different one in each thread: t = 1, i = 0
        // gives 300 % 11 = 3.
        const SearchRunKey run{static_cast<std::uint64_t>((t * 300 + i) % 11), 0, 0, 0};
        const ws::WorkPublicSearchScope request{ws::WorkSearchProvider::OpenAi, "gpt-6-luna",
                                                "lisbon hotel prices " + std::to_string(i % 70)};
        // The claim lives until the end of this turn of the loop, so a New that stores nothing
        // gives up there and wakes its waiters.
        SearchReuseClaim claim =
            cache.claim_search_reuse(run, request, pt::search_query_terms(request.query), {}, i % 2 == 0);
        if (auto* fresh = std::get_if<search_reuse::New>(&claim)) {
          // Every third search gives up; the rest store their record.
          if (i % 3 != 0)
            cache.store_search_result(run, fresh->sequence, threads_record(), ids::WorkArtifactId::generate());
        } else if (auto* in_flight = std::get_if<search_reuse::InFlight>(&claim)) {
          waited.fetch_add(1);
          asio::co_spawn(
              io,
              [](std::shared_ptr<nomvel::app::work_lead::StepGate> gate,
                 std::atomic<int>* through) -> asio::awaitable<void> {
                const nomvel::app::work_lead::StepGatePermit passed = co_await gate->acquire(1);
                through->fetch_add(1);
              }(in_flight->signal, &let_through),
              asio::detached);
        }
        // Runs what is ready without blocking; a context that ran out of work stays stopped until
        // restart().
        io.poll();
        io.restart();
      }
      io.run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.run_rows(), kSearchReuseRuns);
  // The slack is one entry per thread: a thread holds at most one New claim at a time, and room is
  // made from completed entries only.
  for (std::uint64_t run = 0; run < 11; ++run)
    EXPECT_LE(cache.entries({run, 0, 0, 0}), kSearchReuseEntries + threads.size());
  EXPECT_EQ(let_through.load(), waited.load());
}

}  // namespace search_reuse_threads_test
