#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/engine/reservation_ledger.hpp"

namespace reservation_ledger_test {

using namespace nomvel::engine;
using Kind = ReservationError::Kind;

ReservationError exhausted(ReservationClass c) { return {Kind::ClassExhausted, c}; }

TEST(ReservationLedger, EachClassOpensUpToItsOpenCeilingAndNamesItselfWhenFull) {
  const std::vector<std::pair<ReservationClass, std::string>> classes{
      {ReservationClass::Tab, "ClassExhausted(Tab)"},
      {ReservationClass::WarmSpare, "ClassExhausted(WarmSpare)"},
      {ReservationClass::TeardownDebt, "ClassExhausted(TeardownDebt)"},
      {ReservationClass::AgentContext, "ClassExhausted(AgentContext)"},
      {ReservationClass::Extension, "ClassExhausted(Extension)"},
      {ReservationClass::TransientConstruction, "ClassExhausted(TransientConstruction)"}};
  const std::vector<std::uint32_t> ceilings{8, 8, 8, 8, 9, 2};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    SCOPED_TRACE(classes[i].second);
    ReservationLedger ledger;
    std::vector<NativeReservation> held;
    for (std::uint32_t n = 0; n < ceilings[i]; ++n) {
      auto opened = ledger.open_native_reservation(classes[i].first);
      ASSERT_TRUE(opened.has_value());
      held.push_back(*opened);
    }
    auto refused = ledger.open_native_reservation(classes[i].first);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), exhausted(classes[i].first));
    EXPECT_EQ(reservation_error_text(refused.error()), classes[i].second);
    // Giving one back makes room for exactly one more.
    ledger.release_reservation(held.front());
    EXPECT_TRUE(ledger.open_native_reservation(classes[i].first).has_value());
    EXPECT_EQ(ledger.held(classes[i].first), ceilings[i]);
    EXPECT_FALSE(ledger.poisoned());
  }
}

TEST(ReservationLedger, MovesFillEachClassToItsTransferCeiling) {
  const std::vector<std::pair<ReservationClass, std::uint32_t>> targets{
      {ReservationClass::Tab, 64},         {ReservationClass::WarmSpare, 1},  {ReservationClass::TeardownDebt, 8},
      {ReservationClass::AgentContext, 8}, {ReservationClass::Extension, 8}};
  for (const auto& [target, ceiling] : targets) {
    SCOPED_TRACE(reservation_class_name(target));
    ReservationLedger ledger;
    for (std::uint32_t n = 0; n < ceiling; ++n) {
      auto opened = ledger.open_native_reservation(ReservationClass::TransientConstruction);
      ASSERT_TRUE(opened.has_value());
      ASSERT_TRUE(ledger.move_reservation(*opened, target).has_value());
      EXPECT_EQ(opened->reservation_class, static_cast<std::uint8_t>(target));
    }
    auto last = ledger.open_native_reservation(ReservationClass::TransientConstruction);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(ledger.move_reservation_class(*last, static_cast<std::uint8_t>(target)),
              static_cast<std::uint8_t>(target));
    auto refused = ledger.move_reservation(*last, target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), exhausted(target));
    // The refused account stays where it was and may still be given back.
    EXPECT_EQ(ledger.held(ReservationClass::TransientConstruction), 1u);
    ledger.release_reservation(*last);
    EXPECT_EQ(ledger.total(), ceiling);
    EXPECT_FALSE(ledger.poisoned());
  }
}

TEST(ReservationLedger, TheTotalCeilingRefusesEveryClassAt92) {
  ReservationLedger ledger;
  // 64 tabs and 8 each of the four other movable classes: 96 would be allowed by the classes, the total stops at 92.
  std::uint32_t opened_count = 0;
  auto fill = [&](ReservationClass target, std::uint32_t count) {
    for (std::uint32_t n = 0; n < count && ledger.total() < kReservationTotalCeiling; ++n) {
      auto opened = ledger.open_native_reservation(ReservationClass::TransientConstruction);
      ASSERT_TRUE(opened.has_value());
      ASSERT_TRUE(ledger.move_reservation(*opened, target).has_value());
      ++opened_count;
    }
  };
  fill(ReservationClass::Tab, 64);
  fill(ReservationClass::TeardownDebt, 8);
  fill(ReservationClass::AgentContext, 8);
  fill(ReservationClass::Extension, 8);
  fill(ReservationClass::WarmSpare, 1);
  EXPECT_EQ(opened_count, 89u);
  ASSERT_TRUE(ledger.open_native_reservation(ReservationClass::Extension));
  for (int n = 0; n < 2; ++n) ASSERT_TRUE(ledger.open_native_reservation(ReservationClass::TransientConstruction));
  EXPECT_EQ(ledger.total(), 92u);
  for (const auto c : {ReservationClass::Tab, ReservationClass::TransientConstruction}) {
    auto refused = ledger.open_native_reservation(c);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reservation_error_text(refused.error()), "GlobalExhausted");
  }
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
      case Fault::MoveOutsideClasses: EXPECT_EQ(ledger.move_reservation_class(*held, 6), kReservationGone); break;
      case Fault::ClassChangedBehindIt:
        held->reservation_class = 0;
        EXPECT_EQ(ledger.move_reservation_class(*held, 1), kReservationGone);
        break;
    }
    EXPECT_TRUE(ledger.poisoned());
    auto refused = ledger.open_native_reservation(ReservationClass::Tab);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(reservation_error_text(refused.error()), "AccountingInvariant");
    auto moved = ledger.move_reservation(*held, ReservationClass::Tab);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().kind, Kind::AccountingInvariant);
  }
}

TEST(ReservationLedger, ReleasedOrFailedAccountsDoNotMoveAndAReleaseCountsOnce) {
  ReservationLedger ledger;
  auto a = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  auto b = ledger.open_native_reservation(ReservationClass::TransientConstruction);
  ASSERT_TRUE(a && b);
  ledger.release_reservation(*a);
  ledger.release_reservation(*a);
  EXPECT_EQ(ledger.held(ReservationClass::TransientConstruction), 1u);
  EXPECT_EQ(ledger.move_reservation_class(*a, 0), kReservationGone);
  b->failed = true;
  EXPECT_EQ(ledger.move_reservation_class(*b, 0), kReservationGone);
  ledger.release_reservation(*b);  // a failed account is still held until it is given back
  EXPECT_EQ(ledger.total(), 0u);
  EXPECT_FALSE(ledger.poisoned());
}

TEST(HeldReservation, DroppingOrReplacingGivesTheAccountBackAndTakingKeepsIt) {
  ReservationLedger ledger;
  {
    HeldReservation first(ledger, *ledger.open_native_reservation(ReservationClass::TransientConstruction));
    HeldReservation second(ledger, *ledger.open_native_reservation(ReservationClass::TransientConstruction));
    EXPECT_EQ(ledger.total(), 2u);
    first = std::move(second);
    EXPECT_EQ(ledger.total(), 1u);
    HeldReservation moved(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(ledger.total(), 1u);
  }
  EXPECT_EQ(ledger.total(), 0u);
  HeldReservation kept(ledger, *ledger.open_native_reservation(ReservationClass::Tab));
  auto taken = kept.take();
  kept.reset();
  EXPECT_EQ(ledger.total(), 1u);
  ledger.release_reservation(*taken);
  EXPECT_EQ(ledger.total(), 0u);
  EXPECT_FALSE(ledger.poisoned());
}

}  // namespace reservation_ledger_test
