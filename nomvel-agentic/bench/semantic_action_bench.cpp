// Preparing a full batch of eight actions against a page of 16 frames with 512 nodes in all, where every ref is
// found by a scan of the frames (the binding looks at each node once per ref), and the content digest of a
// 512-node frame.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_approval.hpp"

namespace semantic_action_bench {

using namespace nomvel::agentic::observation;

// 16 frames of 32 nodes make the 512 nodes of the page.
constexpr std::size_t kFrames = 16;
constexpr std::size_t kNodesPerFrame = 32;

// The key does not depend on the frame number, so all frames of a page share one key, and the
// header can take its context from frame 1. Only the two frame numbers tell the identities apart.
PageContextIdentity frame_identity(std::uint64_t frame_number) {
  PageContextIdentity identity{.key = {},
                               .frame_number = frame_number,
                               .second_frame_number = frame_number,
                               .origin = *nomvel::url::parse("https://shop.example/"),
                               .trust = PageTrust::Same};
  identity.key.kind = 1;
  return identity;
}

// Node 0 of each frame is its document; the rest are fillable text boxes below it.
SemanticFrame frame_of(std::uint64_t frame_number, std::size_t nodes_count) {
  std::vector<SemanticNode> nodes(nodes_count);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].role = i == 0 ? SemanticRole::Document : SemanticRole::Textbox;
    if (i > 0) {
      nodes[i].parent = 0;
      nodes[i].depth = 1;
      nodes[i].operations = kOpClick | kOpFill;
      nodes[i].value = std::string("value ") + std::to_string(i);
    }
    nodes[i].name = "field " + std::to_string(i);
    // Unique within a frame only: node 0 has key 10 in every frame built here.
    nodes[i].runtime_key = 10 + i;
  }
  // The invocation 7 and generation 8 given here are the ones both page builders write into the
  // observation header. Change them together, or the frames no longer belong to the observation
  // that holds them.
  return *assemble_semantic_frame(7, frame_identity(frame_number), 8, Completeness::Complete, std::move(nodes), 0);
}

// `identities[f]` belongs to `snapshot.frames[f]`, so the two lists must grow together and in the
// same order.
struct Page {
  SemanticObservation observation;
  std::vector<PageContextIdentity> identities;
};

Page sixteen_frame_page() {
  Page page;
  page.observation.header.invocation = 7;
  page.observation.header.generation = 8;
  page.observation.header.context = frame_identity(1).key;
  // Refs run through the whole page without restarting at a frame. The increment comes before the
  // use, so they are 1 to 512, and ref r has its place in entry r - 1 of the table.
  std::uint16_t ref = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    SemanticFrame frame = frame_of(f + 1, kNodesPerFrame);
    for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
      // The node, its target and the table entry must agree on the ref, so all three are written
      // in the same step.
      frame.nodes[n].ref = ++ref;
      frame.targets[n].ref = ref;
      page.observation.snapshot.ref_table.push_back(
          {.frame_position = static_cast<std::uint16_t>(f), .node_position = static_cast<std::uint16_t>(n)});
    }
    page.observation.snapshot.frames.push_back(std::move(frame));
    page.identities.push_back(frame_identity(f + 1));
  }
  return page;
}

