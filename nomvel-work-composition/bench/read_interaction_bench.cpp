// The read-interaction class of a control in a full page model: 512 nodes, three dialogs of which the control's
// own is the last, so that every step down to the classification runs.

#include <benchmark/benchmark.h>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/read_interactions/read_interactions.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;

obs::SemanticNode page_node(obs::SemanticRole role, std::optional<std::uint16_t> parent, std::uint8_t depth,
                            std::string name) {
  obs::SemanticNode node;
  node.role = role;
  node.parent = parent;
  node.depth = depth;
  node.name = std::move(name);
  node.field_complete = true;
  node.rect = obs::NodeRect{0, 0, 100, 20};
  node.operations = obs::kOpClick;
  return node;
}

// A document with three nested dialogs, each followed by paragraphs; the last dialog mentions cookies and holds
// the buttons that are classified.
obs::SemanticSnapshot large_page() {
  using Role = obs::SemanticRole;
  obs::SemanticFrame frame{.identity = obs::PageContextIdentity{.origin = *nomvel::url::parse("about:blank")}};
  frame.nodes.push_back(page_node(Role::Document, std::nullopt, 0, "Shop"));
  std::uint16_t parent = 0;
  for (int dialog = 0; dialog < 3; ++dialog) {
    frame.nodes.push_back(page_node(Role::Dialog, parent, static_cast<std::uint8_t>(dialog + 1), "Dialog"));
    parent = static_cast<std::uint16_t>(frame.nodes.size() - 1);
    while (frame.nodes.size() < 170u * (dialog + 1)) {
      auto text = page_node(Role::Paragraph, parent, static_cast<std::uint8_t>(dialog + 2), "We use cookies here");
      text.name.reset();
      text.text = "Our partners and we use cookies to show you what you asked for, and some words beside.";
      frame.nodes.push_back(std::move(text));
    }
  }
  const auto depth = static_cast<std::uint8_t>(frame.nodes[parent].depth + 1);
  auto close = page_node(Role::Button, parent, depth, "Close");
  close.native_activation = obs::NativeActivation::PlainButton;
  auto accept = page_node(Role::Button, parent, depth, "Accept all cookies");
  accept.native_activation = obs::NativeActivation::PlainButton;
  frame.nodes.push_back(std::move(close));
  frame.nodes.push_back(std::move(accept));
  while (frame.nodes.size() < 512) frame.nodes.push_back(page_node(Role::Paragraph, parent, depth, "More"));
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
  obs::SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

void BM_ReadInteractionDismiss(benchmark::State& state) {
  const obs::SemanticSnapshot page = large_page();
  const obs::SemanticNode& close = page.frames[0].nodes[510];
  for (auto _ : state) {
    benchmark::DoNotOptimize(oo::read_interaction_class(close, &page, oo::ReadOperation::Click));
  }
}
BENCHMARK(BM_ReadInteractionDismiss);

void BM_ReadInteractionConsentAnswer(benchmark::State& state) {
  const obs::SemanticSnapshot page = large_page();
  const obs::SemanticNode& accept = page.frames[0].nodes[511];
  for (auto _ : state) {
    benchmark::DoNotOptimize(oo::read_interaction_class(accept, &page, oo::ReadOperation::Click));
  }
}
BENCHMARK(BM_ReadInteractionConsentAnswer);

// Every node of the page in turn, as a page read that screens all its controls would.
void BM_ReadInteractionEveryNode(benchmark::State& state) {
  const obs::SemanticSnapshot page = large_page();
  for (auto _ : state) {
    for (const obs::SemanticNode& node : page.frames[0].nodes) {
      benchmark::DoNotOptimize(oo::read_interaction_class(node, &page, oo::ReadOperation::Click));
    }
  }
}
BENCHMARK(BM_ReadInteractionEveryNode);

}  // namespace

BENCHMARK_MAIN();
