/*
 * Follows an observation from its first frame read to the read after it. The top frame is bound to
 * its request as a partial observation, child frames and frame links are added to it, and assembly
 * turns it into a snapshot with one run of refs; refs are then resolved in that snapshot or used
 * as anchors for a follow-up read. Partial observations hold zero-based positions in arrival
 * order, while snapshots use frame numbers and one-based refs, and many expected values below rest
 * on that difference. Refusals are compared by numeric code, and the same number can mean
 * different things for different functions.
 */
#include "nomvel/agentic/observation/semantic_observation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "observation/observation_builder.hpp"

namespace observation_assembly_test {

using namespace observation_testing;

// The last generation a counter can hold. Tests use it to show that a read after it is refused
// instead of wrapping round to 0.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Gives rows that differ in nothing, for tests where only the number of nodes matters. A caller
// that needs a frame host changes the role of a row afterwards.
std::vector<NodeRow> assembly_rows(std::size_t count, SemanticRole role = SemanticRole::Paragraph) {
  std::vector<NodeRow> rows(count, NodeRow{.role = role});
  return rows;
}

TEST(BindObservation, RefusesAnythingButTheTopDocumentOfTheReadWithinItsCaps) {
  struct Case {
    const char* what;
    PageContextIdentity identity;
    SemanticReadRequest request;
    std::size_t nodes;
    std::uint32_t text_bytes;
    std::uint8_t code;
  };
  // Invocation 7, generation 8, at most 3 nodes and 100 bytes of text. Both caps are inclusive:
  // the rows below go one over, with 4 nodes or 101 bytes, and the read after the loop meets both
  // exactly.
  SemanticReadRequest small_caps = initial_request(7, 8, 3, 100);
  const std::vector<Case> cases = {
      {"child frame", page_identity(2), initial_request(), 2, 0, 1},
      {"cross-isolated top frame", page_identity(kTopFrameNumber, "about:blank", 1, PageTrust::CrossIsolated),
       initial_request(), 2, 0, 1},
      {"another context", page_identity(kTopFrameNumber, "about:blank", 2), initial_request(), 2, 0, 2},
      {"more nodes than the cap", page_identity(), small_caps, 4, 0, 0},
      {"more text than the cap", page_identity(), small_caps, 3, 101, 0},
  };
  for (const Case& c : cases) {
    const auto partial =
        bind_observation_to_context(c.request, read_frame(c.identity, 7, 8, assembly_rows(c.nodes), Completeness::Complete,
                                                          c.text_bytes));
    // Ends the test on an unexpected success, because there would be no error to read on the next
    // line.
    ASSERT_FALSE(partial) << c.what;
    EXPECT_EQ(partial.error(), c.code) << c.what;
  }

  const auto partial = bind_observation_to_context(small_caps, read_frame(page_identity(), 7, 8, assembly_rows(3),
                                                                          Completeness::Complete, 100));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->node_count, 3u);
  EXPECT_EQ(partial->text_bytes, 100u);
  EXPECT_EQ(partial->frames.size(), 1u);
  // The list of invocations starts with the bound read itself; later frames append theirs.
  EXPECT_EQ(partial->invocations, std::vector<std::uint64_t>{7});
}

TEST(FrameLinks, NeedAFrameBoundaryNodeOfAKnownFrameOnce) {
  // Parents are zero-based row positions but refs count from one, so the frame boundary in row 1
  // is ref 2 and the paragraph is ref 3.
  auto partial = bind_observation_to_context(
      initial_request(), read_frame(page_identity(), 7, 8,
                                    {{.role = SemanticRole::Document},
                                     {.role = SemanticRole::FrameBoundary, .parent = 0},
                                     {.role = SemanticRole::Paragraph, .parent = 0}}));
  ASSERT_TRUE(partial);
  const FrameDeferred deferred{.reason = DeferredReason::OutsideScope};
  // Frame 2 was never added, so the host frame is unknown and the ref is not the reason for the
  // refusal.
  EXPECT_EQ(add_frame_link(*partial, 2, 2, deferred), 4);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 3, deferred), 5);
  // A ref past the last node gets the same code as a node that is no frame boundary.
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 9, deferred), 5);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 2, deferred), kFrameLinkAccepted);
  // A host takes one link. A second is refused even with a different outcome, and the check of the
  // pending links shows that the first one stays as it was.
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 2, FrameUnsupported{}), 6);
  ASSERT_EQ(partial->pending_links.size(), 1u);
  // Stored by position: ref 2 of the top frame becomes node position 1 in frame position 0.
  EXPECT_EQ(partial->pending_links[0],
            (PendingFrameLink{.outcome = deferred, .host_frame_position = 0, .host_node_position = 1}));
}

