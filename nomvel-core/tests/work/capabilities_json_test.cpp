/*
 * Reads capabilities, agent grants and execution specifications from JSON, writes them back, and
 * compares the exact refusal messages. Rows go through shared helpers: a row with one text must be
 * written back as it was read, and a second text gives the written form where it differs. Marks
 * such as @LIMITS and $NODE stand for longer pieces that expand() puts in. Reading judges shape
 * and number types; the limits on the values belong to the separate check functions.
 */
#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/artifact_parts_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::runtime {
namespace work_capabilities_json_test {

using namespace test_ids;

TEST(WorkCapability, EachVariantReadsAndWritesBack) {
  // Some rows are readable but would not pass the checks, which shows where the line runs:
  // max_hops of 0 or 255 fits the 8-bit field, and an empty "from" is a proper string, although
  // check_capability refuses such values.
  expect_rows<WorkCapability>({
      {R"({"kind":"public_search","scope":{"provider":"open_ai","model":"m","query":"q"}})"},
      {R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":255})"},
      {R"({"kind":"public_discovery","scope":{"search_query":"best hiking boots","max_hops":0}})"},
      {R"({"kind":"coordinate_public_discovery","max_hops":4})"},
      {R"({"kind":"public_browse","scope":@BROWSE})"},
      {R"({"kind":"coordinate","scope":{"start_url":"https://a.example","routes":[],"max_hops":1}})"},
      {R"({"kind":"synthesize"})"},
      {R"({"kind":"account_read","scope":@ACCOUNT})"},
      {R"({"kind":"account_update","scope":@ACCOUNT,"update":{"from":"old","to":"new"}})"},
      {R"({"kind":"account_update","scope":@ACCOUNT,"update":{"field":"Subject","from":"","to":"x"}})"},
      {R"({"kind":"agent","grant":{"provider":"open_ai","model":"m","max_turns":1,"max_steps":2,"browse_hops":3}})"},
  });

  // A round trip compares texts and does not show which alternative was built, so the type is
  // looked at directly here.
  auto synthesize = json::read<WorkCapability>(R"({"kind":"synthesize"})", json::work_conventions);
  ASSERT_TRUE(synthesize);
  EXPECT_TRUE(std::holds_alternative<capability::Synthesize>(*synthesize));
  // The tag comes last and the fields are shuffled. The reader therefore has to keep the earlier
  // fields until it knows the kind.
  auto research = json::read<WorkCapability>(R"({"model":"m","max_hops":9,"provider":"browser",)"
                                             R"("kind":"coordinate_public_research"})",
                                             json::work_conventions);
  ASSERT_TRUE(research);
  EXPECT_EQ(*research,
            WorkCapability(capability::CoordinatePublicResearch{search::WorkSearchProvider::Browser, "m", 9}));
}

TEST(WorkCapability, Refusals) {
  // A variant without fields still has to be an object with its tag; the bare string "synthesize"
  // is refused. The value 256 is one above what the 8-bit field holds.
  expect_refused<WorkCapability>({
      {R"({"kind":"PublicSearch","scope":{"provider":"open_ai","model":"m","query":"q"}})",
       "unknown variant `PublicSearch`, expected one of `public_search`, `coordinate_public_research`, "
       "`public_discovery`, `coordinate_public_discovery`, `public_browse`, `coordinate`, `synthesize`, "
       "`account_read`, `account_update`, `agent`"},
      {R"({"scope":@BROWSE})", "missing field `kind`"},
      {R"("synthesize")", R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)"},
      {R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":256})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"coordinate_public_discovery"})", "missing field `max_hops`"},
      {R"({"kind":"account_read","scope":{"tab":"$TAB","url":"u","origin":"o"}})", "missing field `account`"},
  });
}

TEST(WorkAgentGrant, SmallestGrantAndFlags) {
  // These five keys are the ones a grant here is written with when nothing else is set.
  const std::string smallest = R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})";
  auto grant = json::read<WorkAgentGrantV1>(smallest, json::work_conventions);
  ASSERT_TRUE(grant);
  // Missing keys leave both flags false, both lists empty and the four optional parts unset.
  EXPECT_EQ(*grant, (WorkAgentGrantV1{false, search::WorkSearchProvider::OpenAi, "m", 8, 24, 2, {}, {}, false,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

  // The last row borrows a pointer into smallest, which stays valid because the string outlives
  // this call.
  expect_rows<WorkAgentGrantV1>({
      {smallest},
      {R"({"no_usage_charge":true,"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})"},
      {R"({"provider":"browser","model":"m","max_turns":8,"max_steps":24,"browse_hops":2,"folders":["/a","/b"],)"
       R"("accounts":[{"origin":"https://a.example","account":"x1","pages":4},)"
       R"({"origin":"https://b.example","account":"x2","tab":"$TAB","pages":1}],"private":true,"skill":"triage",)"
       R"("draft":"$ARTIFACT","search_fallback":{"provider":"native","model":"n"}})"},
      // Flags written as false and empty lists read back the same and are dropped.
      {R"({"no_usage_charge":false,"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2,)"
       R"("folders":[],"accounts":[],"private":false})",
       smallest.c_str()},
  });
  // The width of numbers inside the account list is checked as well. A page count of 256 fails
  // here as unreadable, while one that fits the byte but is too high is left to check_agent_grant.
  expect_refused<WorkAgentGrantV1>({
      {R"({"provider":"open_ai","model":"m","max_turns":256,"max_steps":1,"browse_hops":1})",
       "invalid value: integer `256`, expected u8"},
      {R"({"provider":"open_ai","model":"m","max_turns":1,"max_steps":1,"browse_hops":1,"accounts":[{)"
       R"("origin":"https://a.example","account":"x","pages":256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"provider":"open_ai","max_turns":1,"max_steps":1,"browse_hops":1})", "missing field `model`"},
      // The lead's model reference is read with its own fields: an unknown wire is refused.
      {R"({"provider":"open_ai","model":"m","max_turns":1,"max_steps":1,"browse_hops":1,)"
       R"("lead":{"provider":"open_ai","wire":"x","model":"m"}})",
       "unknown variant `x`, expected one of `open_ai_responses`, `anthropic_messages`, `gemini`, `chat_completions`"},
  });
}

TEST(WorkExecutionSpec, NodesLimitsAndOptionalKeys) {
  // Kept in a variable because the second row is read once more below to look at its values.
  const std::vector<Row> rows = {
      {R"({"plan_revision":"1","limits":@LIMITS,"nodes":[]})"},
      {R"({"plan_revision":"9","limits":{"model_tokens":4294967295,"cost_micro_usd":1000000,"operations":1,)"
       R"("timeout_seconds":1,"max_workers":255},"nodes":[{"node":"$NODE","parent":null,"capability":)"
       R"({"kind":"synthesize"},"limits":@LIMITS},{"node":"$NODE","parent":"$NODE","capability":)"
       R"({"kind":"coordinate_public_discovery","max_hops":1},"limits":@LIMITS}],"request":"Find a flat"})"},
      // A node without `parent` has none and writes it as null.
      {R"({"plan_revision":"1","limits":@LIMITS,"nodes":[{"node":"$NODE","capability":{"kind":"synthesize"},)"
       R"("limits":@LIMITS}]})",
       R"({"plan_revision":"1","limits":@LIMITS,"nodes":[{"node":"$NODE","parent":null,"capability":)"
       R"({"kind":"synthesize"},"limits":@LIMITS}]})"},
  };
  expect_rows<WorkExecutionSpec>(rows);

  // The row still holds its marks, so it must be expanded before it is JSON.
  auto spec = json::read<WorkExecutionSpec>(expand(rows[1].in), json::work_conventions);
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->nodes.size(), 2u);
  EXPECT_FALSE(spec->nodes[0].parent.has_value());
  // Both nodes carry the same id and the second names itself as its parent. Reading accepts that;
  // check_spec_against_plan is what refuses repeated nodes and self-parents.
  EXPECT_EQ(spec->nodes[1].parent, ids::WorkPlanNodeId::read_text(kNode).value());
  // 4,294,967,295 and 255 are the largest values of their 32-bit and 8-bit fields. The refusals
  // below go one higher.
  EXPECT_EQ(spec->limits, (WorkExecutionLimits{4294967295u, 1000000, 1, 1, 255}));
  EXPECT_EQ(spec->request, "Find a flat");
  EXPECT_FALSE(spec->context.has_value());

  // Replaces one limit in a text of otherwise good limits. For "max_workers":256 the key is cut
  // after the colon, found in the text, and everything from there up to the next comma or brace,
  // "max_workers":1, is replaced by the argument.
  auto limits = [](const char* field_and_value) {
    std::string text = R"({"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,"max_workers":1})";
    const std::string key = std::string(field_and_value).substr(0, std::string(field_and_value).find(':') + 1);
    const auto at = text.find(key);
    // The key must be one of the five in the text: with an unknown one the position is npos and
    // replace throws. A new value may contain a comma, since the end is searched in the old text.
    text.replace(at, text.find_first_of(",}", at) - at, field_and_value);
    return R"({"plan_revision":"1","limits":)" + text + R"(,"nodes":[]})";
  };
  // The revision is a string in JSON, and "0" is refused while reading, unlike a hop count of 0.
  expect_refused<WorkExecutionSpec>({
      {R"({"plan_revision":"1","limits":@LIMITS})", "missing field `nodes`"},
      {R"({"plan_revision":"1","nodes":[]})", "missing field `limits`"},
      {R"({"plan_revision":"0","limits":@LIMITS,"nodes":[]})", "invalid Work revision"},
      {limits(R"("max_workers":256)"), "invalid value: integer `256`, expected u8"},
      {limits(R"("model_tokens":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {limits(R"("operations":-1)"), "invalid value: integer `-1`, expected u32"},
      {limits(R"("timeout_seconds":"5")"), R"(invalid type: string "5", expected u32)"},
      // The context manifest is read with its own fields.
      {R"({"plan_revision":"1","limits":@LIMITS,"nodes":[],"context":{"version":1}})", "missing field `environment`"},
  });
}

}  // namespace
}  // namespace nomvel::core::work::runtime
