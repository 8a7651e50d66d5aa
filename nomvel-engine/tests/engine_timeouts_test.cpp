#include "nomvel/engine/engine_timeouts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/engine/operation_tick.hpp"
#include "timer_thread.hpp"
#include "ui_thread.hpp"

namespace engine_timeouts_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using ui_thread::on_ui_thread;

using timer_thread::TimerThread;

struct Runs {
  int count = 0;
};

std::optional<NativeTimerHandle> arm_instance(EngineTimeout timeout, std::chrono::nanoseconds delay,
                                              const std::shared_ptr<Runs>& runs) {
  return arm_engine_timeout(timeout, delay, [runs] { ++runs->count; });
}

// ---- The ten instances -------------------------------------------------------------------------------------------

TEST(EngineTimeouts, TheTableHoldsTheTenInstancesWithTheirDelaysInTheReservedPool) {
  struct Row {
    const char* name;
    std::optional<std::chrono::seconds> fixed;
  };
  const Row rows[] = {
      {"arm_navigation_watch_timeout", 15s}, {"arm_navigation_timeout", std::nullopt},
      {"arm_cookie_task_timeout", std::nullopt}, {"arm_agent_recovery_timeout", 30s},
      {"arm_agent_navigation_timeout", 30s}, {"arm_media_settle_timeout", std::nullopt},
      {"arm_task_timeout_a", std::nullopt}, {"arm_semantic_capture_timeout", std::nullopt},
      {"arm_host_operation_timeout", 10s}, {"arm_task_timeout_b", std::nullopt},
  };
  ASSERT_EQ(std::size(rows), kEngineTimeouts.size());
  for (std::size_t i = 0; i < kEngineTimeouts.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(static_cast<std::size_t>(kEngineTimeouts[i].timeout), i);
    EXPECT_EQ(kEngineTimeouts[i].name, rows[i].name);
    EXPECT_EQ(kEngineTimeouts[i].fixed_delay, rows[i].fixed);
    EXPECT_EQ(kEngineTimeouts[i].pool, NativeTimerPool::Reserved);
  }
}

