#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nomvel/app/work_commands/workers.hpp"
#include "nomvel/platform/fakes.hpp"
#include "manual_run_sleep.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace workers_test {

using namespace nomvel::app::work_commands;
using namespace std::chrono_literals;
namespace platform = nomvel::platform;
using manual_run_sleep::manual_sleep;
using WorkerAnswer = std::expected<int, RunnerFailure>;

RunnerFailure failure_of(const WorkerAnswer& answer) { return answer ? RunnerFailure::Done : answer.error(); }

// Waits on the real clock for a condition another thread makes true, within a bound.
bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerSlots, APoolRefusesAtOnceWhenFullAndAReleaseAdmitsTheNext) {
  const auto pool = std::make_shared<WorkerSlotPool>(4);
  std::vector<WorkerSlot> held;
  for (int i = 0; i < 4; ++i) {
    auto slot = take_worker_slot(pool);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(take_worker_slot(pool));
  release_worker_slot(std::move(held.back()), RunnerFailure::Done);
  held.pop_back();
  EXPECT_EQ(pool->in_use(), 3);
  EXPECT_TRUE(take_worker_slot(pool));  // taken and dropped unstarted: given back
  EXPECT_EQ(pool->in_use(), 3);

  // An unconfirmed ending keeps its slot; the same ending on a slot told to release anyway does not.
  release_worker_slot(std::move(held.back()), RunnerFailure::ExitUnconfirmed);
  held.pop_back();
  EXPECT_EQ(pool->in_use(), 3);
  auto forced = take_worker_slot(pool);
  ASSERT_TRUE(forced);
  forced->release_even_if_unconfirmed();
  release_worker_slot(std::move(*forced), RunnerFailure::CleanupUnconfirmed);
  EXPECT_EQ(pool->in_use(), 3);
}

TEST(WorkerSlots, ConcurrentTakersNeverHoldMoreThanTheCapacity) {
  const auto pool = std::make_shared<WorkerSlotPool>(3);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> taken{0};
  std::vector<std::jthread> takers;
  for (int t = 0; t < 8; ++t) {
    takers.emplace_back([&] {
      for (int i = 0; i < 2'000; ++i) {
        auto slot = take_worker_slot(pool);
        if (!slot) continue;
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        taken.fetch_add(1);
        holding.fetch_sub(1);
        release_worker_slot(std::move(*slot), RunnerFailure::Done);
      }
    });
  }
  takers.clear();
  EXPECT_LE(most.load(), 3);
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(pool->in_use(), 0);
}

// The watcher on this thread with the manual clock, the work on a real blocking pool.
struct WorkerRig {
  platform::ManualClock clock;
  asio::thread_pool blocking{5};
  std::shared_ptr<WorkerSlotPool> pool = std::make_shared<WorkerSlotPool>(4);
  std::atomic<bool> stop{false};
  std::atomic<bool> work_started{false};
  std::atomic<int> work_calls{0};
  std::shared_ptr<RunDeadlineClock> seen_clock;
  std::mutex seen_mutex;

  WorkerRig() { manual_asio_timer::ManualAsioClock::source = &clock; }
  ~WorkerRig() {
    blocking.join();
    manual_asio_timer::ManualAsioClock::source = nullptr;
  }

  CommandWorkerRequest<int> request(std::function<WorkerAnswer(RunDeadlineClock&)> body) {
    CommandWorkerRequest<int> r;
    r.pool = pool;
    r.stop_requested = [this]() -> asio::awaitable<bool> { co_return stop.load(); };
    r.soft_limit = RunLimit{600, 0};
    r.hard_deadline = 600s;
    r.cleanup_wait = 60s;
    r.work = [this, body = std::move(body)](std::shared_ptr<RunDeadlineClock> run) -> asio::awaitable<WorkerAnswer> {
      {
        const std::lock_guard lock(seen_mutex);
        seen_clock = run;
      }
      work_calls.fetch_add(1);
      work_started = true;
      co_return body(*run);
    };
    return r;
  }

  WorkerAnswer call(CommandWorkerRequest<int> request, const std::function<void()>& each_turn = {}) {
    asio::io_context io;
    std::optional<WorkerAnswer> answer;
    asio::co_spawn(io, call_command_worker(std::move(request), blocking.get_executor(), WorkerWaits{&clock, manual_sleep()}),
                   [&](std::exception_ptr thrown, WorkerAnswer value) {
                     answer = thrown ? WorkerAnswer(std::unexpected(RunnerFailure::Done)) : value;
                   });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!answer && std::chrono::steady_clock::now() < limit) {
      io.poll();
      if (answer) break;
      if (each_turn) each_turn();
      clock.advance(5ms);
      std::this_thread::yield();
    }
    EXPECT_TRUE(answer) << "the call did not answer";
    return answer.value_or(std::unexpected(RunnerFailure::Done));
  }
  bool clock_stopped() {
    const std::lock_guard lock(seen_mutex);
    return seen_clock && seen_clock->stop_flag()->is_set();
  }
};

