#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "snapshot_builder.hpp"

namespace semantic_wire_test {

using namespace nomvel::agentic::observation;
using snapshot_testing::frame_of;
using snapshot_testing::NodeRow;
using snapshot_testing::page_identity;
using snapshot_testing::snapshot_of;

TEST(CanonicalRef, ParsesOnlyTheCanonicalText) {
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"@a1", 1},          {"@a512", 512},      {"@a42", 42},         {"@a0", std::nullopt},
      {"@a513", std::nullopt}, {"@a01", std::nullopt}, {"@a+5", std::nullopt}, {"@a-5", std::nullopt},
      {"@a", std::nullopt},  {"@a5 ", std::nullopt}, {"@b5", std::nullopt}, {"@a+", std::nullopt},
      {"@a65537", std::nullopt}, {"@a99999999999", std::nullopt}, {" @a5", std::nullopt}, {"@A5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_canonical_ref(text), expected) << text;
}

TEST(SnapshotNodeByRef, ResolvesOnlyRefsWhoseEntryNamesTheirNode) {
  const auto top = page_identity();
  const auto child = page_identity(2, "https://frame.example/");
  SemanticSnapshot snapshot = snapshot_of(
      {frame_of(top, 4, {{.role = SemanticRole::Document}, {.role = SemanticRole::FrameBoundary, .parent = 0}}),
       frame_of(child, 4, {{.role = SemanticRole::Document}, {.role = SemanticRole::Button, .parent = 0}})});

  const auto third = snapshot_node_by_ref(snapshot, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->frame, &snapshot.frames[1]);
  EXPECT_EQ(third->node_position, 0u);
  EXPECT_EQ(third->node().role, SemanticRole::Document);
  EXPECT_EQ(snapshot_node_by_ref(snapshot, 4)->node().role, SemanticRole::Button);

  EXPECT_FALSE(snapshot_node_by_ref(snapshot, 0));
  EXPECT_FALSE(snapshot_node_by_ref(snapshot, 5));
  // An entry that names a node carrying another ref, and entries past the frames or the nodes.
  SemanticSnapshot crossed = snapshot;
  crossed.ref_table[0] = crossed.ref_table[1];
  EXPECT_FALSE(snapshot_node_by_ref(crossed, 1));
  EXPECT_TRUE(snapshot_node_by_ref(crossed, 2));
  crossed.ref_table[2].frame_position = 2;
  EXPECT_FALSE(snapshot_node_by_ref(crossed, 3));
  crossed.ref_table[3].node_position = 2;
  EXPECT_FALSE(snapshot_node_by_ref(crossed, 4));
}

TEST(AssembleSemanticFrame, NumbersNodesAndTakesOneTargetEach) {
  const auto identity = page_identity(1, "https://shop.example/");
  std::vector<SemanticNode> nodes(kMaxSnapshotNodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].runtime_key = 1000 + i;
    nodes[i].operations = static_cast<std::uint8_t>(i % 32);
  }
  auto frame = assemble_semantic_frame(11, identity, 6, Completeness::TruncatedText, nodes, kMaxSnapshotTextBytes);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->identity, identity);
  EXPECT_EQ(frame->invocation, 11u);
  EXPECT_EQ(frame->generation, 6u);
  EXPECT_EQ(frame->text_bytes, kMaxSnapshotTextBytes);
  EXPECT_EQ(frame->completeness, Completeness::TruncatedText);
  EXPECT_FALSE(frame->scroll_sample);
  EXPECT_FALSE(frame->dialog_sample);
  EXPECT_TRUE(frame->media.empty());
  ASSERT_EQ(frame->targets.size(), kMaxSnapshotNodes);
  for (std::size_t i = 0; i < kMaxSnapshotNodes; ++i) {
    EXPECT_EQ(frame->nodes[i].ref, i + 1);
    EXPECT_EQ(frame->targets[i], (NodeTarget{.identity = identity,
                                             .generation = 6,
                                             .runtime_key = 1000 + i,
                                             .ref = static_cast<std::uint16_t>(i + 1),
                                             .operations = static_cast<std::uint8_t>(i % 32)}));
  }

  nodes.emplace_back();
  EXPECT_EQ(assemble_semantic_frame(11, identity, 6, Completeness::Complete, nodes, 0).error(), 9);
  nodes.pop_back();
  EXPECT_EQ(assemble_semantic_frame(11, identity, 6, Completeness::Complete, nodes, kMaxSnapshotTextBytes + 1).error(),
            9);
}