TEST(ObservedFrames, JoinTheSameContextWithinTheCaps) {
  // The top frame uses 3 of 5 nodes and 30 of 50 bytes, which leaves 2 nodes and 20 bytes for the
  // frames that follow.
  auto partial = bind_observation_to_context(initial_request(7, 8, 5, 50),
                                             read_frame(page_identity(), 7, 8, assembly_rows(3), Completeness::Complete, 30));
  ASSERT_TRUE(partial);
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(2, "about:blank", 2), 9, 8, assembly_rows(1))).error(), 2);
  // The top frame is already present, so its number cannot join again.
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(), 9, 8, assembly_rows(1))).error(), 1);
  // 3 + 3 nodes exceed the cap of 5; in the next call the nodes fit, but 30 + 21 bytes exceed 50.
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(2), 9, 8, assembly_rows(3))).error(), 0);
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(2), 9, 8, assembly_rows(1), Completeness::Complete, 21))
                .error(),
            0);
  // Fills both caps exactly. The result is the position of the new frame, 1, because the top frame
  // holds position 0.
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(2), 9, 8, assembly_rows(2), Completeness::Complete, 20)),
            1);
  // Sent without rows, so that the repeated frame number is the reason for the refusal and not the
  // full caps.
  EXPECT_EQ(add_observed_frame(*partial, read_frame(page_identity(2), 10, 8, {})).error(), 1);
  EXPECT_EQ(partial->node_count, 5u);
  EXPECT_EQ(partial->text_bytes, 50u);
  // Refused reads leave no trace: invocation 9 is listed once although several refused reads
  // carried it, and 10 is absent.
  EXPECT_EQ(partial->invocations, (std::vector<std::uint64_t>{7, 9}));
}

// A top frame with two frame hosts, whose children are read and recorded in the opposite order.
PartialObservation two_host_partial() {
  // The hosts are refs 2 and 3. With four nodes here, two in frame 3 and one in frame 2, the whole
  // tree has seven.
  auto partial = bind_observation_to_context(
      initial_request(), read_frame(page_identity(), 7, 8,
                                    {{.role = SemanticRole::Document},
                                     {.role = SemanticRole::FrameBoundary, .parent = 0},
                                     {.role = SemanticRole::FrameBoundary, .parent = 0},
                                     {.role = SemanticRole::Paragraph, .parent = 0}}));
  // EXPECT instead of ASSERT, since a failing ASSERT returns without a value and so cannot be used
  // in a function that returns one.
  EXPECT_TRUE(partial);
  // The later host's child arrives first.
  const auto later = add_observed_frame(*partial, read_frame(page_identity(3, "https://b.example/"), 9, 8,
                                                             {{.role = SemanticRole::Document}, {.role = SemanticRole::Paragraph}}));
  const auto earlier = add_observed_frame(
      *partial, read_frame(page_identity(2, "https://a.example/", 1, PageTrust::CrossIsolated), 10, 8,
                           {{.role = SemanticRole::Document}}));
  EXPECT_TRUE(later && earlier);
  // Positions follow arrival, so frame 3 is at position 1 and frame 2 at position 2. The links are
  // recorded in the same reversed order, which leaves the order of the hosts in the document as
  // the only source of the right tree.
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 3, ObservedChildFrame{.frame_position = *later}), kFrameLinkAccepted);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 2, ObservedChildFrame{.frame_position = *earlier}), kFrameLinkAccepted);
  return std::move(*partial);
}

