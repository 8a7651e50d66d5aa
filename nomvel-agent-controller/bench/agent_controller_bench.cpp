// The bot-wall test on a 20,000-node snapshot, where it stops at once, and on a 48-node page, the largest it reads
// whole. The journal at the edge of its room: one append into a journal holding 63 events and the take that frees
// the slot again, which must allocate nothing once the journal is made; and the text form of a fault nested four
// levels deep, as the site-work log writes it.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/recognisers.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/platform/fakes.hpp"

namespace agent_controller_bench {

using namespace nomvel::agent_controller;
using nomvel::platform::allocations_on_this_thread;

void BM_JournalAppendAndTakeAt63Queued(benchmark::State& state) {
  nomvel::platform::ManualClock clock;
  auto journal = create_work_event_journal(WorkEventJournalKey{1, 2, 3}, clock);
  if (!journal) {
    state.SkipWithError("the journal was not made");
    return;
  }
  WorkEventBody body;
  body.kind = work_event_kind::kStepStarted;
  for (int i = 0; i < 63; ++i) (void)push_work_event(**journal, body);
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    if (!push_work_event(**journal, body)) state.SkipWithError("an append was refused");
    auto event = take_work_event(**journal);
    benchmark::DoNotOptimize(event);
  }
  state.counters["allocations_per_append"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JournalAppendAndTakeAt63Queued);

void BM_NestedBrowserFaultText(benchmark::State& state) {
  const auto fault = ControllerFaultKind::browser(
      BrowserFaultKind::with(BrowserFault::ActionRejected,
                             ActionFaultDetail{ActionFault::Policy, PolicyFault::Authority}));
  std::string text;
  for (auto _ : state) {
    text.clear();
    append_fault_text(text, fault);
    benchmark::DoNotOptimize(text.data());
  }
  if (text != "Browser(ActionRejected(Policy(Authority)))") state.SkipWithError(text.c_str());
}
BENCHMARK(BM_NestedBrowserFaultText);

SemanticSnapshot bench_bot_wall_page(std::size_t nodes) {
  SemanticSnapshot snapshot;
  snapshot.frames.emplace_back();
  for (std::size_t i = 0; i < nodes; ++i) {
    SnapshotNode node;
    node.role = i % 2 == 0 ? SnapshotRole::paragraph : SnapshotRole::link;
    node.name = "A paragraph of ordinary page text, number " + std::to_string(i);
    snapshot.frames.back().nodes.push_back(std::move(node));
  }
  return snapshot;
}

void BM_AssessBotWall(benchmark::State& state) {
  const auto snapshot = bench_bot_wall_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(assess_bot_wall(snapshot));
  state.SetLabel("nanoseconds per call");
}
BENCHMARK(BM_AssessBotWall)->Arg(20'000)->Arg(48);

}  // namespace agent_controller_bench
