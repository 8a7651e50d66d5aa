#include "nomvel/engine/view_retirement.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace view_retirement_test {

using namespace nomvel::engine;

constexpr ViewKey kView{4, 4};

struct Services final : ViewRetirementServices {
  void clear_shared_slot(ViewKey view) override { cleared.push_back(view); }
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override {
    removed.push_back(registration);
    return removal_answer;
  }
  std::uint8_t removal_answer = kFiltersRemoved;
  std::vector<ViewKey> cleared;
  std::vector<NativeFilterRegistration> removed;
};

struct Ledger final : ReservationLedger {
  std::uint8_t move_reservation_class(NativeReservation& reservation, std::uint8_t target) override {
    ++moves;
    if (answer == kReservationMoved) reservation.reservation_class = target;
    return answer;
  }
  std::uint8_t answer = kReservationMoved;
  int moves = 0;
};

struct Construction final : PendingConstruction {
  explicit Construction(int& takes) : takes(takes) {}
  ViewKey view() const override { return kView; }
  std::optional<FinishedConstruction> take_finished_construction() override {
    ++takes;
    return FinishedConstruction{};
  }
  std::optional<NativeReservation> take_reservation() override { return std::nullopt; }
  int& takes;
};

// What one retirement on a fresh UI thread did: the failure texts, the completed list and its failure flag.
struct Outcome {
  std::vector<std::string> failures;
  std::vector<CompletedConstruction> completed;
  bool list_failed = false;
};

// Retires `view` `times` times on a thread of its own, so that the thread's completed list starts empty.
Outcome retire(RetiringView& view, Services& services, Ledger& ledger, int times = 1) {
  Outcome outcome;
  std::thread ui([&] {
    const EngineFailureCallback failure = [&](std::string_view text) { outcome.failures.emplace_back(text); };
    for (int i = 0; i < times; ++i) retire_view_controller(view, services, ledger, failure);
    outcome.list_failed = construction_list_failed();
    outcome.completed = take_completed_constructions();
  });
  ui.join();
  return outcome;
}

TEST(ViewRetirement, AViewWithNothingRegisteredReportsOnlyItsCleanupDebt) {
  RetiringView view;
  view.view = kView;
  view.cell = new_view_cell();
  ASSERT_TRUE(begin_initial_navigation(*view.cell, "about:blank"));
  Services services;
  Ledger ledger;
  const Outcome outcome = retire(view, services, ledger);
  EXPECT_EQ(outcome.failures, std::vector<std::string>{std::string(kCleanupDebtExceeded)});
  EXPECT_EQ(services.cleared, std::vector<ViewKey>{kView});
  EXPECT_TRUE(services.removed.empty());
  EXPECT_EQ(view_liveness_epoch(*view.cell), std::nullopt);
  ASSERT_EQ(outcome.completed.size(), 1u);
  EXPECT_EQ(outcome.completed[0].reservation, std::nullopt);
  EXPECT_FALSE(outcome.completed[0].reservation_moved);
  EXPECT_EQ(ledger.moves, 0);
}

TEST(ViewRetirement, FilterAndReservationFailuresAreEachReported) {
  struct Case {
    const char* name;
    std::uint8_t removal;
    std::uint8_t move;
    std::vector<std::string> failures;
    bool moved;
  };
  const Case cases[] = {
      {"everything given back", kFiltersRemoved, kReservationMoved, {}, true},
      {"filters stay", 3, kReservationMoved, {std::string(kFilterRegistrationNotRetired)}, true},
      {"closing class full", kFiltersRemoved, kConstructedReservationClass, {std::string(kCleanupDebtExceeded)}, false},
      {"account gone", kFiltersRemoved, kReservationGone, {std::string(kCleanupDebtExceeded)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetiringView view;
    view.view = kView;
    view.filter_registration = NativeFilterRegistration{kView, 11};
    view.reservation = NativeReservation{5, 1, false, false};
    Services services;
    services.removal_answer = c.removal;
    Ledger ledger;
    ledger.answer = c.move;
    const Outcome outcome = retire(view, services, ledger);
    EXPECT_EQ(outcome.failures, c.failures);
    EXPECT_EQ(services.removed, (std::vector<NativeFilterRegistration>{NativeFilterRegistration{kView, 11}}));
    EXPECT_FALSE(view.filter_registration);
    EXPECT_FALSE(view.reservation);
    ASSERT_EQ(outcome.completed.size(), 1u);
    EXPECT_EQ(outcome.completed[0].reservation_moved, c.moved);
    ASSERT_TRUE(outcome.completed[0].reservation);
    EXPECT_EQ(outcome.completed[0].reservation->failed, !c.moved);  // a refused move leaves the account as debt
    if (c.moved) {
      EXPECT_EQ(outcome.completed[0].reservation->reservation_class, kConstructedReservationClass);
    }
  }
}

TEST(ViewRetirement, TheControllerIsTakenOnceAndANinthEntryFailsTheList) {
  int takes = 0;
  RetiringView view;
  view.view = kView;
  view.construction = std::make_unique<Construction>(takes);
  Services services;
  Ledger ledger;
  const Outcome twice = retire(view, services, ledger, 2);
  EXPECT_EQ(takes, 1);
  EXPECT_FALSE(twice.list_failed);

  const Outcome nine = retire(view, services, ledger, 9);
  EXPECT_EQ(nine.completed.size(), kCompletedConstructionLimit);
  EXPECT_TRUE(nine.list_failed);
}

TEST(ViewRetirement, PendingWorkIsDroppedUnlessItsCellIsBorrowed) {
  for (const bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "free");
    RetiringView view;
    view.view = kView;
    auto held = std::make_shared<int>(0);
    {
      auto work = view.pending_work.try_borrow_mut();
      work->text = "pending";
      work->timed = PendingTimedRequest{NativeTimerHandle{77, 1}, [held] {}};
    }
    Services services;
    Ledger ledger;
    std::thread ui([&] {
      auto borrow = borrowed ? view.pending_work.try_borrow() : BorrowCell<ViewPendingWork>::Ref();
      retire_view_controller(view, services, ledger, {});
    });
    ui.join();
    EXPECT_EQ(held.use_count(), borrowed ? 2 : 1);  // the request's callback was released
    auto work = view.pending_work.try_borrow();
    EXPECT_EQ(work->text.empty(), !borrowed);
    EXPECT_EQ(work->timed.has_value(), borrowed);
  }
}

}  // namespace view_retirement_test