void BM_PrepareEightActionsSixteenFrames(benchmark::State& state) {
  const Page page = sixteen_frame_page();
  // Targets in the last frames, so each binding scans most of the page.
  std::vector<ProposedPageAction> proposals;
  // Refs 500 to 507 sit in table entries 499 to 506. With 32 nodes to a frame, 499 is frame 15,
  // node 19, so the batch fills nodes 19 to 26 of the last frame, all of them text boxes and not
  // the document at node 0.
  for (std::uint16_t i = 0; i < 8; ++i) {
    proposals.push_back({.action = FillPayload{"typed " + std::to_string(i), static_cast<std::uint16_t>(500 + i)},
                         .wait = WaitCondition::of(WaitKind::Immediate),
                         .settle_millis = 1'000,
                         .verification = ActionVerification::of(VerificationKind::TargetValueMatchesInput),
                         .effect = ActionEffect::LocalWrite});
  }
  for (auto _ : state) {
    auto batch = prepare_semantic_action(99, page.observation, page.identities, proposals);
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_PrepareEightActionsSixteenFrames);

void BM_FrameContentDigest512(benchmark::State& state) {
  const SemanticFrame frame = frame_of(1, 512);
  for (auto _ : state) benchmark::DoNotOptimize(frame_content_digest(frame));
}
BENCHMARK(BM_FrameContentDigest512);

// The one fill of a batch on a single 512-node frame, the target near its end.
PreparedPageAction fill_on_full_frame(const Page& page, std::size_t text_bytes) {
  std::vector<ProposedPageAction> proposals;
  proposals.push_back({.action = FillPayload{std::string(text_bytes, 'a'), 500},
                       .wait = WaitCondition::of(WaitKind::Immediate),
                       .settle_millis = 1'000,
                       .verification = ActionVerification::of(VerificationKind::TargetValueMatchesInput),
                       .effect = ActionEffect::LocalWrite});
  // The batch is a temporary, so its action is moved out and returned by value; a reference into
  // it would dangle.
  return std::move(prepare_semantic_action(99, page.observation, page.identities, std::move(proposals))->actions[0]);
}

Page one_frame_page() {
  Page page;
  page.observation.header.invocation = 7;
  page.observation.header.generation = 8;
  page.observation.header.context = frame_identity(1).key;
  SemanticFrame frame = frame_of(1, 512);
  // With a single frame, entry n of the table simply points at node n. Unlike the page of sixteen
  // frames, this one keeps the refs that `assemble_semantic_frame` left on the nodes.
  for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
    page.observation.snapshot.ref_table.push_back(
        {.frame_position = 0, .node_position = static_cast<std::uint16_t>(n)});
  }
  page.observation.snapshot.frames.push_back(std::move(frame));
  page.identities.push_back(frame_identity(1));
  return page;
}

void BM_PrepareApproval512(benchmark::State& state) {
  const Page page = one_frame_page();
  const PreparedPageAction action = fill_on_full_frame(page, 16);
  for (auto _ : state) {
    // The approval is prepared against the same frame the action was bound to, the only one on
    // this page.
    auto approval = prepare_approval(action, page.observation.snapshot.frames[0]);
    benchmark::DoNotOptimize(approval);
  }
}
BENCHMARK(BM_PrepareApproval512);

void BM_EncodeFill4096(benchmark::State& state) {
  const Page page = one_frame_page();
  // The fill, its approval and the action to send are made once, outside the loop, so only the
  // encoding is timed.
  const auto approval = prepare_approval(fill_on_full_frame(page, 4'096), page.observation.snapshot.frames[0]);
  ActionToSend action = action_to_send(*approval, false, true, 0, 2'000);
  // A fixed rectangle stands in for a measured one, as the nodes built here are given no geometry.
  action.expected_rect = NodeRect{.x = 0, .y = 0, .w = 100, .h = 20};
  for (auto _ : state) {
    auto pending = encode_action_request(action);
    benchmark::DoNotOptimize(pending);
  }
}
BENCHMARK(BM_EncodeFill4096);

// The numbers 99, 7 and 8 come back in the evidence reply below, so a change here needs the same
// change there.
PendingAction pending_command() {
  return PendingAction{
      .identity = frame_identity(1), .action_number = 99, .invocation = 7, .generation = 8, .command = {}};
}

void BM_VerdictFaultWord(benchmark::State& state) {
  const PendingAction pending = pending_command();
  // This reply is a bare word and not JSON, so it times a different reading from the evidence
  // benchmark.
  const std::string reply = "E2:applied_unverified_relay_page_exception";
  for (auto _ : state) benchmark::DoNotOptimize(action_verdict_from_relay(pending, reply));
}
BENCHMARK(BM_VerdictFaultWord);

void BM_VerdictEvidence(benchmark::State& state) {
  const PendingAction pending = pending_command();
  // The first values after the version, 99, 7 and 8, repeat the action number, invocation and
  // generation of `pending_command`.
  const std::string reply =
      R"({"v":1,"a":99,"i":7,"g":8,"r":"visible","x":-10,"y":20,"w":30,"h":40,"vw":1280,"vh":720,"px":5,"py":6,)"
      R"("d":0,"b":"fixed_semantic_recipe"})";
  for (auto _ : state) benchmark::DoNotOptimize(action_verdict_from_relay(pending, reply));
}
BENCHMARK(BM_VerdictEvidence);

}  // namespace semantic_action_bench
