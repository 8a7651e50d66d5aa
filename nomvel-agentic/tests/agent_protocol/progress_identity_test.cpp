/*
 * Checks the two digests that identify a tool call's progress: `proposal`, over the call and the
 * places of its targets, and `page`, over the whole snapshot. The helpers rebuild the hashed bytes
 * by hand from big-endian integers, length-prefixed texts and frame/node index pairs, and the
 * tests hash them with SHA-256 and compare. Later tests vary one part at a time to show which
 * digest it moves, and which calls get no identity at all. The expected bytes follow the order of
 * the fields exactly, so changing that order or a width changes every digest built from it.
 */
#include "nomvel/agentic/agent_protocol/progress_identity.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "agent_protocol/page_check_fakes.hpp"
#include "nomvel/agentic/agent_protocol/digest_tags.hpp"
#include "observation/snapshot_builder.hpp"

namespace nomvel::agentic::agent_protocol {
namespace {

using observation::SemanticRole;
using page_check_fakes::fake_page_fields;
using snapshot_testing::frame_of;
using snapshot_testing::page_identity;
using snapshot_testing::snapshot_of;

std::string progress_be(std::uint64_t value, int width) {
  std::string out;
  // The highest byte goes first: 300 at width 2 takes shifts 8 and 0 and gives 0x01 0x2C. Bits
  // above the width are dropped.
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
  return out;
}
// The length in front keeps neighbouring texts apart: without it "ab" + "c" and "a" + "bc" would
// hash alike. "Ada" takes 8 + 3 = 11 bytes.
std::string progress_text(std::string_view text) { return progress_be(text.size(), 8) + std::string(text); }
std::string progress_place(std::uint64_t frame, std::uint64_t node) {
  return progress_be(frame, 8) + progress_be(node, 8);
}
// Appending the char '\0' adds one real zero byte, which ends the tag and counts toward its size.
std::string progress_tag(std::string_view tag) { return std::string(tag) + '\0'; }

// Two frames: a form of three nodes above a frame of two.
observation::SemanticSnapshot progress_page(std::string_view button = "Send",
                                            std::string_view image = "https://a.example/1.png") {
  auto top = frame_of(
      page_identity(observation::kTopFrameNumber, "https://a.example/"), 4,
      {{.role = SemanticRole::Landmark, .name = "form"},
       {.role = SemanticRole::Textbox, .parent = 0, .name = "Name", .operations = observation::kOpFill},
       {.role = SemanticRole::Button, .parent = 0, .name = std::string(button), .operations = observation::kOpClick}});
  auto inner = frame_of(page_identity(2, "https://a.example/"), 9,
                        {{.role = SemanticRole::Image, .name = "logo", .image_source = std::string(image)},
                         {.role = SemanticRole::Listbox, .name = "Size", .operations = observation::kOpSelect}});
  // The button alone gets a rectangle, with a negative y, so the page digest meets both the placed
  // and the unplaced form as well as a signed coordinate.
  top.nodes[2].rect = observation::NodeRect{10, -20, 30, 40};
  return snapshot_of({std::move(top), std::move(inner)});
}

TypedAction progress_action(ActionKind kind, std::uint16_t target) {
  TypedAction action;
  action.kind = kind;
  action.target = target;
  // No expected byte string below contains this value, so the settling time is not part of a
  // proposal's identity.
  action.settle_millis = 500;
  return action;
}

TypedToolCall progress_act(std::vector<TypedAction> actions) {
  ActCall act;
  act.batch.actions = std::move(actions);
  return act;
}

std::optional<ProgressIdentity> progress_of(const TypedToolCall& call, const observation::SemanticSnapshot& snapshot) {
  // The fake page fields stand in for the real per-frame content, so the page test can compute the
  // same content digest itself.
  return progress_identity_digests(call, snapshot, fake_page_fields());
}

TEST(ProgressIdentity, TheProposalDigestRebuiltByHand) {
  const auto snapshot = progress_page();
  // Refs count from 1 across the frames while places count from 0 within them. The first frame
  // holds refs 1 to 3, so ref 5 is node 1 of frame 1, and ref 2 is node 1 of frame 0.
  TypedAction scroll = progress_action(ActionKind::Scroll, 5);  // the listbox: the second frame's second node
  scroll.direction = wires::ScrollDirection::Down;
  scroll.amount = wires::ScrollAmount::IntoView;
  TypedAction fill = progress_action(ActionKind::Fill, 2);
  fill.value = "Ada";
  TypedAction select = progress_action(ActionKind::Select, 5);
  // The option is a ref too and is hashed as a place: ref 4 is (1, 0), which follows the listbox's
  // own (1, 1).
  select.option = 4;
  TypedAction press = progress_action(ActionKind::Press, 2);
  press.key = wires::PressedKey::ArrowDown;
  const auto identity =
      progress_of(progress_act({scroll, fill, select, press, progress_action(ActionKind::Click, 3)}), snapshot);
  ASSERT_TRUE(identity);

  const std::string tag = progress_tag(kProposalProgressDigestTag);
  ASSERT_EQ(tag.size(), 28u);
  // The tool name comes first, then each action in call order as its kind, its target's place and
  // whatever that kind adds: direction and amount, value, option or key. A click adds nothing.
  const std::string bytes = tag + progress_text("Act") +                                                       //
                            progress_text("Scroll") + progress_place(1, 1) + progress_text("Down:IntoView") +  //
                            progress_text("Fill") + progress_place(0, 1) + progress_text("Ada") +              //
                            progress_text("Select") + progress_place(1, 1) + progress_place(1, 0) +            //
                            progress_text("Press") + progress_place(0, 1) + progress_text("ArrowDown") +       //
                            progress_text("Click") + progress_place(0, 2);
  EXPECT_EQ(progress_text("Down:IntoView").size(), 8u + 13u);
  EXPECT_EQ(agent_protocol_testing::hex(identity->proposal),
            agent_protocol_testing::hex(agent_protocol_testing::sha256(bytes)));
}

TEST(ProgressIdentity, ThePageDigestRebuiltByHand) {
  const auto snapshot = progress_page();
  const auto identity = progress_of(progress_act({}), snapshot);
  ASSERT_TRUE(identity);
  std::string bytes = progress_tag(kPageProgressDigestTag);
  ASSERT_EQ(bytes.size(), 24u);
  for (const observation::SemanticFrame& frame : snapshot.frames) {
    // The frame's numbers and content digest come before its nodes, and nodes follow in stored
    // order, so neither frames nor nodes can trade places unnoticed.
    bytes += progress_be(frame.identity.frame_number, 8) + progress_be(frame.identity.second_frame_number, 8) +
             progress_be(frame.generation, 8);
    const Digest content = page_check_fakes::fake_frame_content(frame);
    bytes.append(reinterpret_cast<const char*>(content.data()), content.size());
    for (const observation::SemanticNode& node : frame.nodes) {
      // A node without an image source adds no bytes here, whereas a missing rectangle is written
      // as a zero byte and a present one as a one byte followed by sixteen bytes.
      if (node.image_source) bytes += progress_text(node.image_source->href());
      if (!node.rect) {
        bytes += '\0';
        continue;
      }
      bytes += '\1';
      // The cast to an unsigned 32-bit value keeps the two's complement bits, so y = -20 becomes
      // FF FF FF EC.
      bytes += progress_be(static_cast<std::uint32_t>(node.rect->x), 4) +
               progress_be(static_cast<std::uint32_t>(node.rect->y), 4) + progress_be(node.rect->w, 4) +
               progress_be(node.rect->h, 4);
    }
  }
  EXPECT_EQ(agent_protocol_testing::hex(identity->page),
            agent_protocol_testing::hex(agent_protocol_testing::sha256(bytes)));
  // An act without actions is its tool name alone.
  EXPECT_EQ(identity->proposal,
            agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("Act")));
}

TEST(ProgressIdentity, WhatChangesWhichDigest) {
  TypedAction fill = progress_action(ActionKind::Fill, 2);
  fill.value = "Ada";
  TypedAction other_fill = fill;
  other_fill.value = "Bob";
  const auto snapshot = progress_page();
  const auto first = progress_of(progress_act({fill}), snapshot);
  const auto second = progress_of(progress_act({other_fill}), snapshot);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->proposal, second->proposal);
  EXPECT_EQ(first->page, second->page);

