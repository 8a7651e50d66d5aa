#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace schema_once_test
