#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "provider_transport/cancellation_testing.hpp"

namespace agent_calls_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;

AgentCallIdentity identity(std::uint8_t call, std::uint64_t sequence = 0, std::uint32_t turn = 0) {
  AgentCallIdentity id;
  id.call_id[15] = call;
  id.sequence = sequence;
  id.turn = turn;
  return id;
}

TEST(AgentCallIdentity, Equality) {
  const struct {
    const char* name;
    AgentCallIdentity a, b;
    bool equal;
  } cases[] = {
      {"no sequence: the call ids alone", identity(1, 0, 1), identity(1, 0, 2), true},
      {"no sequence, other call", identity(1), identity(2), false},
      {"a sequence never equals none", identity(1, 5), identity(1, 0), false},
      {"both with one: every field", identity(1, 5, 1), identity(1, 5, 1), true},
      {"both with one, another turn", identity(1, 5, 1), identity(1, 5, 2), false},
      {"both with one, another number", identity(1, 5), identity(1, 6), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

struct Registry : ::testing::Test {
  std::shared_ptr<AgentCallRegistry> registry = std::make_shared<AgentCallRegistry>();
  AgentContextStatus status() { return agent_context_status(*registry).value(); }
};

TEST_F(Registry, RefusalsInTheirOrder) {
  std::vector<AgentCallRegistration> held;
  for (std::uint8_t i = 1; i <= 3; ++i) held.push_back(register_agent_call(registry, identity(i)).value());
  // One with a sequence number is another call than the one without.
  held.push_back(register_agent_call(registry, identity(1, 7)).value());
  EXPECT_EQ(status(), (AgentContextStatus{4, false}));
  // Duplicate is looked for before the room.
  EXPECT_EQ(register_agent_call(registry, identity(2)).error(), AgentCallRefusal::Duplicate);
  EXPECT_EQ(register_agent_call(registry, identity(5)).error(), AgentCallRefusal::Full);
  held.pop_back();
  EXPECT_EQ(register_agent_call(registry, identity(1, 7, 3)).value().identity().turn, 3u);
  EXPECT_EQ(register_agent_call(registry, identity(3)).error(), AgentCallRefusal::Duplicate);

  stop_agent_context(*registry);
  EXPECT_TRUE(registry->context_signal().cancelled());
  EXPECT_EQ(register_agent_call(registry, identity(9)).error(), AgentCallRefusal::Stopped);
  EXPECT_EQ(register_agent_call(registry, identity(2)).error(), AgentCallRefusal::Stopped);
  EXPECT_EQ(status(), (AgentContextStatus{3, true}));
}

TEST_F(Registry, APoisonedLockIsBrokenAndStopsTheContext) {
  auto held = register_agent_call(registry, identity(1)).value();
  AgentCallRegistryTesting::poison(*registry);
  EXPECT_EQ(register_agent_call(registry, identity(2)).error(), AgentCallRefusal::Broken);
  EXPECT_TRUE(registry->context_signal().cancelled());
  EXPECT_FALSE(agent_context_status(*registry).has_value());
}

TEST_F(Registry, ADroppedRegistrationStopsTheContextOnlyWhenAbandonedInFlight) {
  const struct {
    const char* name;
    bool arm, complete, stops;
  } cases[] = {
      {"unarmed", false, false, false},
      {"armed and completed", true, true, false},
      {"armed, never completed", true, false, true},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<AgentCallRegistry>();
    {
      auto registration = register_agent_call(calls, identity(1)).value();
      if (c.arm) registration.arm();
      if (c.complete) registration.complete();
    }
    EXPECT_EQ(agent_context_status(*calls).value(), (AgentContextStatus{0, c.stops})) << c.name;
    EXPECT_EQ(calls->context_signal().cancelled(), c.stops) << c.name;
  }
}

TEST_F(Registry, TheDrainedNotificationFiresWhenTheLastCallLeaves) {
  asio::io_context io;
  std::optional<AgentCallRegistration> first = register_agent_call(registry, identity(1)).value();
  std::optional<AgentCallRegistration> second = register_agent_call(registry, identity(2)).value();
  bool drained = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    const auto seen = registry->drained().epoch();
    if (status().in_flight != 0) drained = co_await registry->drained().wait(seen);
  }, asio::detached);
  io.poll();
  EXPECT_EQ(registry->drained().parked(), 1u);
  first.reset();
  io.restart();
  io.poll();
  EXPECT_FALSE(drained);
  second.reset();
  io.restart();
  io.poll();
  EXPECT_TRUE(drained);
  EXPECT_EQ(status(), (AgentContextStatus{0, false}));
}

TEST(RunCancellationSignal, OneOfEightRacingSettersSetsIt) {
  for (int round = 0; round < 50; ++round) {
    RunCancellationSignal signal;
    std::atomic<bool> go{false};
    std::atomic<int> setters{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (signal_run_cancellation(signal)) setters.fetch_add(1);
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(setters.load(), 1);
    EXPECT_TRUE(signal.cancelled());
  }
}

// The wait registers before it reads the flag: a signal raised by another thread at any moment of that is seen.
TEST(RunCancellationSignal, AWaitNeverMissesASignalRaisedWhileItStarts) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  for (int round = 0; round < 2000; ++round) {
    RunCancellationSignal signal;
    auto done = asio::co_spawn(io, wait_cancelled(signal), asio::use_future);
    signal_run_cancellation(signal);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round;
    done.get();
  }
  work.reset();
  runner.join();
}

TEST(RunCancellationSignal, APoisonedLockIsBrokenCancelsAndWakesTheWaiters) {
  asio::io_context io;
  RunCancellationSignal signal;
  bool woken = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await wait_cancelled(signal);
    woken = true;
  }, asio::detached);
  io.poll();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(lock_cancellation_signal(signal).has_value());
  EXPECT_FALSE(signal.cancelled());

  RunCancellationSignalTesting::poison(signal);
  EXPECT_EQ(lock_cancellation_signal(signal).error(), Broken{});
  EXPECT_TRUE(signal.cancelled());
  io.restart();
  io.poll();
  EXPECT_TRUE(woken);
  // Raised already: no later setter sees it change.
  EXPECT_FALSE(signal_run_cancellation(signal));
}

}  // namespace agent_calls_test
