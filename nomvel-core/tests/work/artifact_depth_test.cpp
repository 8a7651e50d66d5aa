// A text nested far past the budget is refused on every road without following it down: run on a thread whose
// stack a recursive read of it would overflow.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/base/thread.hpp"
#include "nomvel/core/notes.hpp"
#include "road_rows.hpp"

namespace nomvel::core::work {
namespace artifact_depth_test {

using namespace test_roads;

// An eighth of the usual eight megabytes: room for the deepest read the budget lets through, sanitized.
constexpr std::size_t kSmallStack = 1u << 20;

void on_small_stack(std::move_only_function<void()> body) {
  auto thread = base::Thread::start("deep-read", std::move(body), base::ThreadOptions{kSmallStack});
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join_until(base::Clock::time_point::max()));
}

TEST(ArtifactDepth, ADeepTextIsRefusedOnEveryRoad) {
  on_small_stack([] {
    constexpr std::size_t kDepth = 100'000;
    std::string nodes;
    for (std::size_t i = 0; i < kDepth; ++i) nodes += R"({"type":"p","content":[)";
    for (std::size_t i = 0; i < kDepth; ++i) nodes += "]}";
    const std::string document =
        R"({"kind":"document","paragraphs":[],"formatted":{"version":1,"document":)" + nodes + "}}";
    const std::string brackets =
        R"({"kind":"table","columns":[],"rows":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}";
    for (const Road road : kRoads) {
      SCOPED_TRACE(kRoadNames[static_cast<std::size_t>(road)]);
      EXPECT_EQ(artifact_on(road, document), "refused: recursion limit exceeded");
      EXPECT_EQ(artifact_on(road, brackets), "refused: recursion limit exceeded");
      EXPECT_EQ(element_on<resources::DocumentNode>(road, nodes), "refused: recursion limit exceeded");
    }
  });
}

}  // namespace artifact_depth_test
}  // namespace nomvel::core::work
