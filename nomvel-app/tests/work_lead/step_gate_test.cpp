/*
 * Exercises the permit gate through coroutines that run only when a test polls its io_context, so
 * grants to waiters happen at known points. GateRun queues requests with take, settle lets those
 * that can proceed do so, and resetting a slot in held gives permits back; the tests then read the
 * entry order and the gate's counts. HandsGates is checked separately for which keys share a gate.
 */
#include "nomvel/app/work_lead/step_gate.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lead_step_gate_test {

using namespace nomvel::app::work_lead;

// Each waiter keeps its permit until the test drops it, and notes when it got in.
struct GateRun {
  asio::io_context io;
  std::vector<std::string> order;
  std::vector<std::optional<StepGatePermit>> held;

  void take(const std::shared_ptr<StepGate>& gate, std::string name, std::size_t permits) {
    // The slot exists before the coroutine runs and is kept as an index, because a later take may
    // reallocate held. Nothing enters the gate until settle, so the order of take calls is the
    // arrival order.
    held.emplace_back();
    const std::size_t slot = held.size() - 1;
    asio::co_spawn(
        io,
        [this, gate, name, permits, slot]() -> asio::awaitable<void> {
          StepGatePermit permit = co_await gate->acquire(permits);
          order.push_back(name);
          held[slot] = std::move(permit);
        },
        asio::detached);
  }
  void settle() {
    // A context that has run out of work is stopped, and poll would then run nothing without this
    // restart. poll does not block, so a coroutine still waiting cannot hang the test.
    io.restart();
    io.poll();
  }
};

TEST(StepGates, WaitersAreServedInArrivalOrderAndAWholeSiteStepRunsAlone) {
  GateRun run;
  auto site = StepGate::make(kSiteGatePermits);
  run.take(site, "a", 1);
  run.take(site, "whole", 2);
  run.take(site, "b", 1);
  run.settle();
  // "b" would fit beside "a", but the step that wants the whole site came first.
  EXPECT_EQ(run.order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(site->waiting(), 2u);
  run.held[0].reset();
  run.settle();
  EXPECT_EQ(run.order, (std::vector<std::string>{"a", "whole"}));
  EXPECT_EQ(site->available(), 0u);
  run.held[1].reset();
  run.settle();
  EXPECT_EQ(run.order, (std::vector<std::string>{"a", "whole", "b"}));
  EXPECT_EQ(site->available(), 1u);
  run.held[2].reset();
  EXPECT_EQ(site->available(), 2u);
}

TEST(StepGates, ADroppedWaiterLeavesTheQueueAndLetsOthersIn) {
  auto gate = StepGate::make(kSiteGatePermits);
  std::vector<std::string> order;
  std::optional<StepGatePermit> first;
  {
    GateRun dropped;
    dropped.take(gate, "holder", 1);
    dropped.take(gate, "whole", 2);
    dropped.settle();
    // Moved out so that this permit outlives the block: one of the two stays taken while the
    // waiter is dropped.
    first = std::move(dropped.held[0]);
    EXPECT_EQ(gate->waiting(), 1u);
    // The io_context goes with the waiting coroutine.
  }
  EXPECT_EQ(gate->waiting(), 0u);
  GateRun later;
  later.take(gate, "next", 1);
  // One permit is free, which lets "next" in only if the request for 2 no longer stands ahead of
  // it.
  later.settle();
  EXPECT_EQ(later.order, (std::vector<std::string>{"next"}));
  first.reset();
  later.held[0].reset();
  EXPECT_EQ(gate->available(), 2u);
}

TEST(StepGates, PermitsGivenBackOnAnotherThreadWakeTheWaiter) {
  GateRun run;
  auto gate = StepGate::make(1);
  run.take(gate, "first", 1);
  run.take(gate, "second", 1);
  run.settle();
  ASSERT_EQ(run.order.size(), 1u);
  std::thread releaser([&] { run.held[0].reset(); });
  releaser.join();
  // The bound turns a lost wake into a failed expectation instead of an endless loop.
  for (int i = 0; i < 1'000 && run.order.size() < 2; ++i) run.settle();
  EXPECT_EQ(run.order, (std::vector<std::string>{"first", "second"}));
}

TEST(HandsGatesOfARun, SiteGatesAreKeptByExactKey) {
  HandsGates gates;
  EXPECT_EQ(gates.first_hands_gate()->capacity(), kHandsGatePermits);
  EXPECT_EQ(gates.second_hands_gate()->available(), 3u);
  EXPECT_NE(gates.first_hands_gate(), gates.second_hands_gate());
  const auto shop = gates.site_gate_for("shop.example");
  EXPECT_EQ(gates.site_gate_for("shop.example"), shop);
  // Differs from the first key only in case, yet gets its own gate.
  const auto upper = gates.site_gate_for("Shop.example");
  EXPECT_NE(upper, shop);
  EXPECT_EQ(upper->capacity(), kSiteGatePermits);
  EXPECT_EQ(gates.site_gate_count(), 2u);
  gates.site_gate_for("other.example");
  EXPECT_EQ(gates.site_gate_for("shop.example"), shop);
  EXPECT_EQ(gates.site_gate_count(), 3u);
}

}  // namespace lead_step_gate_test
