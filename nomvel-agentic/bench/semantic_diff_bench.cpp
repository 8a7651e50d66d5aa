// The difference between two looks at a full page: 512 nodes in one frame, of which 100 changed between the looks
// (40 renamed, 30 removed with 30 added in their place).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_diff.hpp"

namespace semantic_diff_bench {

using namespace nomvel::agentic::observation;

PageContextIdentity shop_identity() {
  PageContextIdentity identity{.key = {}, .frame_number = 1, .second_frame_number = 1,
                               .origin = *nomvel::url::parse("https://shop.example/"), .trust = PageTrust::Same};
  identity.key.kind = 1;
  return identity;
}

// The look of command `invocation`; with `changed`, nodes 100..139 renamed and 200..229 replaced by new ones.
SemanticObservation look(std::uint64_t invocation, std::uint64_t generation, bool changed) {
  std::vector<SemanticNode> nodes(512);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].role = i == 0 ? SemanticRole::Document : SemanticRole::Link;
    if (i > 0) nodes[i].parent = static_cast<std::uint16_t>(i < 8 ? 0 : i % 8);
    nodes[i].name = "item " + std::to_string(i);
    nodes[i].runtime_key = 10 + i;
    if (changed && i >= 100 && i < 140) *nodes[i].name += " (sold out)";
    if (changed && i >= 200 && i < 230) nodes[i].runtime_key = 10'000 + i;
  }
  const auto identity = shop_identity();
  auto frame = assemble_semantic_frame(invocation, identity, generation, Completeness::Complete, std::move(nodes), 0);
  SemanticReadRequest request;
  request.context = identity.key;
  request.invocation = invocation;
  request.generation = generation;
  request.chain[0] = invocation;
  request.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  auto partial = bind_observation_to_context(std::move(request), std::move(*frame));
  return std::move(*assemble_observation(std::move(*partial)));
}

void BM_DiffSnapshots512With100Changes(benchmark::State& state) {
  const auto before = look(7, 8, false);
  const auto after = look(9, 9, true);
  const auto ack = observation_ack_digest(before);
  for (auto _ : state) {
    auto diff = diff_snapshots(before, ack, after, kRetainedDiffLimit);
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_DiffSnapshots512With100Changes);

}  // namespace semantic_diff_bench
