/*
 * Checks the text that render_look_changes writes for a semantic difference, and the inputs it
 * refuses. The helpers build a difference that agrees with itself, around one frame, and each test
 * alters what it needs before rendering. Accepted text is compared exactly, mostly through
 * body_of, which cuts off the part up to the frame line. Refusals are told apart by error code:
 * Inconsistent for a difference that contradicts itself, OverBudget for a limit too small to hold
 * the text.
 */
#include "nomvel/agentic/agent_protocol/look_changes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/url/url.hpp"

namespace look_changes_test {

using namespace nomvel::agentic::agent_protocol;
namespace obs = nomvel::agentic::observation;
using obs::NodeChangeKind;

// Both counts are 0, so this text fits an empty difference only. body_of therefore looks for the
// frame line instead of this header.
constexpr std::string_view kHeader = "CDIFF3 content=untrusted from_generation=4 to_generation=5 entries=0 rebases=0\n";
constexpr std::string_view kFrameLine = "F f1 origin=\"https://a.example/\" trust=same from_snapshot=8 snapshot=9\n";

obs::PageContextIdentity frame_identity(std::uint64_t number) {
  return {.frame_number = number, .origin = *nomvel::url::parse("https://a.example/")};
}

// Builds a difference whose summary counts match its lists and whose only listed frame is number
// 1. An entry on any other frame contradicts it.
obs::SemanticDiff diff_of(std::vector<obs::NodeChange> changes, std::vector<obs::RefChange> rebases = {}) {
  obs::SemanticDiff diff{.previous_generation = 4, .current_generation = 5};
  diff.frames = {obs::FrameDelta{.identity = frame_identity(1), .previous_generation = 8, .current_generation = 9}};
  // The sizes are read before the moves below, because a moved-from vector can't be relied on to
  // keep its size.
  diff.summary.records = static_cast<std::uint16_t>(changes.size());
  diff.summary.ref_changes = static_cast<std::uint16_t>(rebases.size());
  diff.changes = std::move(changes);
  diff.ref_changes = std::move(rebases);
  return diff;
}

obs::SemanticNode button(std::uint16_t ref) {
  obs::SemanticNode node;
  node.ref = ref;
  node.role = obs::SemanticRole::Button;
  return node;
}

// A reference of 0 stands for none: with old_ref 0 the expected lines have no "old=" part. A
// removed entry gets neither node nor placement. Movement is never filled in here, so a test that
// wants a valid move has to add it.
obs::NodeChange entry(NodeChangeKind kind, std::uint16_t old_ref, std::uint16_t ref) {
  obs::NodeChange change{.frame = frame_identity(1), .previous_ref = old_ref, .current_ref = ref, .kind = kind};
  change.role = obs::SemanticRole::Button;
  if (kind != NodeChangeKind::Removed) {
    change.node = button(ref);
    change.placement = obs::NodePlacement{.sibling_position = 2, .parent_ref = 3};
  }
  return change;
}

// A refusal comes back as text with the error number, so that a failed comparison shows the reason
// instead of reading the text of a result that has none.
std::string body_of(const obs::SemanticDiff& diff) {
  const auto out = render_look_changes(diff, 65'536);
  if (!out) return "refused " + std::to_string(static_cast<int>(out.error()));
  EXPECT_EQ(out->length, out->text.size());
  const std::string prefix = std::string(kFrameLine);
  const std::size_t at = out->text.find(prefix);
  return at == std::string::npos ? out->text : out->text.substr(at + prefix.size());
}

TEST(LookChanges, EmptyDifferenceWritesTheHeaderAndFramesOnly) {
  const auto out = render_look_changes(diff_of({}), 4'096);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->text, std::string(kHeader) + std::string(kFrameLine));
  EXPECT_EQ(out->lines, 2);
  EXPECT_EQ(out->frames, 1);
}

TEST(LookChanges, EntryLinesByKind) {
  obs::NodeChange moved = entry(NodeChangeKind::Moved, 0, 9);
  moved.node.reset();
  // A previous parent of 0 is written "from_p=-", whereas the 6 set in the next variant gives
  // "from_p=old:@a6".
  moved.movement = obs::NodeMovement{.previous_parent_ref = 0, .current_parent_ref = 3, .previous_position = 1};
  obs::NodeChange moved_from = moved;
  moved_from.movement->previous_parent_ref = 6;

  obs::NodeChange geometry = entry(NodeChangeKind::ContentChanged, 0, 9);
  geometry.changed_fields = obs::kChangedRect;

  obs::NodeChange all = entry(NodeChangeKind::ChangedAndMoved, 7, 9);
  // Twelve bits are set, one for each of the twelve names expected after "changed=". Fields named
  // there without a value in the node are written as "-", such as text and value.
  all.changed_fields = 0x0fff;
  all.movement = obs::NodeMovement{.previous_parent_ref = 6, .previous_position = 1};
  all.node->name = "Buy";
  all.node->states = obs::kStateChecked;

  obs::NodeChange added = entry(NodeChangeKind::Added, 0, 9);
  added.node->name = "Go";
  added.node->operations = 1;
  added.node->sensitivity = obs::Sensitivity::Secret;

  struct Case {
    std::string name;
    obs::NodeChange change;
    std::string line;
  };
  const std::vector<Case> cases{
      {"remove", entry(NodeChangeKind::Removed, 7, 0), "D remove f=f1 old=old:@a7 r=button\n"},
      {"move without an old parent", moved, "D move f=f1 ref=@a9 p=@a3 i=2 r=button from_p=- from_i=1\n"},
      {"move", moved_from, "D move f=f1 ref=@a9 p=@a3 i=2 r=button from_p=old:@a6 from_i=1\n"},
      {"geometry only", geometry, "D change f=f1 ref=@a9 p=@a3 i=2 r=button changed=geometry\n"},
      {"every field, moved", all,
       "D change_move f=f1 old=old:@a7 ref=@a9 p=@a3 i=2 r=button from_p=old:@a6 from_i=1 "
       "changed=name,text,value,states,ops,sensitivity,trust,geometry,heading_level,landmark_kind,link_destination,"
       "image_source name=\"Buy\" destination=- image_source_available=false text=- value=- states=checked ops=- "
       "q=public src=page\n landmark=- level=-\n"},
      {"add", added, "D add f=f1 ref=@a9 p=@a3 i=2 r=button q=secret src=page ops=click name=\"Go\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(body_of(diff_of({c.change})), c.line) << c.name;

  // Only the added node is marked secret, so the count is 1 of 3 entries. The move counts as an
  // entry although it carries no node.
  const auto counted = render_look_changes(diff_of({added, all, moved}), 65'536);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->secret_nodes, 1);
  EXPECT_EQ(counted->entries, 3);
}

TEST(LookChanges, RebaseLine) {
  const obs::RefChange rebase{.frame = frame_identity(1), .previous_ref = 7, .current_ref = 9};
  EXPECT_EQ(body_of(diff_of({}, {rebase})), "R f=f1 old=old:@a7 ref=@a9\n");
}

// Each case spoils one rule in an otherwise consistent difference, so the refusal can be put down
// to that rule.
TEST(LookChanges, DifferencesThatContradictThemselvesAreRefused) {
  struct Case {
    std::string name;
    obs::SemanticDiff diff;
  };
  std::vector<Case> cases;
  {
    obs::SemanticDiff diff = diff_of({entry(NodeChangeKind::Removed, 7, 0), entry(NodeChangeKind::Removed, 8, 0)});
    diff.summary.records = 3;
    cases.push_back({"3 entries declared, 2 given", diff});
  }
  cases.push_back({"new reference 0", diff_of({entry(NodeChangeKind::Added, 0, 0)})});
  {
    obs::NodeChange added = entry(NodeChangeKind::Added, 0, 9);
    added.changed_fields = obs::kChangedName;
    cases.push_back({"add with a mask", diff_of({added})});
  }
  {
    obs::NodeChange removed = entry(NodeChangeKind::Removed, 7, 0);
    removed.frame = frame_identity(2);
    cases.push_back({"frame not listed", diff_of({removed})});
  }
  {
    obs::NodeChange moved = entry(NodeChangeKind::Moved, 0, 9);
    // Without the movement there is nothing to write for from_p and from_i.
    cases.push_back({"move without its old position", diff_of({moved})});
  }
  {
    obs::NodeChange changed = entry(NodeChangeKind::ContentChanged, 0, 9);
    cases.push_back({"change without a mask", diff_of({changed})});
  }
  for (const Case& c : cases) {
    const auto out = render_look_changes(c.diff, 65'536);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error(), ObservationTextError::Inconsistent) << c.name;
  }
}

// With one byte less than the header needs, not even the first line fits, and the result is an
// error instead of shortened text.
TEST(LookChanges, ALimitBelowTheHeaderIsTooLarge) {
  const auto out = render_look_changes(diff_of({}), static_cast<std::uint32_t>(kHeader.size() - 1));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), ObservationTextError::OverBudget);
}

}  // namespace look_changes_test
