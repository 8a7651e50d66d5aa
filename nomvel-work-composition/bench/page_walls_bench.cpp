// The walls and closable dialogs of a full page model: 512 nodes with three dialogs side by side, each holding
// buttons that are no close controls before its "No thanks", over an article with a sign-in heading and a login
// field, so that every test of the sign-in wall runs over the visible nodes.

#include <benchmark/benchmark.h>

#include "nomvel/url/url.hpp"
#include "nomvel/work_composition/open_objective/overlay/page_walls.hpp"

namespace {

namespace obs = nomvel::agentic::observation;
namespace oo = nomvel::work_composition::open_objective;
using Role = obs::SemanticRole;

obs::SemanticNode look_node(Role role, std::optional<std::uint16_t> parent, std::uint8_t depth, std::string name) {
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

obs::SemanticSnapshot walled_page() {
  obs::SemanticFrame frame{.identity = obs::PageContextIdentity{.origin = *nomvel::url::parse("about:blank")}};
  frame.nodes.push_back(look_node(Role::Document, std::nullopt, 0, "Recipes"));
  frame.nodes.push_back(look_node(Role::Heading, 0, 1, "Sign in to save recipes"));
  frame.nodes.push_back(look_node(Role::Textbox, 0, 1, "Your name"));
  for (int dialog = 0; dialog < 3; ++dialog) {
    while (frame.nodes.size() < 150u * (dialog + 1)) {
      auto text = look_node(Role::Paragraph, 0, 1, "");
      text.name.reset();
      text.text = "Leek and potato soup, with some words beside to make a paragraph of a page.";
      frame.nodes.push_back(std::move(text));
    }
    const auto at = static_cast<std::uint16_t>(frame.nodes.size());
    frame.nodes.push_back(look_node(Role::Dialog, 0, 1, "Newsletter"));
    frame.nodes.push_back(look_node(Role::Heading, at, 2, "Get recipes by e-mail every week"));
    for (const char* label : {"Subscribe now", "Read our terms", "Close account", "Send me offers"}) {
      frame.nodes.push_back(look_node(Role::Button, at, 2, label));
    }
    frame.nodes.push_back(look_node(Role::Button, at, 2, "No thanks"));
  }
  while (frame.nodes.size() < 512) frame.nodes.push_back(look_node(Role::Link, 0, 1, "Page"));
  for (std::size_t i = 0; i < frame.nodes.size(); ++i) frame.nodes[i].ref = static_cast<std::uint16_t>(i + 1);
  obs::SemanticSnapshot snapshot;
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

void BM_DialogCloseControls(benchmark::State& state) {
  const obs::SemanticSnapshot page = walled_page();
  for (auto _ : state) benchmark::DoNotOptimize(oo::dialog_close_controls(page.frames[0]));
}
BENCHMARK(BM_DialogCloseControls)->Unit(benchmark::kMicrosecond);

void BM_PageWall(benchmark::State& state) {
  const obs::SemanticSnapshot page = walled_page();
  for (auto _ : state) benchmark::DoNotOptimize(oo::page_wall(page));
}
BENCHMARK(BM_PageWall)->Unit(benchmark::kMicrosecond);

}  // namespace
