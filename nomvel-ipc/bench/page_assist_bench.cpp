// Folding a streamed reply: 10,000 small text deltas into one text block of one reply. Each change must append in
// place, never copy the conversation, so the cost per change stays flat however long the reply has grown.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nomvel/ipc/page_assist.hpp"

namespace page_assist_bench {

namespace pa = nomvel::ipc::page_assist;

constexpr std::uint32_t kChanges = 10'000;

void BM_FoldTextDeltas(benchmark::State& state) {
  std::vector<pa::PageAssistChangedV1> changes;
  changes.reserve(kChanges);
  for (std::uint32_t i = 0; i < kChanges; ++i) {
    changes.push_back({"s1", "c1", 2, i + 1, pa::event::Text{0, "ab"}});
  }
  for (auto _ : state) {
    pa::PageAssistConversationV1 conversation;
    conversation.id = "c1";
    conversation.messages.emplace_back(pa::message::Person{1, "Summarize", std::nullopt, {}});
    conversation.messages.emplace_back(pa::message::Reply{});
    std::get<pa::message::Reply>(conversation.messages.back()).id = 2;
    for (const auto& change : changes) {
      if (pa::fold_change(conversation, change) != pa::FoldResult::Applied) state.SkipWithError("not applied");
    }
    benchmark::DoNotOptimize(conversation);
  }
  // Seconds per change, shown in nanoseconds.
  state.counters["per_change"] =
      benchmark::Counter(kChanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FoldTextDeltas);

}  // namespace page_assist_bench
