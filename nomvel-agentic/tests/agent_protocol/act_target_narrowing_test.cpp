/*
 * Checks how a record of admitted targets shapes a model request in two ways: as a note appended
 * to the body's input, and as a narrowed copy of the tool schemas. Both start from a route and an
 * ActTargetSet, which pairs refs with operation bits, scroll modes, refused pairs and a required
 * effect. A missing record or a route without act leaves things as they were, while an empty
 * record still counts as one. Small helpers build the sets and pull the note or the act variants
 * back out of the result, so the tests compare plain JSON. The last test holds the narrowing to
 * working on copies, since the tool lists are shared.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/act_target_narrowing.hpp"
#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace act_target_narrowing_test {

using namespace nomvel::agentic::agent_protocol;
using nlohmann::json;

// One bit per operation, so that an entry can carry several: kClick | kFill | kScroll is 19.
constexpr std::uint8_t kClick = 1, kFill = 2, kSelect = 4, kPress = 8, kScroll = 16;

ModelRoute narrowing_route(BrowserToolProfile profile, bool fill_form = false) {
  ModelRoute route;
  route.tool_profile = profile;
  route.fill_form_offered = fill_form;
  return route;
}

ActTargetSet targets_of(std::vector<ActTargetEntry> entries, std::vector<ScrollMode> modes = {}) {
  return ActTargetSet{.entries = std::move(entries), .scroll_modes = std::move(modes)};
}

// The keys are deliberately out of alphabetical order and the content is a plain string, so a test
// can see that the keys get sorted while the string content stays as it is.
const std::string kBody = R"({"model":"m","instructions":"x","input":[{"role":"user","content":"hi"}]})";

// The ACT_TARGETS object the body now ends with.
json appended_note(const std::string& body) {
  // The note is the last input item, and its text is the marker line followed by one JSON object.
  // Parsing the whole remainder fails if anything else comes after that object.
  const json parsed = json::parse(body);
  const std::string text = parsed.at("input").back().at("content").at(0).at("text");
  const std::string marker = "NOMVEL_HOST_ACT_TARGETS_V1\n";
  EXPECT_EQ(text.substr(0, marker.size()), marker);
  return json::parse(text.substr(marker.size()));
}

TEST(ActTargetsNote, WithoutARecordOrActTheBodyIsReturnedAsItCame) {
  const ActTargetSet set = targets_of({{.ref = 12, .operations = kClick}});
  EXPECT_EQ(append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full), nullptr), kBody);
  // The body is not valid JSON and still comes back, so on a route without act it is not parsed at
  // all. A check of the body moved ahead of the route check would break this.
  EXPECT_EQ(append_act_targets("not json", narrowing_route(BrowserToolProfile::TerminalExtraction), &set),
            "not json");
}

TEST(ActTargetsNote, AnEmptyRecordStillAddsOneDeveloperItemAndSortsTheBody) {
  const ActTargetSet empty;
  const auto body = append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full), &empty);
  ASSERT_TRUE(body);
  // An empty record gives the note {}, not a body without a note. The keys come out sorted at
  // every level. In these raw strings \n is the JSON escape and not a line break, which is how it
  // stands in the serialised body.
  EXPECT_EQ(*body,
            R"({"input":[{"content":"hi","role":"user"},{"content":[{"text":"NOMVEL_HOST_ACT_TARGETS_V1\n{}",)"
            R"("type":"input_text"}],"role":"developer"}],"instructions":"x","model":"m"})");
}

TEST(ActTargetsNote, EachKindListsItsAdmittedRefs) {
  std::vector<ActTargetEntry> entries{{.ref = 3, .operations = kClick | kFill},
                                      {.ref = 5, .operations = kSelect | kPress},
                                      {.ref = 12, .operations = kClick | kFill | kScroll},
                                      {.ref = 20, .operations = kScroll},
                                      {.ref = 21, .operations = kScroll}};
  // A scroll bit alone lists nothing; the mode decides where a ref goes. Ref 12 has into_view and
  // lands in scroll_into_view, 20 goes to scroll, and 21 has no mode and appears in neither.
  ActTargetSet set = targets_of(entries, {{.ref = 12, .into_view = true}, {.ref = 20, .into_view = false}});
  // The refusal takes away one pair, not the ref: 12 disappears from click but stays in fill and
  // scroll_into_view.
  set.refused.push_back({.ref = 12, .operation = ActOperation::Click});
  set.effect = 2;
  const auto body = append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full), &set);
  ASSERT_TRUE(body);
  EXPECT_EQ(appended_note(*body), json::parse(R"({"click":["@a3"],"fill":["@a3","@a12"],"select":["@a5"],)"
                                              R"("press":["@a5"],"scroll":["@a20"],"scroll_into_view":["@a12"],)"
                                              R"("effect":"external_write"})"));
}

TEST(ActTargetsNote, TheFillFormGuidanceAppearsExactlyWhenTheRouteAdmitsIt) {
  const ActTargetSet set = targets_of({{.ref = 1, .operations = kFill}});
  const auto with = append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full, true), &set);
  ASSERT_TRUE(with);
  const json note = appended_note(*with);
  ASSERT_TRUE(note.contains("fill_form"));
  const std::string guidance = note["fill_form"];
  // The length and both ends are pinned in place of the full text, so a deliberate rewording has
  // to update all three checks.
  EXPECT_EQ(guidance.size(), 437u);
  EXPECT_EQ(guidance.substr(0, 41), "When the goal gives values for two or mor");
  EXPECT_EQ(guidance.substr(guidance.size() - 32), "Use act only for a single field.");

  const auto without = append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full, false), &set);
  ASSERT_TRUE(without);
  EXPECT_FALSE(appended_note(*without).contains("fill_form"));
}

TEST(ActTargetsNote, OneKindListsAtMost128Refs) {
  std::vector<ActTargetEntry> entries;
  // Two refs more than the limit. The first 128 in entry order are kept, so @a129 and @a130 are
  // dropped and the request is not refused.
  for (std::uint16_t ref = 1; ref <= 130; ++ref) entries.push_back({.ref = ref, .operations = kClick});
  const ActTargetSet set = targets_of(entries);
  const auto body = append_act_targets(kBody, narrowing_route(BrowserToolProfile::Full), &set);
  ASSERT_TRUE(body);
  const json clicks = appended_note(*body)["click"];
  ASSERT_EQ(clicks.size(), 128u);
  EXPECT_EQ(clicks.back(), "@a128");
}

TEST(ActTargetsNote, ABodyThatCannotCarryTheNoteIsRefused) {
  const ActTargetSet set = targets_of({{.ref = 1, .operations = kClick}});
  const ModelRoute route = narrowing_route(BrowserToolProfile::Full);
  std::string near_limit = R"({"input":[],"pad":")";
  // The padding brings the text to 10 bytes below the limit and the closing two characters to 8
  // below it. The body is thus within bounds as it came, and it is the added note that takes it
  // over.
  near_limit += std::string(kMaxRequestBodyBytes - near_limit.size() - 10, 'p');
  near_limit += "\"}";
  // In order: JSON that breaks off, a top level that is not an object, an input that is not an
  // array, no input at all, and the body with no room left.
  for (const std::string& body : {std::string("{\"input\":["), std::string("[]"),
                                  std::string(R"({"input":{"role":"user"}})"), std::string(R"({"model":"m"})"),
                                  near_limit}) {
    const auto result = append_act_targets(body, route, &set);
    ASSERT_FALSE(result) << body.substr(0, 40);
    EXPECT_EQ(result.error().fault_class, kBuildFaultClass);
  }
}

// The kinds and targets of the narrowed act variants, in order.
std::vector<std::pair<std::string, json>> act_variants(const std::vector<BrowserToolDefinition>& tools) {
  std::vector<std::pair<std::string, json>> variants;
  for (const BrowserToolDefinition& tool : tools) {
    if (tool.tool != BrowserTool::Act) continue;
    // The at() lookups throw when a path is missing, so a schema that changes shape fails the test
    // and does not pass as one with no variants.
    for (const json& variant : tool.parameters->at("/properties/actions/items/anyOf"_json_pointer)) {
      variants.emplace_back(variant.at("/properties/kind/enum/0"_json_pointer), variant.at("properties"));
    }
  }
  return variants;
}

json string_enum(std::vector<std::string> values) { return json{{"type", "string"}, {"enum", values}}; }

TEST(ActSchemaNarrowing, EachKindNamesOnlyItsAdmittedRefs) {
  const ActTargetSet set = targets_of({{.ref = 12, .operations = kClick | kFill | kScroll}},
                                      {{.ref = 12, .into_view = true}});
  const auto narrowed = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::AssessedActions), &set);
  ASSERT_TRUE(narrowed);
  // There are two layers: the outer result says whether the narrowing failed, the inner one
  // whether there is a narrowed list at all. Both must be checked before the list is used.
  ASSERT_TRUE(*narrowed);
  const auto variants = act_variants(**narrowed);
  // Select and press have no admitted ref, and their variants are gone altogether; they are not
  // left with an empty target list.
  ASSERT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[0].first, "click");
  EXPECT_EQ(variants[1].first, "fill");
  EXPECT_EQ(variants[2].first, "scroll");
  for (const auto& [kind, properties] : variants) EXPECT_EQ(properties["target"], string_enum({"@a12"})) << kind;
  // Ref 12 has the into_view mode alone, so the paging amounts are not offered for it.
  EXPECT_EQ(variants[2].second["amount"], string_enum({"into_view"}));
}

TEST(ActSchemaNarrowing, RefusedPairsAndScrollModesShapeTheVariants) {
  ActTargetSet set = targets_of({{.ref = 12, .operations = kClick | kFill},
                                 {.ref = 13, .operations = kClick},
                                 {.ref = 20, .operations = kScroll},
                                 {.ref = 21, .operations = kScroll},
                                 {.ref = 22, .operations = kScroll}},
                                {{.ref = 21, .into_view = true}, {.ref = 20, .into_view = false}});
  set.refused.push_back({.ref = 12, .operation = ActOperation::Click});
  const auto narrowed = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::AssessedActions), &set);
  ASSERT_TRUE(narrowed && *narrowed);
  const auto variants = act_variants(**narrowed);
  // Four variants from three kinds: scroll splits in two because its amounts depend on the ref.
  // Ref 20 may scroll by line, half_page or page, 21 just into view. Ref 22 has no mode and is in
  // neither.
  ASSERT_EQ(variants.size(), 4u);
  EXPECT_EQ(variants[0].second["target"], string_enum({"@a13"}));
  EXPECT_EQ(variants[1].second["target"], string_enum({"@a12"}));
  // The paging variant comes first although the mode of ref 21 is listed before that of 20: the
  // order follows the schema and not the record.
  EXPECT_EQ(variants[2].second["target"], string_enum({"@a20"}));
  EXPECT_EQ(variants[2].second["amount"], string_enum({"line", "half_page", "page"}));
  EXPECT_EQ(variants[3].second["target"], string_enum({"@a21"}));
  EXPECT_EQ(variants[3].second["amount"], string_enum({"into_view"}));
}

TEST(ActSchemaNarrowing, ARequiredEffectKeepsOnlyTheVariantsThatDeclareIt) {
  std::vector<ActTargetEntry> entries{{.ref = 12, .operations = kClick | kFill | kSelect | kPress | kScroll}};
  ActTargetSet set = targets_of(entries, {{.ref = 12, .into_view = false}});
  // The number 1 selects "local_write" here. Scroll has an admitted ref and a mode and is still
  // dropped, because its variant does not declare that effect.
  set.effect = 1;
  const auto narrowed = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::Site), &set);
  ASSERT_TRUE(narrowed && *narrowed);
  const auto variants = act_variants(**narrowed);
  std::vector<std::string> kinds;
  for (const auto& [kind, properties] : variants) {
    kinds.push_back(kind);
    EXPECT_EQ(properties["effect"], string_enum({"local_write"})) << kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"click", "fill", "select", "press"}));
}

TEST(ActSchemaNarrowing, WithoutARestorableViewportNoSnapshotOffersInitial) {
  ActTargetSet set = targets_of({{.ref = 1, .operations = kClick}});
  set.initial_restore_unavailable = true;
  const auto narrowed = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::Full), &set);
  ASSERT_TRUE(narrowed && *narrowed);
  std::vector<std::string> scopes;
  for (const BrowserToolDefinition& tool : **narrowed) {
    if (tool.tool != BrowserTool::Snapshot) continue;
    for (const json& variant : tool.parameters->at("/properties/scope/anyOf"_json_pointer)) {
      scopes.push_back(variant.at("/properties/kind/enum/0"_json_pointer));
    }
  }
  EXPECT_EQ(scopes, (std::vector<std::string>{"region", "subtree", "table", "frame", "surrounding_text"}));

  // The first value of a kind's enum decides. {"initial", "region"} is removed, while {"region",
  // "initial"} stays; the bare string "initial" has no such path and is left alone and must not
  // cause a failure.
  json variants = json::array({json{{"properties", {{"kind", {{"enum", {"table"}}}}}}},
                               json{{"properties", {{"kind", {{"enum", {"initial", "region"}}}}}}},
                               json{{"properties", {{"kind", {{"enum", {"region", "initial"}}}}}}}, json("initial")});
  remove_initial_scope_variants(variants);
  EXPECT_EQ(variants.size(), 3u);
  EXPECT_EQ(variants[1].at("/properties/kind/enum/0"_json_pointer), "region");
}

TEST(ActSchemaNarrowing, NoAdmittedVariantRemovesAct) {
  const ModelRoute route = narrowing_route(BrowserToolProfile::Full);
  const ActTargetSet nothing;
  const auto narrowed = narrow_tools_to_act_targets(route, &nothing);
  ASSERT_TRUE(narrowed && *narrowed);
  // A record that admits nothing takes act out of the list, one tool fewer than the profile has.
  // This differs from a null record, which brings no narrowing.
  EXPECT_EQ((*narrowed)->size(), browser_tools_for_profile(route).size() - 1);
  EXPECT_TRUE(act_variants(**narrowed).empty());
}

TEST(ActSchemaNarrowing, TheNarrowingAppliesOnlyWithARecordOnAnActingRoute) {
  const ActTargetSet set = targets_of({{.ref = 1, .operations = kClick}});
  const auto no_record = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::Full), nullptr);
  ASSERT_TRUE(no_record);
  // Success with nothing inside: the caller goes on with the shared list. This is not a refusal,
  // which would show in the outer result.
  EXPECT_FALSE(*no_record);
  const auto no_act = narrow_tools_to_act_targets(narrowing_route(BrowserToolProfile::TerminalExtraction), &set);
  ASSERT_TRUE(no_act);
  EXPECT_FALSE(*no_act);
}

TEST(ActSchemaNarrowing, ListsWithoutWhatTheNarrowingEditsAreRefused) {
  ActTargetSet set = targets_of({{.ref = 1, .operations = kClick}});
  const auto definition = [](BrowserTool tool, json schema) {
    return BrowserToolDefinition{
        .parameters = std::make_shared<const json>(std::move(schema)), .description = "", .tool = tool};
  };
  const json act = browser_tool_parameters(BrowserTool::Act, ActForm::Batch);
  // A list with no act tool, an act schema without anyOf, and one whose anyOf is a number. Each is
  // refused; passing it on unchanged would offer the model targets the record does not admit.
  std::vector<std::vector<BrowserToolDefinition>> lists{
      {definition(BrowserTool::Locate, json::object())},
      {definition(BrowserTool::Act, json{{"properties", {{"actions", {{"items", json::object()}}}}}})},
      {definition(BrowserTool::Act, json{{"properties", {{"actions", {{"items", {{"anyOf", 3}}}}}}}})},
  };
  for (const auto& list : lists) {
    const auto result = narrow_offered_tools(list, set);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().fault_class, kBuildFaultClass);
  }
  // With the flag set the snapshot schema has to be edited too. Act is well formed in this list,
  // so the refusal comes from the snapshot's missing scopes.
  set.initial_restore_unavailable = true;
  const auto snapshot_without_scopes =
      narrow_offered_tools({definition(BrowserTool::Act, act), definition(BrowserTool::Snapshot, json::object())}, set);
  ASSERT_FALSE(snapshot_without_scopes);
  EXPECT_EQ(snapshot_without_scopes.error().fault_class, kBuildFaultClass);
}

TEST(ActSchemaNarrowing, TheSharedListsAreLeftAsTheyWere) {
  const ModelRoute route = narrowing_route(BrowserToolProfile::Full);
  // This is a reference to the shared list, and its schemas are held through shared pointers.
  // Copying the list alone would still share the schemas, so the narrowing has to copy a schema
  // before it edits it.
  const std::vector<BrowserToolDefinition>& shared = browser_tools_for_profile(route);
  std::vector<std::string> before;
  for (const BrowserToolDefinition& tool : shared) before.push_back(compact_json(*tool.parameters));
  // The record is set up to touch as much as possible: targets and effect in act, and the initial
  // scope in snapshot.
  ActTargetSet set = targets_of({{.ref = 4, .operations = kFill}});
  set.initial_restore_unavailable = true;
  set.effect = 1;
  ASSERT_TRUE(narrow_tools_to_act_targets(route, &set));
  std::vector<std::string> after;
  for (const BrowserToolDefinition& tool : shared) after.push_back(compact_json(*tool.parameters));
  EXPECT_EQ(after, before);
  // This indexes the list by the tool's enum value, so it relies on the full profile holding act
  // at that position.
  EXPECT_EQ(compact_json(act_schema(ActSchemaForm::Batch)), before[static_cast<std::size_t>(BrowserTool::Act)]);
}

}  // namespace act_target_narrowing_test
