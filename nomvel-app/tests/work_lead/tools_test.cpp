/*
 * Checks how provider tools are merged behind an existing tool list, and how a run's tool sets
 * keep their fixed places. ListingProvider describes each tool by its own tag, so the merged list
 * shows which provider a tool came from. ProviderList sets two such providers in a fixed order
 * with one name in common and lends its run handle to the listings. The last test starts from
 * RunToolSets instead and drives a call to an unfilled place on an io_context.
 */
#include "nomvel/app/work_lead/tools.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/prompt.hpp"
#include "nomvel/app/work_lead/run.hpp"

namespace lead_tools_test {

using namespace nomvel::app::work_lead;
using nomvel::agentic::provider_transport::LeadToolCall;
namespace ids = nomvel::core::work::ids;
using nlohmann::json;

// Lists the tools it was built with, for every caller, and notes who asked.
class ListingProvider final : public LeadToolProvider {
 public:
  ListingProvider(std::string tag, std::vector<std::string> names) : tag_(std::move(tag)), names_(std::move(names)) {}

  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle&) override {
    asked.push_back(caller);
    std::vector<ToolSpec> tools;
    // The tag goes in as the description, the one trace of its provider that a merged spec still
    // carries.
    for (const std::string& name : names_) tools.push_back(tool_spec(name, tag_, json::object()));
    return tools;
  }
  asio::awaitable<ToolCallResult> call(LeadToolCall, std::shared_ptr<WorkRunHandle>) override {
    co_return tool_error_result("not served here");
  }

  std::vector<ToolCallerKind> asked;

 private:
  std::string tag_;
  std::vector<std::string> names_;
};

struct ProviderList {
  std::shared_ptr<ListingProvider> blocks =
      std::make_shared<ListingProvider>("blocks", std::vector<std::string>{"read_block", "revise_block"});
  // read_block is offered by blocks too, which comes first in providers, so the copy from here is
  // the one dropped. finish clashes only when the list already holds one.
  std::shared_ptr<ListingProvider> personal =
      std::make_shared<ListingProvider>("personal", std::vector<std::string>{"read_block", "recall", "finish"});
  // Members are initialised in declaration order, so this line has to stay below blocks and
  // personal or it would copy pointers not yet set.
  std::vector<std::shared_ptr<LeadToolProvider>> providers{blocks, personal};
  WorkRunHandle run{ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(),
                    "reply", nomvel::core::work::WorkOutputReview::Mechanical, nullptr};
};

std::vector<std::string> names_with_origin(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> names;
  // Eight characters hold the longest tag, "personal", whole, and substr stops early for shorter
  // ones such as "blocks".
  for (const ToolSpec& tool : tools) names.push_back(tool.name + "/" + tool.description.substr(0, 8));
  return names;
}

TEST(AppendProviderTools, AnEarlierToolOfTheSameNameStays) {
  ProviderList list;
  std::vector<ToolSpec> tools = {tool_spec("finish", "catalog", json::object())};
  append_provider_tools(tools, list.providers, ToolCallerKind::Lead, list.run);
  // From blocks both tools are added; from personal read_block and finish are already taken, which
  // leaves recall. The order is the old list first, then provider by provider.
  EXPECT_EQ(names_with_origin(tools), (std::vector<std::string>{"finish/catalog", "read_block/blocks",
                                                                "revise_block/blocks", "recall/personal"}));
}

TEST(AppendProviderTools, AfterTheLeadCatalogue) {
  ProviderList list;
  std::vector<ToolSpec> tools = lead_tool_catalog();
  append_provider_tools(tools, list.providers, ToolCallerKind::Lead, list.run);
  // The providers offer five tools in all; the second read_block and the finish already in the
  // catalogue drop out, which leaves three.
  ASSERT_EQ(tools.size(), kLeadToolCount + 3);
  EXPECT_EQ(tools[kLeadToolCount - 1].name, "finish");
  // The provider's finish has empty parameters, so filled ones show that the catalogue's entry is
  // the one kept.
  EXPECT_FALSE(tools[kLeadToolCount - 1].parameters.empty());
  EXPECT_EQ(tools[kLeadToolCount].name, "read_block");
  for (const ToolSpec& tool : tools) EXPECT_FALSE(tool.strict) << tool.name;
}

TEST(AppendProviderTools, EachProviderIsAskedForTheCallerGiven) {
  for (const ToolCallerKind caller : {ToolCallerKind::Browser, ToolCallerKind::Computer, ToolCallerKind::Connection,
                                      ToolCallerKind::Research, ToolCallerKind::Lead}) {
    // A new list for each caller starts with an empty asked, so the comparison below also proves
    // that each provider was asked exactly once.
    ProviderList list;
    std::vector<ToolSpec> tools;
    append_provider_tools(tools, list.providers, caller, list.run);
    EXPECT_EQ(list.blocks->asked, std::vector<ToolCallerKind>{caller});
    EXPECT_EQ(list.personal->asked, std::vector<ToolCallerKind>{caller});
  }
}

TEST(RunToolSets, EachListKeepsItsPlacesWithEmptyStandIns) {
  ProviderList list;
  RunToolSets sets;
  sets.personal_tools = list.personal;
  sets.connection_tools = list.blocks;
  const auto lead = lead_tool_sets(sets);
  ASSERT_EQ(lead.size(), 3u);
  // Shared pointers compare by address, so this holds only for the very provider that was set.
  EXPECT_EQ(lead[1], list.personal);
  const auto parts = part_tool_sets(sets);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], list.blocks);
  // The places no provider fills offer nothing and refuse a call by the tool's name.
  for (const auto& stand_in : {lead[0], lead[2], parts[0]}) {
    ASSERT_NE(stand_in, nullptr);
    EXPECT_TRUE(stand_in->tools(ToolCallerKind::Lead, list.run).empty());
    EXPECT_TRUE(stand_in->part_tools(ToolCallerKind::Computer, list.run, std::nullopt).empty());
  }
  asio::io_context io;
  std::optional<ToolCallResult> refused;
  // The refusal is reached without a run handle, hence the null. blocks does list read_block, but
  // this place is not filled by it.
  asio::co_spawn(io, lead[0]->call(LeadToolCall{"c1", "read_block", json::object()}, nullptr),
                 [&](std::exception_ptr failure, ToolCallResult result) {
                   EXPECT_EQ(failure, nullptr);
                   refused = std::move(result);
                 });
  io.run();
  // refused is still empty if the handler never ran, and an empty optional does not equal a
  // result, so this also proves completion.
  EXPECT_EQ(refused, tool_error_result("read_block is not a tool"));
}

}  // namespace lead_tools_test