// Work that runs until its run's stop flag is set, then answers `answer`.
std::function<WorkerAnswer(RunDeadlineClock&)> until_stopped(WorkerAnswer answer) {
  return [answer](RunDeadlineClock& run) {
    while (!run.stop_flag()->is_set()) std::this_thread::yield();
    return answer;
  };
}

TEST(CallCommandWorker, AnswersTheWorkOrStopsItAndSaysWhyTheFlagSetOnEveryPath) {
  struct Case {
    const char* what;
    std::function<WorkerAnswer(RunDeadlineClock&)> body;
    std::function<void(CommandWorkerRequest<int>&)> shape;
    bool stop_once_started;
    RunnerFailure failure;
  };
  const std::vector<Case> cases = {
      {"a value", [](RunDeadlineClock&) { return WorkerAnswer(42); }, {}, false, RunnerFailure::Done},
      {"the hard deadline", until_stopped(std::unexpected(RunnerFailure::ProcessStopped)),
       [](CommandWorkerRequest<int>& r) { r.hard_deadline = 1s; }, false, RunnerFailure::OverLimit},
      {"the soft limit", until_stopped(std::unexpected(RunnerFailure::ProcessStopped)),
       [](CommandWorkerRequest<int>& r) { r.soft_limit = RunLimit{1, 0}; }, false, RunnerFailure::OverLimit},
      {"a stop, confirmed", until_stopped(std::unexpected(RunnerFailure::ProcessStopped)), {}, true,
       RunnerFailure::ProcessStopped},
      {"a stop, then a value", until_stopped(7), {}, true, RunnerFailure::ProcessStopped},
      {"a stop, then an unconfirmed exit", until_stopped(std::unexpected(RunnerFailure::ExitUnconfirmed)), {}, true,
       RunnerFailure::ExitUnconfirmed},
      {"work that throws", [](RunDeadlineClock&) -> WorkerAnswer { throw std::runtime_error("broken"); }, {}, false,
       RunnerFailure::CleanupUnconfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WorkerRig rig;
    auto request = rig.request(c.body);
    if (c.shape) c.shape(request);
    const auto answer = rig.call(std::move(request), [&] {
      if (c.stop_once_started && rig.work_started) rig.stop = true;
    });
    EXPECT_EQ(failure_of(answer), c.failure);
    if (answer) EXPECT_EQ(*answer, 42);
    EXPECT_TRUE(rig.clock_stopped());
    // Only an unconfirmed ending keeps its slot.
    const bool kept = c.failure == RunnerFailure::CleanupUnconfirmed || c.failure == RunnerFailure::ExitUnconfirmed;
    EXPECT_TRUE(eventually([&] { return rig.pool->in_use() == (kept ? 1 : 0); }));
  }
}

TEST(CallCommandWorker, WorkThatDoesNotStopInTheCleanupWaitLeavesItsSlotAndTheCapacityRunsOut) {
  WorkerRig rig;
  std::atomic<bool> let_go{false};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    rig.work_started = false;
    rig.stop = false;
    auto request = rig.request([&](RunDeadlineClock&) -> WorkerAnswer {
      while (!let_go) std::this_thread::yield();
      return std::unexpected(RunnerFailure::CleanupUnconfirmed);
    });
    request.cleanup_wait = 100ms;
    const auto answer = rig.call(std::move(request), [&] {
      if (rig.work_started) rig.stop = true;
    });
    EXPECT_EQ(failure_of(answer), RunnerFailure::CleanupUnconfirmed);
  }
  rig.stop = false;
  const int calls = rig.work_calls.load();
  const auto busy = rig.call(rig.request([](RunDeadlineClock&) { return WorkerAnswer(1); }));
  EXPECT_EQ(failure_of(busy), RunnerFailure::WorkersBusy);
  EXPECT_EQ(runner_failure_message(RunnerFailure::WorkersBusy),
            "Runner worker capacity is occupied by running work or unconfirmed cleanup");
  EXPECT_EQ(rig.work_calls.load(), calls);
  let_go = true;
  // Each ended unconfirmed: the slots stay taken after the work is gone.
  rig.blocking.join();
  EXPECT_EQ(rig.pool->in_use(), 4);
}

