// The canvas object built from a step's candidate: which named output it delivers, what it takes from that output
// and from the caller, and that the canvas check's refusal is the answer.

#include "nomvel/app/work_runtime/canvas_objects.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/canvas.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_runtime {
namespace {

namespace cw = core::work;
using cw::WorkOutputReview;
using cw::WorkRefusal;

cw::WorkArtifactDataV1 canvas_comparison() {
  return cw::WorkArtifactDataV1(cw::WorkComparisonData{{"Price"}, {{"Alpha", {"12"}}, {"Beta", {"15"}}}});
}

TEST(BuildCanvasObject, DeliversTheFirstOutputOfTheNameOrTheChecksRefusal) {
  const std::string long_output(129, 'o');
  const NamedOutputEntries outputs{cw::ids::WorkExecutionId::generate(),
                                   cw::ids::WorkPlanNodeId::generate(),
                                   cw::ids::WorkAttemptId::generate(),
                                   {{"chart", WorkOutputReview::UserAcceptance},
                                    {"table", WorkOutputReview::SourceMappedNeedsReview},
                                    {"chart", WorkOutputReview::Mechanical},
                                    {long_output, WorkOutputReview::Mechanical}}};
  struct Case {
    const char* name;
    std::string output;
    std::size_t title_bytes;
    std::size_t links;
    bool general_knowledge;
    std::optional<WorkRefusal> refused;
    WorkOutputReview review;  // when built
  };
  const Case cases[] = {
      {"first of two equal names", "chart", 20, 1, false, std::nullopt, WorkOutputReview::UserAcceptance},
      {"the caller's flag", "chart", 20, 0, true, std::nullopt, WorkOutputReview::UserAcceptance},
      {"another entry's review", "table", 20, 2, false, std::nullopt, WorkOutputReview::SourceMappedNeedsReview},
      {"unknown name", "plot", 20, 1, false, WorkRefusal::Invalid, {}},
      {"names compared bytewise", "Chart", 20, 1, false, WorkRefusal::Invalid, {}},
      {"a longer name", "chart ", 20, 1, false, WorkRefusal::Invalid, {}},
      {"a 129-byte output name", long_output, 20, 1, false, WorkRefusal::Invalid, {}},
      {"a 513-byte title", "chart", 513, 1, false, WorkRefusal::Invalid, {}},
      // Review against sources the object does not cite: the entry's class and the caller's flag reach the check.
      {"source review without sources", "table", 20, 0, false, WorkRefusal::Invalid, {}},
  };
  platform::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasObjectCandidate candidate;
    candidate.output = c.output;
    candidate.title = std::string(c.title_bytes, 't');
    candidate.data = canvas_comparison();
    const auto extraction = cw::ids::WorkArtifactId::generate();
    for (std::size_t i = 0; i < c.links; ++i) {
      candidate.evidence.push_back({extraction, static_cast<std::uint16_t>(i + 1)});
    }
    candidate.part = cw::ids::WorkPartId::generate();
    const auto part = candidate.part;
    auto built = build_canvas_object(outputs, std::move(candidate), c.general_knowledge, clock);
    if (c.refused) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error(), *c.refused);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << static_cast<int>(built.error());
    EXPECT_EQ(built->output, c.output);
    EXPECT_EQ(built->review, c.review);
    EXPECT_EQ(built->general_knowledge, c.general_knowledge);
    EXPECT_EQ(built->version, 1);
    EXPECT_EQ(built->presentation, cw::artifact::WorkArtifactPresentationV1::Automatic);
    EXPECT_EQ(built->execution, outputs.execution);
    EXPECT_EQ(built->node, outputs.node);
    EXPECT_EQ(built->attempt, outputs.attempt);
    EXPECT_EQ(built->evidence.size(), c.links);
    EXPECT_EQ(built->part, part);
    EXPECT_EQ(built->id.value().time_ms(), 1'767'225'600'000u);
    EXPECT_TRUE(cw::validate_work_canvas_object(*built).is_accepted());
  }
}

}  // namespace
}  // namespace nomvel::app::work_runtime
