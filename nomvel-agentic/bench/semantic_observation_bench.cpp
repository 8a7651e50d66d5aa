// The acknowledgement of a maximal observation (512 nodes, 131,072 text bytes), which every later check of a step
// recomputes, with the allocations it makes; and the projection of 512 nodes for a model whose budget fits 300,
// with the number of renderings the bisection takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/platform/counting_allocator.hpp"
#include "nomvel/url/url.hpp"

namespace semantic_observation_bench {

using namespace nomvel::agentic::observation;
namespace protocol = nomvel::agentic::agent_protocol;

constexpr std::size_t kNodes = 512;
// 131,072 / 512 = 256 bytes with no remainder, so the texts of all nodes add up to exactly the
// ceiling.
constexpr std::size_t kTextPerNode = kMaxSnapshotTextBytes / kNodes;

// Builds the observation through the library's own steps: assemble a frame, bind it to the read
// request, then assemble the observation. Each step consumes the result of the one before, and the
// results are dereferenced unchecked, so the fixture has to stay within the limits it names.
SemanticObservation maximal_observation() {
  PageContextIdentity identity{.key = {},
                               .frame_number = kTopFrameNumber,
                               .second_frame_number = 10,
                               .origin = *nomvel::url::parse("https://shop.example.net/"),
                               .trust = PageTrust::Same};
  identity.key.ids[0][0] = 1;
  std::vector<SemanticNode> nodes(kNodes);
  for (std::size_t i = 0; i < kNodes; ++i) {
    SemanticNode& node = nodes[i];
    node.role = i == 0 ? SemanticRole::Document : SemanticRole::Paragraph;
    node.runtime_key = 100 + i;
    if (i > 0) {
      node.parent = 0;
      node.depth = 1;
    }
    // Letters only, repeating every 26 nodes. The text must stay free of line breaks, because
    // budget_for_prefix counts lines to find where a node ends.
    node.text = std::string(kTextPerNode, static_cast<char>('a' + i % 26));
    // Rows touch without overlapping: node 3 covers y 60 to 80.
    node.rect = NodeRect{.x = 0, .y = static_cast<std::int32_t>(20 * i), .w = 800, .h = 20};
  }
  SemanticReadRequest request;
  request.context = identity.key;
  request.invocation = 7;
  request.generation = 8;
  request.chain[0] = 7;
  // The caps equal the fixture's size, leaving no room for another node or byte.
  request.caps = ReadCaps{.text_bytes = static_cast<std::uint32_t>(kMaxSnapshotTextBytes), .nodes = static_cast<std::uint16_t>(kNodes)};
  auto frame = assemble_semantic_frame(7, identity, 8, Completeness::Complete, std::move(nodes), kMaxSnapshotTextBytes);
  auto partial = bind_observation_to_context(std::move(request), std::move(*frame));
  return std::move(*assemble_observation(std::move(*partial)));
}

void BM_ObservationAckDigestMaximal(benchmark::State& state) {
  const SemanticObservation observation = maximal_observation();
  // Read after the fixture is built, so that its allocations stay out of the difference.
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(observation_ack_digest(observation));
  const std::uint64_t allocations = nomvel::platform::allocations_on_this_thread() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxSnapshotTextBytes));
  // The floor of 1 keeps the division defined when no iteration ran.
  state.counters["allocations_per_digest"] =
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ObservationAckDigestMaximal);

// Gives each frame a fold record with one slot per node, nothing folded or selected and all nodes
// counted as visible, so that folding does not shorten the text.
std::vector<protocol::FrameOptionFold> bench_unfolded(const SemanticObservation& observation) {
  std::vector<protocol::FrameOptionFold> folds;
  for (const SemanticFrame& frame : observation.snapshot.frames) {
    const std::size_t count = frame.nodes.size();
    folds.push_back({.folded = std::vector<bool>(count, false),
                     .option_counts = std::vector<std::uint16_t>(count, 0),
                     .selected = std::vector<std::optional<std::uint16_t>>(count),
                     .visible_count = static_cast<std::uint16_t>(count)});
  }
  return folds;
}

// The bytes of the text of the first `kept` nodes once the frame is marked as cut for the model.
std::uint32_t budget_for_prefix(const SemanticObservation& observation, const ObservationRenderSettings& whole,
                                std::size_t kept) {
  // The 16 MiB limit is far above the fixture's text, so that the rendering comes out whole and
  // can be measured.
  const auto rendered = protocol::render_observation_text(
      observation.snapshot, {.scope = observation.header.scope, .generation = observation.header.generation},
      whole.folds, {.max_text_bytes = 1u << 24});
  const std::string& text = rendered->text;
  std::size_t end = 0;
  // Steps over kept + 2 line ends, two more than the kept nodes, and leaves `end` just past the
  // last; for 300 nodes that is 302 lines. The text must have that many: a failed find gives npos,
  // and adding 1 wraps it to 0.
  for (std::size_t line = 0; line < kept + 2; ++line) end = text.find('\n', end) + 1;
  // The whole rendering says "complete", the cut one the longer word: 26 - 8 = 18 more bytes,
  // without which the budget would fall short of the last kept node.
  const std::size_t cut_word = std::string_view("truncated_model_projection").size() - std::string_view("complete").size();
  return static_cast<std::uint32_t>(end + cut_word);
}

void BM_ObserveSnapshotFits300Of512(benchmark::State& state) {
  const SemanticObservation observation = maximal_observation();
  ObservationRenderSettings settings{.budget = {}, .folds = bench_unfolded(observation)};
  // Only the folds of `settings` are read here, so the budget can be filled in afterwards.
  settings.budget.max_text_bytes = budget_for_prefix(observation, settings, 300);
  std::uint8_t renders = 0;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto shown = observe_snapshot(observation, settings);
    // Overwritten on each pass; the input never changes, so the last values are reported.
    renders = shown->renders;
    kept = shown->observation.node_count;
    benchmark::DoNotOptimize(shown);
  }
  state.counters["renders"] = renders;
  state.counters["kept_nodes"] = static_cast<double>(kept);
}
BENCHMARK(BM_ObserveSnapshotFits300Of512);

}  // namespace semantic_observation_bench
