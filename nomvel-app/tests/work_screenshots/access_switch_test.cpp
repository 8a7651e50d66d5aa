#include "nomvel/app/work_screenshots/access_switch.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace nomvel::app::work_screenshots {
namespace {

std::uint8_t switch_state_of(AccessSwitch& access) {
  return access.core().recover([](const AccessSwitchState& core, bool) { return core.state; });
}

void poison_switch(const std::shared_ptr<AccessSwitch>& access) {
  const auto ticket = switch_ticket(access);
  ASSERT_NE(ticket, nullptr);
  EXPECT_THROW(run_if_current(*ticket, [] { throw std::runtime_error("fails under the lock"); }), std::runtime_error);
}

TEST(AccessSwitch, BeginRaisesTheGenerationAndWakesWaiters) {
  const auto access = new_access_switch(kSwitchOn);
  EXPECT_EQ(access->core().with([](const AccessSwitchState& core) { return core.generation; }).value(), 1U);
  const auto seen = access->waiters().load();
  EXPECT_EQ(begin_switch_change(*access), 2U);
  EXPECT_EQ(switch_state_of(*access), kSwitchPending);
  EXPECT_NE(access->waiters().load(), seen);
  EXPECT_FALSE(switch_is_on(*access));
}

TEST(AccessSwitch, BeginAtTheLargestGenerationClosesTheSwitch) {
  const auto access = new_access_switch(kSwitchOn);
  (void)access->core().with([](AccessSwitchState& core) { core.generation = std::numeric_limits<std::uint64_t>::max(); });
  EXPECT_EQ(begin_switch_change(*access), std::nullopt);
  EXPECT_FALSE(settle_switch(*access, std::numeric_limits<std::uint64_t>::max(), true));
  EXPECT_EQ(begin_switch_change(*access), std::nullopt);
  EXPECT_FALSE(switch_is_on(*access));
}

TEST(AccessSwitch, SettleActsOnlyFromPendingAtItsGeneration) {
  struct Case {
    const char* name;
    std::uint8_t start;
    bool begin_first;
    std::int64_t generation_shift;
    bool settles;
  };
  const Case cases[] = {
      {"pending at its generation", kSwitchPending, true, 0, true},
      {"an older generation", kSwitchPending, true, -1, false},
      {"a later generation", kSwitchPending, true, 1, false},
      {"not pending", kSwitchOff, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto access = new_access_switch(c.start);
    std::uint64_t generation = 1;
    if (c.begin_first) generation = begin_switch_change(*access).value();
    const auto seen = access->waiters().load();
    EXPECT_EQ(settle_switch(*access, generation + c.generation_shift, true), c.settles);
    EXPECT_EQ(switch_is_on(*access), c.settles);
    EXPECT_NE(access->waiters().load(), seen);
  }
}

TEST(AccessSwitch, TicketsActOnlyWhileOnAtTheirGeneration) {
  const auto access = new_access_switch(kSwitchPending);
  EXPECT_EQ(switch_ticket(access), nullptr);
  ASSERT_TRUE(settle_switch(*access, 1, true));
  const auto ticket = switch_ticket(access);
  ASSERT_NE(ticket, nullptr);
  int ran = 0;
  EXPECT_TRUE(run_if_current(*ticket, [&] { ++ran; }));
  const auto next = begin_switch_change(*access).value();
  EXPECT_FALSE(run_if_current(*ticket, [&] { ++ran; }));
  ASSERT_TRUE(settle_switch(*access, next, true));
  // On again, but at a later generation: the old ticket stays spent.
  EXPECT_FALSE(run_if_current(*ticket, [&] { ++ran; }));
  EXPECT_TRUE(run_if_current(*switch_ticket(access), [&] { ++ran; }));
  EXPECT_EQ(ran, 2);
}

TEST(AccessSwitch, APoisonedSwitchRefusesEverythingButStillWakes) {
  const auto access = new_access_switch(kSwitchOn);
  poison_switch(access);
  EXPECT_FALSE(switch_is_on(*access));
  EXPECT_EQ(switch_ticket(access), nullptr);
  const auto seen = access->waiters().load();
  EXPECT_EQ(begin_switch_change(*access), std::nullopt);
  EXPECT_NE(access->waiters().load(), seen);
  EXPECT_FALSE(settle_switch(*access, 1, true));
}

}  // namespace
}  // namespace nomvel::app::work_screenshots