TEST(CallCommandWorker, ASilentStopQueryCountsAsAStopAndTakesNoSlot) {
  WorkerRig rig;
  auto request = rig.request([](RunDeadlineClock&) { return WorkerAnswer(1); });
  request.stop_requested = []() -> asio::awaitable<bool> {
    co_await manual_sleep()(1h);
    co_return false;
  };
  const auto before = rig.clock.now();
  EXPECT_EQ(failure_of(rig.call(std::move(request))), RunnerFailure::ProcessStopped);
  EXPECT_GE(rig.clock.now() - before, kWorkerStopQueryWait);
  EXPECT_LT(rig.clock.now() - before, 1s);
  EXPECT_EQ(rig.work_calls.load(), 0);
  EXPECT_EQ(rig.pool->in_use(), 0);
}

BrokerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  BrokerAddress address;
  address.bytes = {a, b, c, d};
  return address;
}

TEST(BrokerHost, OnlyPublicAddressesUpToThirtyTwoAreKept) {
  const BrokerAddress link_local6{true, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  const BrokerAddress public6{true, {0x26, 0x06, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  struct Case {
    const char* what;
    BrokerAddresses resolved;
    std::optional<std::string_view> refusal;
  };
  const BrokerAddresses many(33, v4(140, 82, 112, 3));
  const Case cases[] = {
      {"a private address", {v4(140, 82, 112, 3), v4(10, 1, 2, 3)}, kBrokerAddressRefusedText},
      {"33 public addresses", many, kBrokerAddressRefusedText},
      {"32 public addresses", BrokerAddresses(many.begin(), many.begin() + 32), std::nullopt},
      {"a link-local IPv6 address", {link_local6}, kBrokerAddressRefusedText},
      {"public IPv4 and IPv6", {v4(140, 82, 112, 3), public6}, std::nullopt},
      {"nothing", {}, kBrokerResolutionEmptyText},
  };
  const auto pool = std::make_shared<WorkerSlotPool>(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t asked_limit = 0;
    auto slot = take_worker_slot(pool);
    ASSERT_TRUE(slot);
    const auto resolved = resolve_broker_host("broker.example", std::move(*slot), [&](const std::string&, std::size_t limit) {
      asked_limit = limit;
      return std::expected<BrokerAddresses, int>(c.resolved);
    });
    EXPECT_EQ(asked_limit, kBrokerAddressesMax + 1);
    if (c.refusal) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message, *c.refusal);
      EXPECT_EQ(resolved.error().kind, *c.refusal == kBrokerResolutionEmptyText ? std::errc::no_such_file_or_directory
                                                                                : std::errc::permission_denied);
    } else {
      ASSERT_TRUE(resolved);
      EXPECT_EQ(*resolved, c.resolved);
    }
    EXPECT_EQ(pool->in_use(), 0);
  }
}

TEST(BrokerHost, IpLiteralsResolveToThemselvesThroughTheSystemResolver) {
  const auto pool = std::make_shared<WorkerSlotPool>(1);
  const auto public_literal = resolve_broker_host("140.82.112.3", *take_worker_slot(pool));
  ASSERT_TRUE(public_literal);
  EXPECT_EQ(*public_literal, BrokerAddresses{v4(140, 82, 112, 3)});
  const auto private_literal = resolve_broker_host("10.1.2.3", *take_worker_slot(pool));
  ASSERT_FALSE(private_literal);
  EXPECT_EQ(private_literal.error().message, kBrokerAddressRefusedText);
  EXPECT_EQ(pool->in_use(), 0);
}

}  // namespace workers_test