  // Each variant changes one thing: a position, the presence of a rectangle, an image address, a
  // name. The renamed button keeps its rectangle, and the frame numbers stay equal, so its change
  // can reach the digest only through the frame's content digest.
  observation::SemanticSnapshot moved = snapshot;
  moved.frames[0].nodes[2].rect->x += 1;
  observation::SemanticSnapshot unplaced = snapshot;
  unplaced.frames[0].nodes[2].rect.reset();
  observation::SemanticSnapshot other_image = progress_page("Send", "https://a.example/2.png");
  observation::SemanticSnapshot renamed = progress_page("Submit");
  for (const observation::SemanticSnapshot* changed : {&moved, &unplaced, &other_image, &renamed}) {
    const auto identity = progress_of(progress_act({fill}), *changed);
    ASSERT_TRUE(identity);
    EXPECT_NE(identity->page, first->page);
    EXPECT_EQ(identity->proposal, first->proposal);
  }
  // The identity of a single action equals that of an act call holding just that action.
  EXPECT_EQ(action_progress_identity(fill, snapshot, fake_page_fields()), first);
}

TEST(ProgressIdentity, EqualRefsMatchOnlyAtTheSamePlace) {
  const auto click = progress_act({progress_action(ActionKind::Click, 4)});
  // Ref 4 at (1, 0) in both, though on another node; and at (0, 3) in a page with a longer first frame.
  const auto two_frames = progress_page();
  // Three nodes in the first frame make ref 4 the first node of the second, as in progress_page,
  // but here it is a link instead of an image.
  const auto other_nodes = snapshot_of(
      {frame_of(page_identity(), 1, {{.role = SemanticRole::Heading}, {.role = SemanticRole::Paragraph}, {}}),
       frame_of(page_identity(2), 1, {{.role = SemanticRole::Link, .name = "elsewhere"}})});
  const auto longer_first = snapshot_of(
      {frame_of(page_identity(), 1, {{}, {}, {}, {.role = SemanticRole::Image}}), frame_of(page_identity(2), 1, {{}})});
  const auto here = progress_of(click, two_frames);
  const auto same_place = progress_of(click, other_nodes);
  const auto other_place = progress_of(click, longer_first);
  ASSERT_TRUE(here && same_place && other_place);
  EXPECT_EQ(here->proposal, same_place->proposal);
  EXPECT_NE(here->page, same_place->page);
  EXPECT_NE(here->proposal, other_place->proposal);

  // The first carrier counts when a ref repeats.
  auto repeated = two_frames;
  // The listbox at (1, 1) now shares ref 4 with the image at (1, 0); the proposal stays the same
  // because the search stops at the image.
  repeated.frames[1].nodes[1].ref = 4;
  EXPECT_EQ(progress_of(click, repeated)->proposal, here->proposal);
}

