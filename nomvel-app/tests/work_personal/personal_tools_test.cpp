#include "nomvel/app/work_personal/personal_tools.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel_test_paths.hpp"

namespace nomvel::app::work_personal {
namespace {

using work_lead::ToolCallerKind;

std::string personal_tools_golden() {
  const std::string path = std::string(NOMVEL_SOURCE_DIR) + "/tests/data/work_personal/personal_tools.json";
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reviewed file holds the eight tools in catalogue order, each schema written compactly with its members in
// ascending order, as the model receives it; `strict` is off on every one.
TEST(PersonalTools, TheLeadOutsideAPrivateRunIsOfferedTheEightToolsExactlyAsReviewed) {
  const auto tools = personal_tools(ToolCallerKind::Lead, false);
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& tool : tools) {
    EXPECT_FALSE(tool.strict) << tool.name;
    listed.push_back({{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}});
  }
  EXPECT_EQ(listed.dump(), personal_tools_golden());
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(tools[6].parameters.dump(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
}

TEST(PersonalTools, NoOtherCallerAndNoPrivateRunIsOfferedAny) {
  for (const auto caller : {ToolCallerKind::Browser, ToolCallerKind::Computer, ToolCallerKind::Connection,
                            ToolCallerKind::Research}) {
    EXPECT_TRUE(personal_tools(caller, false).empty()) << static_cast<int>(caller);
  }
  EXPECT_TRUE(personal_tools(ToolCallerKind::Lead, true).empty());
}

}  // namespace
}  // namespace nomvel::app::work_personal
