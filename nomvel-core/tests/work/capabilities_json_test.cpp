#include <gtest/gtest.h>

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/work/capabilities.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/pending_json.hpp"
#include "work/record_rows.hpp"

namespace nomvel::core::work::runtime {
namespace {

using namespace test_ids;

constexpr const char* kScope = R"({"start_url":"https://docs.example.org/a","routes":[{"origin":"https://docs.)"
                               R"(example.org","path_prefix":"/a"}],"max_hops":3})";
constexpr const char* kAccount = R"({"tab":"$TAB","url":"https://mail.example.com/inbox",)"
                                 R"("origin":"https://mail.example.com","account":"acct7"})";

std::string fill(std::string text) {
  const std::pair<const char*, const char*> parts[] = {{"SCOPE", kScope}, {"ACCOUNT", kAccount}};
  for (const auto& [name, value] : parts) {
    const std::string key = name;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
  }
  return expand(text);
}

TEST(WorkCapability, EachVariantReadsAndWritesBack) {
  const char* rows[] = {
      R"({"kind":"public_search","scope":{"provider":"open_ai","model":"m","query":"q"}})",
      R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":255})",
      R"({"kind":"public_discovery","scope":{"search_query":"best hiking boots","max_hops":0}})",
      R"({"kind":"coordinate_public_discovery","max_hops":4})",
      R"({"kind":"public_browse","scope":SCOPE})",
      R"({"kind":"coordinate","scope":{"start_url":"https://a.example","routes":[],"max_hops":1}})",
      R"({"kind":"synthesize"})",
      R"({"kind":"account_read","scope":ACCOUNT})",
      R"({"kind":"account_update","scope":ACCOUNT,"update":{"from":"old","to":"new"}})",
      R"({"kind":"account_update","scope":ACCOUNT,"update":{"field":"Subject","from":"","to":"x"}})",
      R"({"kind":"agent","grant":{"provider":"open_ai","model":"m","max_turns":1,"max_steps":2,"browse_hops":3}})",
  };
  for (const char* row : rows) EXPECT_EQ(rewrite<WorkCapability>(fill(row)), fill(row)) << row;

  auto synthesize = json::read<WorkCapability>(R"({"kind":"synthesize"})");
  ASSERT_TRUE(synthesize);
  EXPECT_TRUE(std::holds_alternative<capability::Synthesize>(*synthesize));
  auto research = json::read<WorkCapability>(R"({"model":"m","max_hops":9,"provider":"browser",)"
                                             R"("kind":"coordinate_public_research"})");
  ASSERT_TRUE(research);
  EXPECT_EQ(*research, WorkCapability(capability::CoordinatePublicResearch{search::WorkSearchProvider::Browser, "m", 9}));
}

TEST(WorkCapability, Refusals) {
  const std::pair<const char*, const char*> rows[] = {
      {R"({"kind":"PublicSearch","scope":{"provider":"open_ai","model":"m","query":"q"}})",
       "unknown variant `PublicSearch`, expected one of `public_search`, `coordinate_public_research`, "
       "`public_discovery`, `coordinate_public_discovery`, `public_browse`, `coordinate`, `synthesize`, "
       "`account_read`, `account_update`, `agent`"},
      {R"({"scope":SCOPE})", "missing field `kind`"},
      {R"("synthesize")", R"(invalid type: string "synthesize", expected internally tagged enum WorkCapability)"},
      {R"({"kind":"coordinate_public_research","provider":"native","model":"m","max_hops":256})", nullptr},
      {R"({"kind":"coordinate_public_discovery"})", "missing field `max_hops`"},
      {R"({"kind":"account_read","scope":{"tab":"$TAB","url":"u","origin":"o"}})", "missing field `account`"},
  };
  for (const auto& [row, message] : rows) {
    const std::string got = refusal<WorkCapability>(fill(row));
    if (message) {
      EXPECT_EQ(got, message) << row;
    } else {
      EXPECT_NE(got, "(read)") << row;
    }
  }
}

