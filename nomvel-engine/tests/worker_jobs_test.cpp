/*
 * Checks that a worker's job leaves its slot marked done however the job ends, and that the exit
 * check writes its message in one case out of two. Both tests build a shared slot, run a job
 * wrapper on a real thread through one helper, and look at the slot after the join. That join is
 * what lets the tests read plain, unlocked data the worker wrote.
 */
#include "nomvel/engine/worker_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/shutdown_workers.hpp"
#include "nomvel/platform/fakes.hpp"

namespace worker_jobs_test {

using namespace nomvel::engine;
using nomvel::base::Thread;
using nomvel::platform::Clock;

// Runs the wrapper on a thread of its own, as a worker does, and joins it.
void run_on_worker(std::function<void(const SharedWorkerJobSlot&)> job, const SharedWorkerJobSlot& slot) {
  // The lambda keeps its own share of the slot, as the thread may still use it while the caller's
  // reference is elsewhere.
  auto thread = Thread::start("worker-job", [job = std::move(job), slot] { job(slot); });
  ASSERT_TRUE(thread.has_value());
  static_cast<void>(thread->join_until(Clock::time_point::max()));
}

TEST(WorkerJobs, EveryWayABodyEndsMarksTheSlotDoneAndWakesItsWaiterOnce) {
  struct Case {
    const char* name;
    // A plain function that builds the body, since a vector filled from a braced list copies its
    // elements and a move-only function cannot be copied.
    std::move_only_function<void()> (*body)(std::vector<int>&);
  };
  const std::vector<Case> cases{
      {"a body that finishes", [](std::vector<int>& ran) -> std::move_only_function<void()> {
         return [&ran] { ran.push_back(1); };
       }},
      {"a body that fails", [](std::vector<int>& ran) -> std::move_only_function<void()> {
         return [&ran] {
           ran.push_back(1);
           throw std::runtime_error("the job's write failed");
         };
       }},
      {"no body", [](std::vector<int>&) -> std::move_only_function<void()> { return nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slot = std::make_shared<WorkerJobSlot>();
    auto wakes = std::make_shared<std::atomic<int>>(0);
    // True means the waker was registered before the job ended; the same call after the end
    // returns false and leaves the count at 1.
    ASSERT_TRUE(wait_for_worker_job(*slot, [wakes] { ++*wakes; }));
    std::vector<int> ran;
    // Held through a shared pointer because std::function needs a copyable callable.
    auto body = std::make_shared<std::move_only_function<void()>>(c.body(ran));
    run_on_worker([body](const SharedWorkerJobSlot& s) { run_worker_job(std::move(*body), s); }, slot);
    EXPECT_TRUE(worker_job_done(*slot));
    EXPECT_EQ(wakes->load(), 1);
    EXPECT_FALSE(slot->waker) << "the waker is not kept once called";
    EXPECT_FALSE(wait_for_worker_job(*slot, [wakes] { ++*wakes; })) << "a late waiter learns it is done";
    EXPECT_EQ(wakes->load(), 1);
  }
}

TEST(WorkerJobs, TheExitCheckWritesTheContradictionOnlyWhileTheProcessStillRuns) {
  for (const bool ended : {false, true}) {
    SCOPED_TRACE(ended ? "ended" : "still running");
    nomvel::platform::SleepingChild child;
    auto held = nomvel::platform::ProcessHandle::open(child.identity());
    ASSERT_TRUE(held.has_value());
    auto handle = std::make_shared<const nomvel::platform::ProcessHandle>(std::move(*held));
    // The handle was opened while the child lived, so it names that process even after the exit.
    if (ended) child.exit_now();
    auto slot = std::make_shared<WorkerJobSlot>();
    testing::internal::CaptureStderr();
    run_on_worker([handle](const SharedWorkerJobSlot& s) { run_exit_check_job(handle, s); }, slot);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ended ? "" : std::string(kExitContradicted) + "258\n");
    EXPECT_TRUE(worker_job_done(*slot));
  }
}

}  // namespace worker_jobs_test
