/*
 * Checks how diff_snapshots compares two reads of the same page and when it refuses to. Rows
 * paired with runtime keys become one-frame observations, and two of these form a DiffCase whose
 * diff() acknowledges the earlier read and compares it with the later one. Tests either spoil one
 * property of a pair that would otherwise compare and expect a given refusal, or change the rows
 * and check the records, ref changes and summary that come back. Keys tie a node to its earlier
 * self, while refs follow row order and may shift between reads. The digests that bind a diff to
 * its two observations are checked last.
 */
#include "nomvel/agentic/observation/semantic_diff.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "observation/observation_builder.hpp"

namespace {

using namespace nomvel::agentic::observation;
using observation_testing::initial_request;
using observation_testing::single_frame_observation;
using snapshot_testing::NodeRow;

// A node's row and the runtime key the page gave it.
struct KeyedRow {
  // Two rows with equal keys on either side of a diff stand for the same node, whatever their
  // position. A test therefore moves a node by listing its key elsewhere and removes it by leaving
  // the key out.
  std::uint64_t key;
  NodeRow row;
};

// A one-frame observation of the rows, read by command `invocation` at `generation`, the nodes under their keys.
SemanticObservation diff_observed(const std::vector<KeyedRow>& rows, std::uint64_t invocation, std::uint64_t generation) {
  // The observation builder takes rows without keys, so they are stripped here and the keys
  // written in afterwards.
  std::vector<NodeRow> plain;
  for (const auto& r : rows) plain.push_back(r.row);
  auto observation = single_frame_observation(plain, initial_request(invocation, generation));
  auto& frame = observation.snapshot.frames.at(0);
  // Row i must be node i and target i of the frame. The key is stored in both places, because
  // anchors are copied from the targets while other cases edit the keys on the nodes.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    frame.nodes[i].runtime_key = rows[i].key;
    frame.targets[i].runtime_key = rows[i].key;
  }
  return observation;
}

// The parent is a zero-based row index, so the default 0 hangs the node under the document row.
// Refs count from one: the row at index 3 has ref 4.
NodeRow diff_child(std::string name, SemanticRole role = SemanticRole::Paragraph, std::uint16_t parent = 0) {
  return NodeRow{.role = role, .parent = parent, .name = std::move(name)};
}
const NodeRow kDiffDocument{.role = SemanticRole::Document, .name = "Shop"};

struct DiffCase {
  SemanticObservation before;
  SemanticObservation after;
  // The acknowledgement is computed from `before` at call time, so a test may edit `before` after
  // building the pair and still get past the acknowledgement check. The case that needs a wrong
  // acknowledgement calls diff_snapshots itself.
  std::expected<SemanticDiff, DiffRefusal> diff(std::uint16_t limit = kRetainedDiffLimit) const {
    return diff_snapshots(before, observation_ack_digest(before), after, limit);
  }
};

// Generations 8 and 9 are adjacent, which the diff requires: raising the later one to 10 gives
// FrameNotNext. The invocations 7 and 9 need not be adjacent, but they must differ.
DiffCase diff_consecutive(const std::vector<KeyedRow>& before, const std::vector<KeyedRow>& after) {
  return DiffCase{diff_observed(before, 7, 8), diff_observed(after, 9, 9)};
}

