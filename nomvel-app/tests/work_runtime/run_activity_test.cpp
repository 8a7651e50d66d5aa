/*
 * Drives a run's activity record through its beginning, status codes, page counts and end, and
 * checks what a reader is shown at each point. The view combines the last status with the pages
 * under way, and is empty before begin and after end. Signals are read from the same record
 * through a weak pointer, so a reader does not keep a run alive unless it takes a handle. A record
 * whose lock was poisoned by an exception shows nothing from then on, even after later writes.
 */
#include "nomvel/app/work_runtime/run_activity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "nomvel/core/ids.hpp"

namespace run_activity_test {

using namespace nomvel::app::work_runtime;
using A = nomvel::ipc::work::WorkActivityV1;
namespace ids = nomvel::core::work::ids;

// Fresh identifiers on each call, in the order work, execution, node, attempt, so an equal view
// can only have come from the run that was passed to begin.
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
  // The rows fix an order of precedence: a waiting question (11) hides pages under way, a search
  // hides a read, and a page hides the statuses 0 and 1. Code 200 falls back to Planning instead
  // of failing.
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
  // The status set before begin is hidden but kept: once the pages below have ended, the view
  // shows Delegating, which is status 1.
  activity.set_status(1);
  EXPECT_EQ(activity.view(), std::nullopt);
  const LeadRunActivity::Run run = some_run();
  activity.begin(run);
  {
    // A hold counts its page from construction to destruction, so the scopes set the order: read
    // alone, read with search, read alone again, then the bare status.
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
  // Had the stray end taken the read count to -1, this hold would only bring it back to 0 and the
  // view would still show Delegating.
  const LeadPageActivityHold again(&activity, false);
  EXPECT_EQ(activity.view()->activity, A::Reading);
  // A hold without a record must be constructible and destructible. Both holds outlive the end()
  // below, so their destructors also run on an ended run.
  const LeadPageActivityHold nowhere(nullptr, true);
  activity.end();
  EXPECT_EQ(activity.view(), std::nullopt);
}

TEST(RunSignal, TheSignalShowsTheRunOnceBegunWithItsProfileAndBasisRevision) {
  const std::string profile = nomvel::core::ids::ProfileId::generate().to_string();
  auto activity = std::make_shared<LeadRunActivity>();
  // The reader's pointer is weak and const: it neither extends the record's life nor allows
  // writing through it.
  const std::weak_ptr<const LeadRunActivity> weak = activity;
  const ids::WorkRuntimeSessionId owner = ids::WorkRuntimeSessionId::generate();
  // The record exists here but has no run yet, which reads the same as a record that is gone.
  EXPECT_EQ(read_run_signal(weak, profile), std::nullopt);

  const LeadRunActivity::Run run = some_run();
  activity->begin(run, owner);
  // No ownership check yet: the default basis revision, which the pane's scope replaces.
  EXPECT_EQ(read_run_signal(weak, profile)->basis_revision, nomvel::ipc::work::WorkSignalV1{}.basis_revision);
  activity->set_basis_revision(42);
  activity->set_status(9);
  const auto signal = read_run_signal(weak, profile);
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->version, 1);
  EXPECT_EQ(signal->profile, profile);
  EXPECT_EQ(signal->profile.size(), 26u);
  EXPECT_EQ(signal->owner, owner);
  EXPECT_EQ(signal->work, run.work);
  EXPECT_EQ(signal->execution, run.execution);
  EXPECT_EQ(signal->node, run.node);
  EXPECT_EQ(signal->attempt, run.attempt);
  EXPECT_EQ(signal->basis_revision.value(), 42);
  EXPECT_EQ(signal->activity, A::ProducingArtifact);

  const auto handle = take_run_signal_handle(weak, run);
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->run, run);
  // The strong reference keeps the record past the run's own.
  activity.reset();
  EXPECT_TRUE(read_run_signal(weak, profile));
}

TEST(RunSignal, AGoneRunOrAPoisonedRecordShowsNothing) {
  const std::string profile = nomvel::core::ids::ProfileId::generate().to_string();
  const LeadRunActivity::Run run = some_run();
  {
    std::weak_ptr<const LeadRunActivity> weak;
    {
      auto activity = std::make_shared<LeadRunActivity>();
      activity->begin(run);
      // Only the weak pointer leaves the scope, so the record is destroyed although its run was
      // never ended; neither a signal nor a handle can be had from it.
      weak = activity;
    }
    EXPECT_EQ(read_run_signal(weak, profile), std::nullopt);
    EXPECT_FALSE(take_run_signal_handle(weak, run));
  }
  auto activity = std::make_shared<LeadRunActivity>();
  activity->begin(run);
  ASSERT_TRUE(read_run_signal(activity, profile));
  // An exception leaving the locked section poisons the lock and still reaches the caller. The
  // read just before shows that the record was visible until then.
  EXPECT_THROW((void)activity->lock.with([](LeadRunActivity::State&) -> int { throw std::runtime_error("writer"); }),
               std::runtime_error);
  EXPECT_EQ(read_run_signal(activity, profile), std::nullopt);
  // A later write neither heals the record nor shows it.
  activity->set_status(1);
  EXPECT_EQ(activity->view(), std::nullopt);
}

}  // namespace run_activity_test
