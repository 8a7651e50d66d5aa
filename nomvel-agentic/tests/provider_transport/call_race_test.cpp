#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent_stand_in.hpp"
#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "test_image_fence.hpp"

namespace call_race_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using test_image_fence::TestImageFence;

// The work of a scripted race: waits until the test lets it finish with its value, or is cancelled.
struct ScriptedWork {
  WakeAllNotification released;
  std::atomic<bool> ready{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};

  asio::awaitable<int> run() {
    started.store(true);
    for (;;) {
      const auto seen = released.epoch();
      if (ready.load()) break;
      if (!co_await released.wait(seen)) {
        cancelled.store(true);
        break;
      }
    }
    ended.store(true);
    co_return 7;
  }
  void release() {
    ready.store(true);
    released.notify_all();
  }
};

struct Race : ::testing::Test {
  Race() { ManualAsioClock::source = &clock; }
  ~Race() override { ManualAsioClock::source = nullptr; }

  template <class T>
  std::future<CallRaceOutcome<T>> start(std::shared_ptr<ImageFence> fence, asio::awaitable<T> work) {
    return asio::co_spawn(io,
                          race_call<T, ManualTimer>(run, context, std::move(fence),
                                                    ManualAsioClock::now() + std::chrono::seconds(30),
                                                    std::move(work)),
                          asio::use_future);
  }
  // Polls until nothing more is ready, a few rounds, as the manual timer needs one poll after each clock move.
  void settle() {
    for (int i = 0; i < 8; ++i) {
      io.restart();
      io.poll();
    }
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  RunCancellationSignal run, context;
};

// Every case makes several branches ready at once while the race is parked: the earliest in the order wins.
TEST_F(Race, TheEarliestReadyBranchWinsOnAWakeUp) {
  struct Case {
    const char* name;
    bool run, stop, close, deadline, work;
    std::optional<CallRaceStop> stop_reason;
  };
  const Case cases[] = {
      {"run signal and work", true, false, false, false, true, CallRaceStop::RunCancelled},
      {"context stopped and fence closed", false, true, true, false, false, CallRaceStop::ContextStopped},
      {"fence closed and deadline passed", false, false, true, true, false, CallRaceStop::FenceClosed},
      {"deadline passed and work", false, false, false, true, true, CallRaceStop::DeadlinePassed},
      {"everything at once", true, true, true, true, true, CallRaceStop::RunCancelled},
      {"the work alone", false, false, false, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    RunCancellationSignal run_signal, context_signal;
    auto fence = std::make_shared<TestImageFence>();
    ScriptedWork work;
    auto done = asio::co_spawn(io,
                               race_call<int, ManualTimer>(run_signal, context_signal, fence,
                                                           ManualAsioClock::now() + 30s, work.run()),
                               asio::use_future);
    settle();
    ASSERT_NE(done.wait_for(0s), std::future_status::ready) << c.name;
    if (c.work) work.release();
    if (c.deadline) clock.advance(30s);
    if (c.close) fence->close();
    if (c.stop) signal_run_cancellation(context_signal);
    if (c.run) signal_run_cancellation(run_signal);
    settle();
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << c.name;
    const auto outcome = done.get();
    if (c.stop_reason) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error(), *c.stop_reason) << c.name;
    } else {
      EXPECT_EQ(outcome.value(), 7) << c.name;
    }
    // The losers were ended before the race answered.
    EXPECT_TRUE(work.ended.load()) << c.name;
    EXPECT_EQ(fence->closed_asks(), 1) << c.name;
  }
}

TEST_F(Race, WithoutAFenceOnlyTheSignalsTheDeadlineAndTheWorkRace) {
  // A closed fence that is not the call's says nothing to it.
  auto other = std::make_shared<TestImageFence>();
  other->close();
  ScriptedWork work;
  auto done = start<int>(nullptr, work.run());
  settle();
  work.release();
  settle();
  EXPECT_EQ(done.get().value(), 7);
  EXPECT_EQ(other->closed_asks(), 0);

  ScriptedWork late;
  auto timed_out = start<int>(nullptr, late.run());
  settle();
  clock.advance(30s);
  settle();
  EXPECT_EQ(timed_out.get().error(), CallRaceStop::DeadlinePassed);
  EXPECT_TRUE(late.cancelled.load());
}

TEST_F(Race, AStateReadyBeforeTheRaceEndsItWithoutStartingTheWork) {
  auto expired = std::make_shared<TestImageFence>(ManualAsioClock::now() + 5s);
  clock.advance(5s);
  bool started = false;
  const auto work = [&]() -> asio::awaitable<int> {
    started = true;
    co_return 1;
  };
  auto closed = start<int>(expired, work());
  settle();
  EXPECT_EQ(closed.get().error(), CallRaceStop::FenceClosed);
  EXPECT_FALSE(started);

  signal_run_cancellation(context);
  auto stopped = start<int>(expired, work());
  settle();
  EXPECT_EQ(stopped.get().error(), CallRaceStop::ContextStopped);
  // The fence is never asked about by a race the context signal already ended.
  EXPECT_EQ(expired->closed_asks(), 1);
  EXPECT_FALSE(started);
}

TEST_F(Race, AFenceExpiringOnTheClockEndsTheWait) {
  auto fence = std::make_shared<TestImageFence>(ManualAsioClock::now() + 10s);
  ScriptedWork work;
  auto done = start<int>(fence, work.run());
  settle();
  clock.advance(10s);
  settle();
  EXPECT_EQ(done.get().error(), CallRaceStop::FenceClosed);
  EXPECT_TRUE(work.cancelled.load());
}

