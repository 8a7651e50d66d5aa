/*
 * Checks which browser tools a model turn offers, in which order, and with which descriptions and
 * parameter schemas. A route carries a profile and permission flags; the profile selects a base
 * list, and assembly then drops or appends tools according to the flags. Long texts are compared
 * by byte length and SHA-256 digest, schemas by value against the shared schema builders. The last
 * test compares addresses, since lists and definitions are expected to be built once and then
 * shared between turns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace browser_tools_test {

using namespace nomvel::agentic::agent_protocol;
using agent_protocol_testing::hex;
using agent_protocol_testing::sha256;
using Names = std::vector<std::string>;

// Stands in for a full text: the length shows at once whether bytes were added or lost, the digest
// catches an edit that keeps the length. Both must be updated together when a text changes on
// purpose.
struct Pinned {
  std::size_t length;
  const char* sha256;
};

// Uses EXPECT for both checks, so a changed text reports its new length and its new digest in one
// run, labelled with `what`.
void expect_pinned(std::string_view text, Pinned pin, std::string_view what) {
  EXPECT_EQ(text.size(), pin.length) << what;
  EXPECT_EQ(hex(sha256(text)), pin.sha256) << what;
}

// Indexed by the numeric value of BrowserTool, so the order must follow the enum: entry 0 is
// navigate, 1 is back, 5 is locate, 7 is fill_form. Inserting a tool in the middle shifts the
// entries after it, and the profile test below also picks entries by number.
const std::vector<Pinned> kDefaultDescriptions{
    {478, "4831649e9659a311275114285b2da349062053acafdf5eeb1bce9dd803bec299"},
    {159, "7c3c3cb4ecfee73d7c5c99488b469c0968188abe54b41b707adbe2d06dae0a9b"},
    {40, "2322dfb6f8877206d33ff01765f170e2a728bbd94dace57d1dca3e01dbc75fce"},
    {45, "760420855545dcf7e18efbd24fb5a0a3ea95397008dc54b5bc5d97726bc77ea8"},
    {210, "75d4e8eb30a75549cb3a0deb4b4c541a6370d4419ad720c622cce1c8202569cf"},
    {215, "22b0fee3273b9e8f2803216601a9e323b05bd45dbcbcae0643bb15c07ed083a6"},
    {420, "2c4c003a59cc45a146a8adb99abb03f969d2bc36b9a07328e1595006a52ca01f"},
    {460, "08a98fffd1afa23296ad8f5c48a86278f56fdbdc24f39e18053e92f6d914b044"},
    {40, "bcd0a6851ef5c907e05e8072205055840406e9e70a7eab962504f7e927fa097d"},
    {42, "6d3c633c17879404c4dbaa107bd04bf10e5b3816188d67ba5eba5ea7c967dfed"},
    {45, "efc5d7f99eebe1ede32bbf1bbdebd155a788c168dded5f231610c4946c333d19"},
    {45, "7571b54bb932b733993009b4fba7416ad91a681a97e58aec0e177f129d777e45"},
    {43, "03576ec704ba22ab8f40ab6fad7408359dda770960ee59ff0a7a3942fb09fc3a"},
    {36, "b777cc4d85c84235de21b3a3b74d92d4e8128328009ffd11a546f4245da3c04e"}};

// The digit in the names from here to kA8 is the profile number. The kE pins belong to the
// description of extract and the kA pins to that of act, which are worded per profile.
const Pinned kE2{135, "d7917c563f3e5485eed5850f9554eaf0e96ecf0fb7a828a44b5a2f526a601536"};
const Pinned kE4{372, "20d48c2c7ef0f9ecc07c4e424c1b68eef6f95c35dbbad9116cab0c2c863b3276"};
const Pinned kE6{564, "634ead967284f572dad02f6def45c331027959f41d98722e2179202ad92b6d4e"};
const Pinned kE7{364, "5b77caa5562c65bfd08a2b99bfc4f2dc3dfa030ab29900e90168eb66b3af9de5"};
const Pinned kA7{1505, "37e40c03fc989489429d3c740b9978da5bed4caaf8effa5491c54a2bacba533d"};
const Pinned kA8{2224, "2a6288e2f57dbacb4a1357df39f284455a1b77a1bb019cbf286783fc2832d4ce"};
// The kExtra pins are the descriptions used when a flag appends the tool to a turn. They differ
// from the default texts of the same tools: read has 500 bytes here. The appended back and
// fill_form keep their default texts and so have no pin in this group.
const Pinned kExtraRead{500, "172b6f7b3a8471e94f80d804f2aea15f0f7ac0a27c8d25e6210dfac67534a852"};
const Pinned kExtraSnapshot{1216, "ef81215853898080fe173a8930735da4053d3153b689e2a6712197a8c0f64816"};
const Pinned kExtraScreenshot{301, "39dd6210fdf80be769ec08c2b58b56a3417beb991859cde2aee0f9c92f7c226c"};
const Pinned kExtraWait{253, "fa83b80886c1d1c941292505ee94f751c6d90206efc4e23f191cce2e4eb0d866"};
const Pinned kExtraHandOver{464, "dad4995168005dfe4ebe1594fa43c1d888cd2334ed4e27bc03f9514450bc756e"};

TEST(BrowserTools, NamesAndDefaultDescriptions) {
  const Names names{"navigate", "back",    "forward", "reload",     "snapshot",       "locate",
                    "act",      "fill_form", "wait",  "read",       "extract",        "screenshot",
                    "show_for_human", "resume_after_human"};
  // kBrowserToolCount bounds the loop while the names and pins are indexed without a range check,
  // so a new tool needs an entry in both lists before this runs.
  for (std::uint8_t value = 0; value < kBrowserToolCount; ++value) {
    const auto tool = static_cast<BrowserTool>(value);
    EXPECT_EQ(browser_tool_name(tool), names[value]);
    expect_pinned(browser_tool_description(tool), kDefaultDescriptions[value], names[value]);
  }
  // The three bytes are the UTF-8 form of the euro sign. Lengths in the pins count bytes, so such
  // a character adds three.
  EXPECT_NE(browser_tool_description(BrowserTool::Locate).find("\xe2\x82\xac"), std::string_view::npos);
}

TEST(BrowserTools, ActVerificationTextsAndTheQueryDescription) {
  // The path walks to the list of action alternatives; entry 0 is enough here, as it carries the
  // verification alternatives whose texts are compared. The batch and single forms differ in the
  // first verification text, 212 bytes against 178.
  const nlohmann::json& batch = act_schema(ActSchemaForm::Batch)["properties"]["actions"]["items"]["anyOf"];
  const nlohmann::json& single = act_schema(ActSchemaForm::Single)["properties"]["actions"]["items"]["anyOf"];
  const auto text = [](const nlohmann::json& v) { return v["description"].get<std::string>(); };
  expect_pinned(text(batch[0]["properties"]["verification"]["anyOf"][0]),
                {212, "21ca1d5c843c1e7164d1265cdb9c883045db4b56e069809d98fdcd7e02b44dbc"}, "T0");
  expect_pinned(text(single[0]["properties"]["verification"]["anyOf"][0]),
                {178, "e73078b0374a5b241d54cc432a0d6f87d320730cb086418f29bcea1c5e77db38"}, "T1");
  expect_pinned(text(batch[0]["properties"]["verification"]["anyOf"][1]),
                {192, "4a909c88683ec33e3054343d9d0887c88eec54e5a9ab58a238b1a46b9def8ddf"}, "PO");
  expect_pinned(text(batch[0]["properties"]["verification"]["anyOf"][2]),
                {209, "73449317f7b7aab807388ccc92bbb2d6c8cbdbd6912e1dc1660fd1e8fed371cc"}, "PC");
  expect_pinned(text(batch[0]["properties"]["verification"]["anyOf"][3]),
                {105, "1873072fdb76b7e6fcc291204d46fd83b682b025f316315284293839b9d8b09c"}, "PG");
  // The query description sits in the fifth alternative of scope, index 4, so reordering the scope
  // alternatives breaks this lookup.
  expect_pinned(text(extra_schema(ExtraSchema::Snapshot)["properties"]["scope"]["anyOf"][4]["properties"]["query"]),
                {253, "91a2c4f93fa7115240bc91f1d8ed25c08e9f82f69b5c71fb4fafd792eed5d00d"}, "query");
}

// Allows navigation in both modes, so a case that needs it off must clear the flag itself. With
// every_permission the eight offer and back flags are set; the other fields, snapshot_withheld
// among them, keep the defaults of ModelRoute.
ModelRoute route_for(BrowserToolProfile profile, bool every_permission) {
  ModelRoute route;
  route.tool_profile = profile;
  route.navigation_allowed = true;
  if (every_permission) {
    route.read_offered = route.fill_form_offered = route.snapshot_offered = route.screenshot_offered =
        route.wait_offered = route.hand_over_offered = route.back_known = route.back_possible = true;
  }
  return route;
}

// Reduces a turn to its names in offer order, so comparing two results checks the order as well as
// the membership.
Names names_of(const std::vector<OfferedTool>& tools) {
  Names names;
  for (const OfferedTool& tool : tools) names.emplace_back(tool.name);
  return names;
}

// Runs both stages on one route: the profile's list is looked up first, then assembly applies the
// same route's flags to it.
std::vector<OfferedTool> assemble(const ModelRoute& route) {
  return assemble_turn_tools(route, browser_tools_for_profile(route));
}

TEST(BrowserTools, TurnAssembly) {
  // The complete tool set in enum order, which is also the order in which profile 0 offers it.
  const Names all14{"navigate", "back", "forward", "reload", "snapshot", "locate", "act",
                    "fill_form", "wait", "read", "extract", "screenshot", "show_for_human", "resume_after_human"};
  struct Case {
    const char* name;
    ModelRoute route;
    Names expected;
  };
  // Forbidding navigation costs two tools, navigate and back: back is missing from the expected
  // list although both of its own flags are still set.
  ModelRoute no_navigation = route_for(BrowserToolProfile::Full, true);
  no_navigation.navigation_allowed = false;
  ModelRoute withheld = route_for(BrowserToolProfile::AssessedActions, true);
  // Withholding wins over offering: snapshot_offered stays set, yet snapshot disappears from the
  // turn.
  withheld.snapshot_withheld = true;
  // back needs back_known and back_possible together, so this case and the next clear one flag
  // each and expect the same list.
  ModelRoute back_unknown = route_for(BrowserToolProfile::AssessedActions, true);
  back_unknown.back_known = false;
  ModelRoute back_impossible = route_for(BrowserToolProfile::AssessedActions, true);
  back_impossible.back_possible = false;
  // Profile 0 lists the tools itself, so with no flag set it still offers read, wait and
  // screenshot, and loses only back and fill_form: twelve of fourteen remain.
  ModelRoute profile0_plain = route_for(BrowserToolProfile::Full, false);
  ModelRoute profile2_read = route_for(BrowserToolProfile::TerminalExtraction, false);
  profile2_read.read_offered = true;
  // The fill form flag has no effect in profile 2, whose turn stays at extract alone; the read
  // flag in the case before does add its tool.
  ModelRoute profile2_fill = route_for(BrowserToolProfile::TerminalExtraction, false);
  profile2_fill.fill_form_offered = true;
  // Outside profile 0 the expected order is the profile's own tools first, then the appended ones
  // in a fixed sequence: back, fill_form, read, snapshot, screenshot, wait, show_for_human. A
  // missing flag leaves a gap without moving the others. In profile 0 the tools keep their enum
  // positions and none appears twice, even with every flag set.
  const std::vector<Case> cases{
      {"profile 7, every permission", route_for(BrowserToolProfile::AssessedActions, true),
       {"navigate", "locate", "act", "extract", "back", "fill_form", "read", "snapshot", "screenshot", "wait",
        "show_for_human"}},
      {"profile 8, every permission", route_for(BrowserToolProfile::Site, true),
       {"navigate", "locate", "act", "extract", "back", "fill_form", "read", "snapshot", "screenshot", "wait",
        "show_for_human"}},
      {"profile 7, no permission", route_for(BrowserToolProfile::AssessedActions, false),
       {"navigate", "locate", "act", "extract"}},
      {"profile 2, every permission", route_for(BrowserToolProfile::TerminalExtraction, true),
       {"extract", "back", "read", "snapshot", "screenshot", "wait", "show_for_human"}},
      {"profile 2, no permission", route_for(BrowserToolProfile::TerminalExtraction, false), {"extract"}},
      {"profile 2 with read", profile2_read, {"extract", "read"}},
      {"profile 2 with fill form", profile2_fill, {"extract"}},
      {"profile 0, every permission", route_for(BrowserToolProfile::Full, true), all14},
      {"profile 0, no flag", profile0_plain,
       {"navigate", "forward", "reload", "snapshot", "locate", "act", "wait", "read", "extract", "screenshot",
        "show_for_human", "resume_after_human"}},
      {"profile 0 without navigation", no_navigation,
       {"forward", "reload", "snapshot", "locate", "act", "fill_form", "wait", "read", "extract", "screenshot",
        "show_for_human", "resume_after_human"}},
      {"snapshot withheld", withheld,
       {"navigate", "locate", "act", "extract", "back", "fill_form", "read", "screenshot", "wait", "show_for_human"}},
      {"back not known", back_unknown,
       {"navigate", "locate", "act", "extract", "fill_form", "read", "snapshot", "screenshot", "wait",
        "show_for_human"}},
      {"back not possible", back_impossible,
       {"navigate", "locate", "act", "extract", "fill_form", "read", "snapshot", "screenshot", "wait",
        "show_for_human"}},
      {"profile 1, every permission", route_for(BrowserToolProfile::ProposeAction, true),
       {"locate", "act", "back", "fill_form", "read", "snapshot", "screenshot", "wait", "show_for_human"}},
      {"profile 4", route_for(BrowserToolProfile::SubtreeExtraction, false), {"locate", "extract"}},
      {"profile 6", route_for(BrowserToolProfile::RouteNavigation, false), {"navigate", "locate", "extract"}},
  };
  for (const Case& c : cases) {
    const std::vector<OfferedTool> tools = assemble(c.route);
    EXPECT_EQ(names_of(tools), c.expected) << c.name;
    for (const OfferedTool& tool : tools) {
      EXPECT_TRUE(tool.strict) << c.name;
      EXPECT_EQ(tool.kind, "function");
      // ASSERT because the next two lines dereference the definition. It leaves the whole test, so
      // the cases after a null definition are not run.
      ASSERT_NE(tool.definition, nullptr);
      // The offered tool repeats the description and name of its definition; these checks keep the
      // two from drifting apart.
      EXPECT_EQ(tool.description, tool.definition->description);
      EXPECT_EQ(tool.name, browser_tool_name(tool.definition->tool));
    }
  }
}

TEST(BrowserTools, DescriptionsAndSchemasOfTheProfiles) {
  const std::vector<OfferedTool> seven = assemble(route_for(BrowserToolProfile::AssessedActions, true));
  // Listed in the turn order of profile 7: navigate, locate, act, extract, then the seven appended
  // tools. The numeric indexes below rest on this order, with act at 2, extract at 3 and
  // show_for_human at 10.
  const std::vector<Pinned> seven_texts{kDefaultDescriptions[0], kDefaultDescriptions[5], kA7, kE7,
                                        kDefaultDescriptions[1], kDefaultDescriptions[7], kExtraRead,
                                        kExtraSnapshot, kExtraScreenshot, kExtraWait, kExtraHandOver};
  // Stops before the loop, which indexes both vectors by one counter and would read past the
  // shorter one.
  ASSERT_EQ(seven.size(), seven_texts.size());
  for (std::size_t i = 0; i < seven.size(); ++i) expect_pinned(seven[i].description, seven_texts[i], seven[i].name);
  // Both sides are dereferenced, so this compares the JSON by value; whether the objects are
  // shared is left to the last test.
  EXPECT_EQ(*seven[2].definition->parameters, act_schema(ActSchemaForm::Profile7));
  EXPECT_EQ(*seven[3].definition->parameters, extra_schema(ExtraSchema::InitialOnlyExtraction));
  EXPECT_EQ(*seven[4].definition->parameters, browser_tool_parameters(BrowserTool::Back, ActForm::Batch));
  EXPECT_EQ(*seven[5].definition->parameters, extra_schema(ExtraSchema::FillForm));
  EXPECT_EQ(*seven[6].definition->parameters, extra_schema(ExtraSchema::Read));
  EXPECT_EQ(*seven[7].definition->parameters, extra_schema(ExtraSchema::Snapshot));
  EXPECT_EQ(*seven[9].definition->parameters, extra_schema(ExtraSchema::Wait));
  EXPECT_EQ(*seven[10].definition->parameters, extra_schema(ExtraSchema::HandOver));

  // Profile 8 is profile 7 but for act.
  const std::vector<OfferedTool> eight = assemble(route_for(BrowserToolProfile::Site, true));
  ASSERT_EQ(eight.size(), seven.size());
  for (std::size_t i = 0; i < eight.size(); ++i) {
    // Index 2 is act, the one tool whose text and schema differ between the two profiles; it is
    // checked after the loop.
    if (i == 2) continue;
    EXPECT_EQ(eight[i].description, seven[i].description);
    EXPECT_EQ(*eight[i].definition->parameters, *seven[i].definition->parameters);
  }
  expect_pinned(eight[2].description, kA8, "A8");
  EXPECT_EQ(*eight[2].definition->parameters, act_schema(ActSchemaForm::Site));

  // Looks the tool up by its enum value, because extract stands at a different place in each
  // profile: first in profile 2, second in profile 4, third in profile 6. It returns a copy, and a
  // default definition if the list has no extract.
  const auto extract_of = [](BrowserToolProfile profile) {
    for (const BrowserToolDefinition& d : browser_tools_for_profile(profile)) {
      if (d.tool == BrowserTool::Extract) return d;
    }
    return BrowserToolDefinition{};
  };
  expect_pinned(extract_of(BrowserToolProfile::TerminalExtraction).description, kE2, "E2");
  expect_pinned(extract_of(BrowserToolProfile::SubtreeExtraction).description, kE4, "E4");
  expect_pinned(extract_of(BrowserToolProfile::ActionThenSubtreeExtraction).description, kE4, "E4 in 5");
  expect_pinned(extract_of(BrowserToolProfile::RouteNavigation).description, kE6, "E6");
  EXPECT_EQ(*extract_of(BrowserToolProfile::SubtreeExtraction).parameters,
            extra_schema(ExtraSchema::InitialOrSubtreeExtraction));
  const std::string_view e3 = extract_of(BrowserToolProfile::ActionThenExtraction).description;
  // The adjacent literals join into one string, and the trailing space shows that more sentences
  // follow.
  EXPECT_TRUE(e3.starts_with("After satisfying the approved task's action postcondition, extract the approved fields "
                             "with trusted schema 1 from the current initial observation. "));
  // The opening checked above holds one full stop, so a total of three leaves two further
  // sentences.
  EXPECT_EQ(std::ranges::count(e3, '.'), 3);

  // The profiles that act on one proposal carry the single form; profile 0 the batch form.
  const auto act_of = [](BrowserToolProfile profile) {
    for (const BrowserToolDefinition& d : browser_tools_for_profile(profile)) {
      if (d.tool == BrowserTool::Act) return *d.parameters;
    }
    // A list without act gives JSON null, which cannot equal an object schema, so the comparison
    // fails with both values printed.
    return nlohmann::json();
  };
  EXPECT_EQ(act_of(BrowserToolProfile::Full), act_schema(ActSchemaForm::Batch));
  for (const auto profile : {BrowserToolProfile::ProposeAction, BrowserToolProfile::ActionThenExtraction,
                             BrowserToolProfile::ActionThenSubtreeExtraction}) {
    EXPECT_EQ(act_of(profile), act_schema(ActSchemaForm::Single));
  }
}

TEST(BrowserTools, ListsAreSharedNotRebuilt) {
  // Must stay a reference: binding a copy would make the address comparison on the next line fail
  // even when the list is shared.
  const auto& first = browser_tools_for_profile(BrowserToolProfile::AssessedActions);
  EXPECT_EQ(&first, &browser_tools_for_profile(BrowserToolProfile::AssessedActions));
  // The two turns come from different profiles, but with every permission both end in
  // show_for_human, so back() picks the same tool from each.
  const std::vector<OfferedTool> a = assemble(route_for(BrowserToolProfile::TerminalExtraction, true));
  const std::vector<OfferedTool> b = assemble(route_for(BrowserToolProfile::AssessedActions, true));
  // The extra definitions are one object each, whichever turn offers them.
  EXPECT_EQ(a.back().definition, b.back().definition);
  // Compares addresses, not contents: the definition must point at the very object extra_schema
  // returns, where an equal copy would fail.
  EXPECT_EQ(a.back().definition->parameters.get(), &extra_schema(ExtraSchema::HandOver));
}

}  // namespace browser_tools_test
