// The durable runtime's count of page-run events: 100,000 events of the kinds a page run queues (model turns and
// calls, decisions, tool steps, refusals, actions and kinds it does not count), counted into one run's state.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "allocations.hpp"
#include "nomvel/work_composition/durable_runtime/page_accounting.hpp"

namespace {

namespace dr = nomvel::work_composition::durable_runtime;
namespace seams = nomvel::work_composition::seams;
using work_composition_bench::allocations_so_far;
using work_composition_bench::count_allocations;

std::vector<seams::PageRunEvent> mixed_events(std::size_t count) {
  namespace kind = seams::page_event;
  // kToolStep stands twice, so a round of 12 events holds two tool steps. With 100,000 events
  // there are 8,333 full rounds and 4 events over.
  constexpr std::array<std::uint8_t, 12> kKinds = {kind::kModelTurnStarted,
                                                   kind::kModelCall,
                                                   kind::kDecisionEvidence,
                                                   kind::kToolStep,
                                                   kind::kAction,
                                                   kind::kDecisionOperation,
                                                   kind::kToolStep,
                                                   kind::kInspectionRefused,
                                                   kind::kNavigationRefused,
                                                   kind::kActionRefused,
                                                   kind::kDecisionWall,
                                                   3};
  std::vector<seams::PageRunEvent> events(count);
  for (std::size_t i = 0; i < count; ++i) {
    seams::PageRunEvent& e = events[i];
    e.kind = kKinds[i % kKinds.size()];
    e.input_tokens = 1'200 + i % 97;
    e.output_tokens = 300 + i % 13;
    e.cost_micro_usd = 40 + i % 7;
    // The table length is a multiple of both 3 and 2, so a place in it keeps the same effort and
    // backend in every round: the model call at place 1 has effort 1 and backend 1.
    e.effort = static_cast<std::uint8_t>(i % 3);
    e.backend = static_cast<std::uint8_t>(i % 2);
    // Changes by round, not by event: the tool steps at 3 and 6 are snapshots, those at 15 and 18
    // extractions.
    e.tool = (i / kKinds.size()) % 2 == 0 ? seams::kToolSnapshot : seams::kToolExtraction;
    e.refusal_code = static_cast<std::uint8_t>(i % 24);
  }
  return events;
}

void BM_CountPageEvents(benchmark::State& state) {
  const std::vector<seams::PageRunEvent> events = mixed_events(100'000);
  // Declared outside the loop and not reset in it, so the totals carry over from iteration to
  // iteration; the benchmark measures the cost of counting, not the value of the totals.
  dr::PageRunCounters counters;
  dr::PageRunFailures failures;
  dr::WorkUsage usage;
  bool model_turn = false;
  const std::size_t before = allocations_so_far();
  for (auto _ : state) {
    // model_turn is passed by reference along with the totals, so what one event leaves there is
    // what the next one meets, also across iterations.
    for (const seams::PageRunEvent& e : events) dr::count_page_event(e, counters, failures, usage, model_turn);
    benchmark::DoNotOptimize(counters);
    benchmark::DoNotOptimize(failures);
    benchmark::DoNotOptimize(usage);
  }
  count_allocations(state, before);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}
BENCHMARK(BM_CountPageEvents);

}  // namespace
