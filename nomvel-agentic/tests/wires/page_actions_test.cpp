/*
 * Reads short JSON texts into the action, wait, verification and scope records and compares either
 * the record or the exact refusal message. Most cases go through refusal_of, whose empty result
 * means the text was read, so an empty expected failure stands for acceptance. The read options,
 * here called roads, decide whether positions, arrays and stray keys are taken, so one text can be
 * accepted on one road and refused on another. Messages are compared as text, so renaming a key,
 * adding a variant or changing the order of the checks shows up here.
 */
#include "nomvel/agentic/wires/page_actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wires/wire_testing.hpp"

namespace nomvel::agentic::wires {
namespace {

using testing::kEveryRoad;
using testing::refusal_of;

// One action object with its common keys, the own keys given first.
std::string action_text(std::string_view kind_and_own, std::string_view common) {
  // The braces and the joining comma are added here, so neither part may be empty or carry a comma
  // at its joining end. Keys keep the order they are given in, which lets a caller place a
  // duplicate or an unknown key exactly.
  return "{" + std::string(kind_and_own) + "," + std::string(common) + "}";
}

// A bare run of keys without braces or outer commas, so it fits either slot of action_text and can
// be extended with a further key such as `,"kind":"select"`.
constexpr std::string_view kCommon =
    R"("effect":"local_write","wait":{"kind":"immediate"},"verification":{"kind":"target_selection_changed"},)"
    R"("settle_millis":250)";

// The same select is written with its tag first, last and in the middle. The reader can't know
// which keys belong to the action until it meets the tag, so keys that come earlier must still
// reach the right record.
TEST(PageActionWire, SelectReadsEveryKeyWhereverTheTagStands) {
  const SelectWire expected{"@a3", "@a9",
                            ActionCommonWire{ActionEffect::LocalWrite, ImmediateCondition{},
                                             TargetSelectionChangedCondition{}, 250}};
  // Gives `{"kind":"select","target":"@a3","option":"@a9","effect":...,"settle_millis":250}`; the
  // next two texts hold the same keys and values in another order.
  const std::string tag_first = action_text(R"("kind":"select","target":"@a3","option":"@a9")", kCommon);
  const std::string tag_last = action_text(R"("target":"@a3","option":"@a9")", std::string(kCommon) + R"(,"kind":"select")");
  // Built by hand because the tag stands between the two own keys, after all the common ones, and
  // option comes before target.
  const std::string common_first = "{" + std::string(kCommon) + R"(,"option":"@a9","kind":"select","target":"@a3"})";
  for (const auto& road : kEveryRoad) {
    for (const auto& text : {tag_first, tag_last, common_first}) {
      auto read = json::read<ActionWire>(text, road);
      ASSERT_TRUE(read) << text << ": " << read.error().to_string();
      // Checked with ASSERT before std::get, which throws when the variant holds another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<SelectWire>(*read));
      EXPECT_EQ(std::get<SelectWire>(*read), expected);
    }
  }
}

// Reads a click whose wait and verification both carry a body, then spoils the text in several
// ways to see which message comes back.
TEST(PageActionWire, ClickWithItsWaitAndVerificationBodies) {
  const auto read = json::read<ActionWire>(
      R"({"kind":"click","target":"12","effect":"read","wait":{"kind":"mutation_quiet","millis":500},)"
      R"("verification":{"kind":"dialog","state":"present"},"settle_millis":250})",
      json::work_conventions);
  ASSERT_TRUE(read) << read.error().to_string();
  // A reference into the variant inside `read`, so it's valid only as long as `read` lives.
  const auto& click = std::get<ClickWire>(*read);
  EXPECT_EQ(click.target, "12");
  EXPECT_EQ(click.common.effect, ActionEffect::Read);
  EXPECT_EQ(click.common.wait, WaitWire(MutationQuietCondition{500}));
  EXPECT_EQ(click.common.verification, VerificationWire(DialogCondition{DialogPresence::Present}));
  EXPECT_EQ(click.common.settle_millis, 250u);

  // The same call, each time with one fault.
  const std::string wait = R"("wait":{"kind":"mutation_quiet","millis":500},)";
  const std::string verification = R"("verification":{"kind":"dialog","state":"present"})";
  // The second text holds three faults: no target, an unlisted effect and a negative
  // settle_millis. The missing target is reported, which shows that the action's own keys are
  // settled before the common values are judged. In the last one the -1 sits inside the wait, and
  // its message comes out without naming the key around it.
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"({"kind":"click","target":"12","effect":"read",)" + wait + verification + "}",
       "missing field `settle_millis`"},
      {R"({"kind":"click","effect":"delete",)" + wait + verification + R"(,"settle_millis":-1})",
       "missing field `target`"},
      {R"({"kind":"click","target":"12","effect":"read",)" + wait + verification +
           R"(,"settle_millis":250,"note":"n"})",
       "unknown field `note`"},
      {R"({"kind":"click","target":"12","effect":"read","wait":{"kind":"mutation_quiet","millis":-1},)" + verification +
           R"(,"settle_millis":250})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [text, failure] : faults) {
    EXPECT_EQ(refusal_of<ActionWire>(text, json::work_conventions), failure) << text;
  }
}

// Fixes which failure wins when a text has several: a missing own key, then the common keys, then
// an unknown key. Changing the order in which the reader takes its keys changes these messages
// even if it still accepts the same texts.
TEST(PageActionWire, RefusalsNameTheirKeyInWalkOrder) {
  struct Case {
    std::string text;
    std::string failure;
  };
  const std::string select = R"("kind":"select","target":"@a3","option":"@a9")";
  // Duplicates are made by giving a key in the own part that stands there twice or comes again in
  // kCommon: settle_millis is 2 first and 250 later. 4294967296 is one more than a u32 can hold.
  // The last case uses page_changed, which is a verification but not a wait, so the same name
  // passes in one key and fails in the other.
  const std::vector<Case> cases = {
      {R"({"kind":"select","target":"@a3","option":"@a9","effect":"local_write","wait":{"kind":"immediate"},)"
       R"("verification":{"kind":"page_changed"}})",
       "missing field `settle_millis`"},
      // The unknown key is refused by its name alone, after every key was found.
      {action_text(select, std::string(kCommon) + R"(,"reason":"to pick it")"), "unknown field `reason`"},
      {action_text(select, R"("reason":"x",)" + std::string(kCommon)), "unknown field `reason`"},
      // Own keys first: a missing target outranks a faulty common key and an unknown one.
      {R"({"kind":"select","option":"@a9","effect":"delete","reason":1})", "missing field `target`"},
      {R"({"kind":"select","target":"@a3","effect":"read","reason":1})", "missing field `option`"},
      // Then the common keys in their own order, before any unknown key.
      {R"({"kind":"click","target":"@a3","settle_millis":1,"reason":1})", "missing field `effect`"},
      {R"({"kind":"click","target":"@a3","effect":"read","settle_millis":1})", "missing field `wait`"},
      {action_text(R"("kind":"click","target":"@a3","target":"@a4")", kCommon), "duplicate field `target`"},
      {action_text(R"("kind":"click","target":"@a3","settle_millis":2)", kCommon), "duplicate field `settle_millis`"},
      {action_text(R"("kind":"click","kind":"fill","target":"@a3")", kCommon), "duplicate field `kind`"},
      {action_text(R"("target":"@a3")", kCommon), "missing field `kind`"},
      {action_text(R"("kind":"hover","target":"@a3")", kCommon),
       "unknown variant `hover`, expected one of `click`, `fill`, `select`, `press`, `scroll`"},
      {action_text(R"("kind":"click","target":"@a3")",
                   R"("effect":"delete","wait":{"kind":"immediate"},"verification":{"kind":"page_changed"},)"
                   R"("settle_millis":1)"),
       "unknown variant `delete`, expected one of `read`, `local_write`, `external_write`, `communication`, "
       "`purchase`, `destructive`, `capability_boundary`"},
      {action_text(R"("kind":"scroll","target":"@a3","direction":"diagonal","amount":"page")", kCommon),
       "unknown variant `diagonal`, expected one of `up`, `down`, `left`, `right`"},
      {action_text(R"("kind":"press","target":"@a3","key":"f5")", kCommon),
       "unknown variant `f5`, expected one of `enter`, `escape`, `space`, `tab`, `arrow_up`, `arrow_down`, "
       "`arrow_left`, `arrow_right`, `home`, `end`, `page_up`, `page_down`, `backspace`, `delete`"},
      {action_text(R"("kind":"click","target":"@a3")",
                   R"("effect":"read","wait":{"kind":"immediate"},"verification":{"kind":"page_changed"},)"
                   R"("settle_millis":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {action_text(R"("kind":"fill","target":"@a3","value":7)", kCommon), "invalid type: integer `7`, expected a string"},
      {action_text(R"("kind":"click","target":"@a3")",
                   R"("effect":"read","wait":{"kind":"page_changed"},"verification":{"kind":"page_changed"},)"
                   R"("settle_millis":1)"),
       "unknown variant `page_changed`, expected one of `immediate`, `navigation_committed`, `document_ready`, "
       "`target_state`, `url_changed`, `title_changed`, `dialog`, `semantic_change`, `mutation_quiet`, "
       "`scroll_position_changed`"},
  };
  for (const auto& c : cases) {
    // The text is printed on failure, since the loop itself doesn't tell which row went wrong.
    EXPECT_EQ(refusal_of<ActionWire>(c.text, json::work_conventions), c.failure) << c.text;
  }
}

// An action written as an array is refused even on the roads that take arrays for other records,
// such as a scope on the persisted road. Only the two ends of the message are compared, so the
// wording between them is left open.
TEST(PageActionWire, AnActionIsAnObjectOnEveryRoad) {
  for (const auto& road : kEveryRoad) {
    const std::string failure =
        refusal_of<ActionWire>(R"(["click","@a3","read",{"kind":"immediate"},{"kind":"page_changed"},1])", road);
    EXPECT_TRUE(failure.starts_with("invalid type: ")) << failure;
    EXPECT_TRUE(failure.ends_with("expected internally tagged enum ActionWire")) << failure;
  }
}

// On the front_end road a nested tag may be a number counting the variants from 0 in the order the
// unknown-variant messages list them. Inserting or reordering a variant therefore changes what a
// stored number means.
TEST(PageActionWire, NestedConditionsTakeAPositionOnTheMemberListRoadOnly) {
  // The tags go in without quotes, so "9" becomes the JSON integer 9 and not a string.
  auto with_tags = [](std::string_view wait, std::string_view verification) {
    return R"({"kind":"click","target":"@a3","effect":"read","wait":{"kind":)" + std::string(wait) +
           R"(},"verification":{"kind":)" + std::string(verification) + R"(},"settle_millis":1})";
  };
  // Waits have ten variants, so 9 is the last, scroll_position_changed. Verifications have eleven,
  // so 10 is the last, page_changed.
  const auto read = json::read<ActionWire>(with_tags("9", "10"), json::front_end);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(std::get<ClickWire>(*read).common.wait, WaitWire(ScrollPositionChangedCondition{}));
  EXPECT_EQ(std::get<ClickWire>(*read).common.verification, VerificationWire(PageChangedCondition{}));
  // One past the end for a wait, although the same 10 was a good verification just above. The two
  // enums have separate bounds.
  EXPECT_EQ(refusal_of<ActionWire>(with_tags("10", "0"), json::front_end),
            "invalid value: integer `10`, expected variant index 0 <= i < 10");
  // The wait is 0, a valid position, so the reader gets past it and the failure comes from the
  // verification.
  EXPECT_EQ(refusal_of<ActionWire>(with_tags("0", "11"), json::front_end),
            "invalid value: integer `11`, expected variant index 0 <= i < 11");
  // Both tags are integers here, yet the message names 9: the wait is read before the
  // verification, and the first failure ends the read.
  for (const auto road : {json::persisted, json::work_conventions}) {
    EXPECT_TRUE(refusal_of<ActionWire>(with_tags("9", "10"), road).starts_with("invalid type: integer `9`"));
  }
  // The action's own tag is a name on every road.
  EXPECT_TRUE(refusal_of<ActionWire>(R"({"kind":0,"target":"@a3"})", json::front_end).starts_with("invalid type"));
}

// Writes a record and reads it back, so the writer must produce names and keys the Work
// conventions accept.
TEST(PageActionWire, WrittenActionsReadBack) {
  // The values sit at the edges: quotes that need escaping, settle_millis at 0 and at 4294967295,
  // the largest u32, and target states with present both true and false.
  const std::vector<ActionWire> actions = {
      ClickWire{"@a1", {ActionEffect::Destructive, ImmediateCondition{}, PageChangedCondition{}, 0}},
      FillWire{"@a2", "hello \"there\"",
               {ActionEffect::LocalWrite, TargetStateCondition{TargetState::Focused, true},
                TargetValueMatchesInputCondition{}, 10}},
      PressWire{"@a3", PressedKey::PageDown,
                {ActionEffect::Communication, MutationQuietCondition{4294967295u}, PageDialogOpenedCondition{}, 1}},
      ScrollWire{"@a4", ScrollDirection::Left, ScrollAmount::IntoView,
                 {ActionEffect::CapabilityBoundary, DialogCondition{DialogPresence::Absent},
                  TargetStateCondition{TargetState::Invalid, false}, 4294967295u}},
  };
  for (const auto& action : actions) {
    const std::string text = json::write(action);
    // Read under work_conventions because that road refuses unknown keys and positions, so an
    // extra key or a number written for a tag would fail here.
    auto back = json::read<ActionWire>(text, json::work_conventions);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, action) << text;
  }
}

// Separates two kinds of bodiless variant. One kind passes over a key beside its tag on the
// front_end road, the other refuses it on every road, and the difference can't be seen in a text
// that holds the tag alone.
TEST(PageConditionWires, UnitVariantsPassOverKeysOnlyOnTheMemberListRoad) {
  struct Case {
    std::string text;
    json::ReadOptions road;
    std::string failure;
  };
  const std::string no_fields_beside = "unknown field `target`, there are no fields";
  // The stray key comes once after and once before the tag, so passing it over doesn't depend on
  // having seen the tag first. The last row shows that the strict road takes the same variant
  // without the key.
  const std::vector<Case> waits = {
      {R"({"kind":"url_changed","target":"@a1"})", json::front_end, ""},
      {R"({"target":"@a1","kind":"navigation_committed"})", json::front_end, ""},
      {R"({"kind":"url_changed","target":"@a1"})", json::work_conventions, no_fields_beside},
      {R"({"kind":"url_changed","target":"@a1"})", json::persisted, no_fields_beside},
      {R"({"kind":"url_changed"})", json::work_conventions, ""},
  };
  for (const auto& c : waits) EXPECT_EQ(refusal_of<WaitWire>(c.text, c.road), c.failure) << c.text;
  // An empty variant refuses a key beside its tag on every road, the member-list road too.
  for (const auto& road : kEveryRoad) {
    EXPECT_EQ(refusal_of<VerificationWire>(R"({"kind":"page_dialog_closed","target":"@a1"})", road),
              no_fields_beside);
    EXPECT_EQ(refusal_of<VerificationWire>(R"({"kind":"page_dialog_opened"})", road), "");
  }
  // page_changed passes over the stray target, unlike page_dialog_closed in the same enum, so the
  // choice belongs to the variant and not to the whole enum.
  EXPECT_EQ(refusal_of<VerificationWire>(R"({"kind":"page_changed","target":"@a1"})", json::front_end), "");
  EXPECT_EQ(refusal_of<ScopeWire>(R"({"kind":"initial","target":"@a1"})", json::front_end), "");
  EXPECT_EQ(refusal_of<ScopeWire>(R"({"kind":"initial","target":"@a1"})", json::work_conventions), no_fields_beside);
}

// Reads one text as a wait and as a verification, since the two share some variants, such as
// dialog and target_state, and differ in others.
TEST(PageConditionWires, BodiesOfWaitsAndVerifications) {
  struct Case {
    std::string text;
    std::string wait;          // WaitWire, under the Work conventions: the failure begins so; empty: reads
    std::string verification;  // VerificationWire, the same
  };
  const std::string presence = "unknown variant `closed`, expected `present` or `absent`";
  const std::string states =
      "unknown variant `pressed`, expected one of `checked`, `selected`, `expanded`, `disabled`, `required`, "
      "`invalid`, `focused`";
  // The first two rows are each valid on one side only: page_dialog_opened is no wait and
  // url_changed is no verification. In the target_state row with `pressed` the key present is
  // given, so the bad state is the only fault. `Immediate` fails on both sides because names are
  // matched by case.
  const std::vector<Case> cases = {
      {R"({"kind":"page_dialog_opened"})", "unknown variant `page_dialog_opened`", ""},
      {R"({"kind":"url_changed"})", "",
       "unknown variant `url_changed`, expected one of `page_dialog_opened`, `page_dialog_closed`, `target_state`, "
       "`target_value_matches_input`, `target_value_changed`, `target_selection_matches_option`, "
       "`target_selection_changed`, `navigation_committed`, `dialog`, `scroll_position_changed`, `page_changed`"},
      {R"({"kind":"dialog","state":"closed"})", presence, presence},
      {R"({"kind":"dialog","state":"absent"})", "", ""},
      {R"({"state":"present","kind":"dialog"})", "", ""},
      {R"({"kind":"target_state","state":"checked"})", "missing field `present`", "missing field `present`"},
      {R"({"kind":"target_state","state":"pressed","present":true})", states, states},
      {R"({"kind":"mutation_quiet","millis":-1})", "invalid value: integer `-1`, expected u32",
       "unknown variant `mutation_quiet`"},
      {R"({"kind":"Immediate"})", "unknown variant `Immediate`", "unknown variant `Immediate`"},
  };
  // Every string starts with the empty string, so an empty expectation needs its own test; without
  // it a row meant to read would pass on any failure.
  auto matches = [](const std::string& failure, const std::string& expected) {
    return expected.empty() ? failure.empty() : failure.starts_with(expected);
  };
  for (const auto& c : cases) {
    const std::string wait = refusal_of<WaitWire>(c.text, json::work_conventions);
    const std::string verification = refusal_of<VerificationWire>(c.text, json::work_conventions);
    EXPECT_TRUE(matches(wait, c.wait)) << c.text << " as a wait: " << wait;
    EXPECT_TRUE(matches(verification, c.verification)) << c.text << " as a verification: " << verification;
  }
}

// StandaloneWaitWire asks for a target where WaitWire has none. A scroll_position_changed without
// one is a whole WaitWire but an incomplete standalone wait.
TEST(PageConditionWires, TheWaitToolNamesItsTargets) {
  EXPECT_EQ(refusal_of<WaitWire>(R"({"kind":"scroll_position_changed"})", json::work_conventions), "");
  EXPECT_EQ(refusal_of<StandaloneWaitWire>(R"({"kind":"scroll_position_changed"})", json::work_conventions),
            "missing field `target`");
  EXPECT_EQ(refusal_of<StandaloneWaitWire>(R"({"kind":"target_state","target":"@a1","state":"checked"})",
                                           json::work_conventions),
            "missing field `present`");
  // The tag stands second and the target last, so the body's keys must be gathered from both sides
  // of the tag.
  auto read = json::read<StandaloneWaitWire>(
      R"({"present":false,"kind":"target_state","state":"expanded","target":"@a7"})", json::work_conventions);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, StandaloneWaitWire(TargetNodeStateCondition{"@a7", TargetState::Expanded, false}));
  // The wait's own target_state takes no target.
  EXPECT_EQ(refusal_of<WaitWire>(R"({"kind":"target_state","target":"@a1","state":"checked","present":true})",
                                 json::work_conventions),
            "unknown field `target`, expected `state` or `present`");
}

// Covers the byte bounds of a scope and the array form, which the persisted road takes and the
// Work conventions refuse.
TEST(PageScopeWire, BodiesAndBounds) {
  struct Case {
    std::string text;
    json::ReadOptions road;
    std::string failure;
  };
  // The byte counts are u16: 65535 is the largest that reads, and 70000 is refused. In the array
  // form the tag comes first and isn't counted, so `["text_search","@a1"]` is reported as length 1
  // against the 2 elements the variant needs.
  const std::vector<Case> cases = {
      {R"({"kind":"surrounding_text","target":"@a1","before_bytes":70000,"after_bytes":0})", json::work_conventions,
       "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"surrounding_text","target":"@a1","before_bytes":65535,"after_bytes":0})", json::work_conventions,
       ""},
      {R"({"kind":"table"})", json::work_conventions, "missing field `target`"},
      {R"({"kind":"initial"})", json::work_conventions, ""},
      {R"(["initial"])", json::persisted, ""},
      {R"(["text_search","@a1","prices"])", json::persisted, ""},
      {R"(["text_search","@a1"])", json::persisted,
       "invalid length 1, expected struct variant ScopeWire::TextSearch with 2 elements"},
      {R"(["text_search","@a1","prices"])", json::work_conventions,
       "invalid type: sequence, expected internally tagged enum ScopeWire"},
      {R"({"kind":"region","target":"@a1","query":"x"})", json::work_conventions,
       "unknown field `query`, expected `target`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<ScopeWire>(c.text, c.road), c.failure) << c.text;
  }
  const auto read = json::read<ScopeWire>(R"({"target":"@a4","kind":"table"})", json::work_conventions);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ScopeWire(TableScope{"@a4"}));
}

}  // namespace
}  // namespace nomvel::agentic::wires
