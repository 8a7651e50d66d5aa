#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/tool_schemas.hpp"

namespace schema_once_test {

using namespace nomvel::agentic::agent_protocol;

// Eight threads ask for every shared schema at once; each must see the one object the first build made.
TEST(SchemaOnce, EightFirstCallersShareOneBuild) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::vector<const nlohmann::json*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int form = 3; form >= 0; --form) seen[t].push_back(&act_schema(static_cast<ActSchemaForm>(form)));
      for (std::uint8_t extra = 0; extra < kExtraSchemaCount; ++extra) {
        seen[t].push_back(&extra_schema(static_cast<ExtraSchema>(extra)));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_FALSE(act_schema(ActSchemaForm::Site).empty());
}

// The profile lists and the extra definitions a turn borrows: one build each, whichever of eight threads comes first.
TEST(SchemaOnce, EightFirstTurnsShareTheToolLists) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<std::vector<const void*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int profile = kBrowserToolProfileCount - 1; profile >= 0; --profile) {
        ModelRoute route;
        route.tool_profile = static_cast<BrowserToolProfile>(profile);
        route.read_offered = route.fill_form_offered = route.snapshot_offered = route.screenshot_offered =
            route.wait_offered = route.hand_over_offered = route.back_known = route.back_possible = true;
        const auto& list = browser_tools_for_profile(route);
        seen[t].push_back(&list);
        for (const OfferedTool& tool : assemble_turn_tools(route, list)) seen[t].push_back(tool.definition);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace schema_once_test
