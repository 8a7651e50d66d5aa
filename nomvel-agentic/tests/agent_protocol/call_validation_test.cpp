/*
 * Fixes the exact wording and order of refusals that come from checking a tool call's arguments
 * against a JSON schema. Most cases are rows of schema text, argument text and expected message,
 * run through one helper that turns acceptance into an empty string. Separate tests cover
 * alternatives and local references, the nesting depth at which checking stops, and the real batch
 * schema of act. The validator reports one failure per call, so which fault is found first is part
 * of what the rows settle.
 */
#include "nomvel/agentic/agent_protocol/call_validation.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/browser_tool.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace nomvel::agentic::agent_protocol {
namespace {

using Json = nlohmann::json;

// The refusal of `arguments` against `schema` as the refusal wording asks for it, or "" when it fits.
std::string refusal_against(const Json& schema, const Json& arguments) {
  // The schema goes in twice, as the root that local references are resolved from and as the node
  // to check. "arguments" begins the path in each message, and 0 is the starting depth.
  return validate_call_arguments(schema, schema, arguments, "arguments", 0).value_or("");
}

// Schema and arguments are JSON text so that number spelling survives: 2 and 2.0 parse to
// different kinds. An empty failure means the arguments are accepted.
struct ValidationCase {
  const char* schema;
  const char* arguments;
  std::string failure;
};

void expect_validation(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    // Both texts are printed on a mismatch, as the rows carry no names.
    EXPECT_EQ(refusal_against(Json::parse(c.schema), Json::parse(c.arguments)), c.failure)
        << c.schema << " against " << c.arguments;
  }
}

// Required members are checked before undeclared ones, and non-string entries in "required" or in
// a type list are passed over. A schema given as additionalProperties is not applied, so a number
// passes where it asks for a string. Key order means sorted order: alpha is named before zeta
// although the text has zeta first. The article in "a integer" is fixed wording and is matched
// literally.
TEST(CallArgumentValidation, KeywordMessages) {
  // Numbers are judged by how they were parsed. 2.0 is no integer and does not equal the enum
  // value 2, while "number" takes both kinds. A limit applies only to its own kind of value, so
  // the string "0" passes a minimum of 1. The limit of 10 to the 20th does not fit 64 bits and is
  // held as floating point, yet the message prints its digits in full. Length limits that are
  // negative or fractional are ignored.
  expect_validation({
      {R"({"type":"object","required":["target","kind"]})", R"({})", "arguments.target: is required but missing"},
      {R"({"type":"object","required":[7,"kind"]})", R"({})", "arguments.kind: is required but missing"},
      // Undeclared members in key order, after a missing required one.
      {R"({"type":"object","additionalProperties":false,"properties":{"a":{}}})", R"({"zeta":1,"alpha":2})",
       "arguments.alpha: is not a field of this object"},
      {R"({"type":"object","required":["a"],"additionalProperties":false})", R"({"zeta":1})",
       "arguments.a: is required but missing"},
      {R"({"type":"object","additionalProperties":{"type":"string"}})", R"({"zeta":1})", ""},
      {R"({"properties":{"count":{"type":"integer"}}})", R"({"count":2.0})",
       "arguments.count: must be a integer, not number"},
      {R"({"properties":{"count":{"type":"number"}}})", R"({"count":2})", ""},
      {R"({"properties":{"count":{"type":"integer"}}})", R"({"count":-2})", ""},
      {R"({"type":"object"})", R"([])", "arguments: must be a object, not array"},
      {R"({"properties":{"x":{"type":["string","null"]}}})", R"({"x":5})",
       R"(arguments.x: must be one of ["string","null"], not integer)"},
      {R"({"properties":{"x":{"type":[1,"null"]}}})", R"({"x":null})", ""},
      {R"({"properties":{"kind":{"enum":["click","fill"]}}})", R"({"kind":"press"})",
       R"(arguments.kind: must be one of "click", "fill")"},
      {R"({"properties":{"n":{"enum":[2]}}})", R"({"n":2.0})", "arguments.n: must be one of 2"},
      {R"({"properties":{"n":{"enum":[2.0]}}})", R"({"n":2.0})", ""},
      {R"({"properties":{"n":{"enum":[]}}})", R"({"n":2})", "arguments.n: must be one of "},
      {R"({"properties":{"n":{"minimum":1}}})", R"({"n":0.5})", "arguments.n: must be at least 1"},
      {R"({"properties":{"n":{"maximum":0.5}}})", R"({"n":1})", "arguments.n: must be at most 0.5"},
      {R"({"properties":{"n":{"maximum":100000000000000000000}}})", R"({"n":1e21})",
       "arguments.n: must be at most 100000000000000000000"},
      {R"({"properties":{"n":{"minimum":1}}})", R"({"n":"0"})", ""},
      // Three characters of two bytes each.
      {R"({"properties":{"s":{"minLength":3,"maxLength":3}}})", "{\"s\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}", ""},
      {R"({"properties":{"s":{"maxLength":2}}})", "{\"s\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}",
       "arguments.s: takes at most 2 characters"},
      {R"({"properties":{"s":{"minLength":4}}})", "{\"s\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}",
       "arguments.s: needs at least 4 characters"},
      {R"({"properties":{"s":{"minLength":-1,"maxLength":1.5}}})", R"({"s":"abc"})", ""},
      {R"({"properties":{"l":{"minItems":2}}})", R"({"l":[1]})", "arguments.l: needs at least 2 items"},
      {R"({"properties":{"l":{"maxItems":0}}})", R"({"l":[1]})", "arguments.l: takes at most 0 items"},
      {R"({"properties":{"fields":{"items":{"properties":{"value":{"type":"string"}}}}}})",
       R"({"fields":[{"value":"a"},{"value":"b"},{"value":3}]})",
       "arguments.fields[2].value: must be a string, not integer"},
      // The first failing element ends the walk: the fourth is never reached.
      {R"({"properties":{"fields":{"items":{"type":"string"}}}})", R"({"fields":["a",1,"c",2]})",
       "arguments.fields[1]: must be a string, not integer"},
      {R"(true)", R"({"anything":[1]})", ""},
  });
}