TEST(AssembleObservation, PutsFramesInTreeOrderUnderOneRefNumbering) {
  // Frame 2 comes before frame 3 because its host has the lower ref, whatever the order of arrival
  // or linking. The refs then run 1 to 4 in the top frame, 5 in frame 2, and 6 and 7 in frame 3.
  const SemanticObservation observation = assembled(two_host_partial());
  const SemanticSnapshot& snapshot = observation.snapshot;
  ASSERT_EQ(snapshot.frames.size(), 3u);
  EXPECT_EQ(snapshot.frames[0].identity.frame_number, kTopFrameNumber);
  EXPECT_EQ(snapshot.frames[1].identity.frame_number, 2u);
  EXPECT_EQ(snapshot.frames[2].identity.frame_number, 3u);
  std::uint16_t ref = 0;
  for (const SemanticFrame& frame : snapshot.frames) {
    for (std::size_t n = 0; n < frame.nodes.size(); ++n) {
      ++ref;
      EXPECT_EQ(frame.nodes[n].ref, ref);
      // Targets run parallel to nodes, so the same index must carry the same ref in both.
      EXPECT_EQ(frame.targets[n].ref, ref);
      const auto found = snapshot_node_by_ref(snapshot, ref);
      ASSERT_TRUE(found);
      // Compares addresses: the lookup leads to the node inside the snapshot, not to a copy, so
      // the snapshot has to outlive the result.
      EXPECT_EQ(&found->node(), &frame.nodes[n]);
    }
  }
  EXPECT_EQ(ref, 7);
  EXPECT_EQ(observation.node_count, 7);
  // Links keep their recorded order, now named by frame number and shared ref.
  ASSERT_EQ(snapshot.frame_links.size(), 2u);
  // The pending link held frame position 1 and node position 2; these come out as child frame
  // number 3 and host ref 3. The second link also carries the trust level that frame 2 was read
  // with.
  EXPECT_EQ(snapshot.frame_links[0],
            (FrameLink{.host_frame_number = 1, .host_ref = 3, .outcome = FrameObserved{.child_frame_number = 3}}));
  EXPECT_EQ(snapshot.frame_links[1],
            (FrameLink{.host_frame_number = 1,
                       .host_ref = 2,
                       .outcome = FrameObserved{.child_frame_number = 2, .child_trust = PageTrust::CrossIsolated}}));
}

TEST(AssembleObservation, RenumbersMediaRowsWithTheirFrame) {
  PartialObservation partial = two_host_partial();
  // Position 1 is frame 3, which has two nodes. Before assembly the refs in a media row count
  // within their own frame.
  partial.frames[1].media.push_back(MediaEvidence{.related_refs = {1}, .image_ref = 2, .kind = MediaKind::Image});
  const SemanticObservation observation = assembled(std::move(partial));
  // The frame that arrived first is third in tree order, after the top frame's four nodes and the other child's one.
  const MediaEvidence& row = observation.snapshot.frames[2].media.at(0);
  // Five nodes come before this frame, so image ref 2 becomes 7 and related ref 1 becomes 6.
  EXPECT_EQ(row.image_ref, 7);
  EXPECT_EQ(row.related_refs, std::vector<std::uint16_t>{6});

  PartialObservation dangling = two_host_partial();
  // The frame has two nodes, so ref 3 names none of them. Assembly refuses it instead of shifting
  // it to 8, a ref that no node has.
  dangling.frames[1].media.push_back(MediaEvidence{.related_refs = {}, .image_ref = 3, .kind = MediaKind::Image});
  EXPECT_EQ(assemble_observation(std::move(dangling)).error(), (ObservationRefusal{.code = 21, .detail = 10}));
}

