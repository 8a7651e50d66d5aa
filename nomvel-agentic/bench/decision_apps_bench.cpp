// The known-app list reader over a 5,000-node mail inbox: a banner and a navigation of folder links, then rows of
// sender, subject, snippet and time under the main landmark; the reader scores every sibling group and cites the
// first 16 rows through one bounded read.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/provider_transport/decision/apps.hpp"

namespace decision_apps_bench {

using namespace nomvel;
using namespace nomvel::agentic;
using namespace nomvel::agentic::provider_transport;

// Laid out by hand as the observation assembly lays a page out (refs 1..n, one target each, the ref table filled):
// the assembly itself takes at most 512 nodes a frame.
observation::SemanticObservation inbox(std::size_t node_count) {
  observation::SemanticFrame frame{
      .identity = observation::PageContextIdentity{.origin = *url::parse("https://mail.example/")}};
  auto& nodes = frame.nodes;
  const auto add = [&](observation::SemanticRole role, std::optional<std::uint16_t> parent, std::string text) {
    observation::SemanticNode node;
    node.role = role;
    node.parent = parent;
    if (!text.empty()) node.text = std::move(text);
    node.ref = static_cast<std::uint16_t>(nodes.size() + 1);
    node.runtime_key = 100 + nodes.size();
    nodes.push_back(std::move(node));
    return static_cast<std::uint16_t>(nodes.size() - 1);
  };
  const auto navigation = add(observation::SemanticRole::Landmark, std::nullopt, "");
  nodes[navigation].landmark = observation::LandmarkKind::Navigation;
  for (const char* folder : {"Inbox (12)", "Starred", "Sent", "Drafts", "Spam"}) {
    add(observation::SemanticRole::Link, navigation, folder);
  }
  const auto main = add(observation::SemanticRole::Landmark, std::nullopt, "");
  nodes[main].landmark = observation::LandmarkKind::Main;
  const auto table = add(observation::SemanticRole::Table, main, "");
  for (std::size_t i = 0; nodes.size() + 5 <= node_count; ++i) {
    const auto row = add(observation::SemanticRole::Row, table, "");
    const std::string n = std::to_string(i);
    add(observation::SemanticRole::Cell, row, "Sender " + n);
    add(observation::SemanticRole::Cell, row, "Subject of the message number " + n);
    add(observation::SemanticRole::Cell, row, "The first words of the message body, as the inbox shows them " + n);
    add(observation::SemanticRole::Cell, row, "Mar " + std::to_string(i % 28 + 1));
  }
  while (nodes.size() < node_count) add(observation::SemanticRole::Paragraph, main, "footer");
  observation::SemanticObservation page;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    frame.targets.push_back(observation::NodeTarget{
        .identity = frame.identity, .generation = 0, .runtime_key = nodes[i].runtime_key, .ref = nodes[i].ref});
    page.snapshot.ref_table.push_back(
        observation::RefTableEntry{.frame_position = 0, .node_position = static_cast<std::uint16_t>(i)});
  }
  page.node_count = static_cast<std::uint16_t>(nodes.size());
  page.snapshot.frames.push_back(std::move(frame));
  return page;
}

void BM_ReadAppTextList5000Nodes(benchmark::State& state) {
  const observation::SemanticObservation page = inbox(5'000);
  observation::ExtractionSchema request;
  request.fields.push_back(*observation::text_list_field("messages", true, 16, 900));
  if (!read_app_text_list(page, request, kMailApp, true)) state.SkipWithError("the inbox read no list");
  for (auto _ : state) benchmark::DoNotOptimize(read_app_text_list(page, request, kMailApp, true));
}
BENCHMARK(BM_ReadAppTextList5000Nodes);

}  // namespace decision_apps_bench
