/*
 * Fills reservation ledgers to their limits, misuses them on purpose and checks the counts and
 * refusals that follow. An account is opened in one class, may be moved to another and counts
 * until it is released; the NativeReservation in the caller's hands is a record of it that has to
 * agree with the ledger's books. A full class or a full total refuses and leaves the ledger
 * usable, while a use that contradicts the books poisons it: opens and moves are then refused, but
 * releases still count down. HeldReservation ties an account to a scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/engine/reservation_ledger.hpp"

namespace reservation_ledger_test {

using namespace nomvel::engine;
using Kind = ReservationError::Kind;

ReservationError exhausted(ReservationClass c) { return {Kind::ClassExhausted, c}; }

// A construction account moved into `target`, the only way tabs and the spare are reached.
NativeReservation constructed_into(ReservationLedger& ledger, ReservationClass target) {
  auto opened = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  EXPECT_TRUE(opened.has_value());
  // EXPECT_TRUE does not leave the function, so this return keeps the lines below from reading an
  // account that was not opened.
  if (!opened) return {};
  // The move also updates the class in the record it is given, so the copy returned afterwards
  // already names `target`.
  EXPECT_TRUE(ledger.move_reservation(*opened, target).has_value());
  return *opened;
}

TEST(ReservationLedger, EachClassHoldsUpToItsOneCeilingWhetherOpenedOrMovedIn) {
  struct Case {
    ReservationClass reservation_class;
    std::uint32_t ceiling;
    bool opened;  // false: reached by moves from a construction
    std::string refusal;
  };
  // Tab and WarmSpare are filled by moves, TransientConstruction by opens and the other three both
  // ways, since either route has to meet the same ceiling.
  const std::vector<Case> cases{
      {ReservationClass::Tab, 64, false, "ClassExhausted(Tab)"},
      {ReservationClass::WarmSpare, 1, false, "ClassExhausted(WarmSpare)"},
      {ReservationClass::TeardownDebt, 8, true, "ClassExhausted(TeardownDebt)"},
      {ReservationClass::TeardownDebt, 8, false, "ClassExhausted(TeardownDebt)"},
      {ReservationClass::AgentContext, 8, true, "ClassExhausted(AgentContext)"},
      {ReservationClass::AgentContext, 8, false, "ClassExhausted(AgentContext)"},
      {ReservationClass::Extension, 9, true, "ClassExhausted(Extension)"},
      {ReservationClass::Extension, 9, false, "ClassExhausted(Extension)"},
      {ReservationClass::TransientConstruction, 2, true, "ClassExhausted(TransientConstruction)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal + (c.opened ? " opened" : " moved"));
    ASSERT_EQ(kReservationCeilings[static_cast<std::size_t>(c.reservation_class)], c.ceiling);
    ReservationLedger ledger;
    std::vector<NativeReservation> held;
    for (std::uint32_t n = 0; n < c.ceiling; ++n) {
      if (c.opened) {
        auto opened = ledger.open_native_reservation(c.reservation_class);
        ASSERT_TRUE(opened.has_value());
        held.push_back(*opened);
      } else {
        // Each construction leaves its class before the next is opened, so filling 64 tabs never
        // needs more than one of the two construction slots.
        held.push_back(constructed_into(ledger, c.reservation_class));
      }
    }
    ASSERT_EQ(ledger.held(c.reservation_class), c.ceiling);
    // The full class refuses an open and a move alike, naming itself; the moved account stays a construction.
    auto opened = ledger.open_native_reservation(c.reservation_class);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(reservation_error_text(opened.error()), c.refusal);
    // When TransientConstruction itself is full there is no further account to open and move, so
    // that class is checked by the refused open alone.
    if (c.reservation_class != ReservationClass::TransientConstruction) {
      auto last = ledger.open_native_reservation(ReservationClass::TransientConstruction);
      ASSERT_TRUE(last.has_value());
      auto moved = ledger.move_reservation(*last, c.reservation_class);
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(reservation_error_text(moved.error()), c.refusal);
      // A refused move must leave the caller's record agreeing with the ledger. If the record
      // already named the new class, the release below would no longer match the books.
      EXPECT_EQ(last->reservation_class, static_cast<std::uint8_t>(ReservationClass::TransientConstruction));
      EXPECT_EQ(ledger.held(ReservationClass::TransientConstruction), 1u);
      // Moving into its own class changes nothing.
      EXPECT_TRUE(ledger.move_reservation(*last, ReservationClass::TransientConstruction).has_value());
      // Has to be given back before the final check, which expects the total to equal this one
      // class's ceiling.
      ledger.release_reservation(*last);
    }
    // Giving one back makes room for exactly one more.
    ledger.release_reservation(held.front());
    if (c.opened) {
      EXPECT_TRUE(ledger.open_native_reservation(c.reservation_class).has_value());
    } else {
      constructed_into(ledger, c.reservation_class);
    }
    EXPECT_EQ(ledger.held(c.reservation_class), c.ceiling);
    EXPECT_EQ(ledger.total(), c.ceiling);
    EXPECT_FALSE(ledger.poisoned());
  }
}

TEST(ReservationLedger, TheTotalCeilingRefusesEveryClassAt92AndConstructionsOpenTwoAtATime) {
  ReservationLedger ledger;
  for (int n = 0; n < 64; ++n) constructed_into(ledger, ReservationClass::Tab);
  constructed_into(ledger, ReservationClass::WarmSpare);
  auto second_spare = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_TRUE(second_spare.has_value());
  ASSERT_FALSE(ledger.move_reservation(*second_spare, ReservationClass::WarmSpare).has_value());
  ledger.release_reservation(*second_spare);
  // The returned records are dropped, yet the accounts stay counted: the end of a
  // NativeReservation's lifetime does not lower a count.
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(ledger.open_native_reservation(ReservationClass::TeardownDebt));
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(ledger.open_native_reservation(ReservationClass::AgentContext));
  for (int n = 0; n < 9; ++n) ASSERT_TRUE(ledger.open_native_reservation(ReservationClass::Extension));
  auto first = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  auto second = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_TRUE(first && second);
  // 64 tabs, 1 spare, 8 debts, 8 agent contexts, 9 extensions and 2 constructions make 92, so the
  // total is reached exactly when each class is full as well.
  EXPECT_EQ(ledger.total(), 92u);
  for (std::size_t c = 0; c < kReservationClassCount; ++c) {
    // Each class is full too, so the answer GlobalExhausted shows that the total is checked before
    // the class.
    auto refused = ledger.open_native_reservation(static_cast<ReservationClass>(c));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reservation_error_text(refused.error()), "GlobalExhausted");
  }
  // A move into the full tabs leaves the construction where it was and the ledger usable.
  auto into_tabs = ledger.move_reservation(*first, ReservationClass::Tab);
  ASSERT_FALSE(into_tabs.has_value());
  EXPECT_EQ(reservation_error_text(into_tabs.error()), "ClassExhausted(Tab)");
  EXPECT_EQ(first->reservation_class, static_cast<std::uint8_t>(ReservationClass::TransientConstruction));
  EXPECT_FALSE(ledger.poisoned());

  // Below the total, a third construction is refused by its class until one became a tab.
  ReservationLedger roomy;
  auto a = roomy.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_TRUE(a && roomy.open_native_reservation(ReservationClass::TransientConstruction));
  auto third = roomy.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(reservation_error_text(third.error()), "ClassExhausted(TransientConstruction)");
  // Moving `a` out frees a construction slot without a release: the total stays at 2 while the
  // class falls from 2 to 1.
  ASSERT_TRUE(roomy.move_reservation(*a, ReservationClass::Tab).has_value());
  EXPECT_TRUE(roomy.open_native_reservation(ReservationClass::TransientConstruction).has_value());
}

TEST(ReservationLedger, AFailedHandOverPoisonsAndCountsStillFallAfterwards) {
  ReservationLedger ledger;
  std::vector<NativeReservation> debts;
  // Eight debts fill TeardownDebt, so the hand-over below finds no room. An ordinary move would
  // merely be refused; a failed hand-over marks the account as failed and poisons the ledger.
  for (int n = 0; n < 8; ++n) debts.push_back(*ledger.open_native_reservation(ReservationClass::TeardownDebt));
  auto closing = constructed_into(ledger, ReservationClass::Tab);
  EXPECT_FALSE(ledger.hand_over_to_teardown_debt(closing));
  EXPECT_TRUE(ledger.poisoned());
  EXPECT_TRUE(closing.failed);
  EXPECT_EQ(closing.reservation_class, static_cast<std::uint8_t>(ReservationClass::Tab));
  // Releases still lower the counts, once each, down to zero; opens stay refused even then.
  ledger.release_reservation(closing);
  ledger.release_reservation(closing);
  EXPECT_EQ(ledger.held(ReservationClass::Tab), 0u);
  for (auto& debt : debts) ledger.release_reservation(debt);
  EXPECT_EQ(ledger.total(), 0u);
  for (std::size_t c = 0; c < kReservationClassCount; ++c) EXPECT_EQ(ledger.held(static_cast<ReservationClass>(c)), 0u);
  auto refused = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  // The ledger is empty by now, so no ceiling can be the reason: poison outlasts the last account.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(reservation_error_text(refused.error()), "AccountingInvariant");

  // A hand-over with room moves the account and keeps the ledger sound.
  ReservationLedger sound;
  auto tab = constructed_into(sound, ReservationClass::Tab);
  EXPECT_TRUE(sound.hand_over_to_teardown_debt(tab));
  EXPECT_EQ(sound.held(ReservationClass::TeardownDebt), 1u);
  EXPECT_FALSE(sound.poisoned());
}

TEST(ReservationLedger, AccountsItDoesNotHoldPoisonItAndAPoisonedLedgerRefusesEverything) {
  enum class Fault { MoveUnknown, ReleaseUnknown, MoveOutsideClasses, ClassChangedBehindIt };
  for (const auto fault :
       {Fault::MoveUnknown, Fault::ReleaseUnknown, Fault::MoveOutsideClasses, Fault::ClassChangedBehindIt}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ReservationLedger ledger;
    auto held = ledger.open_native_reservation(ReservationClass::TransientConstruction);
    ASSERT_TRUE(held.has_value());
    NativeReservation stranger{999, 5, false, false};
    switch (fault) {
      case Fault::MoveUnknown: EXPECT_EQ(ledger.move_reservation_class(stranger, 0), kReservationGone); break;
      case Fault::ReleaseUnknown: ledger.release_reservation(stranger); break;
      // 6 lies past the last class. It is answered as a broken use, not as a full class, and
      // poisons the ledger although the account itself is sound.
      case Fault::MoveOutsideClasses: EXPECT_EQ(ledger.move_reservation_class(*held, 6), kReservationGone); break;
      case Fault::ClassChangedBehindIt:
        // Changes only the caller's record. The ledger still has the account under
        // TransientConstruction, and the disagreement is enough to stop the move.
        held->reservation_class = 0;
        EXPECT_EQ(ledger.move_reservation_class(*held, 1), kReservationGone);
        break;
    }
    EXPECT_TRUE(ledger.poisoned());
    auto refused = ledger.open_native_reservation(ReservationClass::Tab);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reservation_error_text(refused.error()), "AccountingInvariant");
    // In the first two cases `held` is a sound account and is refused all the same: poison covers
    // the whole ledger, not just the account that caused it.
    auto moved = ledger.move_reservation(*held, ReservationClass::Tab);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, Kind::AccountingInvariant);
  }
}

TEST(ReservationLedger, AReleaseCountsOnceAndMovingAReleasedAccountPoisons) {
  ReservationLedger ledger;
  auto a = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  auto b = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_TRUE(a && b);
  ledger.release_reservation(*a);
  // Had the second release counted, the class would stand at 0 below while `b` is still open.
  ledger.release_reservation(*a);
  EXPECT_EQ(ledger.held(ReservationClass::TransientConstruction), 1u);
  b->failed = true;
  // A failed account answers kReservationGone without poisoning, since the ledger still holds it.
  // The released `a` below gets the same answer and does poison, so the return value alone does
  // not tell the two apart.
  EXPECT_EQ(ledger.move_reservation_class(*b, 0), kReservationGone);
  EXPECT_FALSE(ledger.poisoned());
  ledger.release_reservation(*b);  // a failed account is still held until it is given back
  EXPECT_EQ(ledger.total(), 0u);
  EXPECT_FALSE(ledger.poisoned());
  EXPECT_EQ(ledger.move_reservation_class(*a, 0), kReservationGone);
  EXPECT_TRUE(ledger.poisoned());
}

TEST(HeldReservation, DroppingOrReplacingGivesTheAccountBackAndTakingKeepsIt) {
  ReservationLedger ledger;
  {
    HeldReservation first(ledger, *ledger.open_native_reservation(ReservationClass::TransientConstruction));
    HeldReservation second(ledger, *ledger.open_native_reservation(ReservationClass::TransientConstruction));
    EXPECT_EQ(ledger.total(), 2u);
    // The assignment releases the account that `first` held and puts the one from `second` in its
    // place, so 2 becomes 1.
    first = std::move(second);
    EXPECT_EQ(ledger.total(), 1u);
    HeldReservation moved(std::move(first));
    // Moving empties the source, so at the end of the block `moved` alone has something to release
    // and the count falls from 1 to 0 once.
    EXPECT_FALSE(first);
    EXPECT_EQ(ledger.total(), 1u);
  }
  EXPECT_EQ(ledger.total(), 0u);
  HeldReservation kept(ledger, *ledger.open_native_reservation(ReservationClass::Tab));
  auto taken = kept.take();
  // take() has handed the account over, so reset() finds nothing to release and the count stays at
  // 1. Giving it back is now the caller's job.
  kept.reset();
  EXPECT_EQ(ledger.total(), 1u);
  ledger.release_reservation(*taken);
  EXPECT_EQ(ledger.total(), 0u);
  EXPECT_FALSE(ledger.poisoned());
}

}  // namespace reservation_ledger_test
