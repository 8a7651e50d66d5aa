#include "nomvel/app/work_resources_controller/page_leases.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace page_leases_test {

using namespace nomvel::app::work_resources_controller;
using nomvel::app::work_runtime::PageHandoverRecord;

// One lent page: the controller, its latch, a loan whose lease was issued for the page as it is now, and a count
// of the waiting task's wake-ups.
struct Lent {
  std::shared_ptr<ResourceControllerState> controller = std::make_shared<ResourceControllerState>();
  std::shared_ptr<ResourceFaultLatch> latch = std::make_shared<ResourceFaultLatch>(controller);
  std::shared_ptr<const void> anchor = std::make_shared<int>(1);
  std::shared_ptr<std::atomic<int>> wakes = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<PageHandoverRecord> handover = std::make_shared<PageHandoverRecord>();
  PageResourceLoan loan;

  Lent() {
    loan.handle = PageResourceHandle{PageIdentity{7, 1, anchor}, nullptr, controller, latch};
    loan.lease = std::make_shared<PageLease>();
    loan.lease->waker = [wakes = wakes] { ++*wakes; };
    loan.lease->identity = loan.handle.identity;
    loan.lease->latch = latch;
    handover->state = kHandoverIdle;
    (void)controller->handover.with([this](std::shared_ptr<PageHandoverRecord>& record) { record = handover; });
  }
};

TEST(PageLeases, NotifyWakesTheTaskOncePerNotificationAndNeverThroughAClosedLatch) {
  struct Row {
    const char* name;
    bool latch_closed;
    bool lease_closed;
    int notifications;
    bool answer;
    int wakes;
  };
  const std::vector<Row> rows = {
      {"open lease, one notification", false, false, 1, true, 1},
      {"two notifications without an acknowledgement", false, false, 2, true, 1},
      {"closed latch", true, false, 2, true, 0},
      {"closed latch over a closed lease", true, true, 1, true, 0},
      {"closed lease under an open latch", false, true, 1, false, 0},
  };
  for (const Row& row : rows) {
    Lent lent;
    if (row.latch_closed) ASSERT_TRUE(lent.latch->close()) << row.name;
    lent.loan.lease->closed = row.lease_closed;
    bool answer = false;
    for (int i = 0; i < row.notifications; ++i) answer = notify_page_lease(*lent.loan.lease);
    EXPECT_EQ(answer, row.answer) << row.name;
    EXPECT_EQ(*lent.wakes, row.wakes) << row.name;
  }
  // An acknowledgement between two notifications lets the second wake the task again.
  Lent lent;
  notify_page_lease(*lent.loan.lease);
  EXPECT_EQ(acknowledge_page_lease(lent.loan), (StepAnswer{kStepDone, 0}));
  notify_page_lease(*lent.loan.lease);
  EXPECT_EQ(*lent.wakes, 2);
}

TEST(PageLeases, ALeaseWokenAsAWakerRunsTheSameNotification) {
  Lent lent;
  const long before = lent.loan.lease.use_count();
  PageLeaseWaker waker(lent.loan.lease);
  PageLeaseWaker clone = waker;
  EXPECT_EQ(lent.loan.lease.use_count(), before + 2);
  EXPECT_TRUE(waker.wake_by_ref());
  EXPECT_TRUE(std::move(clone).wake());
  EXPECT_EQ(lent.loan.lease.use_count(), before + 1) << "waking by value gives its reference back";
  EXPECT_EQ(*lent.wakes, 1);
  lent.loan.lease->closed = true;
  EXPECT_FALSE(waker.wake_by_ref()) << "a closed lease under an open latch is the broken invariant";
}

TEST(PageLeases, NotificationsFromManyThreadsWakeTheTaskOnce) {
  Lent lent;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      PageLeaseWaker waker(lent.loan.lease);
      for (int i = 0; i < 500; ++i) waker.wake_by_ref();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(*lent.wakes, 1);
  EXPECT_TRUE(lent.loan.lease->notified);
}

