/*
 * Pins the JSON form of work grants, capabilities, execution limits and node specs: which keys are
 * written, in what order, which may be left out, and what message a refused text gives. Accepting
 * tests pair a C++ value with its exact text, while refusing tests pass bad text through `refusal`
 * and compare the message. Two more concerns are covered: admission, where the same grant passes
 * for a stored run and fails for a new one, and the registry, where types must be found under
 * their module paths. The tests share only constants, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work::runtime {
namespace work_grants_json_test {

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;

// Used as expected output, as input to admission and as the body of an agent capability, so a
// change to its key order or spacing reaches several tests. The numbers 3, 9 and 2 all differ, so
// two swapped fields would show up as a mismatch.
const std::string kSmallest = R"({"provider":"native","model":"m-1","max_turns":3,"max_steps":9,"browse_hops":2})";

TEST(WorkAgentGrantJson, SmallestGrantWritesOnlyItsRequiredKeys) {
  WorkAgentGrantV1 grant;
  grant.provider = search::WorkSearchProvider::Native;
  grant.model = "m-1";
  grant.max_turns = 3;
  grant.max_steps = 9;
  grant.browse_hops = 2;
  expect_round_trip(kSmallest, grant);

  // Reads the text once more to look at the fields it does not mention: flags must come back
  // false, lists empty and optionals unset.
  auto read = json::read<WorkAgentGrantV1>(kSmallest, json::work_conventions);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->no_usage_charge);
  EXPECT_FALSE(read->private_);
  EXPECT_TRUE(read->folders.empty());
  EXPECT_TRUE(read->accounts.empty());
  // One expectation covers four optionals, so a failure says that at least one was set but not
  // which.
  EXPECT_FALSE(read->lead || read->skill || read->draft || read->search_fallback);
}

TEST(WorkAgentGrantJson, OptionalKeysAreWrittenInDeclarationOrderWhenSet) {
  WorkAgentGrantV1 grant;
  grant.no_usage_charge = true;
  grant.provider = search::WorkSearchProvider::Browser;
  grant.model = "m";
  // 255 and the 0 below are the two ends of u8. The zero must still appear in the text as
  // `"max_steps":0`: unlike a false flag or an empty list, a zero number is not dropped.
  grant.max_turns = 255;
  grant.max_steps = 0;
  grant.browse_hops = 1;
  grant.folders = {"/home/a/docs"};
  // The id literals here and below are dereferenced as soon as they are parsed, so any replacement
  // must itself be a well-formed id.
  grant.accounts = {{"https://mail.example", "acct1", *core::ids::ItemId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0WY"), 4}};
  // The C++ name has a trailing underscore because `private` is a keyword; the JSON key is plain
  // `private`.
  grant.private_ = true;
  // Enum spellings do not follow one mechanical rule: `XAi` is written `xai`, while `OpenAi` below
  // is written `open_ai`.
  grant.lead = model::WorkModelRef{model::WorkModelProvider::XAi, model::WorkModelWire::ChatCompletions, "grok"};
  grant.skill = "triage";
  grant.draft = *ids::WorkArtifactId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0X0");
  grant.search_fallback = search::WorkSearchFallbackV1{search::WorkSearchProvider::OpenAi, "fb"};
  expect_round_trip(
      std::string(R"({"no_usage_charge":true,"provider":"browser","model":"m","max_turns":255,"max_steps":0,)") +
          R"("browse_hops":1,"folders":["/home/a/docs"],)" +
          R"("accounts":[{"origin":"https://mail.example","account":"acct1","tab":"01HZX3K5Q8M4N7P2R9S6T1V0WY",)" +
          R"("pages":4}],"private":true,"lead":{"provider":"xai","wire":"chat_completions","model":"grok"},)" +
          R"("skill":"triage","draft":"01HZX3K5Q8M4N7P2R9S6T1V0X0",)" +
          R"("search_fallback":{"provider":"open_ai","model":"fb"}})",
      grant);

  // False flags and empty lists may be written by an older writer; they read as if left out.
  auto explicit_defaults = json::read<WorkAgentGrantV1>(
      R"({"no_usage_charge":false,"provider":"native","model":"m-1","max_turns":3,"max_steps":9,"browse_hops":2,)"
      R"("folders":[],"accounts":[],"private":false})",
      json::work_conventions);
  ASSERT_TRUE(explicit_defaults);
  // This is not a round trip: the input spells out two false flags and two empty lists, and the
  // writer drops all four, which leaves exactly the smallest text.
  EXPECT_EQ(json::write(*explicit_defaults), kSmallest);
}

// Whole messages are compared here, so the wording, the quoting and the order of the listed names
// are all part of what is checked.
TEST(WorkAgentGrantJson, RefusedForms) {
  // Left without its closing brace on purpose: each row that uses it supplies the remaining keys
  // and the brace.
  const std::string head = R"({"provider":"native","model":"m",)";
  struct Row {
    std::string text;
    std::string message;
  };
  // The first three rows each push one number to 256 and keep the others in range, because the
  // message gives the value and type but not the key. The `private_` row shows that the C++ field
  // name is not accepted as a key. Its message lists all thirteen keys in declaration order, so
  // adding or moving a grant field means editing that row; the enum rows list their variants in
  // the same way.
  const Row rows[] = {
      {head + R"("max_turns":256,"max_steps":1,"browse_hops":1})", "invalid value: integer `256`, expected u8"},
      {head + R"("max_turns":1,"max_steps":256,"browse_hops":1})", "invalid value: integer `256`, expected u8"},
      {head + R"("max_turns":1,"max_steps":1,"browse_hops":256})", "invalid value: integer `256`, expected u8"},
      {head + R"("max_turns":-1,"max_steps":1,"browse_hops":1})", "invalid value: integer `-1`, expected u8"},
      {head + R"("max_turns":"3","max_steps":1,"browse_hops":1})", R"(invalid type: string "3", expected u8)"},
      {head + R"("max_turns":1,"max_steps":1})", "missing field `browse_hops`"},
      {R"({"model":"m","max_turns":1,"max_steps":1,"browse_hops":1})", "missing field `provider`"},
      {head + R"("max_turns":1,"max_steps":1,"browse_hops":1,"private_":true})",
       "unknown field `private_`, expected one of `no_usage_charge`, `provider`, `model`, `max_turns`, `max_steps`, "
       "`browse_hops`, `folders`, `accounts`, `private`, `lead`, `skill`, `draft`, `search_fallback`"},
      {head + R"("max_turns":1,"max_steps":1,"browse_hops":1,"lead":{"provider":"x_ai","wire":"gemini","model":"g"}})",
       "unknown variant `x_ai`, expected one of `open_ai`, `anthropic`, `google`, `deep_seek`, `open_router`, `xai`, "
       "`mistral`, `groq`, `cerebras`, `compatible`"},
      {R"({"provider":"Native","model":"m","max_turns":1,"max_steps":1,"browse_hops":1})",
       "unknown variant `Native`, expected one of `open_ai`, `native`, `browser`"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(refusal<WorkAgentGrantV1>(row.text), row.message) << row.text;
  }
}

// The same text goes through both admissions, so the differing results can come only from the
// admission argument and not from the JSON.
TEST(WorkAgentGrantJson, RetiredAccountsDependOnTheRunBeingAdmitted) {
  const std::string with_accounts =
      R"({"provider":"native","model":"m","max_turns":1,"max_steps":1,"browse_hops":1,)"
      R"("accounts":[{"origin":"https://a.example","account":"x","pages":1}]})";
  auto stored = read_agent_grant(with_accounts, WorkRunAdmission::StoredRun);
  ASSERT_TRUE(stored);
  // Stops the test before `accounts[0]` is indexed in an empty list.
  ASSERT_EQ(stored->accounts.size(), 1u);
  EXPECT_EQ(stored->accounts[0].origin, "https://a.example");
  EXPECT_FALSE(stored->accounts[0].tab);

  // Reading and admission are one step here, so a well-formed text can still come back as an
  // error, with a message that names the retired key.
  auto fresh = read_agent_grant(with_accounts, WorkRunAdmission::NewRun);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().message, "origin grants are retired: a new run cannot carry `accounts`");
  // The rule also holds for a grant that is already parsed. Here the result is the code `kInvalid`
  // rather than a message.
  EXPECT_EQ(admit_agent_grant(*stored, WorkRunAdmission::NewRun), kInvalid);

  // Without accounts both runs admit it; malformed JSON stays a reading failure in either.
  EXPECT_TRUE(read_agent_grant(kSmallest, WorkRunAdmission::NewRun));
  EXPECT_TRUE(read_agent_grant(kSmallest, WorkRunAdmission::StoredRun));
  // Four required keys are absent, and the message names `model`, the first of them in declaration
  // order. A stored run is lenient about accounts, not about missing keys.
  EXPECT_EQ(read_agent_grant(R"({"provider":"native"})", WorkRunAdmission::StoredRun).error().message,
            "missing field `model`");
}

TEST(WorkAccountRecordsJson, KeysAndRanges) {
  // An account grant without a tab writes no "tab" key.
  expect_round_trip(R"({"origin":"https://a.example","account":"x","pages":12})",
                    WorkAccountGrantV1{"https://a.example", "x", std::nullopt, 12});
  // Both ends of u8 appear here, and `pages_used` is written even at zero.
  expect_round_trip(R"({"host":"a.example","pages_used":0,"pages":255})", WorkAccountUseV1{"a.example", 0, 255});
  // `badge` is written when false, unlike the flags of a grant, and the last check of this test
  // shows that it cannot be left out either.
  expect_round_trip(R"({"host":"a.example","badge":false})", WorkPageAccountV1{"a.example", false});

  // Matched to the texts below by position, so a new case needs an entry at the same place in both
  // lists.
  const char* const messages[] = {
      "invalid value: integer `256`, expected u8",
      "invalid ItemId",
      "missing field `account`",
  };
  // `at` lives in the loop's init statement and advances once per text. The second text shows that
  // a malformed `tab` is an error and is not read as a missing one.
  for (std::size_t at = 0; const char* bad : {
                               R"({"origin":"https://a.example","account":"x","pages":256})",
                               R"({"origin":"https://a.example","account":"x","tab":"nope","pages":1})",
                               R"({"origin":"https://a.example","pages":1})",
                           }) {
    EXPECT_EQ(refusal<WorkAccountGrantV1>(bad), messages[at++]) << bad;
  }
  // The first two messages are equal although different keys overflow, since the message carries
  // only the value and the type.
  const char* const use_messages[] = {
      "invalid value: integer `256`, expected u8",
      "invalid value: integer `256`, expected u8",
      "missing field `pages_used`",
  };
  for (std::size_t at = 0;
       const char* bad : {R"({"host":"a.example","pages_used":256,"pages":1})",
                          R"({"host":"a.example","pages_used":1,"pages":256})", R"({"host":"a.example","pages":1})"}) {
    EXPECT_EQ(refusal<WorkAccountUseV1>(bad), use_messages[at++]) << bad;
  }
  EXPECT_EQ(refusal<WorkPageAccountV1>(R"({"host":"a.example"})"), "missing field `badge`");
}

// Rows of capability JSON: read, then written back as `out` (the input itself when empty).
TEST(WorkCapabilityJson, VariantsReadAndWriteBack) {
  // Shared by the `account_read` row and both `account_update` rows; its keys stand in the order
  // the writer must reproduce.
  const char* scope = R"({"tab":"01HZX3K5Q8M4N7P2R9S6T1V0WY","url":"https://a.example/x","origin":"https://a.example",)"
                      R"("account":"k1"})";
  // Positions matter: rows 3, 4, 5 and 8 are used by index below, so add new rows at the end. Some
  // kinds nest their fields under `scope`, while others put them beside `kind`. The empty `routes`
  // list in row 4 and the empty `from` in row 9 must be written back, unlike the empty lists of a
  // grant.
  const std::string rows[] = {
      R"({"kind":"public_search","scope":{"provider":"open_ai","model":"m","query":"q"}})",
      R"({"kind":"coordinate_public_research","provider":"browser","model":"m","max_hops":255})",
      R"({"kind":"public_discovery","scope":{"search_query":"q","max_hops":2}})",
      R"({"kind":"coordinate_public_discovery","max_hops":0})",
      R"({"kind":"public_browse","scope":{"start_url":"https://a.example/","routes":[],"max_hops":1}})",
      R"({"kind":"coordinate","scope":{"start_url":"https://a.example/","routes":[{"origin":"https://a.example",)"
      R"("path_prefix":"/docs/"}],"max_hops":3}})",
      R"({"kind":"synthesize"})",
      std::string(R"({"kind":"account_read","scope":)") + scope + "}",
      std::string(R"({"kind":"account_update","scope":)") + scope + R"(,"update":{"from":"a","to":"b"}})",
      std::string(R"({"kind":"account_update","scope":)") + scope + R"(,"update":{"field":"Name","from":"","to":"b"}})",
      std::string(R"({"kind":"agent","grant":)") + kSmallest + "}",
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    auto read = json::read<WorkCapability>(rows[i], json::work_conventions);
    ASSERT_TRUE(read) << rows[i] << ": " << read.error().to_string();
    // Compares text with text, so key order and left-out keys count, not just equal values.
    EXPECT_EQ(json::write(*read), rows[i]);
  }

  // The variant picked is the one named, in declaration order; the one-key object is Synthesize.
  EXPECT_TRUE(std::holds_alternative<capability::Synthesize>(
      *json::read<WorkCapability>(R"({"kind":"synthesize"})", json::work_conventions)));
  // Rows 3 to 5 sit at the same positions as their alternatives in the variant, so the row number
  // doubles as the expected index. Reordering the alternatives would break these checks.
  EXPECT_EQ(json::read<WorkCapability>(rows[3], json::work_conventions)->index(), 3u);
  EXPECT_EQ(json::read<WorkCapability>(rows[4], json::work_conventions)->index(), 4u);
  EXPECT_EQ(json::read<WorkCapability>(rows[5], json::work_conventions)->index(), 5u);
  auto update = json::read<WorkCapability>(rows[8], json::work_conventions);
  // Row 8 is the update without a `field` key, which must read as unset rather than as an empty
  // string.
  EXPECT_FALSE(std::get<capability::AccountUpdate>(*update).update.field);
  // These two values are built in C++ instead of being read, so the writer is checked without help
  // from the reader.
  EXPECT_EQ(json::write(WorkCapability{capability::Synthesize{}}), R"({"kind":"synthesize"})");
  EXPECT_EQ(json::write(WorkCapability{capability::CoordinatePublicDiscovery{7}}),
            R"({"kind":"coordinate_public_discovery","max_hops":7})");
}

// Only part of each message is compared here, unlike in the grant's refusal test, so the rows do
// not depend on the full variant lists.
TEST(WorkCapabilityJson, RefusedForms) {
  struct Row {
    std::string text;
    std::string message;  // a part the message must hold
  };
  // The first two rows are valid JSON but not objects. The row holding only `max_hops` shows that
  // the kind is not inferred from the other keys. The last row shows that `scope`, a key of other
  // kinds, is refused beside a kind that does not use it.
  const Row rows[] = {
      {R"("synthesize")", "internally tagged enum WorkCapability"},
      {R"(7)", "internally tagged enum WorkCapability"},
      {R"({"kind":"PublicSearch","scope":{"provider":"open_ai","model":"m","query":"q"}})", "unknown variant"},
      {R"({"kind":"browse"})", "unknown variant"},
      {R"({"max_hops":2})", "kind"},
      {R"({"kind":"coordinate_public_discovery"})", "missing field `max_hops`"},
      {R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"public_browse","scope":{"start_url":"https://a.example/","max_hops":1}})", "missing field `routes`"},
      {R"({"kind":"account_update","scope":{"tab":"01HZX3K5Q8M4N7P2R9S6T1V0WY","url":"u","origin":"o","account":"k"},)"
       R"("update":{"field":"f","to":"b"}})",
       "missing field `from`"},
      {R"({"kind":"coordinate_public_discovery","max_hops":1,"scope":{}})", "unknown field"},
  };
  for (const auto& row : rows) {
    const std::string got = refusal<WorkCapability>(row.text);
    EXPECT_NE(got.find(row.message), std::string::npos) << row.text << " -> " << got;
  }
}

TEST(WorkFieldUpdateJson, FieldIsLeftOutWhenNone) {
  expect_round_trip(R"({"from":"on","to":"off"})", WorkFieldUpdateV1{std::nullopt, "on", "off"});
  expect_round_trip(R"({"field":"Plan","from":"on","to":"off"})", WorkFieldUpdateV1{"Plan", "on", "off"});
  // An explicit null reads the same as a missing key. It is checked by reading only, because the
  // writer would leave the key out and the texts would differ.
  EXPECT_EQ(json::read<WorkFieldUpdateV1>(R"({"field":null,"from":"on","to":"off"})", json::work_conventions),
            (WorkFieldUpdateV1{std::nullopt, "on", "off"}));
}

TEST(WorkExecutionLimitsJson, NumbersInOrderAndRangesOfTheirWidths) {
  // 4294967295 is the largest u32 and 255 the largest u8, so one text covers both upper limits,
  // with zero as the lower one.
  expect_round_trip(
      R"({"model_tokens":4294967295,"cost_micro_usd":1000000,"operations":0,"timeout_seconds":60,"max_workers":255})",
      WorkExecutionLimits{4294967295u, 1000000, 0, 60, 255});
  // Each text breaks one field and keeps the rest valid. 4294967296 is one past the u32 limit and
  // must be refused rather than wrapped to 0.
  const char* bad[] = {
      R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":256})",
      R"({"model_tokens":4294967296,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})",
      R"({"model_tokens":1,"cost_micro_usd":-1,"operations":1,"timeout_seconds":1,"max_workers":1})",
      R"({"model_tokens":1,"cost_micro_usd":1,"operations":"5","timeout_seconds":1,"max_workers":1})",
      R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1.5,"max_workers":1})",
      R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1})",
  };
  // Listed in the order of the texts above, two to a line. A quoted number and a fraction are type
  // errors, while an integer out of range is a value error.
  const char* const messages[] = {
      "invalid value: integer `256`, expected u8",        "invalid value: integer `4294967296`, expected u32",
      "invalid value: integer `-1`, expected u32",        R"(invalid type: string "5", expected u32)",
      "invalid type: floating point `1.5`, expected u32", "missing field `max_workers`",
  };
  for (std::size_t at = 0; const char* text : bad)
    EXPECT_EQ(refusal<WorkExecutionLimits>(text), messages[at++]) << text;
}

TEST(WorkNodeExecutionSpecJson, ParentIsNullWhenNone) {
  const std::string limits =
      R"({"model_tokens":10,"cost_micro_usd":20,"operations":3,"timeout_seconds":40,"max_workers":1})";
  const std::string node = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
  WorkNodeExecutionSpec spec{*ids::WorkPlanNodeId::read_text(node), std::nullopt, capability::Synthesize{},
                             WorkExecutionLimits{10, 20, 3, 40, 1}};
  // An unset parent is written as null, whereas the unset optionals of a grant are left out.
  // Readers of this record can rely on the key being present.
  expect_round_trip(R"({"node":")" + node + R"(","parent":null,"capability":{"kind":"synthesize"},"limits":)" +
                        limits + "}",
                    spec);
  // Reading is more lenient than writing: a text without `parent` gives the same spec as one with
  // null.
  EXPECT_EQ(json::read<WorkNodeExecutionSpec>(
                R"({"node":")" + node + R"(","capability":{"kind":"synthesize"},)" + R"("limits":)" + limits + "}",
                json::work_conventions),
            spec);
  // Reuses the spec with a parent set, so this must stay after the two checks that expect none.
  spec.parent = *ids::WorkPlanNodeId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0X0");
  expect_round_trip(R"({"node":")" + node +
                        R"(","parent":"01HZX3K5Q8M4N7P2R9S6T1V0X0","capability":{"kind":"synthesize"},"limits":)" +
                        limits + "}",
                    spec);
  // `capability` has no such leniency: leaving it out is an error even when everything else is
  // valid.
  EXPECT_EQ(refusal<WorkNodeExecutionSpec>(R"({"node":")" + node + R"(","parent":null,"limits":)" + limits + "}"),
            "missing field `capability`");
}

TEST(WorkGrantRegistry, EntriesUnderTheirModules) {
  // Three types are added and sixteen paths are looked up below, so adding a type must also bring
  // in the types it refers to, such as the limits and the capability of a node spec.
  json::Registry r;
  r.add<WorkNodeExecutionSpec>();
  r.add<WorkAccountUseV1>();
  r.add<WorkPageAccountV1>();
  // Both checks cover the registry as a whole: no entry may refer to a type that is absent, and no
  // two may clash.
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  for (const char* path : {
           "nomvel_core::work::runtime::WorkNodeExecutionSpec", "nomvel_core::work::runtime::WorkExecutionLimits",
           "nomvel_core::work::runtime::WorkCapability", "nomvel_core::work::runtime::WorkBrowseScope",
           "nomvel_core::work::runtime::WorkBrowseRoute", "nomvel_core::work::runtime::WorkPublicDiscoveryScope",
           "nomvel_core::work::runtime::WorkAccountScope", "nomvel_core::work::runtime::WorkFieldUpdateV1",
           "nomvel_core::work::runtime::WorkAgentGrantV1", "nomvel_core::work::runtime::WorkAccountGrantV1",
           "nomvel_core::work::runtime::WorkAccountUseV1", "nomvel_core::work::runtime::WorkPageAccountV1",
           "nomvel_core::work::model::WorkModelRef", "nomvel_core::work::model::WorkModelProvider",
           "nomvel_core::work::search::WorkSearchProvider", "nomvel_core::ids::ItemId",
       }) {
    // Paths start with `nomvel_core`, which differs from the C++ namespace `nomvel::core`, so they
    // cannot be copied from the code as they stand.
    EXPECT_NE(r.find(path), nullptr) << path;
  }
  // The doc text is compared exactly, including its leading space and inner quotes.
  EXPECT_EQ(r.find("nomvel_core::work::runtime::WorkAccountUseV1")->doc,
            " One granted origin as the request uses it: \"Using your session on host\".");
}

}  // namespace
}  // namespace nomvel::core::work::runtime
