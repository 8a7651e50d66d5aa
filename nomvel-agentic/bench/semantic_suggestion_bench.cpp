// The suggestion a filled field offers, chosen among 512 nodes: a dialog with a table of 500 clickable day cells,
// asked once for a date and once for a text that only one cell's label holds as a word.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/observation/semantic_suggestion.hpp"

namespace semantic_suggestion_bench {

using namespace nomvel::agentic::observation;

SemanticSnapshot calendar_snapshot() {
  SemanticFrame frame{.identity = PageContextIdentity{.key = {}, .frame_number = 1, .second_frame_number = 1,
                                                      .origin = *nomvel::url::parse("https://shop.example/"),
                                                      .trust = PageTrust::Same}};
  for (std::size_t i = 0; i < kMaxSnapshotNodes; ++i) {
    SemanticNode node;
    node.ref = static_cast<std::uint16_t>(i + 1);
    node.rect = NodeRect{.x = 0, .y = 0, .w = 10, .h = 10};
    if (i == 0) node.role = SemanticRole::Document;
    if (i == 1) node.role = SemanticRole::Dialog;
    if (i == 2) node.role = SemanticRole::Table;
    if (i > 0) node.parent = static_cast<std::uint16_t>(i < 3 ? i - 1 : 2);
    if (i >= 12) {
      node.role = SemanticRole::Cell;
      node.operations = kOpClick;
      node.name = std::to_string(1 + i % 28) + " March " + std::to_string(1600 + i);
    }
    frame.nodes.push_back(std::move(node));
  }
  SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

void BM_ChooseSuggestionDate(benchmark::State& state) {
  const SemanticSnapshot snapshot = calendar_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(choose_suggestion_ref(snapshot, "2100-03-25"));
}
BENCHMARK(BM_ChooseSuggestionDate);

void BM_ChooseSuggestionText(benchmark::State& state) {
  const SemanticSnapshot snapshot = calendar_snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(choose_suggestion_ref(snapshot, "march 2100"));
}
BENCHMARK(BM_ChooseSuggestionText);

}  // namespace semantic_suggestion_bench