TEST(AssembleObservation, RefusesBrokenFramesAndTrees) {
  // An unexpected success is turned into code 255, which no row expects, so it shows up as a
  // mismatch rather than as a read of a missing error.
  const auto refusal = [](PartialObservation partial) {
    const auto observation = assemble_observation(std::move(partial));
    return observation ? ObservationRefusal{.code = 255} : observation.error();
  };
  struct Case {
    const char* what;
    std::function<void(PartialObservation&)> change;
    ObservationRefusal refused;
  };
  // The second pending link ties host ref 2 to the frame at position 2. Pointing it at position 1
  // reaches one frame twice and leaves the other unreached, while a deferred outcome leaves
  // position 2 in the partial without a link to it. Both break the rule that a child frame is
  // reached exactly once.
  const std::vector<Case> cases = {
      {"a host without a link", [](PartialObservation& p) { p.pending_links.pop_back(); }, {.code = 7}},
      {"a frame reached twice",
       [](PartialObservation& p) { std::get<ObservedChildFrame>(p.pending_links[1].outcome).frame_position = 1; },
       {.code = 10}},
      {"a frame never reached",
       [](PartialObservation& p) { p.pending_links[1].outcome = FrameDeferred{}; },
       {.code = 10}},
      {"the top frame as a child",
       [](PartialObservation& p) { std::get<ObservedChildFrame>(p.pending_links[1].outcome).frame_position = 0; },
       {.code = 10}},
      {"a child beyond the frames",
       [](PartialObservation& p) { std::get<ObservedChildFrame>(p.pending_links[1].outcome).frame_position = 9; },
       {.code = 10}},
      {"a target of another node", [](PartialObservation& p) { p.frames[1].targets[0].runtime_key = 999; },
       {.code = 21, .detail = 10}},
      {"a target too few", [](PartialObservation& p) { p.frames[2].targets.pop_back(); }, {.code = 21, .detail = 10}},
  };
  for (const Case& c : cases) {
    // Built anew for each row, as the change alters it and assembly then consumes it.
    PartialObservation partial = two_host_partial();
    c.change(partial);
    EXPECT_EQ(refusal(std::move(partial)), c.refused) << c.what;
  }
}

TEST(AssembleObservation, RefusesPastFiveHundredTwelveRefs) {
  const auto partial_of = [](std::size_t child_nodes) {
    std::vector<NodeRow> rows = assembly_rows(300);
    // The last row of the top frame, ref 300, becomes the host, so that the child's refs follow on
    // from 301.
    rows[299].role = SemanticRole::FrameBoundary;
    // The request allows 1000 nodes, so 300 + 300 pass the read cap and the limit on refs is what
    // refuses them at assembly.
    auto partial = bind_observation_to_context(initial_request(7, 8, 1000), read_frame(page_identity(), 7, 8, rows));
    EXPECT_TRUE(partial);
    const auto child = add_observed_frame(*partial, read_frame(page_identity(2), 9, 8, assembly_rows(child_nodes)));
    EXPECT_TRUE(child);
    EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 300, ObservedChildFrame{.frame_position = *child}),
              kFrameLinkAccepted);
    return std::move(*partial);
  };
  // 300 + 212 is exactly 512, the highest ref that is still accepted.
  const SemanticObservation fits = assembled(partial_of(212));
  ASSERT_EQ(fits.snapshot.frames.size(), 2u);
  EXPECT_EQ(fits.snapshot.frames[1].nodes.front().ref, 301);
  EXPECT_EQ(fits.snapshot.frames[1].nodes.back().ref, 512);
  EXPECT_EQ(fits.snapshot.ref_table.size(), 512u);

  EXPECT_EQ(assemble_observation(partial_of(300)).error(), (ObservationRefusal{.code = 21, .detail = 9}));
}

