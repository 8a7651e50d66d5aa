// The observation text of a full page: 512 nodes over three frames rendered within the 32,768-byte budget, and the
// same page with longer names, which fails at the budget. The counters report the bytes written and the buffer's
// peak capacity, which must stay within the budget.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace observation_text_bench {

using namespace nomvel::agentic::agent_protocol;
using namespace nomvel::agentic::observation;

PageContextIdentity identity(std::uint64_t frame_number, std::string_view origin) {
  return PageContextIdentity{.key = {},
                             .frame_number = frame_number,
                             .second_frame_number = 0,
                             .origin = *nomvel::url::parse(origin),
                             .trust = frame_number == 1 ? PageTrust::Same : PageTrust::CrossIsolated};
}

// Three frames of 504, 4 and 4 nodes; the top frame hosts the other two.
SemanticSnapshot page(std::size_t name_bytes) {
  SemanticSnapshot snapshot;
  const std::size_t counts[3] = {504, 4, 4};
  // Runs on across the frames and is never reset, so references are unique in the whole snapshot:
  // 1 to 504 in the top frame, 505 to 508 in the second and 509 to 512 in the third.
  std::uint16_t ref = 0;
  for (std::uint64_t f = 0; f < 3; ++f) {
    std::vector<SemanticNode> nodes(counts[f]);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      SemanticNode& node = nodes[n];
      node.runtime_key = n + 1;
      // Node 0 is the root of its frame, and every other node is its direct child, so the tree is
      // flat. Only the children have names, 509 in all.
      node.role = n == 0 ? SemanticRole::Document : SemanticRole::Link;
      if (n > 0) {
        node.parent = 0;
        node.operations = kOpClick;
        node.name = std::string(name_bytes, 'n');
      }
    }
    // Must come before the nodes are moved into the frame. Indexes 1 and 2 receive references 2
    // and 3 below, the two host references that the frame links name.
    if (f == 0) nodes[1].role = nodes[2].role = SemanticRole::FrameBoundary;
    auto frame = assemble_semantic_frame(1, identity(f + 1, f == 0 ? "https://shop.example/" : "https://ads.example/"),
                                         4, Completeness::Complete, std::move(nodes), 0);
    for (std::size_t n = 0; n < frame->nodes.size(); ++n) {
      // The node and its target must carry the same reference. The table entry pushed next sits at
      // the reference less one: reference 505 is entry 504, which points to frame 1, node 0.
      frame->nodes[n].ref = frame->targets[n].ref = ++ref;
      snapshot.ref_table.push_back({static_cast<std::uint16_t>(f), static_cast<std::uint16_t>(n)});
    }
    snapshot.frames.push_back(std::move(*frame));
  }
  // One number serves as both host reference and child frame number: reference 2 hosts frame 2,
  // and reference 3 hosts frame 3. This holds because frames are numbered from 1 and the
  // boundaries are the top frame's second and third nodes.
  for (std::uint16_t host = 2; host <= 3; ++host) {
    snapshot.frame_links.push_back(
        {.host_frame_number = 1, .host_ref = host,
         .outcome = FrameObserved{.child_frame_number = host, .child_trust = PageTrust::CrossIsolated}});
  }
  return snapshot;
}

// Gives one fold for each frame, in the snapshot's order, with every list as long as the frame's
// node list. No node is marked as folded, so the whole page has to be rendered.
std::vector<FrameOptionFold> unfolded(const SemanticSnapshot& snapshot) {
  std::vector<FrameOptionFold> folds;
  for (const SemanticFrame& frame : snapshot.frames) {
    const std::size_t count = frame.nodes.size();
    folds.push_back({std::vector<bool>(count, false), std::vector<std::uint16_t>(count, 0),
                     std::vector<std::optional<std::uint16_t>>(count), static_cast<std::uint16_t>(count)});
  }
  return folds;
}

void BM_RenderObservation(benchmark::State& state) {
  const SemanticSnapshot snapshot = page(static_cast<std::size_t>(state.range(0)));
  const auto folds = unfolded(snapshot);
  std::size_t bytes = 0;
  bool failed = false;
  for (auto _ : state) {
    auto rendered = render_observation_text(snapshot, {.scope = ScopeKind::Initial, .generation = 4}, folds, {});
    // Overwritten on each pass, which is enough because the input never changes. A failed
    // rendering reports 0 bytes written.
    failed = !rendered;
    bytes = rendered ? rendered->text.size() : 0;
    benchmark::DoNotOptimize(rendered);
  }
  // Failing is an expected result here, so it becomes a label and not an error. The budget leaves
  // 32,768 / 512 = 64 bytes a node, and a name of 32 bytes alone takes half of that.
  state.SetLabel(failed ? "fails at the budget" : "fits");
  state.counters["bytes_written"] = static_cast<double>(bytes);
  state.counters["budget"] = 32'768;
}
// Names of 8 bytes fit the budget; names of 32 bytes pass it.
BENCHMARK(BM_RenderObservation)->Arg(8)->Arg(32);

void BM_RenderBufferPeakCapacity(benchmark::State& state) {
  std::size_t peak = 0;
  for (auto _ : state) {
    BoundedTextBuffer buffer = new_render_buffer(kRenderBufferInitialBytes, 32'768);
    // Writes until the buffer refuses a line. A line has 43 bytes, so 762 of them take 32,766
    // bytes and the next no longer fits in the 2 that remain.
    while (buffer.write("N @a1 p=- r=link ops=click name=\"nnnnnnnn\"\n")) {
    }
    // Read after the refused write, so growth caused by that last attempt would show as well.
    peak = buffer.capacity();
    benchmark::DoNotOptimize(buffer);
  }
  state.counters["peak_capacity"] = static_cast<double>(peak);
}
BENCHMARK(BM_RenderBufferPeakCapacity);

}  // namespace observation_text_bench