TEST(PageLeases, AFailedCheckTripsTheLatchAndRaisesAttentionUnlessItIsClosed) {
  struct Row {
    const char* name;
    void (*change)(Lent&);
  };
  const std::vector<Row> rows = {
      {"no lease", [](Lent& l) { l.loan.lease.reset(); }},
      {"the loan's generation moved on", [](Lent& l) { l.loan.handle.identity.generation = 2; }},
      {"the loan's anchor changed", [](Lent& l) { l.loan.handle.identity.anchor = std::make_shared<int>(1); }},
  };
  for (const Row& row : rows) {
    for (const std::uint8_t latch : {kLatchOpen, kLatchTripped, kLatchClosed}) {
      Lent lent;
      row.change(lent);
      if (latch == kLatchTripped) (void)lent.latch->trip();
      if (latch == kLatchClosed) ASSERT_TRUE(lent.latch->close());
      lent.controller->attention = false;
      const bool closed = latch == kLatchClosed;
      for (int check = 0; check < 2; ++check) {
        const auto answered = check_page_lease(lent.loan);
        ASSERT_FALSE(answered) << row.name;
        EXPECT_EQ(answered.error(), closed ? kStepLatchClosed : kStepLockRefused) << row.name;
        EXPECT_EQ(lent.controller->attention.exchange(false), !closed) << row.name << " check " << check;
      }
      EXPECT_EQ(lent.latch->state(), closed ? kLatchClosed : kLatchTripped) << row.name;
      EXPECT_EQ(lent.latch->close(), closed) << row.name << ": a tripped latch is never closed";
      EXPECT_EQ(acknowledge_page_lease(lent.loan).code, closed ? kStepLatchClosed : kStepLockRefused) << row.name;
    }
  }
  Lent lent;
  const auto answered = check_page_lease(lent.loan);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, lent.loan.lease);
  EXPECT_FALSE(lent.controller->attention);
  EXPECT_EQ(lent.latch->state(), kLatchOpen);
  // A latch whose controller is gone still trips and answers 0.
  lent.controller.reset();
  lent.loan.handle.controller.reset();
  lent.loan.lease.reset();
  EXPECT_EQ(check_page_lease(lent.loan).error(), kStepLockRefused);
}

TEST(PageLeases, AcknowledgeAdmitsWorkOnlyWhileTheHandOverIsIdle) {
  struct Row {
    const char* name;
    std::uint8_t handover;
    bool lease_closed;
    bool poisoned;
    std::uint8_t code;
    bool attention;
  };
  const std::vector<Row> rows = {
      {"idle hand-over", kHandoverIdle, false, false, kStepDone, false},
      {"hand-over in progress", 2, false, false, kStepLockRefused, true},
      {"hand-over state 0", 0, false, false, kStepLockRefused, true},
      {"closed lease", kHandoverIdle, true, false, kStepLockRefused, false},
      {"poisoned hand-over lock", kHandoverIdle, false, true, kStepLockRefused, true},
  };
  for (const Row& row : rows) {
    Lent lent;
    lent.handover->state = row.handover;
    lent.handover->notified = 1;
    lent.loan.lease->notified = true;
    lent.loan.lease->closed = row.lease_closed;
    if (row.poisoned) {
      EXPECT_THROW((void)lent.controller->handover.with([](std::shared_ptr<PageHandoverRecord>&) -> int {
        throw std::runtime_error("hand-over broke");
      }),
                   std::runtime_error);
    }
    EXPECT_EQ(acknowledge_page_lease(lent.loan), (StepAnswer{row.code, 0})) << row.name;
    EXPECT_EQ(lent.controller->attention.load(), row.attention) << row.name;
    EXPECT_FALSE(lent.loan.lease->notified) << row.name;
    const bool record_cleared = !row.lease_closed && !row.poisoned;
    EXPECT_EQ(lent.handover->notified.load(), record_cleared ? 0 : 1) << row.name;
  }
}

TEST(PageLeases, StepAnswersBecomeControllerFaultKinds) {
  EXPECT_EQ(controller_fault_kind(kStepDone), 88);
  EXPECT_EQ(controller_fault_kind(4), 65);
  for (const std::uint8_t code : {0, 1, 3, 6, 10}) EXPECT_EQ(controller_fault_kind(code), 69) << int(code);
}

}  // namespace page_leases_test