TEST(AssembleObservation, ScopedReadsNeedTheirAnchorsNextRead) {
  const PageContextIdentity top = page_identity();
  // Builds a subtree read, invocation 9, whose anchor comes from invocation 7. Its parameters vary
  // the anchor's identity and generation and the generation of the frame just read; the frame is
  // otherwise the same top document.
  const auto scoped = [&](PageContextIdentity anchor_identity, std::uint64_t anchor_generation,
                          std::uint64_t frame_generation) {
    SemanticReadRequest request = initial_request(9, frame_generation);
    request.scope = ScopeKind::Subtree;
    request.anchor = AnchorRef{.target = NodeTarget{.identity = std::move(anchor_identity),
                                                    .generation = anchor_generation,
                                                    .runtime_key = 100,
                                                    .ref = 1,
                                                    .operations = 0},
                               .observation_invocation = 7,
                               .observation_generation = anchor_generation};
    auto partial = bind_observation_to_context(std::move(request), read_frame(top, 9, frame_generation, assembly_rows(2)));
    EXPECT_TRUE(partial);
    return assemble_observation(std::move(*partial));
  };
  // The read must be exactly one generation after its anchor, as 9 is after 8.
  EXPECT_TRUE(scoped(top, 8, 9));
  // A different frame number or a different address both count as another identity and give the
  // same code.
  EXPECT_EQ(scoped(page_identity(2), 8, 9).error().code, 15);
  EXPECT_EQ(scoped(page_identity(kTopFrameNumber, "https://elsewhere.example/"), 8, 9).error().code, 15);
  // A gap is refused from either side: 8 to 10 skips a generation, and so does 7 to 9.
  EXPECT_EQ(scoped(top, 8, 10).error().code, 16);
  EXPECT_EQ(scoped(top, 7, 9).error().code, 16);
  // The highest generation has no successor, which has its own code and is not reported as a gap.
  EXPECT_EQ(scoped(top, kMaxU64, 9).error().code, 20);
}

// document, main landmark, paragraph, table, frame host (unsupported), frame host (deferred), dialog.
SemanticObservation follow_up_base(SemanticReadRequest request = initial_request()) {
  // Taken out first because the request is moved into the call whose other argument needs both
  // numbers, and C++ does not fix the order in which arguments are evaluated.
  const std::uint64_t invocation = request.invocation;
  const std::uint64_t generation = request.generation;
  auto partial = bind_observation_to_context(
      std::move(request), read_frame(page_identity(), invocation, generation,
                                     {{.role = SemanticRole::Document},
                                      {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Main},
                                      {.role = SemanticRole::Paragraph, .parent = 1, .text = "Delivery"},
                                      {.role = SemanticRole::Table, .parent = 1},
                                      {.role = SemanticRole::FrameBoundary, .parent = 1},
                                      {.role = SemanticRole::FrameBoundary, .parent = 1},
                                      {.role = SemanticRole::Dialog, .parent = 0, .operations = kOpScroll}}));
  EXPECT_TRUE(partial);
  // Assembly refuses a host without a link, so both hosts get one. Their outcomes differ on
  // purpose: a frame read of ref 5 is refused as unsupported, while one of ref 6, merely deferred,
  // is allowed.
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 5, FrameUnsupported{.reason = UnsupportedReason::PolicyBlocked}),
            kFrameLinkAccepted);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 6, FrameDeferred{.reason = DeferredReason::OutsideScope}),
            kFrameLinkAccepted);
  return assembled(std::move(*partial));
}

// Works for observations with a single frame, where ref n is at index n - 1. A ref outside the
// frame makes at() throw.
NodeTarget target_of(const SemanticObservation& observation, std::uint16_t ref) {
  return observation.snapshot.frames[0].targets.at(ref - 1);
}

