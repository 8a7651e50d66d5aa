#include "nomvel/app/work_runtime/run_activity.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace run_activity_test {

using namespace nomvel::app::work_runtime;
using A = nomvel::ipc::work::WorkActivityV1;
namespace ids = nomvel::core::work::ids;

LeadRunActivity::Run some_run() {
  return {ids::WorkId::generate(), ids::WorkExecutionId::generate(), ids::WorkPlanNodeId::generate(),
          ids::WorkAttemptId::generate()};
}

TEST(LeadRunActivity, ThePublishedStatusAndThePagesUnderWayNameWhatTheRunDoes) {
  struct Row {
    const char* name;
    std::uint8_t status;
    int reads;
    int searches;
    A shown;
  };
  const Row rows[] = {
      {"a model turn", 0, 0, 0, A::Planning},
      {"parts at work", 1, 0, 0, A::Delegating},
      {"the provider's notice", 2, 0, 0, A::Recovering},
      {"an object placed", 9, 0, 0, A::ProducingArtifact},
      {"a question waits", 11, 0, 0, A::WaitingForApproval},
      {"concluding", 13, 0, 0, A::Finishing},
      {"a code it does not know", 200, 0, 0, A::Planning},
      {"a read under way", 0, 1, 0, A::Reading},
      {"a part's read while parts work", 1, 2, 0, A::Reading},
      {"a search beside a read", 0, 1, 1, A::Searching},
      {"a question beside a part's read", 11, 1, 1, A::WaitingForApproval},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LeadRunActivity activity;
    const LeadRunActivity::Run run = some_run();
    activity.begin(run);
    activity.set_status(row.status);
    for (int i = 0; i < row.reads; ++i) activity.page_began(false);
    for (int i = 0; i < row.searches; ++i) activity.page_began(true);
    EXPECT_EQ(activity.view(), (LeadRunActivity::View{run, row.shown, {}, 0}));
  }
}

TEST(LeadRunActivity, ARunShowsNothingBeforeItsAttemptAndAfterItsEndAndAPageHoldCountsOnce) {
  LeadRunActivity activity;
  activity.set_status(1);
  EXPECT_EQ(activity.view(), std::nullopt);
  const LeadRunActivity::Run run = some_run();
  activity.begin(run);
  {
    const LeadPageActivityHold reading(&activity, false);
    EXPECT_EQ(activity.view()->activity, A::Reading);
    {
      const LeadPageActivityHold searching(&activity, true);
      EXPECT_EQ(activity.view()->activity, A::Searching);
    }
    EXPECT_EQ(activity.view()->activity, A::Reading);
  }
  EXPECT_EQ(activity.view()->activity, A::Delegating);
  // An end without a beginning never counts below nothing.
  activity.page_ended(false);
  const LeadPageActivityHold again(&activity, false);
  EXPECT_EQ(activity.view()->activity, A::Reading);
  const LeadPageActivityHold nowhere(nullptr, true);
  activity.end();
  EXPECT_EQ(activity.view(), std::nullopt);
}

}  // namespace run_activity_test