// When no alternative fits, the message comes from the one whose "kind" matches: "fill" without a
// value reports arguments.value, not the mismatch with "click". If the kind is absent or matches
// none, the allowed kinds of the alternatives are merged into one list. Alternatives without a
// kind report the failure of the first.
TEST(CallArgumentValidation, AlternativesAndReferences) {
  // Two object forms told apart by "kind", each with a required member of its own, so a message
  // shows which alternative it was taken from.
  const char* kinds = R"({"anyOf":[
      {"type":"object","properties":{"kind":{"enum":["click"]},"target":{"type":"string"}},"required":["kind","target"]},
      {"type":"object","properties":{"kind":{"enum":["fill"]},"value":{"type":"string"}},"required":["kind","value"]}]})";
  // In the reference rows, "~2" is not a valid JSON Pointer escape, where only ~0 and ~1 exist, so
  // that reference counts as leading nowhere. A pointer may step into an array, as "#/l/0" does.
  // In the last row the target holds only another reference, so no keyword is left to refuse the
  // number.
  expect_validation({
      {kinds, R"({"kind":"fill"})", "arguments.value: is required but missing"},
      {kinds, R"({"kind":"click","target":"@a1"})", ""},
      // The first alternative's failure is dropped once the second passes.
      {kinds, R"({"kind":"fill","value":"x"})", ""},
      {kinds, R"({"kind":"scroll"})", R"(arguments.kind: must be one of "click", "fill")"},
      {kinds, R"({"target":"@a1"})", R"(arguments.kind: must be one of "click", "fill")"},
      {R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", R"(true)", "arguments: must be a string, not boolean"},
      {R"({"anyOf":[]})", R"(1)", "arguments: matches no allowed form"},
      // Not an array: passed over, and the node's other keywords apply.
      {R"({"anyOf":{"type":"string"},"type":"integer"})", R"("s")", "arguments: must be a integer, not string"},
      // The alternatives' kinds through their references.
      {R"({"$defs":{"c":{"properties":{"kind":{"enum":["click"]}},"required":["x"]}},"anyOf":[{"$ref":"#/$defs/c"}]})",
       R"({"kind":"click"})", "arguments.x: is required but missing"},
      {R"({"$defs":{"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/s"}}})", R"({"a":1})",
       "arguments.a: must be a string, not integer"},
      // A reference that leads nowhere, or is not local, leaves the node with its other keywords.
      {R"({"properties":{"a":{"$ref":"#/$defs/none","type":"string"}}})", R"({"a":1})",
       "arguments.a: must be a string, not integer"},
      {R"({"$defs":{"s":{"type":"integer"}},"properties":{"a":{"$ref":"other.json#/$defs/s","type":"string"}}})",
       R"({"a":1})", "arguments.a: must be a string, not integer"},
      {R"({"properties":{"a":{"$ref":"#/properties/a/~2","type":"string"}}})", R"({"a":1})",
       "arguments.a: must be a string, not integer"},
      {R"({"l":[{"type":"string"}],"properties":{"a":{"$ref":"#/l/0"}}})", R"({"a":1})",
       "arguments.a: must be a string, not integer"},
      // A reference inside the target is not followed again.
      {R"({"$defs":{"r":{"$ref":"#/$defs/s"},"s":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/r"}}})",
       R"({"a":1})", ""},
  });
}