TEST(FollowUpRead, CarriesScopeAnchorNumbersAndChain) {
  const SemanticObservation observation = follow_up_base();
  const ReadCaps caps{.text_bytes = 4096, .nodes = 64, .flags = 2};

  // The caller passes both the ref and the target it expects there, so a node that has changed in
  // between is noticed.
  const auto search = derive_follow_up_read(observation, 11, 2, target_of(observation, 2),
                                            FollowUpScope{.kind = ScopeKind::TextSearch, .query = "returns"}, caps);
  ASSERT_TRUE(search);
  EXPECT_EQ(search->scope, ScopeKind::TextSearch);
  EXPECT_EQ(search->query, "returns");
  ASSERT_TRUE(search->anchor);
  EXPECT_EQ(search->anchor->target, target_of(observation, 2));
  // The anchor keeps the numbers of the observation it was taken from, 7 and 8, while the new read
  // has its own invocation 11 and generation 8 + 1 = 9.
  EXPECT_EQ(search->anchor->observation_invocation, 7u);
  EXPECT_EQ(search->anchor->observation_generation, 8u);
  EXPECT_EQ(search->context, observation.header.context);
  EXPECT_EQ(search->follows, (ObservationNumbers{.invocation = 7, .generation = 8}));
  EXPECT_EQ(search->invocation, 11u);
  EXPECT_EQ(search->generation, 9u);
  // The array is zero beyond the listed entries, so the comparison also proves that the unused
  // slots stay empty.
  EXPECT_EQ(search->chain, (std::array<std::uint64_t, kReadChainSlots>{7, 11}));
  EXPECT_EQ(search->caps, caps);
  EXPECT_EQ(search->depth, 1);

  const auto around = derive_follow_up_read(
      observation, 11, 3, target_of(observation, 3),
      FollowUpScope{.kind = ScopeKind::SurroundingText, .bytes_before = 100, .bytes_after = 200, .query = "dropped"},
      caps);
  ASSERT_TRUE(around);
  EXPECT_EQ(around->bytes_before, 100);
  EXPECT_EQ(around->bytes_after, 200);
  // A query is carried for a text search; for surrounding text it is left out even when the caller
  // sets one.
  EXPECT_EQ(around->query, "");

  // A read derived from the derived one takes the next slot.
  SemanticObservation second = observation;
  // Only the header is exchanged, as that is where the numbers, the depth and the chain of the
  // next read come from: generation 9 leads to 10 and depth 1 to 2.
  second.header = *search;
  const auto third = derive_follow_up_read(second, 12, 4, target_of(second, 4), FollowUpScope{.kind = ScopeKind::Table}, caps);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->chain, (std::array<std::uint64_t, kReadChainSlots>{7, 11, 12}));
  EXPECT_EQ(third->depth, 2);
  EXPECT_EQ(third->generation, 10u);
  EXPECT_EQ(third->follows, (ObservationNumbers{.invocation = 11, .generation = 9}));
}