TEST(MatchNodeTarget, AnswersWhetherTheRefStillLeadsToTheExpectedNode) {
  const auto identity = page_identity(1, "https://shop.example/");
  const SemanticFrame frame = frame_of(identity, 5,
                                       {{.role = SemanticRole::Document},
                                        {.role = SemanticRole::Button, .parent = 0, .operations = kOpClick},
                                        {.role = SemanticRole::Textbox, .parent = 0, .operations = kOpClick | kOpFill}});

  const auto matched = match_node_target(frame, 2, identity, 5);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->target, &frame.targets[1]);
  EXPECT_EQ(matched->node, &frame.nodes[1]);

  // Another generation, another document of the same context, or the same document at another origin text.
  for (std::uint16_t ref = 1; ref <= 3; ++ref) {
    EXPECT_EQ(match_node_target(frame, ref, identity, 6).error(), 1) << ref;
    EXPECT_EQ(match_node_target(frame, ref, page_identity(2, "https://shop.example/"), 5).error(), 1) << ref;
    EXPECT_EQ(match_node_target(frame, ref, page_identity(1, "https://shop.example/x"), 5).error(), 1) << ref;
    EXPECT_EQ(match_node_target(frame, ref, page_identity(1, "https://shop.example/", 2), 5).error(), 1) << ref;
  }
  EXPECT_EQ(match_node_target(frame, 4, identity, 5).error(), 0);

  SemanticFrame replaced = frame;
  replaced.nodes[1].runtime_key = 999;
  EXPECT_EQ(match_node_target(replaced, 2, identity, 5).error(), 1);
  SemanticFrame renumbered = frame;
  renumbered.nodes[1].ref = 3;
  EXPECT_EQ(match_node_target(renumbered, 2, identity, 5).error(), 1);
  SemanticFrame stale_target = frame;
  stale_target.targets[1].generation = 4;
  EXPECT_EQ(match_node_target(stale_target, 2, identity, 5).error(), 1);
  SemanticFrame changed_ops = frame;
  changed_ops.nodes[1].operations = kOpClick | kOpPress;
  EXPECT_EQ(match_node_target(changed_ops, 2, identity, 5).error(), 1);
}

TEST(NodeTargetAllowsOperation, NeedsTheBitInTargetAndNode) {
  const auto identity = page_identity();
  const SemanticFrame frame = frame_of(identity, 2,
                                       {{.role = SemanticRole::Textbox, .operations = kOpClick | kOpFill},
                                        {.role = SemanticRole::Button, .operations = kOpClick}});
  EXPECT_EQ(*node_target_allows_operation(frame, 1, identity, 2, kOpFill), &frame.nodes[0]);
  EXPECT_EQ(node_target_allows_operation(frame, 2, identity, 2, kOpFill).error(), 2);
  EXPECT_EQ(node_target_allows_operation(frame, 3, identity, 2, kOpClick).error(), 0);
  EXPECT_EQ(node_target_allows_operation(frame, 1, identity, 3, kOpClick).error(), 1);

  // The target was taken without the bit that the node (changed in step with it) now claims.
  SemanticFrame target_lacks = frame;
  target_lacks.targets[1].operations = 0;
  target_lacks.nodes[1].operations = 0;
  EXPECT_EQ(node_target_allows_operation(target_lacks, 2, identity, 2, kOpClick).error(), 2);
}