TEST(ProgressIdentity, FormsScopesAndToolsWithoutIdentity) {
  const auto snapshot = progress_page();
  // A submit ref of 0 means that the form has none, so no place is written for it. It is not
  // looked up as a ref, unlike 40 below, which is on no node and takes the identity away even
  // though the field's ref resolves.
  FormPlan plan{.fields = {{"Ada", 2}}, .submit = 0};
  const auto without_submit = progress_of(FillFormCall{plan}, snapshot);
  ASSERT_TRUE(without_submit);
  EXPECT_EQ(without_submit->proposal,
            agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("FillForm") +
                                           progress_place(0, 1) + progress_text("Ada")));
  plan.submit = 3;
  const auto with_submit = progress_of(FillFormCall{plan}, snapshot);
  ASSERT_TRUE(with_submit);
  EXPECT_EQ(with_submit->proposal,
            agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("FillForm") +
                                           progress_place(0, 1) + progress_text("Ada") + progress_place(0, 2)));
  plan.submit = 40;
  EXPECT_FALSE(progress_of(FillFormCall{plan}, snapshot));

  const TypedScope window{
      .kind = observation::ScopeKind::SurroundingText, .target = 3, .before_bytes = 300, .after_bytes = 2};
  // The query precedes the scope here. The scope is one byte for its kind, the target's place,
  // then the two byte counts at width 2, so 300 becomes 01 2C.
  EXPECT_EQ(progress_of(LocateCall{"send", window}, snapshot)->proposal,
            agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("Locate") +
                                           progress_text("send") + '\5' + progress_place(0, 2) + progress_be(300, 2) +
                                           progress_be(2, 2)));
  const TypedScope search{.kind = observation::ScopeKind::TextSearch, .target = 1, .query = "total"};
  EXPECT_EQ(progress_of(SnapshotCall{search}, snapshot)->proposal,
            agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("Snapshot") + '\6' +
                                           progress_place(0, 0) + progress_text("total")));
  // A default scope is its kind byte alone, with no place and no query after it.
  EXPECT_EQ(
      progress_of(SnapshotCall{}, snapshot)->proposal,
      agent_protocol_testing::sha256(progress_tag(kProposalProgressDigestTag) + progress_text("Snapshot") + '\0'));

  const std::vector<TypedToolCall> without_identity = {
      WaitCall{wires::SemanticChangeCondition{}, 900},
      ReadCall{},
      ExtractCall{TypedScope{}, 3},
      NavigateCall{"https://a.example/", *url::parse("https://a.example/")},
      BackCall{},
      ScreenshotCall{},
      ShowForHumanCall{},
      progress_act(
          {progress_action(ActionKind::Click, 3), progress_action(ActionKind::Click, 6)}),  // ref 6 is on no node
      SnapshotCall{TypedScope{.kind = observation::ScopeKind::Region, .target = 0}},
  };
  // Some of these tools have no identity whatever the page holds. The last two entries fail on a
  // ref instead: one unknown target spoils an act whose other target resolves, and no node here
  // has ref 0. The variant index in the message tells which tool failed.
  for (const TypedToolCall& call : without_identity) {
    EXPECT_FALSE(progress_of(call, snapshot)) << call.index();
  }
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