TEST(FollowUpRead, RefusesWhatTheAnchorOrTheChainCannotCarry) {
  const ReadCaps caps{.text_bytes = 4096, .nodes = 64};
  struct Case {
    const char* what;
    // Changes the observation before the read is derived from it; the expect field further down
    // changes only the target that the caller presents.
    std::function<void(SemanticObservation&)> change;
    std::uint64_t invocation;
    std::uint16_t ref;
    std::function<void(NodeTarget&)> expect;
    ScopeKind scope;
    ObservationRefusal refused;
  };
  const auto same = [](NodeTarget&) {};
  const auto none = [](SemanticObservation&) {};
  // Code 12 has two details: 0 when no node has the ref, 1 when the node there is not the expected
  // one. Code 18 covers both a depth of 8 and an occupied slot: at depth 0 the new invocation
  // would go into slot 1, which already holds 99.
  const std::vector<Case> cases = {
      {"subtree of a frame host", none, 11, 5, same, ScopeKind::Subtree, {.code = 13}},
      {"surrounding text of a frame host", none, 11, 5, same, ScopeKind::SurroundingText, {.code = 13}},
      {"region of a paragraph", none, 11, 3, same, ScopeKind::Region, {.code = 13}},
      {"table of a landmark", none, 11, 2, same, ScopeKind::Table, {.code = 13}},
      {"frame read of a paragraph", none, 11, 3, same, ScopeKind::Frame, {.code = 13}},
      {"initial as a follow-up", none, 11, 1, same, ScopeKind::Initial, {.code = 13}},
      {"an invocation already in the chain", none, 7, 2, same, ScopeKind::Region, {.code = 19}},
      {"the ninth follow-up", [](SemanticObservation& o) { o.header.depth = 8; }, 11, 2, same, ScopeKind::Region,
       {.code = 18}},
      {"a taken chain slot", [](SemanticObservation& o) { o.header.chain[1] = 99; }, 11, 2, same, ScopeKind::Region,
       {.code = 18}},
      {"a ref of no node", none, 11, 8, same, ScopeKind::Subtree, {.code = 12, .detail = 0}},
      {"an expected target of another generation", none, 11, 2, [](NodeTarget& t) { t.generation = 7; },
       ScopeKind::Region, {.code = 12, .detail = 1}},
      {"an expected target of another node", none, 11, 2, [](NodeTarget& t) { t.runtime_key = 555; },
       ScopeKind::Region, {.code = 12, .detail = 1}},
      {"a node replaced since", [](SemanticObservation& o) { o.snapshot.frames[0].nodes[1].runtime_key = 555; }, 11,
       2, same, ScopeKind::Region, {.code = 12, .detail = 1}},
      {"a second subtree read of the same node",
       [](SemanticObservation& o) {
         // Makes the observation look like the result of a subtree read of ref 3, so asking for
         // that same subtree again would bring nothing new.
         o.header.scope = ScopeKind::Subtree;
         o.header.anchor = AnchorRef{.target = target_of(o, 3)};
       },
       11, 3, same, ScopeKind::Subtree, {.code = 14}},
      {"a frame read without a link", [](SemanticObservation& o) { o.snapshot.frame_links.clear(); }, 11, 6, same,
       ScopeKind::Frame, {.code = 5}},
      {"a frame read of an unsupported frame", none, 11, 5, same, ScopeKind::Frame, {.code = 17}},
      {"an exhausted generation", [](SemanticObservation& o) { o.header.generation = kMaxU64; }, 11, 2, same,
       ScopeKind::Region, {.code = 20}},
  };
  for (const Case& c : cases) {
    SemanticObservation observation = follow_up_base();
    c.change(observation);
    // Taken after the change, so the expected target matches the altered observation unless the
    // row alters it too. The ref is capped at 7 because the row with ref 8 has no target, and at()
    // would throw before the refusal could be tested.
    NodeTarget expected = observation.snapshot.frames[0].targets.at(std::min<std::size_t>(c.ref, 7) - 1);
    c.expect(expected);
    const auto derived = derive_follow_up_read(observation, c.invocation, c.ref, expected, FollowUpScope{.kind = c.scope}, caps);
    ASSERT_FALSE(derived) << c.what;
    EXPECT_EQ(derived.error(), c.refused) << c.what;
  }
  // A subtree read of another node, and a frame read of a deferred frame, are allowed.
  SemanticObservation subtree = follow_up_base();
  // Same setup as the refused repeat, but the next read asks for ref 4, so only the anchor node
  // decides.
  subtree.header.scope = ScopeKind::Subtree;
  subtree.header.anchor = AnchorRef{.target = target_of(subtree, 3)};
  EXPECT_TRUE(derive_follow_up_read(subtree, 11, 4, target_of(subtree, 4), FollowUpScope{.kind = ScopeKind::Subtree}, caps));
  const SemanticObservation base = follow_up_base();
  EXPECT_TRUE(derive_follow_up_read(base, 11, 6, target_of(base, 6), FollowUpScope{.kind = ScopeKind::Frame}, caps));
}

TEST(ResolveRef, ChecksIdentityTargetAndOperation) {
  const SemanticObservation observation = follow_up_base();
  const PageContextIdentity identity = page_identity();
  // Ref 7 is the dialog, the one node in the fixture given the scroll operation.
  const auto resolved = resolve_ref_for_operation(observation, 7, identity, kOpScroll);
  ASSERT_TRUE(resolved);
  // The result points into the observation, so it is valid only as long as the observation is.
  EXPECT_EQ(*resolved, &observation.snapshot.frames[0].nodes[6]);
  // Refs start at 1, so 0 is as unknown as 8, the first one past the end.
  EXPECT_EQ(resolve_ref_for_operation(observation, 8, identity, kOpScroll).error(), 0);
  EXPECT_EQ(resolve_ref_for_operation(observation, 0, identity, kOpScroll).error(), 0);
  EXPECT_EQ(resolve_ref_for_operation(observation, 7, page_identity(2), kOpScroll).error(), 1);
  // The node is found and its identity matches; what fails is the operation, which the dialog does
  // not offer.
  EXPECT_EQ(resolve_ref_for_operation(observation, 7, identity, kOpClick).error(), 2);
  SemanticObservation replaced = observation;
  // Changes the target but not its node. The two no longer agree, and the ref is refused with the
  // same code as a wrong page identity.
  replaced.snapshot.frames[0].targets[6].runtime_key = 999;
  EXPECT_EQ(resolve_ref_for_operation(replaced, 7, identity, kOpScroll).error(), 1);
}

}  // namespace observation_assembly_test