// Both sides start from the same three rows, so whatever is refused comes from the one edit of the
// case. Some edits break more than one rule and so pin the order of the checks: copying `before`
// over `after` leaves the generation at 8 as well, yet the answer is NotComparable and not
// FrameNotNext.
TEST(SnapshotDiff, RefusesInOrder) {
  const std::vector<KeyedRow> page = {{1, kDiffDocument}, {2, diff_child("a")}, {3, diff_child("b")}};
  struct Case {
    const char* what;
    std::function<void(DiffCase&, ObservationAck&)> edit;
    DiffRefusal refusal;
  };
  const Case cases[] = {
      {"another acknowledgement", [](DiffCase&, ObservationAck& ack) { ack.digest[0] ^= 1; },
       DiffRefusal::AckMismatch},
      {"another page context key", [](DiffCase& c, ObservationAck&) { c.after.header.context.counters[2] += 1; },
       DiffRefusal::OtherPageContext},
      {"the same invocation, identical observations", [](DiffCase& c, ObservationAck&) { c.after = c.before; },
       DiffRefusal::NotComparable},
      {"another scope kind", [](DiffCase& c, ObservationAck&) { c.after.header.scope = ScopeKind::Region; },
       DiffRefusal::OtherScope},
      {"a truncated frame", [](DiffCase& c, ObservationAck&) {
         // A frame cut short cannot show whether an absent node was removed or merely not read.
         c.after.snapshot.frames[0].completeness = Completeness::TruncatedNodes;
       }, DiffRefusal::FrameIncomplete},
      {"another frame identity", [](DiffCase& c, ObservationAck&) {
         c.after.snapshot.frames[0].identity.second_frame_number += 1;
       }, DiffRefusal::FrameListsDiffer},
      {"another frame count",
       [](DiffCase& c, ObservationAck&) { c.after.snapshot.frames.push_back(c.after.snapshot.frames[0]); },
       DiffRefusal::FrameListsDiffer},
      {"a generation two above", [](DiffCase& c, ObservationAck&) { c.after.snapshot.frames[0].generation += 1; },
       DiffRefusal::FrameNotNext},
      {"a link naming a paragraph", [](DiffCase& c, ObservationAck&) {
         // Ref 2 is the paragraph "a", not a frame boundary, so it cannot host a frame.
         c.after.snapshot.frame_links.push_back(FrameLink{.host_frame_number = kTopFrameNumber, .host_ref = 2});
       }, DiffRefusal::FrameLinks},
      {"every key new", [](DiffCase& c, ObservationAck&) {
         // Keys 1, 2 and 3 become 51, 52 and 53, which leaves no node in common. That refuses the
         // diff instead of reporting three removals and three additions.
         for (auto& node : c.after.snapshot.frames[0].nodes) node.runtime_key += 50;
       }, DiffRefusal::NotComparable},
      {"a key whose role changed", [](DiffCase& c, ObservationAck&) {
         // A key keeps its role for as long as it names the same node. One that comes back with
         // another role makes the whole pair incomparable and is not reported as a content change.
         c.after.snapshot.frames[0].nodes[2].role = SemanticRole::Heading;
       }, DiffRefusal::NotComparable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Edits work in place, so each case needs a fresh pair.
    auto pair = diff_consecutive(page, page);
    // Taken before the edit, so that the first case can flip a bit in it. The other edits touch
    // only `after`, which leaves the acknowledgement matching `before`.
    auto ack = observation_ack_digest(pair.before);
    c.edit(pair, ack);
    const auto diff = diff_snapshots(pair.before, ack, pair.after, kRetainedDiffLimit);
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error(), c.refusal);
  }

  // A subtree read anchored at the same node compares even when the anchor's generation and ref moved on.
  auto scoped = diff_consecutive(page, page);
  for (auto* observation : {&scoped.before, &scoped.after}) {
    observation->header.scope = ScopeKind::Subtree;
    observation->header.anchor = AnchorRef{.target = observation->snapshot.frames[0].targets[1]};
  }
  scoped.after.header.anchor->target.generation += 1;
  scoped.after.header.anchor->target.ref = 3;
  EXPECT_TRUE(scoped.diff());
  // The anchor now names key 3 in place of key 2. The key alone decides whether two anchors are
  // the same node, as the changed generation and ref were accepted just above.
  scoped.after.header.anchor->target.runtime_key = 3;
  EXPECT_EQ(scoped.diff().error(), DiffRefusal::OtherScope);

  // Byte counts of a surrounding-text read and the query of a text search belong to the scope.
  for (const auto kind : {ScopeKind::SurroundingText, ScopeKind::TextSearch}) {
    auto around = diff_consecutive(page, page);
    for (auto* observation : {&around.before, &around.after}) {
      observation->header.scope = kind;
      observation->header.anchor = AnchorRef{.target = observation->snapshot.frames[0].targets[1]};
      // Both values are set for both kinds, but the edit below changes just the one that belongs
      // to the kind under test.
      observation->header.bytes_before = 64;
      observation->header.query = "b";
    }
    EXPECT_TRUE(around.diff());
    if (kind == ScopeKind::SurroundingText) {
      around.after.header.bytes_before = 65;
    } else {
      around.after.header.query = "c";
    }
    EXPECT_EQ(around.diff().error(), DiffRefusal::OtherScope) << scope_kind_name(kind);
  }
}

// The FrameBoundary row makes the builder add a link whose outcome is FrameUnsupported; std::get
// would throw if it held another outcome. Equal links compare, and a different reason alone is
// enough for a refusal.
TEST(SnapshotDiff, FrameLinksMustAgree) {
  const std::vector<KeyedRow> page = {{1, kDiffDocument}, {2, diff_child("pay", SemanticRole::FrameBoundary)}};
  auto pair = diff_consecutive(page, page);
  EXPECT_TRUE(pair.diff()) << "the same unsupported link on both sides";
  std::get<FrameUnsupported>(pair.after.snapshot.frame_links.at(0).outcome).reason = UnsupportedReason::RuntimeUnavailable;
  EXPECT_EQ(pair.diff().error(), DiffRefusal::FrameLinks);
}