TEST(CallArgumentValidation, NodesBelowTheDepthLimitAcceptAnything) {
  // Twenty-five nested members: the innermost schema lies on level 25.
  Json schema = Json::parse(R"({"type":"string"})");
  // An integer against a string schema: a refusal appears exactly when the innermost level is
  // checked.
  Json value = 1;
  // Each round wraps schema and value in one more member "m", and the two must grow together to
  // stay aligned. After 25 rounds the string schema lies on level 25, where anything is accepted;
  // taking one layer off puts it on level 24, where it still applies.
  for (int level = 0; level < 25; ++level) {
    schema = Json{{"properties", {{"m", schema}}}};
    value = Json{{"m", value}};
  }
  EXPECT_EQ(refusal_against(schema, value), "");
  // One level less, and the innermost is checked.
  EXPECT_TRUE(refusal_against(schema["properties"]["m"], value["m"]).ends_with(": must be a string, not integer"));
  // The relation is one-sided: an integer counts as a number, but 3.0 does not count as an integer
  // although its value is whole.
  EXPECT_TRUE(json_type_matches("number", Json(3)));
  EXPECT_FALSE(json_type_matches("integer", Json(3.0)));
}

TEST(CallArgumentValidation, TheActSchemaNamesTheFailingAction) {
  const Json& schema = act_schema(ActSchemaForm::Batch);
  // A complete click action; the test first shows that it passes alone, so the later failure can
  // come only from the member removed from its copy.
  const Json good = Json::parse(R"({"kind":"click","target":"@a12","effect":"read","wait":{"kind":"immediate"},)"
                                R"("verification":{"kind":"page_changed"},"settle_millis":500})");
  Json bad = good;
  bad.erase("settle_millis");
  // Json::array makes the list an array outright, where bare braces around a single value may be
  // read as that value itself.
  EXPECT_EQ(refusal_against(schema, Json{{"actions", Json::array({good})}}), "");
  const std::string failure = refusal_against(schema, Json{{"actions", Json::array({good, bad})}});
  // Index 1 is the second action, counted from zero. Only the start of the path is compared, which
  // leaves the rest of the wording free to follow the schema.
  EXPECT_TRUE(failure.starts_with("arguments.actions[1]")) << failure;
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