TEST(WorkAgentGrant, SmallestGrantAndFlags) {
  const std::string smallest = R"({"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})";
  auto grant = json::read<WorkAgentGrantV1>(smallest);
  ASSERT_TRUE(grant);
  EXPECT_EQ(*grant, (WorkAgentGrantV1{false, search::WorkSearchProvider::OpenAi, "m", 8, 24, 2, {}, {}, false,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(json::write(*grant), smallest);

  const char* rows[] = {
      R"({"no_usage_charge":true,"provider":"open_ai","model":"m","max_turns":8,"max_steps":24,"browse_hops":2})",
      R"({"provider":"browser","model":"m","max_turns":8,"max_steps":24,"browse_hops":2,"folders":["/a","/b"],)"
      R"("accounts":[{"origin":"https://a.example","account":"x1","pages":4},)"
      R"({"origin":"https://b.example","account":"x2","tab":"$TAB","pages":1}],"private":true,"skill":"triage",)"
      R"("draft":"$ARTIFACT","search_fallback":{"provider":"native","model":"n"}})",
  };
  for (const char* row : rows) EXPECT_EQ(rewrite<WorkAgentGrantV1>(row), expand(row)) << row;

  // Flags written as false and empty lists read back the same and are dropped.
  EXPECT_EQ(rewrite<WorkAgentGrantV1>(R"({"no_usage_charge":false,"provider":"open_ai","model":"m","max_turns":8,)"
                                      R"("max_steps":24,"browse_hops":2,"folders":[],"accounts":[],"private":false})"),
            smallest);
  EXPECT_NE(refusal<WorkAgentGrantV1>(R"({"provider":"open_ai","model":"m","max_turns":256,"max_steps":1,)"
                                      R"("browse_hops":1})"),
            "(read)");
  EXPECT_EQ(refusal<WorkAgentGrantV1>(R"({"provider":"open_ai","max_turns":1,"max_steps":1,"browse_hops":1})"),
            "missing field `model`");
  // The lead's model reference declares its fields elsewhere.
  EXPECT_EQ(refusal<WorkAgentGrantV1>(R"({"provider":"open_ai","model":"m","max_turns":1,"max_steps":1,)"
                                      R"("browse_hops":1,"lead":{"provider":"open_ai","wire":"x","model":"m"}})"),
            "WorkModelRef cannot be read yet");
}

TEST(WorkExecutionSpec, NodesLimitsAndOptionalKeys) {
  const char* limits = R"({"model_tokens":1,"cost_micro_usd":1000000,"operations":1,"timeout_seconds":1,)"
                       R"("max_workers":255})";
  auto with = [&](std::string text) {
    for (auto at = text.find("LIM"); at != std::string::npos; at = text.find("LIM")) text.replace(at, 3, limits);
    return expand(text);
  };
  const std::pair<const char*, const char*> rows[] = {
      {R"({"plan_revision":"1","limits":LIM,"nodes":[]})", nullptr},
      {R"({"plan_revision":"9","limits":LIM,"nodes":[{"node":"$NODE","parent":null,"capability":{"kind":"synthesize"},)"
       R"("limits":LIM},{"node":"$NODE","parent":"$NODE","capability":{"kind":"coordinate_public_discovery",)"
       R"("max_hops":1},"limits":LIM}],"request":"Find a flat"})",
       nullptr},
      // A node without `parent` has none and writes it as null.
      {R"({"plan_revision":"1","limits":LIM,"nodes":[{"node":"$NODE","capability":{"kind":"synthesize"},"limits":LIM}]})",
       R"({"plan_revision":"1","limits":LIM,"nodes":[{"node":"$NODE","parent":null,"capability":{"kind":"synthesize"},)"
       R"("limits":LIM}]})"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(rewrite<WorkExecutionSpec>(with(in)), with(out ? out : in)) << in;
  }

  const std::pair<const char*, const char*> refusals[] = {
      {R"({"plan_revision":"1","limits":LIM})", "missing field `nodes`"},
      {R"({"plan_revision":"1","nodes":[]})", "missing field `limits`"},
      {R"({"plan_revision":"0","limits":LIM,"nodes":[]})", nullptr},
      {R"({"plan_revision":"1","limits":{"model_tokens":1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,)"
       R"("max_workers":256},"nodes":[]})",
       nullptr},
      {R"({"plan_revision":"1","limits":{"model_tokens":4294967296,"cost_micro_usd":1,"operations":1,)"
       R"("timeout_seconds":1,"max_workers":1},"nodes":[]})",
       nullptr},
      {R"({"plan_revision":"1","limits":{"model_tokens":-1,"cost_micro_usd":1,"operations":1,"timeout_seconds":1,)"
       R"("max_workers":1},"nodes":[]})",
       nullptr},
      {R"({"plan_revision":"1","limits":{"model_tokens":"5","cost_micro_usd":1,"operations":1,"timeout_seconds":1,)"
       R"("max_workers":1},"nodes":[]})",
       nullptr},
      {R"({"plan_revision":"1","limits":LIM,"nodes":[],"context":{"version":1}})",
       "WorkContextDisclosureV1 cannot be read yet"},
  };
  for (const auto& [row, message] : refusals) {
    const std::string got = refusal<WorkExecutionSpec>(with(row));
    if (message) {
      EXPECT_EQ(got, message) << row;
    } else {
      EXPECT_NE(got, "(read)") << row;
    }
  }

  auto spec = json::read<WorkExecutionSpec>(with(rows[1].first));
  ASSERT_TRUE(spec);
  ASSERT_EQ(spec->nodes.size(), 2u);
  EXPECT_FALSE(spec->nodes[0].parent.has_value());
  EXPECT_EQ(spec->nodes[1].parent, ids::WorkPlanNodeId::read_text(kNode).value());
  EXPECT_EQ(spec->limits.max_workers, 255);
  EXPECT_EQ(spec->request, "Find a flat");
}

}  // namespace
}  // namespace nomvel::core::work::runtime