// Nodes, targets, the ref table and the node count are emptied together so that they still agree
// with each other. Two empty frames share no key either, yet they compare as unchanged, unlike the
// "every key new" case above.
TEST(SnapshotDiff, EmptyFramesCompareAsUnchanged) {
  auto pair = diff_consecutive({{1, kDiffDocument}}, {{1, kDiffDocument}});
  for (auto* observation : {&pair.before, &pair.after}) {
    observation->snapshot.frames[0].nodes.clear();
    observation->snapshot.frames[0].targets.clear();
    observation->snapshot.ref_table.clear();
    observation->node_count = 0;
  }
  const auto diff = pair.diff();
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->changes.empty());
  EXPECT_TRUE(diff->ref_changes.empty());
  EXPECT_EQ(diff->frames.size(), 1u);
}

TEST(SnapshotDiff, RemovingAnEarlierSiblingOnlyRenumbersTheLaterOnes) {
  // Key 2 disappears and key 5 is appended, so "b" goes from ref 3 to 2 and "c" from ref 4 to 3.
  // Their order relative to each other is kept, so they yield ref changes and no Moved records,
  // although their sibling positions drop by one.
  const auto pair = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}, {3, diff_child("b")}, {4, diff_child("c")}},
                                {{1, kDiffDocument}, {3, diff_child("b")}, {4, diff_child("c")}, {5, diff_child("new")}});
  const auto diff = pair.diff();
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->changes.size(), 2u);
  EXPECT_EQ(diff->changes[0].kind, NodeChangeKind::Removed) << "removed records come first";
  EXPECT_EQ(diff->changes[0].previous_ref, 2);
  // Zero means no ref on that side, which is unambiguous because refs start at one.
  EXPECT_EQ(diff->changes[0].current_ref, 0);
  EXPECT_FALSE(diff->changes[0].node);
  EXPECT_EQ(diff->changes[1].kind, NodeChangeKind::Added);
  EXPECT_EQ(diff->changes[1].current_ref, 4);
  // Sibling positions count from zero: "b" is 0, "c" is 1 and the new node is 2. The parent ref 1
  // is the document.
  EXPECT_EQ(diff->changes[1].placement, (NodePlacement{.sibling_position = 2, .parent_ref = 1}));
  EXPECT_EQ(diff->ref_changes, (std::vector<RefChange>{{pair.after.snapshot.frames[0].identity, 3, 2},
                                                       {pair.after.snapshot.frames[0].identity, 4, 3}}));
  // `records` counts the change records alone; renumbered refs have their own total.
  EXPECT_EQ(diff->summary, (DiffSummary{.records = 2, .ref_changes = 2, .added = 1, .removed = 1}));
}

TEST(SnapshotDiff, MovedAndChangedNodesCarryTheirMovement) {
  NodeRow group{.role = SemanticRole::Group, .parent = 0, .name = "box"};
  // "a" and "b" swap places, "a" is also renamed, and "c" appears under the group, whose row index
  // 3 is ref 4. The group itself stays at position 2 and gives no record.
  const auto pair = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}, {3, diff_child("b")}, {4, group}},
                                {{1, kDiffDocument}, {3, diff_child("b")}, {2, diff_child("a!")}, {4, group}, {5, diff_child("c", SemanticRole::Paragraph, 3)}});
  const auto diff = pair.diff();
  ASSERT_TRUE(diff);
  std::vector<NodeChangeKind> kinds;
  for (const auto& change : diff->changes) kinds.push_back(change.kind);
  // Records for nodes still present follow the order of the later read: "b", then "a!", then the
  // new "c".
  EXPECT_EQ(kinds, (std::vector<NodeChangeKind>{NodeChangeKind::Moved, NodeChangeKind::ChangedAndMoved,
                                                NodeChangeKind::Added}));
  const auto& b = diff->changes[0];
  EXPECT_EQ(b.movement, (NodeMovement{.previous_parent_ref = 1, .current_parent_ref = 1, .previous_position = 1,
                                      .current_position = 0}));
  EXPECT_EQ(b.changed_fields, 0);
  const auto& a = diff->changes[1];
  EXPECT_EQ(a.changed_fields, kChangedName);
  EXPECT_EQ(a.previous_ref, 2);
  EXPECT_EQ(a.current_ref, 3);
  // A node that changed and moved counts in both `content_changed` and `moved`, so the parts add
  // up to 4 for 3 records. The refs of "a" and "b" changed too, but their records already carry
  // the old and new ref, hence no ref changes.
  EXPECT_EQ(diff->summary, (DiffSummary{.records = 3, .ref_changes = 0, .added = 1, .content_changed = 1, .moved = 2}));

  // A node that keeps its place and changes only content is kind 2.
  const auto renamed = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}}, {{1, kDiffDocument}, {2, diff_child("b")}}).diff();
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->changes.size(), 1u);
  EXPECT_EQ(renamed->changes[0].kind, NodeChangeKind::ContentChanged);
  EXPECT_FALSE(renamed->changes[0].movement);
}

