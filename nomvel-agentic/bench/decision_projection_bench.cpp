// The projection of a turn and its state text in view mode over pages of 1,000 and 10,000 nodes: paragraphs of
// prose with, every 50 nodes, a label paragraph and the offered button it names, so the state stays within its
// bound while every node is walked, looked up and digested.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/projection.hpp"
#include "nomvel/url/url.hpp"

namespace decision_projection_bench {

using namespace nomvel::agentic::observation;
namespace transport = nomvel::agentic::provider_transport;

// Builds one frame with a flat tree: node 0 is the document and the parent of all others. Each
// fiftieth node is a button, the rest are paragraphs, so 1,000 nodes hold 19 buttons and 10,000
// hold 199. count must be at least 1, for node 0, and at most 65,535, as refs are 16 bits wide.
SemanticObservation projection_fixture(std::size_t count) {
  SemanticObservation observation;
  observation.header.context.kind = 1;
  observation.header.generation = 7;
  SemanticFrame frame{.identity = PageContextIdentity{.origin = *nomvel::url::parse("https://shop.example/")}};
  frame.nodes.resize(count);
  frame.nodes[0].role = SemanticRole::Document;
  for (std::size_t i = 1; i < count; ++i) {
    SemanticNode& node = frame.nodes[i];
    node.parent = 0;
    node.role = SemanticRole::Paragraph;
    node.text = "Some prose of the page, paragraph " + std::to_string(i);
    if (i % 50 == 0) {
      node.role = SemanticRole::Button;
      // The node was given prose above like any other; a button carries its label in name instead,
      // such as "Open 50".
      node.text.reset();
      node.name = "Open " + std::to_string(i);
      node.operations = kOpClick;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    // Refs count from 1 and positions from 0, so the entry for ref r sits at index r - 1 of the
    // table: node 49 has ref 50. Both are filled before the frame is moved away.
    frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
    observation.snapshot.ref_table.push_back(
        RefTableEntry{.frame_position = 0, .node_position = static_cast<std::uint16_t>(i)});
  }
  observation.snapshot.frames.push_back(std::move(frame));
  return observation;
}

void BM_ProjectionWithStateText(benchmark::State& state) {
  const SemanticObservation observation = projection_fixture(static_cast<std::size_t>(state.range(0)));
  // Context, generation and digest are all taken from the observation itself, so the offer
  // describes exactly the page it is projected with.
  transport::OfferedTargets offered{.context = observation.header.context,
                                    .generation = observation.header.generation,
                                    .digest = observation_ack_digest(observation).digest};
  // Only the buttons have operations set, so they alone are offered.
  for (const SemanticNode& node : observation.snapshot.frames.front().nodes) {
    if (node.operations != 0) offered.entries.push_back({node.ref, node.operations});
  }
  const transport::DecisionPageBinding binding{.page = observation.header.context};
  for (auto _ : state) {
    auto projection = transport::decision_prompt_for_observation(observation, "find the opening hours", offered,
                                                                 binding, nullptr, false, true);
    if (!projection) state.SkipWithError("the projection was refused");
    benchmark::DoNotOptimize(projection);
  }
}
// Two sizes ten times apart show how the time grows with the number of nodes.
BENCHMARK(BM_ProjectionWithStateText)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace decision_projection_bench
