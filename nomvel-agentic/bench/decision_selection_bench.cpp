// The listing survey and the record groups of a 2,048-node listing (the most the survey takes), the numeric
// tokens of a 2,048-byte query, and the choice summary of a 65,535-node frame (the most it folds).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/records.hpp"
#include "nomvel/agentic/provider_transport/decision/selection.hpp"
#include "nomvel/url/url.hpp"

namespace decision_selection_bench {

using namespace nomvel::agentic::observation;
namespace transport = nomvel::agentic::provider_transport;

// A document, a list and items of a link (with a heading beside it) until 2,048 nodes.
SemanticSnapshot listing_fixture() {
  constexpr std::size_t kNodes = transport::kMaxSurveyNodes;
  // Sized up front, so nodes can be filled by position and parents can be given as positions.
  std::vector<SemanticNode> nodes(kNodes);
  nodes[0].role = SemanticRole::Document;
  nodes[1].role = SemanticRole::List;
  nodes[1].parent = 0;
  for (std::size_t i = 2; i < kNodes; ++i) {
    SemanticNode& node = nodes[i];
    // Nodes from 2 on come in threes, and this is the position of the item that opens the triple.
    // For i = 7 it is 5 / 3 * 3 + 2 = 5, so link 6 and heading 7 both hang under item 5.
    const std::size_t item = (i - 2) / 3 * 3 + 2;
    switch ((i - 2) % 3) {
      case 0:
        node.role = SemanticRole::ListItem;
        node.parent = 1;
        break;
      case 1:
        node.role = SemanticRole::Link;
        node.parent = static_cast<std::uint16_t>(item);
        node.name = "Product " + std::to_string(i);
        // Links fall on multiples of 3, and two of those share a remainder by 700 only when they
        // are 2,100 apart. The 682 links therefore keep distinct addresses, though the numbers
        // wrap: 702 gives /p/2.
        node.destination = *nomvel::url::parse("https://shop.example/p/" + std::to_string(i % 700));
        break;
      default:
        node.role = SemanticRole::Heading;
        node.parent = static_cast<std::uint16_t>(item);
        node.heading_level = 3;
        node.text = "Heading " + std::to_string(i);
        break;
    }
  }
  SemanticSnapshot snapshot;
  for (std::size_t i = 0; i < kNodes; ++i) {
    // Refs count from 1 while the table counts positions from 0, so entry i belongs to ref i + 1.
    nodes[i].ref = static_cast<std::uint16_t>(i + 1);
    snapshot.ref_table.push_back(RefTableEntry{.frame_position = 0, .node_position = static_cast<std::uint16_t>(i)});
  }
  SemanticFrame frame{.identity = PageContextIdentity{.origin = *nomvel::url::parse("https://shop.example/")}};
  frame.nodes = std::move(nodes);
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

void BM_ListingSurvey(benchmark::State& state) {
  const SemanticSnapshot snapshot = listing_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(transport::listing_survey(snapshot));
}
BENCHMARK(BM_ListingSurvey);

void BM_OfferedRecordGroups(benchmark::State& state) {
  const SemanticSnapshot snapshot = listing_fixture();
  std::vector<std::uint16_t> offered;
  // Offers each ref of the page. The 16-bit counter ends because the frame has 2,048 nodes; with
  // 65,535 it would wrap to 0 and never pass the bound.
  for (std::uint16_t ref = 1; ref <= snapshot.frames.front().nodes.size(); ++ref) offered.push_back(ref);
  for (auto _ : state) benchmark::DoNotOptimize(transport::offered_record_groups(snapshot, offered));
}
BENCHMARK(BM_OfferedRecordGroups);

void BM_NumericQueryTokens(benchmark::State& state) {
  std::string query;
  while (query.size() < 2048) query += "RTX-4090 (2024) laptop, \u0662\u0660\u0662\u0664 price ";
  // The cut is by bytes. The phrase takes 39, its four non-ASCII digits being two bytes each, and
  // 2,048 is 52 phrases plus 20 bytes, so the end falls inside "laptop" and splits no digit. A
  // changed phrase moves that point.
  query.resize(2048);
  for (auto _ : state) benchmark::DoNotOptimize(transport::numeric_query_tokens(query));
}
BENCHMARK(BM_NumericQueryTokens);

void BM_SummarizeCollapsedChoices(benchmark::State& state) {
  std::vector<SemanticNode> nodes(transport::kMaxChoiceFrameNodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Blocks of 16 nodes: a combobox followed by its options.
    const bool combobox = i % 16 == 0;
    nodes[i].role = combobox ? SemanticRole::Combobox : SemanticRole::Option;
    // Rounds down to the block's combobox: option 37 gets parent 32.
    if (!combobox) nodes[i].parent = static_cast<std::uint16_t>(i / 16 * 16);
    // One selected option in each block, the fifth after its combobox.
    if (i % 16 == 5) nodes[i].states = kStateSelected;
  }
  for (auto _ : state) benchmark::DoNotOptimize(transport::summarize_collapsed_choices(nodes));
}
BENCHMARK(BM_SummarizeCollapsedChoices);

}  // namespace decision_selection_bench
