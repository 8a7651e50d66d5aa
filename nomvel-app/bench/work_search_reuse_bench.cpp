#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/app/work_runtime/lead_pages.hpp"
#include "nomvel/app/work_search/search_reuse.hpp"
#include "nomvel/platform/fakes.hpp"

namespace {

using namespace nomvel::app::work_search;
namespace ws = nomvel::core::work::search;
namespace pt = nomvel::agentic::provider_transport;

// A full table: 8 runs of 64 completed searches of four or five terms each. The lookup misses the same words and
// scores every entry of its row for a similar candidate under the table lock; only the query's words are worked out
// before the lock, so the lock's hold time is this lookup's time less that of the next benchmark.
void BM_ClaimSearchReuseInAFullTable(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  SearchReuseCache cache(clock);
  ws::WorkProviderSearchEvidenceV1 record;
  record.model = "gpt-6-luna";
  record.response_model = "gpt-6-luna";
  record.response_id = "resp_bench";
  record.search_call_id = "ws_bench";
  record.answer = "Lisbon hotels cost less in June.";
  record.citations = {{"https://hotels.example/lisbon", "Hotels", 0, 6, std::nullopt}};
  for (std::uint64_t run = 0; run < kSearchReuseRuns; ++run) {
    for (int entry = 0; entry < static_cast<int>(kSearchReuseEntries); ++entry) {
      const ws::WorkPublicSearchScope request{ws::WorkSearchProvider::OpenAi, "gpt-6-luna",
                                              "lisbon hotel prices week " + std::to_string(entry)};
      auto claim = cache.claim_search_reuse({run, 0, 0, 0}, request, pt::search_query_terms(request.query), {}, false);
      cache.store_search_result({run, 0, 0, 0}, std::get<search_reuse::New>(claim).sequence, record,
                                nomvel::core::work::ids::WorkArtifactId::generate());
    }
  }
  // Another city's search: no entry has its words, every entry is scored, and the best overlap (3 of 4) is offered
  // as similar, so no entry is registered and the row stays as it is.
  const ws::WorkPublicSearchScope asked{ws::WorkSearchProvider::OpenAi, "gpt-6-luna", "porto hotel prices week"};
  const pt::QueryTerms terms = pt::search_query_terms(asked.query);
  std::size_t similar = 0;
  for (auto _ : state) {
    auto claim = cache.claim_search_reuse({3, 0, 0, 0}, asked, terms, {}, true);
    similar += std::holds_alternative<search_reuse::Similar>(claim) ? 1 : 0;
    benchmark::DoNotOptimize(claim);
  }
  state.counters["similar"] = static_cast<double>(similar);
}
BENCHMARK(BM_ClaimSearchReuseInAFullTable)->Unit(benchmark::kNanosecond);

// The part of a lookup done before the lock: the query's words as the same-search test compares them.
void BM_ClaimSearchReuseWordsBeforeTheLock(benchmark::State& state) {
  const std::string query = "porto hotel prices week";
  for (auto _ : state) {
    std::string words = nomvel::app::work_runtime::lead_search_key(query);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_ClaimSearchReuseWordsBeforeTheLock)->Unit(benchmark::kNanosecond);

}  // namespace
