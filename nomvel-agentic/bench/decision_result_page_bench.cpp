// The result page reader over a 3,000-node page: a banner and navigation, then 300 results in the main landmark,
// each a group holding a heading link, its display address and its snippet, one in ten under a "Sponsored" label.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/result_links.hpp"

namespace decision_result_page_bench {

using namespace nomvel;
using namespace nomvel::agentic;
using namespace nomvel::agentic::provider_transport;

// Times reading of one synthetic result page. result_page builds a single frame as a flat node
// list in which a child names its parent by position, so a parent is always added before its
// children. The benchmark builds the snapshot once, outside the timed loop, and each pass hands
// the same unchanged page to the reader. At 3,000 nodes the page holds a three-node head, 299
// results of ten nodes and seven footer paragraphs.
observation::SemanticSnapshot result_page(std::size_t node_count) {
  observation::SemanticFrame frame{
      .identity = observation::PageContextIdentity{.origin = *url::parse("https://duckduckgo.com/")}};
  auto& nodes = frame.nodes;
  const auto add = [&](observation::SemanticRole role, std::optional<std::uint16_t> parent, std::string text) {
    observation::SemanticNode node;
    node.role = role;
    node.parent = parent;
    if (!text.empty()) node.text = std::move(text);
    // Taken before the push, so the first node gets ref 1 and a node's ref is its position plus
    // one; the modulo keeps refs within 1 to 65,535 and never 0.
    node.ref = static_cast<std::uint16_t>(nodes.size() % 65'535 + 1);
    nodes.push_back(std::move(node));
    return static_cast<std::uint16_t>(nodes.size() - 1);
  };
  const auto banner = add(observation::SemanticRole::Landmark, std::nullopt, "");
  nodes[banner].landmark = observation::LandmarkKind::Banner;
  add(observation::SemanticRole::Link, banner, "Images");
  const auto main = add(observation::SemanticRole::Landmark, std::nullopt, "");
  nodes[main].landmark = observation::LandmarkKind::Main;
  // A result takes ten nodes, so the check admits whole results: the count goes 3, 13, up to
  // 2,993, where ten more would pass 3,000.
  for (std::size_t i = 0; nodes.size() + 10 <= node_count; ++i) {
    const auto group = add(observation::SemanticRole::Group, main, i % 10 == 0 ? "Sponsored" : "");
    const auto heading = add(observation::SemanticRole::Heading, group, "");
    const auto link = add(observation::SemanticRole::Link, heading, "Result number " + std::to_string(i));
    nodes[link].destination = url::parse("https://duckduckgo.com/l/?uddg=https%3A%2F%2Fr" + std::to_string(i) +
                                         ".example%2Fpage%2F&rut=" + std::to_string(i));
    add(observation::SemanticRole::Paragraph, group, "r" + std::to_string(i) + ".example \u203a page");
    for (int s = 0; s < 6; ++s) {
      add(observation::SemanticRole::Paragraph, group,
          "Snippet words of the result that tell what it is " + std::to_string(s));
    }
  }
  while (nodes.size() < node_count) add(observation::SemanticRole::Paragraph, std::nullopt, "footer");
  observation::SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

void BM_ReadSearchResultPage3000Nodes(benchmark::State& state) {
  const observation::SemanticSnapshot snapshot = result_page(3'000);
  const SearchEngineContext engine{1, std::nullopt};
  for (auto _ : state) benchmark::DoNotOptimize(read_search_result_page(engine, &snapshot));
}
BENCHMARK(BM_ReadSearchResultPage3000Nodes);

}  // namespace decision_result_page_bench
