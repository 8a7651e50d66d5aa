// The steward's identity checks on a full look: whether an act digest still names exactly one of 512 nodes in a
// tree 20 levels deep (a SHA-256 per node over its ancestor chain), and the longest text field of such a look.

#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/consent/consent_reuse.hpp"
#include "nomvel/work_composition/open_objective/site_work/node_selection.hpp"
#include "nomvel/work_composition/open_objective/site_work/steward_digests.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;

// Twenty nested groups, then buttons and text fields under the deepest, each with a label of its own.
obs::SemanticFrame deep_look() {
  obs::SemanticFrame frame{.identity =
                               obs::PageContextIdentity{.origin = *nomvel::url::parse("https://shop.example/a")}};
  for (std::uint8_t depth = 0; depth < 20; ++depth) {
    obs::SemanticNode group;
    group.role = obs::SemanticRole::Group;
    group.depth = depth;
    if (depth > 0) group.parent = static_cast<std::uint16_t>(depth - 1);
    group.name = "Section " + std::to_string(depth);
    frame.nodes.push_back(std::move(group));
  }
  while (frame.nodes.size() < 512) {
    const std::size_t i = frame.nodes.size();
    obs::SemanticNode node;
    node.parent = 19;
    node.depth = 20;
    node.rect = obs::NodeRect{0, 0, 100, 20};
    if (i % 2 == 0) {
      node.role = obs::SemanticRole::Button;
      node.name = "Add item " + std::to_string(i);
      node.native_activation = obs::NativeActivation::PlainButton;
      node.operations = obs::kOpClick;
    } else {
      node.role = obs::SemanticRole::Textbox;
      node.name = "Note " + std::to_string(i);
      node.value = std::string(i % 300, 'v');
      node.operations = obs::kOpFill;
    }
    frame.nodes.push_back(std::move(node));
  }
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
  return frame;
}

void BM_DigestNamesOneNode(benchmark::State& state) {
  const obs::SemanticFrame frame = deep_look();
  const obs::ClickPayload click{.target = 300};
  const auto digest = oo::act_digest(click, frame.nodes[300], frame);
  for (auto _ : state) benchmark::DoNotOptimize(oo::digest_names_one_node(click, frame, digest));
}
BENCHMARK(BM_DigestNamesOneNode)->Unit(benchmark::kMicrosecond);

void BM_LongestTextEntry(benchmark::State& state) {
  const obs::SemanticFrame frame = deep_look();
  const auto is_search = [](const obs::SemanticNode&) { return false; };
  for (auto _ : state) benchmark::DoNotOptimize(oo::longest_text_entry(frame.nodes, is_search));
}
BENCHMARK(BM_LongestTextEntry)->Unit(benchmark::kMicrosecond);

}  // namespace
