#include "nomvel/app/work_lead/tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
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
  std::shared_ptr<ListingProvider> personal =
      std::make_shared<ListingProvider>("personal", std::vector<std::string>{"read_block", "recall", "finish"});
  std::vector<std::shared_ptr<LeadToolProvider>> providers{blocks, personal};
  WorkRunHandle run{ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(), ids::WorkPlanNodeId::generate(),
                    "reply", nomvel::core::work::WorkOutputReview::Mechanical, nullptr};
};

std::vector<std::string> names_with_origin(const std::vector<ToolSpec>& tools) {
  std::vector<std::string> names;
  for (const ToolSpec& tool : tools) names.push_back(tool.name + "/" + tool.description.substr(0, 8));
  return names;
}

TEST(AppendProviderTools, AnEarlierToolOfTheSameNameStays) {
  ProviderList list;
  std::vector<ToolSpec> tools = {tool_spec("finish", "catalog", json::object())};
  append_provider_tools(tools, list.providers, ToolCallerKind::Lead, list.run);
  EXPECT_EQ(names_with_origin(tools), (std::vector<std::string>{"finish/catalog", "read_block/blocks",
                                                                "revise_block/blocks", "recall/personal"}));
}

TEST(AppendProviderTools, AfterTheLeadCatalogue) {
  ProviderList list;
  std::vector<ToolSpec> tools = lead_tool_catalog();
  append_provider_tools(tools, list.providers, ToolCallerKind::Lead, list.run);
  ASSERT_EQ(tools.size(), kLeadToolCount + 3);
  EXPECT_EQ(tools[kLeadToolCount - 1].name, "finish");
  EXPECT_FALSE(tools[kLeadToolCount - 1].parameters.empty());
  EXPECT_EQ(tools[kLeadToolCount].name, "read_block");
  for (const ToolSpec& tool : tools) EXPECT_FALSE(tool.strict) << tool.name;
}

TEST(AppendProviderTools, EachProviderIsAskedForTheCallerGiven) {
  for (const ToolCallerKind caller : {ToolCallerKind::Browser, ToolCallerKind::Computer, ToolCallerKind::Connection,
                                      ToolCallerKind::Research, ToolCallerKind::Lead}) {
    ProviderList list;
    std::vector<ToolSpec> tools;
    append_provider_tools(tools, list.providers, caller, list.run);
    EXPECT_EQ(list.blocks->asked, std::vector<ToolCallerKind>{caller});
    EXPECT_EQ(list.personal->asked, std::vector<ToolCallerKind>{caller});
  }
}

}  // namespace lead_tools_test
