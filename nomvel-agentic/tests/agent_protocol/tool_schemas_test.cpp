/*
 * Checks the JSON Schemas built for browser tools in three ways: byte for byte against stored
 * golden files, by spot checks on single members, and by running the generated regex patterns over
 * sample input. A table of named builder functions feeds both the golden comparison and the rule
 * that ties definitions to references. Small readers turn a schema union into plain lists of kind
 * names, so that the action, scope and wait tests can state their expectations as short tables.
 * The last tests cover the JSON helpers themselves, namely the compact writer and the counter of
 * anyOf members. Setting one environment variable makes the golden test write its files instead of
 * comparing them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/json_values.hpp"
#include "nomvel_test_paths.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace tool_schemas_test {

using namespace nomvel::agentic::agent_protocol;
using nlohmann::json;

// The name is placed in the path unchanged, so a case name doubles as a file stem: "act_site" is
// stored as act_site.json under the schemas directory.
std::string golden_path(const std::string& name) {
  return std::string(NOMVEL_SOURCE_DIR) + "/tests/data/agent_protocol/schemas/" + name + ".json";
}

// Holds a builder rather than a finished schema, so nothing is built until a test calls it. A
// failure while building then falls inside the loop that knows the case's name.
struct GoldenCase {
  std::string name;
  std::function<json()> schema;
};

// Names have to stay unique, because two cases with one name would share a golden file: the second
// would be compared with the first one's text, or overwrite it in update mode. The "extra_" prefix
// keeps pairs such as "read" and "extra_read" apart.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  const std::vector<std::pair<std::string, BrowserTool>> tools{
      {"navigate", BrowserTool::Navigate}, {"back", BrowserTool::Back},
      {"forward", BrowserTool::Forward},   {"reload", BrowserTool::Reload},
      {"snapshot", BrowserTool::Snapshot}, {"locate", BrowserTool::Locate},
      {"fill_form", BrowserTool::FillForm}, {"wait", BrowserTool::Wait},
      {"read", BrowserTool::Read},         {"extract", BrowserTool::Extract},
      {"screenshot", BrowserTool::Screenshot}, {"show_for_human", BrowserTool::ShowForHuman},
      {"resume_after_human", BrowserTool::ResumeAfterHuman}};
  // Act is left out of this list because its parameters depend on the form, so it gets one golden
  // per form below. The tools listed here are pinned with Batch alone.
  for (const auto& [name, tool] : tools) {
    // The enum is captured by value because the closure outlives this function, while the tools
    // vector it came from is destroyed on return.
    cases.push_back({name, [tool] { return browser_tool_parameters(tool, ActForm::Batch); }});
  }
  cases.push_back({"act_batch", [] { return browser_tool_parameters(BrowserTool::Act, ActForm::Batch); }});
  cases.push_back({"act_single", [] { return browser_tool_parameters(BrowserTool::Act, ActForm::Single); }});
  cases.push_back({"act_profile7", [] { return act_schema(ActSchemaForm::Profile7); }});
  cases.push_back({"act_site", [] { return act_schema(ActSchemaForm::Site); }});
  const std::vector<std::pair<std::string, ExtraSchema>> extras{
      {"extra_read", ExtraSchema::Read},
      {"extra_snapshot", ExtraSchema::Snapshot},
      {"extra_screenshot", ExtraSchema::Screenshot},
      {"extra_wait", ExtraSchema::Wait},
      {"extra_hand_over", ExtraSchema::HandOver},
      {"extra_fill_form", ExtraSchema::FillForm},
      {"extraction_initial_only", ExtraSchema::InitialOnlyExtraction},
      {"extraction_initial_or_subtree", ExtraSchema::InitialOrSubtreeExtraction}};
  for (const auto& [name, extra] : extras) {
    cases.push_back({name, [extra] { return extra_schema(extra); }});
  }
  return cases;
}

// The comparison is on exact bytes, so a change in member order, spacing or number format fails,
// and so would a newline at the end of a golden file.
TEST(ToolSchemas, EverySchemaSerialisesToItsGolden) {
  const char* update = std::getenv("NOMVEL_UPDATE_SCHEMA_GOLDENS");
  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const std::string text = compact_json(c.schema());
    // Only the first character is examined: "1" switches to writing, while an unset, empty or "0"
    // value keeps comparing. In writing mode the continue below skips both expectations, so such a
    // run passes without having verified any schema.
    if (update != nullptr && *update == '1') {
      // The temporary stream truncates the file and closes it at the end of this statement. Binary
      // mode here and on reading keeps the platform from translating line ends.
      std::ofstream(golden_path(c.name), std::ios::binary) << text;
      continue;
    }
    std::ifstream in(golden_path(c.name), std::ios::binary);
    // A file that can't be opened ends the whole test here, so the cases after it in the table are
    // not compared in that run.
    ASSERT_TRUE(in) << "missing " << golden_path(c.name);
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str());
    // The generic writer and nlohmann's own compact form agree on these values: one escape and number form.
    EXPECT_EQ(text, c.schema().dump());
  }
}

TEST(ToolSchemas, NavigateAndTheArgumentFreeTools) {
  EXPECT_EQ(compact_json(browser_tool_parameters(BrowserTool::Navigate, ActForm::Batch)),
            R"({"additionalProperties":false,"properties":{"url":{"maxLength":8192,"minLength":1,"type":"string"}},)"
            R"("required":["url"],"type":"object"})");
  // A tool without arguments still spells out empty "properties" and "required" members and still
  // forbids additional ones; neither member is omitted for being empty.
  for (const BrowserTool tool : {BrowserTool::Back, BrowserTool::Forward, BrowserTool::Reload, BrowserTool::Screenshot,
                                 BrowserTool::ResumeAfterHuman}) {
    EXPECT_EQ(compact_json(browser_tool_parameters(tool, ActForm::Batch)),
              R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  }
}

// Walks the whole tree and counts object keys equal to the name, also below a key that has already
// matched. String values never count: {"a":{"a":"a"}} gives 2 for "a". A scalar gives 0, which
// ends the recursion.
std::size_t count_member(const json& value, const std::string& name) {
  std::size_t count = 0;
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) count += (key == name) + count_member(member, name);
  } else if (value.is_array()) {
    for (const json& element : value) count += count_member(element, name);
  }
  return count;
}

// Ties the two members together in both directions: a reference needs its definition, and a schema
// without references must not carry an unused one.
TEST(ToolSchemas, DefsOnlyWhereARefIs) {
  const json locate = browser_tool_parameters(BrowserTool::Locate, ActForm::Batch);
  EXPECT_EQ(count_member(locate, "$ref"), 5u);
  // This has to stop the test on failure, because the lookups below use operator[] on a const
  // value, which requires the key to exist.
  ASSERT_TRUE(locate.contains("$defs"));
  EXPECT_EQ(locate["$defs"].size(), 1u);
  // The length limit of 5 matches the longest admitted text: "@a512" has five characters.
  EXPECT_EQ(compact_json(locate["$defs"]["action_ref"]),
            R"({"maxLength":5,"pattern":"^@a([1-9][0-9]{0,1}|[1-4][0-9]{2}|5[0-0][0-9]{1}|51[0-1][0-9]{0}|512)$",)"
            R"("type":"string"})");
  const std::vector<json> without{browser_tool_parameters(BrowserTool::Navigate, ActForm::Batch),
                                  browser_tool_parameters(BrowserTool::Back, ActForm::Batch),
                                  browser_tool_parameters(BrowserTool::ShowForHuman, ActForm::Batch),
                                  extra_schema(ExtraSchema::Screenshot),
                                  extra_schema(ExtraSchema::HandOver),
                                  extra_schema(ExtraSchema::InitialOnlyExtraction)};
  for (const json& schema : without) EXPECT_FALSE(schema.contains("$defs")) << schema.dump();
  // Every other schema refers to a node and carries the definition exactly once, at its top.
  for (const GoldenCase& c : golden_cases()) {
    const json schema = c.schema();
    // Compares two booleans, so it fails for a definition nobody refers to as well as for a
    // reference left without a definition.
    EXPECT_EQ(schema.contains("$defs"), count_member(schema, "$ref") > 0) << c.name;
    // The count covers the full depth, so a second definition block nested inside a variant would
    // be caught, not just a missing or extra one at the top.
    EXPECT_LE(count_member(schema, "$defs"), 1u) << c.name;
  }
}

// The branches split the range by leading digits: 1 to 99, 100 to 499, 500 to 509, 510 to 511, and
// 512 itself. For example, "@a509" matches 5, then [0-0], then one free digit, while "@a513" fits
// no branch because 51 may only be followed by 0 or 1, or by the 2 of the final literal.
TEST(ToolSchemas, RefPatternAdmitsExactlyOneTo512) {
  EXPECT_EQ(action_ref_pattern(512), "^@a([1-9][0-9]{0,1}|[1-4][0-9]{2}|5[0-0][0-9]{1}|51[0-1][0-9]{0}|512)$");
  const std::regex ref(action_ref_pattern(kHighestActionRef));
  for (const char* admitted : {"@a1", "@a9", "@a10", "@a99", "@a100", "@a499", "@a500", "@a509", "@a510", "@a511",
                               "@a512"}) {
    EXPECT_TRUE(std::regex_match(admitted, ref)) << admitted;
  }
  // Covers the numbers just outside the range, leading zeros, missing digits, a missing or
  // different prefix, and a leading space. The match must span the whole string, so a valid
  // reference inside longer text is refused.
  for (const char* refused : {"@a0", "@a513", "@a520", "@a600", "@a999", "@a1000", "@a012", "@a01", "@a", "a1",
                              "@r1", " @a1"}) {
    EXPECT_FALSE(std::regex_match(refused, ref)) << refused;
  }
  // Every number agrees with the plain rule, so no branch of the derivation is off by one.
  for (int n = 0; n <= 1100; ++n) {
    EXPECT_EQ(std::regex_match("@a" + std::to_string(n), ref), n >= 1 && n <= 512) << n;
  }
}

// Copies one code point into one wchar_t, so a character class sees U+1F600 as a single element.
// This relies on a wchar_t wide enough to hold that value.
std::wstring utf32(std::u32string_view text) { return std::wstring(text.begin(), text.end()); }

TEST(ToolSchemas, TextPatternsAreLiteralEscapesThatRefuseTheRightCharacters) {
  const std::string c2_visible = text_field_pattern(TextControls::TabLineFeedCarriageReturn, true);
  // The pattern must contain the written escape, a backslash followed by u0000, and not a real NUL
  // character. Serialising doubles that backslash, giving the two seen here; a real control
  // character would come out with only one.
  EXPECT_EQ(json(c2_visible).dump().substr(0, 12), R"("^[^\\u0000-)");
  EXPECT_EQ(browser_tool_parameters(BrowserTool::Locate, ActForm::Batch)["properties"]["semantic_query"]["pattern"],
            c2_visible);

  // Widens the pattern byte by byte, which is correct only as long as the pattern is plain ASCII.
  // Writing special characters as escapes is what makes that possible.
  const auto compile = [](const std::string& pattern) {
    return std::wregex(std::wstring(pattern.begin(), pattern.end()));
  };
  struct Case {
    TextControls controls;
    bool visible;
    std::u32string text;
    bool admitted;
  };
  // The boolean asks for at least one visible character: with it, empty text and text made only of
  // blanks are refused, including the wide space U+3000 and the no-break space U+00A0. Without it,
  // empty text passes. The control setting decides separately which of tab, line feed and carriage
  // return may appear, and the zero-width U+200B is refused in both of the settings tried here.
  const std::vector<Case> cases{
      {TextControls::TabLineFeedCarriageReturn, true, U" \t\n", false},
      {TextControls::TabLineFeedCarriageReturn, true, U" \r\n\u3000\u00A0", false},
      {TextControls::TabLineFeedCarriageReturn, true, U"a\tb", true},
      {TextControls::TabLineFeedCarriageReturn, true, U"a\r\nb", true},
      {TextControls::TabLineFeedCarriageReturn, true, U"", false},
      {TextControls::TabLineFeedCarriageReturn, true, U"a\u200Bb", false},
      {TextControls::None, true, U"a\tb", false},
      {TextControls::None, true, U"\t", false},
      {TextControls::None, true, U"price \u20AC", true},
      {TextControls::TabAndLineFeed, false, U"a\tb\nc", true},
      {TextControls::TabAndLineFeed, false, U"", true},
      {TextControls::TabAndLineFeed, false, U"a\rb", false},
      {TextControls::TabAndLineFeed, false, U"a\u200Bb", false},
      {TextControls::TabAndLineFeed, false, U"a\uFEFFb", false},
      {TextControls::TabAndLineFeed, false, U"a\u0085b", false},
      {TextControls::TabAndLineFeed, false, U"\u00e9t\u00e9 \U0001F600", true},
  };
  for (const Case& c : cases) {
    const std::wregex pattern = compile(text_field_pattern(c.controls, c.visible));
    // Iterating by reference makes the pointer difference the row's index in the table, which the
    // message prints because the text itself may be invisible.
    EXPECT_EQ(std::regex_match(utf32(c.text), pattern), c.admitted)
        << static_cast<int>(c.controls) << " " << c.visible << " case " << (&c - cases.data());
  }
}

// Reads the single kind name of each variant in schema order, so comparisons built on it also fail
// when variants are merely reordered. The argument must be an anyOf union whose variants each list
// a kind; a bare object schema has to be read in another way.
std::vector<std::string> variant_kinds(const json& union_schema) {
  std::vector<std::string> kinds;
  for (const json& variant : union_schema["anyOf"]) kinds.push_back(variant["properties"]["kind"]["enum"][0]);
  return kinds;
}

using Strings = std::vector<std::string>;

TEST(ToolSchemas, ScopeWaitExtractAndFillFormUnions) {
  const json snapshot = browser_tool_parameters(BrowserTool::Snapshot, ActForm::Batch);
  EXPECT_EQ(variant_kinds(snapshot["properties"]["scope"]),
            (Strings{"initial", "region", "subtree", "table", "frame", "surrounding_text"}));
  const json surrounding = snapshot["properties"]["scope"]["anyOf"][5];
  // A braced list of plain strings becomes a JSON array, while a list of name and value pairs, as
  // in the next expectation, becomes an object. Array order counts in the comparison, whereas the
  // order of object members does not.
  EXPECT_EQ(surrounding["required"], json({"kind", "target", "before_bytes", "after_bytes"}));
  EXPECT_EQ(surrounding["properties"]["after_bytes"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 4096}}));

  const json& search = extra_schema(ExtraSchema::Snapshot)["properties"]["scope"];
  EXPECT_EQ(variant_kinds(search), (Strings{"initial", "region", "subtree", "surrounding_text", "text_search"}));
  const json query = search["anyOf"][4]["properties"]["query"];
  EXPECT_EQ(query["minLength"], 1);
  // JSON Schema counts characters for maxLength, while the description states its limit in UTF-8
  // bytes. A text of 100 euro signs has length 100 for the schema but takes 300 bytes.
  EXPECT_EQ(query["maxLength"], 256);
  EXPECT_EQ(query["pattern"], text_field_pattern(TextControls::None, true));
  EXPECT_EQ(query["description"],
            "Nonblank literal text, at most 256 UTF-8 bytes. Words/numbers use case-insensitive exact-word OR "
            "matching, without stemming or synonyms. A symbol-only query (e.g. $, €, %) matches that trimmed literal "
            "substring. No regex. Prefer page wording or units.");
  EXPECT_EQ(variant_kinds(extra_schema(ExtraSchema::Read)["properties"]["scope"]), (Strings{"initial", "subtree"}));

  const json wait = browser_tool_parameters(BrowserTool::Wait, ActForm::Batch);
  EXPECT_EQ(wait["required"], json({"condition", "timeout_millis"}));
  EXPECT_EQ(variant_kinds(wait["properties"]["condition"]),
            (Strings{"immediate", "navigation_committed", "document_ready", "target_state", "url_changed",
                     "title_changed", "dialog", "semantic_change", "mutation_quiet", "scroll_position_changed"}));
  EXPECT_EQ(wait["properties"]["condition"]["anyOf"][3]["required"], json({"kind", "target", "state", "present"}));
  EXPECT_EQ(wait["properties"]["timeout_millis"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 30000}}));
  EXPECT_EQ(variant_kinds(extra_schema(ExtraSchema::Wait)["properties"]["condition"]),
            (Strings{"target_state", "semantic_change"}));

  const json extract = browser_tool_parameters(BrowserTool::Extract, ActForm::Batch);
  EXPECT_EQ(extract["properties"]["schema_id"]["minimum"], 1);
  EXPECT_EQ(extract["properties"]["schema_id"]["maximum"].get<std::uint64_t>(), UINT64_MAX);
  // Checking the text as well as the value shows that the limit is kept as an unsigned integer.
  // Held as a double, 18446744073709551615 would round up to the next power of two and print
  // differently.
  EXPECT_EQ(compact_json(extract["properties"]["schema_id"]),
            R"({"maximum":18446744073709551615,"minimum":1,"type":"integer"})");
  // With just one scope allowed, the schema is the bare object and not a union of one, so it is
  // compared as text instead of through variant_kinds.
  EXPECT_EQ(compact_json(extra_schema(ExtraSchema::InitialOnlyExtraction)["properties"]["scope"]),
            R"({"additionalProperties":false,"properties":{"kind":{"enum":["initial"],"type":"string"}},)"
            R"("required":["kind"],"type":"object"})");

  const json fill_form = browser_tool_parameters(BrowserTool::FillForm, ActForm::Batch);
  EXPECT_EQ(fill_form["properties"]["fields"]["minItems"], 1);
  EXPECT_EQ(fill_form["properties"]["fields"]["maxItems"], 8);
  // The submit member is nullable yet also required, so a call must always name it and pass null
  // when it has no reference to give.
  EXPECT_EQ(compact_json(fill_form["properties"]["submit"]), R"({"anyOf":[{"$ref":"#/$defs/action_ref"},{"type":"null"}]})");
  EXPECT_EQ(fill_form["required"], json({"fields", "submit"}));
  EXPECT_EQ(fill_form, extra_schema(ExtraSchema::FillForm));
}

// One action variant as the test reads it: its kind, effects, waits, verifications and settle minimum.
struct Variant {
  std::string kind;
  Strings effects;
  Strings waits;
  Strings verifications;  // a single condition is listed as itself
};

// Flattens the action union into plain records, in schema order. Waits must be a union even when
// there is only one, whereas a verification may be either a union or a single condition object.
std::vector<Variant> variants_of(const json& act) {
  std::vector<Variant> out;
  for (const json& v : act["properties"]["actions"]["items"]["anyOf"]) {
    Variant variant;
    variant.kind = v["properties"]["kind"]["enum"][0];
    for (const json& e : v["properties"]["effect"]["enum"]) variant.effects.push_back(e);
    variant.waits = variant_kinds(v["properties"]["wait"]);
    const json& verification = v["properties"]["verification"];
    // A lone condition has no anyOf, so its kind is read directly and wrapped in a list of one.
    // Expected tables can then use the same notation for both shapes.
    variant.verifications = verification.contains("anyOf")
                                ? variant_kinds(verification)
                                : Strings{verification["properties"]["kind"]["enum"][0].get<std::string>()};
    out.push_back(std::move(variant));
  }
  return out;
}

const Strings kReversible{"read", "local_write"};
// Equals kReversible followed by kConsequential in the same order. Where click has two variants in
// the batch and single forms, those two lists split this one between them without overlap.
const Strings kAllEffects{"read", "local_write", "external_write", "communication", "purchase", "destructive",
                          "capability_boundary"};
const Strings kConsequential{"external_write", "communication", "purchase", "destructive", "capability_boundary"};
const Strings kBatchClickWaits{"immediate",           "target_state",   "semantic_change", "mutation_quiet",
                               "navigation_committed", "document_ready", "url_changed",     "dialog"};
// These are the first four entries of the click waits; the ones about navigation, document,
// address and dialog are not offered for fill and select.
const Strings kBatchEditWaits{"immediate", "target_state", "semantic_change", "mutation_quiet"};
const Strings kSingleWaits{"immediate", "mutation_quiet"};

// An empty waits or verifications list in an expected row means "not compared here", not "must be
// empty". Kinds and effects are compared for each row, order included.
void expect_variants(const json& act, const std::vector<Variant>& expected) {
  const std::vector<Variant> actual = variants_of(act);
  // A wrong count returns from this helper only, which protects the indexing below; the test that
  // called it carries on with its next statement.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].kind, expected[i].kind);
    EXPECT_EQ(actual[i].effects, expected[i].effects);
    if (!expected[i].waits.empty()) EXPECT_EQ(actual[i].waits, expected[i].waits);
    if (!expected[i].verifications.empty()) EXPECT_EQ(actual[i].verifications, expected[i].verifications);
  }
}

TEST(ActSchema, BatchForm) {
  const json act = browser_tool_parameters(BrowserTool::Act, ActForm::Batch);
  EXPECT_EQ(act["properties"]["actions"]["maxItems"], 8);
  EXPECT_EQ(act["properties"]["actions"]["minItems"], 1);
  // Click appears twice because its permitted verifications depend on the effect: the checks for a
  // page dialog opening or closing are offered only with the reversible effects.
  expect_variants(
      act, {{"click", kReversible, kBatchClickWaits,
             {"target_state", "page_dialog_opened", "page_dialog_closed", "page_changed", "navigation_committed",
              "dialog"}},
            {"click", kConsequential, kBatchClickWaits, {"target_state", "page_changed", "navigation_committed", "dialog"}},
            {"fill", kAllEffects, kBatchEditWaits, {"target_value_matches_input"}},
            {"select", kAllEffects, kBatchEditWaits, {"target_selection_matches_option"}},
            {"press", kAllEffects, kBatchClickWaits,
             {"target_state", "target_value_changed", "target_selection_changed", "page_changed",
              "navigation_committed", "dialog"}},
            {"scroll", kAllEffects, {"immediate", "scroll_position_changed"}, {"scroll_position_changed"}}});
  const Strings own{"target", "target", "target", "target", "target", "target"};
  // Rows follow the variant order above. What differs between kinds is the input between target
  // and effect: none for click, then value, option, key, and the pair direction and amount for
  // scroll.
  const std::vector<Strings> required{
      {"kind", "target", "effect", "wait", "verification", "settle_millis"},
      {"kind", "target", "effect", "wait", "verification", "settle_millis"},
      {"kind", "target", "value", "effect", "wait", "verification", "settle_millis"},
      {"kind", "target", "option", "effect", "wait", "verification", "settle_millis"},
      {"kind", "target", "key", "effect", "wait", "verification", "settle_millis"},
      {"kind", "target", "direction", "amount", "effect", "wait", "verification", "settle_millis"}};
  const json& variants = act["properties"]["actions"]["items"]["anyOf"];
  for (std::size_t i = 0; i < required.size(); ++i) {
    EXPECT_EQ(variants[i]["required"], json(required[i])) << i;
    EXPECT_EQ(variants[i]["properties"]["settle_millis"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 30000}}));
  }
  const json& click_checks = variants[0]["properties"]["verification"]["anyOf"];
  EXPECT_EQ(click_checks[0]["description"],
            "Verify the clicked target's intended state (for example checked or expanded). focused is allowed only "
            "for a focus-only intent; it cannot verify opening a dialog, activation, submission or any other click "
            "outcome.");
  EXPECT_EQ(click_checks[0]["properties"]["state"]["enum"].size(), 7u);
  // The fill value uses the setting without the visible-character demand, so an empty string
  // passes the pattern, as do tabs and line feeds; carriage returns do not.
  EXPECT_EQ(variants[2]["properties"]["value"]["pattern"], text_field_pattern(TextControls::TabAndLineFeed, false));
}

TEST(ActSchema, SingleForm) {
  const json act = browser_tool_parameters(BrowserTool::Act, ActForm::Single);
  EXPECT_EQ(act["properties"]["actions"]["maxItems"], 1);
  // Compared with the batch form, the waits shrink to immediate and mutation_quiet, and the
  // navigation_committed and dialog checks disappear from click and press.
  expect_variants(act, {{"click", kReversible, kSingleWaits,
                         {"target_state", "page_dialog_opened", "page_dialog_closed", "page_changed"}},
                        {"click", kConsequential, kSingleWaits, {"target_state", "page_changed"}},
                        {"fill", kAllEffects, kSingleWaits, {"target_value_matches_input"}},
                        {"select", kAllEffects, kSingleWaits, {"target_selection_matches_option"}},
                        {"press", kAllEffects, kSingleWaits,
                         {"target_state", "target_value_changed", "target_selection_changed", "page_changed"}},
                        {"scroll", kAllEffects, {"immediate"}, {"scroll_position_changed"}}});
  const json& variants = act["properties"]["actions"]["items"]["anyOf"];
  // The single form raises the lower bound for the click's settle time to 2000, where the batch
  // form accepts 1.
  EXPECT_EQ(variants[0]["properties"]["settle_millis"]["minimum"], 2000);
  const json click_state = variants[0]["properties"]["verification"]["anyOf"][0];
  // Click loses "focused" here, leaving six states where the batch click has seven. Press still
  // offers it as its last state, which a later expectation confirms.
  EXPECT_EQ(click_state["properties"]["state"]["enum"],
            json({"checked", "selected", "expanded", "disabled", "required", "invalid"}));
  EXPECT_EQ(click_state["description"],
            "Verify the clicked target's intended state, such as checked or expanded. To open a page dialog use "
            "page_dialog_opened instead. Incidental focus is not an available click outcome.");
  EXPECT_EQ(variants[4]["properties"]["verification"]["anyOf"][0]["properties"]["state"]["enum"].back(), "focused");
  // A single permitted wait is still wrapped in anyOf, and variants_of depends on that, since it
  // passes each wait to variant_kinds.
  EXPECT_EQ(compact_json(variants[5]["properties"]["wait"]),
            R"({"anyOf":[{"additionalProperties":false,"properties":{"kind":{"enum":["immediate"],"type":"string"}},)"
            R"("required":["kind"],"type":"object"}]})");
  // The shared once-built single form is the same value as a fresh build.
  EXPECT_EQ(act, act_schema(ActSchemaForm::Single));
  EXPECT_EQ(browser_tool_parameters(BrowserTool::Act, ActForm::Batch), act_schema(ActSchemaForm::Batch));
}

TEST(ActSchema, DerivedForms) {
  // This form has a single click variant limited to reversible effects, so it yields five rows
  // instead of six. The empty last lists leave the verifications uncompared.
  expect_variants(act_schema(ActSchemaForm::Profile7), {{"click", kReversible, kSingleWaits, {}},
                                                        {"fill", {"local_write"}, kSingleWaits, {}},
                                                        {"select", {"local_write"}, kSingleWaits, {}},
                                                        {"press", kReversible, kSingleWaits, {}},
                                                        {"scroll", {"read"}, {"immediate"}, {}}});
  // The second click keeps the consequential effects except capability_boundary, and the other
  // kinds are cut to the effects listed in their rows.
  expect_variants(act_schema(ActSchemaForm::Site),
                  {{"click", kReversible, kSingleWaits,
                    {"target_state", "page_dialog_opened", "page_dialog_closed", "page_changed"}},
                   {"click", {"external_write", "communication", "purchase", "destructive"}, kSingleWaits,
                    {"target_state", "page_changed"}},
                   {"fill", {"local_write", "external_write"}, kSingleWaits, {}},
                   {"select", {"local_write"}, kSingleWaits, {}},
                   {"press", {"read", "local_write", "external_write", "communication"}, kSingleWaits, {}},
                   {"scroll", {"read"}, {"immediate"}, {}}});
  EXPECT_EQ(act_schema(ActSchemaForm::Site)["properties"]["actions"]["maxItems"], 1);
}

// Narrowing intersects a variant's effects with those permitted for its kind. Fill given all seven
// keeps just local_write; select given only read has nothing left and is dropped, as is the
// unknown kind "hover". The press row shows that the variant's own order survives, since
// local_write stays ahead of read.
TEST(ActSchema, VariantEffectNarrowing) {
  struct Case {
    const char* kind;
    Strings effects;
    Strings kept;  // empty: dropped
  };
  const std::vector<Case> cases{{"click", kAllEffects, kReversible},
                                {"press", {"local_write", "read"}, {"local_write", "read"}},
                                {"fill", kAllEffects, {"local_write"}},
                                {"select", {"read"}, {}},
                                {"scroll", kAllEffects, {"read"}},
                                {"hover", kAllEffects, {}}};
  for (const Case& c : cases) {
    json variant{{"properties", {{"kind", {{"type", "string"}, {"enum", {c.kind}}}},
                                 {"effect", {{"type", "string"}, {"enum", c.effects}}}}}};
    // The variant is edited in place and the result says whether to keep it, so its effects are
    // examined only after a true result.
    const bool kept = narrow_variant_effects(variant);
    EXPECT_EQ(kept, !c.kept.empty()) << c.kind;
    if (kept) EXPECT_EQ(variant["properties"]["effect"]["enum"], json(c.kept)) << c.kind;
  }
  // A variant without a kind must be reported as dropped rather than raise an error, even though
  // its effect is one that other kinds may keep.
  json no_kind{{"properties", {{"effect", {{"enum", {"read"}}}}}}};
  EXPECT_FALSE(narrow_variant_effects(no_kind));
}

TEST(SchemaPieces, AnyOfAndTheSharedVerificationVariants) {
  EXPECT_EQ(compact_json(any_of_schema({json{{"type", "null"}}, json{{"type", "string"}}})),
            R"({"anyOf":[{"type":"null"},{"type":"string"}]})");
  const std::vector<json> shared = click_verification_variants();
  // Stops on a wrong count because the expectations below index the three entries directly.
  ASSERT_EQ(shared.size(), 3u);
  EXPECT_EQ(shared[0]["required"], json({"kind", "state", "present"}));
  EXPECT_EQ(shared[1]["required"], json({"kind"}));
  EXPECT_EQ(shared[2]["properties"]["millis"], json({{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}));
}

TEST(JsonValues, CountsAnyOfEverywhereAndWritesInByteOrder) {
  json value = json::object();
  json* level = &value;
  for (int i = 0; i < 16; ++i) {
    (*level)["anyOf"] = json::array({json::object(), 1});
    // Moves into the object just stored, so each round nests one level deeper and the count has to
    // follow 16 levels through both arrays and objects.
    level = &(*level)["anyOf"][0];
  }
  value["list"] = json::array({json{{"anyOf", json::array()}}, "anyOf"});
  // The nested levels give 16 and the object in "list" adds one. The string "anyOf" beside it is a
  // value, not a key, and adds nothing.
  EXPECT_EQ(count_any_of(value), 17u);
  EXPECT_EQ(count_any_of(json("anyOf")), 0u);
  // The variant list, each of the six variants' waits, and the clicks' and the press's verification unions.
  EXPECT_EQ(count_any_of(act_schema(ActSchemaForm::Batch)), 1u + 6 + 3);

  // Keys sort by byte value, so "$" comes first, "additionalProperties" precedes "anyOf" because d
  // is below n, and the two-byte é, starting with 0xC3, comes last. In the string value the
  // newline, the quote and U+0001 are escaped, while the euro sign is written as raw UTF-8.
  const json mixed{{"properties", 1}, {"anyOf", -2}, {"additionalProperties", 0.5}, {"$defs", nullptr},
                   {"\xc3\xa9", "\n\"\u0001\xe2\x82\xac"}};
  EXPECT_EQ(compact_json(mixed),
            "{\"$defs\":null,\"additionalProperties\":0.5,\"anyOf\":-2,\"properties\":1,\"\xc3\xa9\":"
            "\"\\n\\\"\\u0001\xe2\x82\xac\"}");
}

}  // namespace tool_schemas_test