TEST_F(Race, TheWorksFailureReachesTheCaller) {
  const auto work = []() -> asio::awaitable<int> {
    throw std::runtime_error("broken work");
    co_return 0;
  };
  auto done = start<int>(nullptr, work());
  settle();
  EXPECT_THROW(done.get(), std::runtime_error);
}

// Dropping the wait from outside ends every branch before the race's frame goes, and tells the caller.
TEST_F(Race, ACallerCancellationEndsTheBranchesFirst) {
  ScriptedWork work;
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(
      io, race_call<int, ManualTimer>(run, context, std::make_shared<TestImageFence>(), ManualAsioClock::now() + 30s,
                                      work.run()),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  settle();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(done.get(), asio::system_error);
  EXPECT_TRUE(work.cancelled.load());
}

// A signal raised by another thread reaches a race parked on a pool of threads (run under ThreadSanitizer).
TEST(RaceAcrossThreads, ASignalFromAnotherThreadEndsTheRace) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  for (int round = 0; round < 200; ++round) {
    RunCancellationSignal run, context;
    ScriptedWork work;
    auto done = asio::co_spawn(
        io, race_call<int>(run, context, nullptr, asio::steady_timer::clock_type::now() + 60s, work.run()),
        asio::use_future);
    signal_run_cancellation(round % 2 ? run : context);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(done.get().error(), round % 2 ? CallRaceStop::RunCancelled : CallRaceStop::ContextStopped);
    // A signal that came before the first poll leaves the work unstarted; a started one was ended.
    EXPECT_EQ(work.ended.load(), work.started.load());
  }
  guard.reset();
  for (auto& thread : pool) thread.join();
}

// ---- Sending under a fence, on the wire ----------------------------------------------------------------------------

struct FencedSend : ::testing::Test {
  FencedSend() { ManualAsioClock::source = &clock; }
  ~FencedSend() override { ManualAsioClock::source = nullptr; }

  std::function<asio::awaitable<std::expected<nomvel::http::Response, nomvel::http::Failure>>()> count_send(
      AgentProviderTransport& transport) {
    return [this, &transport]() {
      ++sends;
      auto auth = agent_auth_value(false, "sk-test-fence-0001").value();
      auto request = agent_count_request(transport.token_count, AgentCallIdentity{}, auth, R"({"input":"hi"})").value();
      return transport.client->send(std::move(request));
    };
  }

  // What came of a fenced send: the fence's closing, the client's failure, or the status and the token count read.
  struct Sent {
    bool fence_closed = false;
    std::optional<nomvel::http::Failure> failure;
    int status = 0;
    std::optional<std::uint32_t> tokens;
  };
  Sent send(AgentProviderTransport& transport, std::shared_ptr<ImageFence> fence) {
    return agent_stand_in::run_to_end(io, [&]() -> asio::awaitable<Sent> {
      auto sent = co_await send_under_fence(count_send(transport), std::move(fence));
      Sent out;
      if (std::holds_alternative<FenceClosed>(sent)) {
        out.fence_closed = true;
      } else if (auto* failure = std::get_if<nomvel::http::Failure>(&sent)) {
        out.failure = *failure;
      } else {
        auto& response = std::get<nomvel::http::Response>(sent);
        out.status = response.status();
        const auto body = co_await nomvel::http::read_body_within(response, kMaxTokenCountBodyBytes);
        if (body) {
          if (const auto tokens = read_input_token_count(*body)) out.tokens = *tokens;
        }
      }
      co_return out;
    }());
  }

  nomvel::platform::ManualClock clock;
  asio::io_context io;
  int sends = 0;
};

TEST_F(FencedSend, AFenceClosingWhileTheHeadIsWithheldEndsTheCountUnread) {
  agent_stand_in::Script withheld;
  withheld.head_pause = 10s;
  withheld.headers = {{"content-type", "application/json"}};
  withheld.body = {{R"({"object":"response.input_tokens","input_tokens":3})"}};
  auto server = agent_stand_in::serve({withheld});
  auto transport = agent_stand_in::transport_to(io, *server);
  auto fence = std::make_shared<TestImageFence>();
  std::thread closer([&] {
    // Closed once the request has reached the stand-in, whose head is then still withheld.
    for (int i = 0; i < 2000 && server->requests().empty(); ++i) std::this_thread::sleep_for(5ms);
    fence->close();
  });
  const auto began = std::chrono::steady_clock::now();
  const auto sent = send(transport, fence);
  closer.join();
  EXPECT_TRUE(sent.fence_closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(fence->closed_asks(), 1);
  EXPECT_TRUE(agent_stand_in::no_transfer_left(*transport.client, io));
}

TEST_F(FencedSend, AProbeRefusedJustBeforeTheSendSendsNothing) {
  auto server = agent_stand_in::serve({agent_stand_in::Script{}});
  auto transport = agent_stand_in::transport_to(io, *server);
  auto fence = std::make_shared<TestImageFence>();
  fence->close();
  EXPECT_TRUE(send(transport, fence).fence_closed);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(fence->admits(), 1);
  EXPECT_EQ(server->connections_opened(), 0u);
}

TEST_F(FencedSend, AnOpenFenceOrNoneLetsTheResponseThrough) {
  agent_stand_in::Script answer;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = {{R"({"object":"response.input_tokens","input_tokens":3})"}};
  auto server = agent_stand_in::serve({answer});
  auto transport = agent_stand_in::transport_to(io, *server);
  for (auto fence : {std::shared_ptr<TestImageFence>(), std::make_shared<TestImageFence>()}) {
    const auto sent = send(transport, fence);
    EXPECT_FALSE(sent.fence_closed);
    EXPECT_FALSE(sent.failure);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.tokens, 3u);
  }
  EXPECT_EQ(sends, 2);
}

}  // namespace call_race_test