// The table is in bit order, and the loop checks that entry i is exactly bit i. Inserting or
// reordering a flag therefore fails here even if every field is still detected.
TEST(SnapshotDiff, EachFieldHasItsBit) {
  SemanticNode base;
  base.name = "n";
  base.text = "t";
  base.value = std::string("v");
  // The rectangle has to be present, since one edit writes through it to change the height from 4
  // to 5.
  base.rect = NodeRect{1, 2, 3, 4};
  base.heading_level = 2;
  struct Case {
    std::uint16_t bit;
    std::function<void(SemanticNode&)> edit;
  };
  const Case cases[] = {
      {kChangedName, [](SemanticNode& n) { n.name.reset(); }},
      {kChangedText, [](SemanticNode& n) { n.text = "u"; }},
      {kChangedValue, [](SemanticNode& n) { n.value = RedactedValue{}; }},
      {kChangedStates, [](SemanticNode& n) { n.states = kStateChecked; }},
      {kChangedOperations, [](SemanticNode& n) { n.operations = kOpClick; }},
      {kChangedSensitivity, [](SemanticNode& n) { n.sensitivity = Sensitivity::Sensitive; }},
      {kChangedSource, [](SemanticNode& n) { n.source = 1; }},
      {kChangedRect, [](SemanticNode& n) { n.rect->h = 5; }},
      {kChangedHeadingLevel, [](SemanticNode& n) { n.heading_level = 3; }},
      {kChangedDestination, [](SemanticNode& n) { n.destination = snapshot_testing::parsed_url("https://a.test/"); }},
      {kChangedLandmark, [](SemanticNode& n) { n.landmark = LandmarkKind::Main; }},
      {kChangedImageSource, [](SemanticNode& n) { n.image_source = snapshot_testing::parsed_url("https://a.test/i"); }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto changed = base;
    cases[i].edit(changed);
    EXPECT_EQ(node_change_bits(base, changed), cases[i].bit) << i;
    EXPECT_EQ(cases[i].bit, 1u << i);
  }
  EXPECT_EQ(node_change_bits(base, base), 0);

  // An edit far into a long value, of the same length, is an edit.
  auto long_value = base;
  long_value.value = std::string(3'000, 'a');
  auto edited = long_value;
  // The length and the first 2,000 characters stay equal, so comparing sizes or a prefix would
  // miss this edit.
  std::get<std::string>(edited.value)[2'000] = 'b';
  EXPECT_EQ(node_change_bits(long_value, edited), kChangedValue);
}

TEST(SnapshotDiff, TheLimitCountsEveryRecord) {
  // Three removed nodes and one ref change: four records.
  const auto four = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}, {3, diff_child("b")}, {4, diff_child("c")}, {5, diff_child("d")}},
                                {{1, kDiffDocument}, {5, diff_child("d")}});
  // "d" moves from ref 5 to ref 2, which is the fourth record. The limit is inclusive: 3 refuses
  // and 4 passes. Ref changes count towards it even though the summary keeps them apart.
  EXPECT_EQ(four.diff(3).error(), DiffRefusal::OverLimit);
  EXPECT_TRUE(four.diff(4));
  // Two removals and "c" going from ref 4 to 2 make three records, which exactly fill the limit.
  const auto three = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}, {3, diff_child("b")}, {4, diff_child("c")}},
                                 {{1, kDiffDocument}, {4, diff_child("c")}});
  EXPECT_TRUE(three.diff(3));
}

TEST(SnapshotDiff, TheDigestBindsBothAcknowledgements) {
  // The two inputs differ, so exchanging them would show in the expected digest.
  ObservationDigest previous{};
  previous.fill(0x11);
  ObservationDigest current{};
  for (std::size_t i = 0; i < current.size(); ++i) current[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(agent_protocol_testing::hex(snapshot_diff_digest(previous, current)),
            "c455c8a5340eaf08abc428a6212f1bbe4d2fd126df41a607d16b778e2c47c37a");

  const auto pair = diff_consecutive({{1, kDiffDocument}, {2, diff_child("a")}}, {{1, kDiffDocument}, {2, diff_child("b")}});
  const auto diff = pair.diff();
  ASSERT_TRUE(diff);
  EXPECT_EQ(diff->previous_digest, observation_ack_digest(pair.before).digest);
  EXPECT_EQ(diff->current_ack, observation_ack_digest(pair.after));
  // The diff digest can be recomputed from the two acknowledgement digests alone, so a holder of
  // both can check which observations a diff joins.
  EXPECT_EQ(diff->diff_digest, snapshot_diff_digest(diff->previous_digest, diff->current_ack.digest));
  EXPECT_EQ(diff->previous_invocation, 7u);
  EXPECT_EQ(diff->current_invocation, 9u);
}

}  // namespace
