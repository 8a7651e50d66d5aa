// The records behind Work's Settings surfaces and hand-over pages: memories and skills, the hand-over answers, the
// decision preference and the per-site answers, as they cross and as their readers refuse them.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nomvel/ipc/work_decision.hpp"
#include "nomvel/ipc/work_human.hpp"
#include "nomvel/ipc/work_personal.hpp"
#include "nomvel/ipc/work_sites.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::work {
namespace work_settings_records_test {

namespace ids = core::work::ids;
using refusal_text::read_argument_back;
using refusal_text::replaced;
using refusal_text::Row;

// The rows take this text in place of "$ID", and written() folds it back. It must stay a text that
// parse_canonical accepts, because the tests dereference the parsed results directly. Two expected
// texts below also spell it out in full, so a new value has to be changed there too.
constexpr std::string_view kId = "01HZX3K7M8N9P0Q1R2S3T4V5W6";

// "$ID" stands for an identifier in the rows below.
std::string with_ids(std::string_view text) { return replaced(std::string(text), "$ID", kId); }

// The tables store the address of one instantiation per record type, so this signature has to
// match the function pointer a row holds. Only the input is substituted: "$ID" becomes the
// identifier before reading, and the result comes back with the identifier in full. That result is
// either the value written again as JSON or "refused: " followed by the reader's message.
template <class T>
std::string read(std::string_view text) {
  return read_argument_back<T>(with_ids(text));
}

// The opposite direction to read(): it starts from a C++ value and shortens every occurrence of
// the identifier, so expected texts can say "$ID".
template <class T>
std::string written(const T& value) {
  return replaced(json::write(value), kId, "$ID");
}

TEST(PersonalRecords, ChangesQueriesAndAnswers) {
  // Each row gives a reader, its input and the exact text that must come back. An edit needs all
  // of `id`, `text` and `memory`, so leaving out the last is refused. Both query members are
  // optional and come back as explicit nulls: `{}` reads as no query and no work.
  static constexpr Row rows[] = {
      {&read<personal::WorkMemoryChangeV1>, R"({"kind":"forget_all"})", R"({"kind":"forget_all"})"},
      {&read<personal::WorkMemoryChangeV1>, R"({"kind":"add","text":"Prefers metric","memory":"preference"})",
       R"({"kind":"add","text":"Prefers metric","memory":"preference"})"},
      {&read<personal::WorkMemoryChangeV1>, R"({"kind":"edit","id":"m1","text":"x"})", "refused: missing field `memory`"},
      {&read<personal::WorkMemoryChangeV1>, R"({"kind":"forget_everything"})",
       "refused: unknown variant `forget_everything`, expected one of `add`, `edit`, `forget`, `forget_all`"},
      {&read<personal::WorkMemoryQueryV1>, R"({})", R"({"query":null,"work":null})"},
      {&read<personal::WorkMemoryQueryV1>, R"({"work":"$ID"})", R"({"query":null,"work":"01HZX3K7M8N9P0Q1R2S3T4V5W6"})"},
      // A save without a rename carries `previous` as null.
      {&read<personal::WorkSkillChangeV1>, R"({"kind":"save","text":"---\nname: x\n---"})",
       R"({"kind":"save","previous":null,"text":"---\nname: x\n---"})"},
      {&read<personal::WorkSkillChangeV1>, R"({"kind":"set_enabled","name":"x","enabled":false})",
       R"({"kind":"set_enabled","name":"x","enabled":false})"},
      {&read<personal::WorkSkillChangeV1>, R"({"kind":"delete"})", "refused: missing field `name`"},
  };
  refusal_text::expect_rows(rows);

  // These start from C++ values and check writing alone. Enumerators cross as snake case texts, so
  // the expected literals include the JSON quotes.
  EXPECT_EQ(json::write(personal::WorkSkillFaultV1::NoFrontmatter), R"("no_frontmatter")");
  EXPECT_EQ(json::write(personal::WorkSkillFaultV1::BuiltIn), R"("built_in")");
  EXPECT_EQ(json::write(personal::WorkMemoryRefusalV1::TooLong), R"("too_long")");

  // A skill without a role has none, never an empty text.
  const personal::WorkSkillsResponseV1 skills{
      1, "p", {{"research", "Finds sources", true, false, true, {"search", "read"}, std::nullopt}},
      std::nullopt, personal::WorkSkillFaultV1::Taken, std::nullopt};
  // The initialiser above is positional: true, false, true are `builtin`, `customized` and
  // `enabled`, so exchanging `customized` with either neighbour would show here. Absent values are
  // written as null, not left out.
  EXPECT_EQ(json::write(skills),
            R"({"version":1,"profile":"p","skills":[{"name":"research","description":"Finds sources",)"
            R"("builtin":true,"customized":false,"enabled":true,"tools":["search","read"],"role":null}],)"
            R"("text":null,"fault":"taken","error":null})");
  // `refused` and `error` are separate members, and one answer can hold both. The empty list is
  // written as `[]`, not as null.
  const personal::WorkMemoryResponseV1 memories{1, "p", {}, personal::WorkMemoryRefusalV1::Secret,
                                                WorkFailureV1::Invalid};
  EXPECT_EQ(json::write(memories),
            R"({"version":1,"profile":"p","memories":[],"refused":"secret","error":"invalid"})");
}

// Both changes are command arguments: their tag is a text (never a position), and their variants come from the
// buffered members or the elements after the tag.
TEST(PersonalRecords, ChangeFormsAndTags) {
  using personal::WorkMemoryChangeV1;
  using personal::WorkSkillChangeV1;
  // In the array form the tag comes first and is not counted: `["save","T"]` has two elements but
  // is refused with length 1. An optional member still needs its place there, so a save without a
  // rename passes null, although the object form may leave `previous` out. Too few elements and
  // too many give different messages: `["set_enabled","notes"]` names the variant, while the form
  // with an extra 1 reports length 3 against 2.
  static constexpr Row rows[] = {
      {&read<WorkSkillChangeV1>, R"(["save","T"])",
       "refused: invalid length 1, expected struct variant WorkSkillChangeV1::Save with 2 elements"},
      {&read<WorkSkillChangeV1>, R"(["save",null,"T"])", R"({"kind":"save","previous":null,"text":"T"})"},
      {&read<WorkSkillChangeV1>, R"(["save","old","T"])", R"({"kind":"save","previous":"old","text":"T"})"},
      {&read<WorkSkillChangeV1>, R"({"kind":"save","previous":null,"text":"T"})",
       R"({"kind":"save","previous":null,"text":"T"})"},
      {&read<WorkSkillChangeV1>, R"(["set_enabled","notes",true])",
       R"({"kind":"set_enabled","name":"notes","enabled":true})"},
      {&read<WorkSkillChangeV1>, R"(["set_enabled","notes"])",
       "refused: invalid length 1, expected struct variant WorkSkillChangeV1::SetEnabled with 2 elements"},
      {&read<WorkSkillChangeV1>, R"(["set_enabled","notes",true,1])",
       "refused: invalid length 3, expected 2 elements in sequence"},
      {&read<WorkSkillChangeV1>, R"(["delete"])",
       "refused: invalid length 0, expected struct variant WorkSkillChangeV1::Delete with 1 element"},
      {&read<WorkSkillChangeV1>, R"({"kind":2,"name":"N","enabled":true})",
       "refused: invalid type: integer `2`, expected variant identifier"},
      {&read<WorkSkillChangeV1>, R"([2,"N",true])", "refused: invalid type: integer `2`, expected variant identifier"},
      {&read<WorkSkillChangeV1>, R"({"kind":"SetEnabled","name":"N","enabled":true})",
       "refused: unknown variant `SetEnabled`, expected one of `save`, `delete`, `set_enabled`"},
      {&read<WorkSkillChangeV1>, R"({"kind":"set_enabled","name":"N","enabled":"yes"})",
       R"(refused: invalid type: string "yes", expected a boolean)"},
      {&read<WorkSkillChangeV1>, R"({"kind":"delete","name":"N","force":true})",
       "refused: unknown field `force`, expected `name`"},
      {&read<WorkSkillChangeV1>, "[]", "refused: missing field `kind`"},
      {&read<WorkMemoryChangeV1>, R"({"kind":"forget_all","id":"T"})", R"({"kind":"forget_all"})"},
      {&read<WorkMemoryChangeV1>, R"(["forget_all"])", R"({"kind":"forget_all"})"},
      {&read<WorkMemoryChangeV1>, R"(["forget_all","T"])",
       "refused: invalid length 1, expected 0 elements in sequence"},
      {&read<WorkMemoryChangeV1>, R"(["edit","m1","x",{"fact":{}}])",
       R"({"kind":"edit","id":"m1","text":"x","memory":"fact"})"},
      {&read<WorkMemoryChangeV1>, R"(["add","x",{"person":null}])", R"({"kind":"add","text":"x","memory":"person"})"},
      {&read<WorkMemoryChangeV1>, R"({"kind":"add","text":"T","memory":"Preference"})",
       "refused: unknown variant `Preference`, expected one of `preference`, `person`, `project`, `fact`"},
      {&read<WorkMemoryChangeV1>, R"({"kind":"add","text":"T","memory":1})",
       "refused: invalid type: integer `1`, expected string or map"},
      {&read<WorkMemoryChangeV1>, R"({"kind":"edit","id":"m","text":"T","memory":"fact","x":1})",
       "refused: unknown field `x`, expected one of `id`, `text`, `memory`"},
      {&read<WorkMemoryChangeV1>, R"({"kind":"add","memory":"fact","text":"T","y":0})",
       "refused: unknown field `y`, expected `text` or `memory`"},
  };
  // The forget_all rows above differ by form: an extra member in the object is ignored, but an
  // extra element in the array is refused. The `memory` value may be a text or an object with one
  // key, so `{"fact":{}}` and `{"person":null}` both read and are written back as plain texts.
  refusal_text::expect_rows(rows);
}

TEST(HumanRecords, PagesRegionsAndChecks) {
  // The region members are unsigned: 0 reads, -1 is refused. An account is a bare text, and an
  // object in its place has its key taken as the variant name, which is why `{"kind":"anonymous"}`
  // is refused for `kind` and not for its value.
  static constexpr Row rows[] = {
      {&read<human::WorkHumanRegionV1>, R"({"x":0,"y":12,"width":800,"height":600})",
       R"({"x":0,"y":12,"width":800,"height":600})"},
      {&read<human::WorkHumanRegionV1>, R"({"x":-1,"y":0,"width":800,"height":600})",
       "refused: invalid value: integer `-1`, expected u32"},
      {&read<human::WorkHumanRegionV1>, R"({"x":0,"y":0,"width":800})", "refused: missing field `height`"},
      {&read<human::WorkHumanAccountV1>, R"("signed_in_public_only")", R"("signed_in_public_only")"},
      {&read<human::WorkHumanAccountV1>, R"({"kind":"anonymous"})",
       "refused: unknown variant `kind`, expected `anonymous` or `signed_in_public_only`"},
      {&read<human::WorkHumanPageIdV1>, R"({"attempt":"$ID","step":"$ID","generation":3})",
       R"({"attempt":"01HZX3K7M8N9P0Q1R2S3T4V5W6","step":"01HZX3K7M8N9P0Q1R2S3T4V5W6","generation":3})"},
  };
  refusal_text::expect_rows(rows);

  const auto id = *ids::WorkId::parse_canonical(kId);
  // The identifiers have distinct types although all are parsed from the same text; the order is
  // attempt, step, generation.
  const human::WorkHumanPageIdV1 page_id{*ids::WorkAttemptId::parse_canonical(kId),
                                         *ids::WorkStepId::parse_canonical(kId), 2};
  // In the page, 90'000 is the remaining time in milliseconds, and the flags true, false, true are
  // `can_continue`, `can_extend` and `work_memory`.
  const human::WorkHumanResponseV1 listed{
      1, "p", id, true,
      {{page_id, human::WorkHumanPhaseV1::WaitingForHuman, human::WorkHumanReasonV1::SignIn, 90'000, "7", true, false,
        true}},
      std::nullopt};
  // The page identifier stays a nested object under `id`. Its generation is a number, while the
  // document revision is a text and keeps its quotes.
  EXPECT_EQ(written(listed),
            R"({"version":1,"profile":"p","work":"$ID","accepted":true,"pages":[{"id":{"attempt":"$ID","step":"$ID",)"
            R"("generation":2},"phase":"waiting_for_human","reason":"sign_in","remaining_millis":90000,)"
            R"("document_revision":"7","can_continue":true,"can_extend":false,"work_memory":true}],"error":null})");
  // A failed answer still names its work and writes an empty page list beside the error.
  const human::WorkHumanResponseV1 failed{1, "p", id, false, {}, WorkFailureV1::NotFound};
  EXPECT_EQ(written(failed),
            R"({"version":1,"profile":"p","work":"$ID","accepted":false,"pages":[],"error":"not_found"})");
  // The check answers for a single page, so the same identifier is written under `page` here, and
  // the result is an outcome instead of a list.
  const human::WorkHumanCheckResponseV1 check{1, "p", id, page_id, human::WorkHumanCheckOutcomeV1::OpenPage};
  EXPECT_EQ(written(check), R"({"version":1,"profile":"p","work":"$ID","page":{"attempt":"$ID","step":"$ID",)"
                            R"("generation":2},"outcome":"open_page"})");
}

TEST(DecisionRecords, PreferenceAndItsInvalidation) {
  // The stored choice and the effective one are separate members. They differ here, so writing one
  // in place of the other would fail the comparison.
  const decision::WorkDecisionPreferenceV1 preference{1, "p", decision::WorkDecisionChoiceV1::Off,
                                                      decision::WorkDecisionChoiceV1::Standard, true, std::nullopt};
  EXPECT_EQ(json::write(preference), R"({"version":1,"profile":"p","choice":"off","effective":"standard",)"
                                     R"("typesafe_key_present":true,"error":null})");
  // The notice carries the profile alone: a receiver learns whose preference changed, not what it
  // changed to.
  const decision::WorkDecisionPreferenceChangedV1 changed{"p"};
  // The event is matched by this exact text, so both the name and the payload's shape are pinned.
  EXPECT_EQ(decision::events::kWorkDecisionPreferenceChanged.name, "nomvel:work-decision-preference-changed");
  EXPECT_EQ(decision::events::kWorkDecisionPreferenceChanged.payload(changed), R"({"profile":"p"})");
  // Called directly, without read(), since these texts hold no identifier to substitute.
  EXPECT_EQ(read_argument_back<decision::WorkDecisionPreferenceChangedV1>(R"({"profile":"p1"})"), R"({"profile":"p1"})");
  // Adding the new choice to the notice is refused, which keeps it a bare invalidation.
  EXPECT_EQ(read_argument_back<decision::WorkDecisionPreferenceChangedV1>(R"({"profile":"p","choice":"off"})"),
            "refused: unknown field `choice`, expected `profile`");
}

TEST(SiteRecords, AnswersChangesAndTheSensitiveRule) {
  static constexpr Row rows[] = {
      // A missing answer reads as none, which clears the site's answer.
      {&read<sites::WorkSiteChangeV1>, R"({"site":"bank.example"})", R"({"site":"bank.example","access":null})"},
      {&read<sites::WorkSiteChangeV1>, R"({"site":"bank.example","access":null})",
       R"({"site":"bank.example","access":null})"},
      {&read<sites::WorkSiteChangeV1>, R"({"site":"news.example","access":"never"})",
       R"({"site":"news.example","access":"never"})"},
      {&read<sites::WorkSiteChangeV1>, R"({"access":"ask"})", "refused: missing field `site`"},
      {&read<sites::WorkScreenshotSiteChangeV1>, R"({"origin":"https://a.example","allow":true})",
       R"({"origin":"https://a.example","allow":true})"},
  };
  refusal_text::expect_rows(rows);

  using sites::WorkSiteAccessV1;
  // Both rows currently answer Ask and differ in the last member, `sensitive`, so the same change
  // to Always can show what that flag decides.
  const sites::WorkSiteRowV1 bank{"bank.example", "Bank", WorkSiteAccessV1::Ask, true};
  const sites::WorkSiteRowV1 news{"news.example", "News", WorkSiteAccessV1::Ask, false};
  struct Case {
    // Points at the rows above, which outlive the case table.
    const sites::WorkSiteRowV1* row;
    sites::WorkSiteChangeV1 change;
    bool allowed;
  };
  // A sensitive site refuses Always but takes Ask, Never and a cleared answer; a site that is not
  // sensitive takes Always. The last case asks for the harmless Ask but names bank.example against
  // the news.example row, so it is refused for the mismatch alone.
  const Case cases[] = {
      {&bank, {"bank.example", WorkSiteAccessV1::Always}, false},
      {&bank, {"bank.example", WorkSiteAccessV1::Ask}, true},
      {&bank, {"bank.example", WorkSiteAccessV1::Never}, true},
      {&bank, {"bank.example", std::nullopt}, true},
      {&news, {"news.example", WorkSiteAccessV1::Always}, true},
      {&news, {"bank.example", WorkSiteAccessV1::Ask}, false},
  };
  for (const auto& c : cases) {
    const auto rule = sites::site_change_rule(*c.row, c.change);
    // A failed expectation does not stop the loop, so the site and the written change are added to
    // the message to tell the cases apart.
    EXPECT_EQ(rule.has_value(), c.allowed) << c.row->site << " " << json::write(c.change);
    // The error exists only when the rule holds no value, so it is read under this check.
    if (!rule) {
      // A sensitive site and a mismatched one give the same failure, so a caller cannot tell them
      // apart by it.
      EXPECT_EQ(rule.error(), WorkFailureV1::Invalid);
    }
  }

  const sites::WorkSiteAccessResponseV1 listed{1, "p", {bank}, std::nullopt};
  EXPECT_EQ(json::write(listed), R"({"version":1,"profile":"p","sites":[{"site":"bank.example","name":"Bank",)"
                                 R"("access":"ask","sensitive":true}],"error":null})");
  // Screenshot sites are keyed by a full origin with its scheme, where the access rows use a bare
  // host name; the flag here is `unconfirmed`.
  const sites::WorkScreenshotSitesResponseV1 shots{1, "p", {{"https://a.example", "A", true}}, std::nullopt};
  EXPECT_EQ(json::write(shots), R"({"version":1,"profile":"p","sites":[{"origin":"https://a.example","name":"A",)"
                                R"("unconfirmed":true}],"error":null})");
}

}  // namespace work_settings_records_test
}  // namespace nomvel::ipc::work
