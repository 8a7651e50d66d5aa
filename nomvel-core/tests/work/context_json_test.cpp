/*
 * Pins the JSON text of a context selection, a context disclosure and an execution spec, key for
 * key. Accepted forms go to expect_round_trip as a text and the value it stands for, first bare
 * and then with optional keys set; refused forms go to refusal, whose message must equal the
 * expected one exactly. Expected messages sit in arrays parallel to the bad texts and are matched
 * by position alone, so a row and its message must be added or moved together. The last test looks
 * the types up in the registry by module name.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/context.hpp"
#include "nomvel/json/registry.hpp"
#include "work/json_rows.hpp"

namespace nomvel::core::work {
namespace work_context_json_test {

using namespace context;

using test_support::expect_round_trip;
using test_support::kRead;
using test_support::refusal;
// The two identifiers differ only in their last character, so a text that carries one in place of
// the other still fails the comparison.
const std::string kEnv = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
const std::string kElement = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The result of read_text is dereferenced unchecked here and in element(), so both constants must
// stay texts that read as identifiers.
ids::WorkEnvironmentId env() { return *ids::WorkEnvironmentId::read_text(kEnv); }
ids::WorkElementId element() { return *ids::WorkElementId::read_text(kElement); }

TEST(WorkContextSelectionJson, ConsentsAreWrittenOnlyWhenGiven) {
  // With no items and both flags false, `items` is still written as `[]`, while `tabs` and
  // `blocks` are left out.
  WorkContextSelectionV1 selection{env(), {}, false, false};
  expect_round_trip(R"({"environment":")" + kEnv + R"(","items":[]})", selection);

  selection.items = {{element(), "17"}};
  selection.tabs = true;
  expect_round_trip(R"({"environment":")" + kEnv + R"(","items":[{"element":")" + kElement +
                        R"(","revision":"17"}],"tabs":true})",
                    selection);
  // The flags are set one at a time, so writing one under the other's key would show.
  selection.tabs = false;
  selection.blocks = true;
  expect_round_trip(R"({"environment":")" + kEnv + R"(","items":[{"element":")" + kElement +
                        R"(","revision":"17"}],"blocks":true})",
                    selection);

  // Ends after the closing quote of the identifier, with the object still open: each row that uses
  // it adds its own comma, keys and closing brace.
  const std::string head = R"({"environment":")" + kEnv + R"(")";
  const char* const messages[] = {
      "missing field `environment`",
      "missing field `items`",
      "missing field `revision`",
      "invalid type: integer `17`, expected a string",
      "unknown field `title`, expected `element` or `revision`",
      R"(invalid type: string "true", expected a boolean)",
  };
  // `at` moves on once per row, and nothing checks it against the length of `messages`, so there
  // must be at least as many messages as rows.
  for (std::size_t at = 0; const std::string& bad : {
                               // The explicit std::string is needed: this row is a bare literal
                               // while the others are string sums, and the list's element type can
                               // only be deduced when all its entries have one type.
                               std::string(R"({"items":[]})"),
                               head + "}",
                               head + R"(,"items":[{"element":")" + kElement + R"("}]})",
                               head + R"(,"items":[{"element":")" + kElement + R"(","revision":17}]})",
                               head + R"(,"items":[{"element":")" + kElement + R"(","revision":"1","title":"x"}]})",
                               head + R"(,"items":[],"tabs":"true"})",
                           }) {
    EXPECT_EQ(refusal<WorkContextSelectionV1>(bad), messages[at++]) << bad;
  }
}

// `extra` lands just before the closing brace, so it has to start with its own comma. It serves a
// valid key (`implicit`) as well as an unknown one (`body`) and a repeated one (`bytes`).
std::string item_json(const std::string& extra = "") {
  return R"({"element":")" + kElement + R"(","kind":"decision","title":"Choice","revision":"r1","digest":")" +
         kDigest + R"(","bytes":0,"truncated":false,"visibility":"private")" + extra + "}";
}

TEST(WorkContextDisclosureJson, ManifestKeysAndDefaults) {
  // Has to agree with item_json() value by value. The last false is `implicit`, which the plain
  // item text does not carry.
  WorkContextItemV1 item{element(), WorkContextItemKind::Decision, "Choice", "r1", kDigest, 0, false,
                         WorkContextVisibility::Private, false};
  // The revision is built from the number 42 but appears in JSON as the string "42", whereas
  // `version` and `total_bytes` stay numbers.
  WorkContextDisclosureV1 d{1, env(), *WorkRevision::from_value(42), WorkContextPurpose::PublicRead, {item}, 0, {},
                            false};
  const std::string head = R"({"version":1,"environment":")" + kEnv +
                           R"(","environment_revision":"42","purpose":"public_read","items":[)";
  expect_round_trip(head + item_json() + R"(],"total_bytes":0})", d);

  d.items[0].implicit = true;
  // One tab of each sort: Mail is signed in and gets `signed_in`, Doc is not and has no such key.
  d.tabs = std::vector<WorkContextTabV1>{{"Mail", "mail.example", "/inbox", true}, {"Doc", "d.example", "/", false}};
  d.blocks = true;
  d.purpose = WorkContextPurpose::Agent;
  // The largest u32, which must survive unchanged; RefusedForms covers the next number up,
  // 4294967296.
  d.total_bytes = 4294967295u;
  expect_round_trip(R"({"version":1,"environment":")" + kEnv +
                        R"(","environment_revision":"42","purpose":"agent","items":[)" +
                        item_json(R"(,"implicit":true)") +
                        R"(],"total_bytes":4294967295,"tabs":[{"title":"Mail","host":"mail.example","path":"/inbox",)"
                        R"("signed_in":true},{"title":"Doc","host":"d.example","path":"/"}],"blocks":true})",
                    d);
}

TEST(WorkContextDisclosureJson, RefusedForms) {
  // Ends with a comma, so each row goes on directly with a key. `rest` supplies an empty item
  // list, a zero total and the closing brace for rows whose error comes earlier.
  const std::string head = R"({"version":1,"environment":")" + kEnv + R"(",)";
  const std::string rest = R"("items":[],"total_bytes":0})";
  // Apart from its one error each row is otherwise complete, so the message can only be about that
  // error.
  const std::string rows[] = {
      head + R"("environment_revision":42,"purpose":"planning",)" + rest,
      head + R"("environment_revision":"42","purpose":"PublicRead",)" + rest,
      head + R"("environment_revision":"42","purpose":"reading",)" + rest,
      head + R"("environment_revision":"42","purpose":"planning","items":[],"total_bytes":-1})",
      head + R"("environment_revision":"42","purpose":"planning","items":[],"total_bytes":"0"})",
      head + R"("environment_revision":"42","purpose":"planning","items":[],"total_bytes":4294967296})",
      head + R"("environment_revision":"42","purpose":"planning","items":[]})",
      head + R"("environment_revision":"42","purpose":"planning","items":[],"total_bytes":0,"extra":1})",
      head + R"("environment_revision":"42","purpose":"planning","items":[)" + item_json(R"(,"body":"x")") +
          R"(],"total_bytes":0})",
      head + R"("environment_revision":"42","purpose":"planning","items":[)" + item_json(R"(,"bytes":1)") +
          R"(],"total_bytes":0})",
      head + R"("environment_revision":"42","purpose":"planning","items":[],"total_bytes":0,)" +
          R"("tabs":[{"title":"t","host":"h","path":"/","query":"q"}]})",
  };
  // A number out of range (-1 or 4294967296) is an invalid value, while the string "0" is an
  // invalid type, even though its digits would fit. The parentheses hold split literals together
  // as one array entry.
  const char* const messages[] = {
      "invalid type: integer `42`, expected a string",
      "unknown variant `PublicRead`, expected one of `planning`, `public_read`, `agent`",
      "unknown variant `reading`, expected one of `planning`, `public_read`, `agent`",
      "invalid value: integer `-1`, expected u32",
      R"(invalid type: string "0", expected u32)",
      "invalid value: integer `4294967296`, expected u32",
      "missing field `total_bytes`",
      ("unknown field `extra`, expected one of `version`, `environment`, `environment_revision`, `purpose`, `items`, "
       "`total_bytes`, `tabs`, `blocks`"),
      ("unknown field `body`, expected one of `element`, `kind`, `title`, `revision`, `digest`, `bytes`, `truncated`, "
       "`visibility`, `implicit`"),
      "duplicate field `bytes`",
      "unknown field `query`, expected one of `title`, `host`, `path`, `signed_in`",
  };
  for (std::size_t at = 0; const auto& text : rows)
    EXPECT_EQ(refusal<WorkContextDisclosureV1>(text), messages[at++]) << text;

  // Covers a wrong case, a plural, and `public`, which is a word of the visibility enum and not of
  // this one.
  const char* const kind_messages[] = {
      ("unknown variant `Note`, expected one of `note`, `task`, `object`, `tab`, `objective`, `artifact`, `subject`, "
       "`finding`, `source`, `decision`"),
      ("unknown variant `notes`, expected one of `note`, `task`, `object`, `tab`, `objective`, `artifact`, `subject`, "
       "`finding`, `source`, `decision`"),
      ("unknown variant `public`, expected one of `note`, `task`, `object`, `tab`, `objective`, `artifact`, `subject`, "
       "`finding`, `source`, `decision`"),
  };
  // The raw strings include the JSON quotes, so each entry is a complete document holding one
  // string.
  for (std::size_t at = 0; const char* kind : {R"("Note")", R"("notes")", R"("public")"}) {
    EXPECT_EQ(refusal<WorkContextItemKind>(kind), kind_messages[at++]) << kind;
  }
  // The text just refused as an item kind reads here as a visibility. With only two variants the
  // message says "expected `a` or `b`" without "one of".
  EXPECT_EQ(json::read<WorkContextVisibility>(R"("public")", json::work_conventions), WorkContextVisibility::Public);
  EXPECT_EQ(refusal<WorkContextVisibility>(R"("Private")"),
            "unknown variant `Private`, expected `public` or `private`");
}

TEST(WorkExecutionSpecJson, OptionalKeysAndRefusals) {
  const std::string limits =
      R"({"model_tokens":1000,"cost_micro_usd":1000000,"operations":8,"timeout_seconds":600,"max_workers":2})";
  // A node without a parent is written with `parent` as null, unlike the spec's `context` and
  // `request`, which disappear when unset.
  const std::string node = R"({"node":")" + kElement + R"(","parent":null,"capability":{"kind":"synthesize"},)" +
                           R"("limits":)" + limits + "}";
  runtime::WorkExecutionSpec spec;
  spec.plan_revision = *WorkRevision::from_value(7);
  // Follows the key order of the `limits` text, and must be set before the nodes, since the node
  // below copies spec.limits.
  spec.limits = {1000, 1000000, 8, 600, 2};
  spec.nodes = {{*ids::WorkPlanNodeId::read_text(kElement), std::nullopt, runtime::capability::Synthesize{},
                 spec.limits}};
  // Left without its closing brace so that the second round trip can append `context` and
  // `request` after the nodes.
  const std::string bare = R"({"plan_revision":"7","limits":)" + limits + R"(,"nodes":[)" + node + "]";
  expect_round_trip(bare + "}", spec);

  spec.context = WorkContextDisclosureV1{1, env(), *WorkRevision::from_value(3), WorkContextPurpose::Planning,
                                         {}, 0, {}, true};
  spec.request = "Compare the two offers";
  expect_round_trip(bare + R"(,"context":{"version":1,"environment":")" + kEnv +
                        R"(","environment_revision":"3","purpose":"planning","items":[],"total_bytes":0,)"
                        R"("blocks":true},"request":"Compare the two offers"})",
                    spec);

  const char* const messages[] = {
      "missing field `nodes`",
      "invalid type: integer `7`, expected a string",
      "unknown field `extra`, expected one of `plan_revision`, `limits`, `nodes`, `context`, `request`",
  };
  // In the last row a null `request` comes before the unknown key, and the message names `extra`,
  // not the null.
  for (std::size_t at = 0;
       const std::string& bad : {
           R"({"plan_revision":"7","limits":)" + limits + "}",
           R"({"plan_revision":7,"limits":)" + limits + R"(,"nodes":[]})",
           R"({"plan_revision":"7","limits":)" + limits + R"(,"nodes":[],"request":null,"extra":0})",
       }) {
    EXPECT_EQ(refusal<runtime::WorkExecutionSpec>(bad), messages[at++]) << bad;
  }
  EXPECT_EQ(refusal<runtime::WorkExecutionSpec>(R"({"plan_revision":"7","limits":)" + limits + "}"),
            "missing field `nodes`");
}

TEST(WorkContextRegistry, EntriesUnderTheContextModule) {
  // Only two types are added. The disclosure, item, tab and enum names looked up below have to
  // arrive through the types that refer to them, and no reference may be left without an entry.
  json::Registry r;
  r.add<WorkContextSelectionV1>();
  r.add<runtime::WorkExecutionSpec>();
  EXPECT_TRUE(r.dangling_references().empty());
  EXPECT_TRUE(r.conflicts().empty());
  for (const char* name : {"WorkContextSelectionV1", "WorkContextSelectionItem", "WorkContextDisclosureV1",
                           "WorkContextItemV1", "WorkContextItemKind", "WorkContextVisibility", "WorkContextTabV1",
                           "WorkContextPurpose"}) {
    // Registry names are made of `nomvel_core` and module names, not C++ namespaces: these types
    // are used here without a `context` namespace in the test's own spelling, yet are filed under
    // `work::context`.
    EXPECT_NE(r.find(std::string("nomvel_core::work::context::") + name), nullptr) << name;
  }
  EXPECT_NE(r.find("nomvel_core::work::runtime::WorkExecutionSpec"), nullptr);
}

}  // namespace
}  // namespace nomvel::core::work