TEST(EngineTimeouts, EachInstanceArmsItsElapseAndDeadlineInTheReservedPool) {
  for (const auto& instance : kEngineTimeouts) {
    SCOPED_TRACE(std::string(instance.name));
    on_ui_thread([&instance] {
      TimerThread t;
      t.clock.advance(7s);
      auto runs = std::make_shared<Runs>();
      // The caller's delay is ignored by the fixed instances.
      const auto handle = arm_instance(instance.timeout, 2'000'000'100ns, runs);
      ASSERT_TRUE(handle.has_value());
      EXPECT_EQ(t.used_slots(0, kReservedTimerSlots), 1u);
      const auto expected_delay =
          instance.fixed_delay ? std::chrono::nanoseconds(*instance.fixed_delay) : 2'000'000'100ns;
      EXPECT_EQ(t.next_elapse(), instance.fixed_delay ? std::chrono::milliseconds(*instance.fixed_delay) : 2'001ms);
      EXPECT_EQ(t.deadline_of(*handle), 7s + expected_delay);
      t.loop.advance(std::chrono::duration_cast<std::chrono::milliseconds>(expected_delay) + 1ms);
      EXPECT_EQ(runs->count, 1);
    });
  }
}

TEST(EngineTimeouts, VariableDelaysFollowTheTableRules) {
  struct Case {
    std::chrono::nanoseconds delay;
    std::optional<std::chrono::milliseconds> elapse;  // none: not armed
  };
  const Case cases[] = {
      {1ns, 10ms},
      {2'000'000'100ns, 2'001ms},
      {12s + 500'000'000ns, 12'500ms},
      {0ns, std::nullopt},
      {-5ms, std::nullopt},
      {std::chrono::milliseconds(4'294'967'296), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay.count());
    on_ui_thread([&c] {
      TimerThread t;
      auto runs = std::make_shared<Runs>();
      const auto handle = arm_navigation_timeout(c.delay, [runs] { ++runs->count; });
      EXPECT_EQ(handle.has_value(), c.elapse.has_value());
      if (!c.elapse) {
        EXPECT_EQ(t.timers(), 0u);
        return;
      }
      EXPECT_EQ(t.next_elapse(), *c.elapse);
      EXPECT_EQ(t.deadline_of(*handle), c.delay);
    });
  }
}

TEST(EngineTimeouts, AOneNanosecondDelayRunsAtTheFirstTick) {
  on_ui_thread([] {
    TimerThread t;
    auto runs = std::make_shared<Runs>();
    ASSERT_TRUE(arm_task_timeout_a(1ns, [runs] { ++runs->count; }).has_value());
    t.loop.advance(9ms);
    EXPECT_EQ(runs->count, 0);
    t.loop.advance(1ms);
    EXPECT_EQ(runs->count, 1);
    EXPECT_EQ(t.timers(), 0u);
  });
}

TEST(EngineTimeouts, WithTheReservedSlotsBusyEveryInstanceGivesNoneAndItsTaskNeverRuns) {
  on_ui_thread([] {
    TimerThread t;
    for (std::size_t i = 0; i < kReservedTimerSlots; ++i)
      ASSERT_TRUE(arm_native_timeout(NativeTimerPool::Reserved, 1h, [] {}).has_value());
    auto runs = std::make_shared<Runs>();
    for (const auto& instance : kEngineTimeouts) {
      SCOPED_TRACE(std::string(instance.name));
      EXPECT_FALSE(arm_instance(instance.timeout, 5ms, runs).has_value());
    }
    EXPECT_EQ(t.timers(), kReservedTimerSlots);
    // The general pool is untouched by the engine timeouts.
    EXPECT_EQ(t.used_slots(kReservedTimerSlots, kNativeTimerSlots), 0u);
    t.loop.advance(1s);
    EXPECT_EQ(runs->count, 0);
  });
}

TEST(EngineTimeouts, NamedInstancesArmTheirOwnRow) {
  on_ui_thread([] {
    TimerThread t;
    struct Named {
      std::optional<NativeTimerHandle> handle;
      std::chrono::nanoseconds delay;
    };
    const Named named[] = {
        {arm_navigation_watch_timeout([] {}), 15s},   {arm_agent_recovery_timeout([] {}), 30s},
        {arm_agent_navigation_timeout([] {}), 30s},   {arm_host_operation_timeout([] {}), 10s},
        {arm_cookie_task_timeout(3ms, [] {}), 3ms},   {arm_media_settle_timeout(4ms, [] {}), 4ms},
        {arm_semantic_capture_timeout(5ms, [] {}), 5ms}, {arm_task_timeout_b(6ms, [] {}), 6ms},
    };
    for (const auto& n : named) {
      ASSERT_TRUE(n.handle.has_value());
      EXPECT_EQ(t.deadline_of(*n.handle), n.delay);
    }
  });
}

// ---- Operation ticks ---------------------------------------------------------------------------------------------

// An operation with a usable agent-context port and an owner sink that keeps every wake it is handed.
struct TickFixture {
  SharedAgentPort port = make_agent_port([](std::string_view) {});
  SharedOperation operation = std::make_shared<EngineOperation>();
  std::vector<PortAdmission> wakes;
  bool sink_accepts = true;

  TickFixture() {
    operation->port = port;
    operation->post_owner_wake = [this](PortAdmission admission) {
      if (!sink_accepts) return false;
      wakes.push_back(std::move(admission));
      return true;
    };
  }
  bool closing() {
    return operation->state.recover([](OperationState& s, bool) { return s.failed; });
  }
  std::uint64_t in_flight() {
    return port->state.recover([](AgentPortState& s, bool) { return s.in_flight; });
  }
};

TEST(OperationTicks, ATickStartedAtNanosecond960MillionHasItsDeadlineInTheNextSecond) {
  on_ui_thread([] {
    TimerThread t;
    t.clock.advance(3s + 960'000'000ns);
    TickFixture f;
    auto tick = start_operation_tick_timer(f.operation);
    ASSERT_TRUE(tick.has_value());
    ASSERT_TRUE(tick->timer().has_value());
    const auto deadline = t.deadline_of(*tick->timer());
    ASSERT_TRUE(deadline.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*deadline), 4s);
    EXPECT_EQ(*deadline % 1s, 10'000'000ns);
    EXPECT_EQ(t.next_elapse(), 50ms);
    EXPECT_EQ(t.used_slots(0, kReservedTimerSlots), 1u);
  });
}

TEST(OperationTicks, AFiredTickPostsOneWakeCarryingItsAdmissionAndStoppingAfterwardsDoesNothing) {
  on_ui_thread([] {
    TimerThread t;
    TickFixture f;
    auto tick = start_operation_tick_timer(f.operation);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(f.in_flight(), 1u) << "the admission is taken when the tick starts";
    t.loop.advance(49ms);
    EXPECT_TRUE(f.wakes.empty());
    t.loop.advance(1ms);
    ASSERT_EQ(f.wakes.size(), 1u);
    EXPECT_EQ(f.wakes[0].port, f.port);
    EXPECT_FALSE(f.closing());
    stop_operation_tick_timer(*tick);
    stop_operation_tick_timer(*tick);
    t.loop.advance(1s);
    EXPECT_EQ(f.wakes.size(), 1u);
    EXPECT_EQ(f.in_flight(), 1u) << "the owner's wake task holds the admission";
    release_port_admission(f.wakes[0]);
    EXPECT_EQ(f.in_flight(), 0u);
    EXPECT_FALSE(f.port->state.recover([](AgentPortState& s, bool) { return s.failed; }));
  });
}

TEST(OperationTicks, StoppingOrDroppingBeforeTheFiringPostsNoWakeAndReturnsTheAdmission) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "stopped");
    on_ui_thread([drop] {
      TimerThread t;
      TickFixture f;
      auto tick = start_operation_tick_timer(f.operation);
      ASSERT_TRUE(tick.has_value());
      if (drop) {
        tick.reset();
      } else {
        stop_operation_tick_timer(*tick);
      }
      EXPECT_EQ(t.timers(), 0u);
      EXPECT_EQ(t.used_slots(0, kNativeTimerSlots), 0u);
      t.loop.advance(1s);
      EXPECT_TRUE(f.wakes.empty());
      EXPECT_FALSE(f.closing());
      EXPECT_EQ(f.in_flight(), 0u);
    });
  }
}

TEST(OperationTicks, AnOwnerThatRefusesOrIsMissingClosesTheOperationInsteadOfWakingIt) {
  for (const bool has_sink : {false, true}) {
    SCOPED_TRACE(has_sink ? "sink refuses" : "no sink");
    on_ui_thread([has_sink] {
      TimerThread t;
      TickFixture f;
      f.sink_accepts = false;
      if (!has_sink) f.operation->post_owner_wake = nullptr;
      auto tick = start_operation_tick_timer(f.operation);
      ASSERT_TRUE(tick.has_value());
      t.loop.advance(50ms);
      EXPECT_TRUE(f.wakes.empty());
      EXPECT_TRUE(f.closing());
      EXPECT_EQ(f.in_flight(), 0u);
    });
  }
}

enum class PortTrouble : std::uint8_t { Gone, Failed, Claimed, Full };

TEST(OperationTicks, AnUnusablePortArmsNothingAndLeavesTheOperationClosing) {
  for (const auto trouble : {PortTrouble::Gone, PortTrouble::Failed, PortTrouble::Claimed, PortTrouble::Full}) {
    SCOPED_TRACE(static_cast<int>(trouble));
    on_ui_thread([trouble] {
      TimerThread t;
      TickFixture f;
      std::vector<PortAdmission> held;
      switch (trouble) {
        case PortTrouble::Gone: f.port.reset(); break;
        case PortTrouble::Failed: fail_agent_port(*f.port); break;
        case PortTrouble::Claimed:
          (void)f.port->state.with([](AgentPortState& s) { s.list_claimed = true; });
          break;
        case PortTrouble::Full:
          for (int i = 0; i < 16; ++i) held.push_back(std::get<PortAdmission>(admit_agent_operation_again(f.port)));
          break;
      }
      EXPECT_FALSE(start_operation_tick_timer(f.operation).has_value());
      EXPECT_EQ(t.timers(), 0u);
      EXPECT_TRUE(f.closing());
      for (const auto& admission : held) release_port_admission(admission);
    });
  }
}

TEST(OperationTicks, WithTheReservedSlotsBusyNoTickStartsAndTheAdmissionGoesBack) {
  on_ui_thread([] {
    TimerThread t;
    for (std::size_t i = 0; i < kReservedTimerSlots; ++i)
      ASSERT_TRUE(arm_native_timeout(NativeTimerPool::Reserved, 1h, [] {}).has_value());
    TickFixture f;
    EXPECT_FALSE(start_operation_tick_timer(f.operation).has_value());
    EXPECT_EQ(f.in_flight(), 0u);
    t.loop.advance(1s);
    EXPECT_TRUE(f.wakes.empty());
  });
}

}  // namespace engine_timeouts_test