TEST(VisibleText, GuardsRefuseInvisibleAndControlCharacters) {
  struct Case {
    std::string text;
    bool line_refused;
    bool block_refused;
  };
  const std::vector<Case> cases = {
      {"plain text \xC3\xA9\xE2\x82\xAC", false, false},
      {"a\xE2\x80\x8B" "b", true, true},      // U+200B
      {"a\xE2\x80\xAE" "b", true, true},      // U+202E
      {"a\xEF\xBB\xBF" "b", true, true},      // U+FEFF
      {"a\xF3\xA0\x81\x81" "b", true, true},  // U+E0041
      {"a\xC2\xAD" "b", true, true},          // U+00AD
      {"a\xC2\x85" "b", true, true},          // U+0085
      {"a\xE2\x81\xA6" "b", true, true},      // U+2066
      {"a\xEF\xBF\xBA" "b", true, true},      // U+FFFA
      {"a\x7F" "b", true, true},
      {"a\tb", true, false},
      {"a\nb", true, false},
      {"a\rb", true, true},
      {"a\xE2\x80" "b", true, true},          // not UTF-8
      {"\xE2\x80\xAF" "narrow no-break space is visible", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!check_visible_text(c.text, 100).has_value(), c.line_refused) << c.text;
    EXPECT_EQ(!check_visible_block_text(c.text).has_value(), c.block_refused) << c.text;
    if (c.line_refused) EXPECT_EQ(check_visible_text(c.text, 100).error(), 7);
    if (c.block_refused) EXPECT_EQ(check_visible_block_text(c.text).error(), 7);
  }

  EXPECT_EQ(*check_visible_text(std::string(64, 'x'), 64), std::string(64, 'x'));
  EXPECT_EQ(check_visible_text(std::string(65, 'x'), 64).error(), 7);
  EXPECT_TRUE(check_visible_block_text(std::string(4096, 'x')));
  EXPECT_EQ(check_visible_block_text(std::string(4097, 'x')).error(), 7);
  EXPECT_EQ(redacted_text(), "[redacted]");
}

TEST(InvisibleOrControlChar, SetBoundaries) {
  const std::vector<std::pair<char32_t, bool>> cases = {
      {0x001F, true},  {0x0020, false}, {0x007E, false}, {0x009F, true},  {0x00A0, false}, {0x061C, true},
      {0x180E, true},  {0x200A, false}, {0x2010, false}, {0x2029, false}, {0x202A, true},  {0x202F, false},
      {0x205F, false}, {0x2064, true},  {0x2065, false}, {0x206F, true},  {0xFFF8, false}, {0xFFFB, true},
      {0xFFFC, false}, {0xE0000, false}, {0xE0001, true}, {0xE0002, false}, {0xE001F, false}, {0xE007F, true},
      {0xE0080, false},
  };
  for (const auto& [c, expected] : cases) EXPECT_EQ(is_invisible_or_control_char(c), expected) << std::hex << static_cast<std::uint32_t>(c);
}

TEST(WebOriginRoot, KeepsSchemeHostAndPortOfPublicWebUrls) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://shop.example.net:8443/a/b?q=1#f", "https://shop.example.net:8443/"},
      {"http://shop.example.net/a", "http://shop.example.net/"},
      {"https://shop.example.net:443/a", "https://shop.example.net/"},
      {"HTTPS://Shop.Example.NET/x", "https://shop.example.net/"},
      {"https://user@shop.example.net/", std::nullopt},
      {"https://:pw@shop.example.net/", std::nullopt},
      {"ftp://shop.example.net/", std::nullopt},
      {"http://asset.localhost/x", std::nullopt},
      {"about:blank", std::nullopt},
      {"not a url", std::nullopt},
      {"https://shop.example.net/" + std::string(8200, 'a'), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto root = web_origin_root(text);
    EXPECT_EQ(root ? std::optional<std::string>(root->href()) : std::nullopt, expected) << text.substr(0, 60);
  }
}

TEST(PageContextIdentity, EqualFieldByField) {
  const auto base = page_identity(1, "https://a.example/");
  auto other = base;
  EXPECT_EQ(other, base);
  other.key.counters[4] += 1;
  EXPECT_NE(other, base);
  other = base;
  other.second_frame_number += 1;
  EXPECT_NE(other, base);
  other = base;
  other.trust = PageTrust::CrossIsolated;
  EXPECT_NE(other, base);
  other = base;
  other.origin = snapshot_testing::parsed_url("https://a.example/b");
  EXPECT_NE(other, base);
  EXPECT_EQ(completeness_word(Completeness::Complete), "complete");
  EXPECT_EQ(completeness_word(Completeness::TruncatedModelProjection), "truncated_model_projection");
}

}  // namespace semantic_wire_test
