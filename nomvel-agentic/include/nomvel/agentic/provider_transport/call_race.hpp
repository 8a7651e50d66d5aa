#pragma once
// The image fence as the agent calls see it, and the race every wait of an agent call runs: the run's and the
// context's cancellation, the closing of the call's fence, the call's deadline and the awaited work. The race looks
// at its branches itself, in that order, on every wake-up, so that when several are ready at once the earlier one
// wins (Asio's own `||` picks whichever completion it happens to see first).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "nomvel/agentic/provider_transport/agent_calls.hpp"
#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

// Owned by the agent context's image policy, which opens and closes it; a call only asks.
class ImageFence {
 public:
  virtual ~ImageFence() = default;
  // While the fence is open (its expiry not reached, not closed) runs `action` through the fence's gate and answers
  // true; otherwise runs nothing. An empty action probes. The action must not wait.
  virtual bool admit(const std::function<void()>& action) = 0;
  // Completes once the fence is no longer open.
  virtual asio::awaitable<void> closed() = 0;
};

// ---- The race ------------------------------------------------------------------------------------------------------

enum class CallRaceStop : std::uint8_t { RunCancelled, ContextStopped, FenceClosed, DeadlinePassed };

// The awaited work's own result, or the branch that ended the wait first.
template <class T>
using CallRaceOutcome = std::expected<T, CallRaceStop>;

// Polls of races run back to back on one thread before the race yields to its executor once, so that a chain of
// waits that are always ready at once does not starve the other tasks of the thread.
inline constexpr unsigned kRacePollBudget = 128;
// Spends one poll of the thread's budget; true when it ran out (and is refilled), and the caller is to yield.
bool spend_race_poll();

namespace race_detail {

// What the race and its branches share; each branch keeps it alive until it has finished. The branches run on a
// strand of the race's executor, where they are cancelled too: a cancellation must reach an operation on the
// executor it runs on.
struct Shared : std::enable_shared_from_this<Shared> {
  explicit Shared(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  WakeAllNotification bell;
  std::atomic<bool> fence_closed{false};
  std::atomic<bool> deadline_rang{false};
  std::atomic<bool> work_done{false};
  std::atomic<int> running{0};
  struct Branch {
    asio::cancellation_signal cancel;
    bool finished = false;  // on the strand only
  };
  // Added by the race before the branch starts; read on the strand only afterwards.
  std::vector<std::unique_ptr<Branch>> branches;

  void ring() { bell.notify_all(); }
  void start(asio::awaitable<void> branch);
  // Polls `ready` on every wake-up, after the thread's poll budget, until it answers true; false when the caller
  // cancelled the wait first.
  template <class Ready>
  asio::awaitable<bool> wait_until(Ready ready);
  // Cancels the branches still running and waits until all have ended, whatever the caller's cancellation: they
  // refer to the caller's signals and work. Then gives the caller back its own way of being cancelled, and tells a
  // caller that cancelled so.
  asio::awaitable<void> finish(bool caller_cancelled, bool throw_if_cancelled);

 private:
  asio::awaitable<void> end_branches();
};

template <class Ready>
asio::awaitable<bool> Shared::wait_until(Ready ready) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    if (spend_race_poll()) co_await asio::post(executor, asio::use_awaitable);
    const auto seen = bell.epoch();
    if (ready()) co_return true;
    // A cancellation that came while no wait was parked left no handler to call: it is only seen here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return false;
    if (!co_await bell.wait(seen)) co_return false;
  }
}

// The fence's closing has completed, or a probe finds the fence no longer open: a closing that has happened wins
// on the wake-up it happens at, whichever branch's completion caused the wake-up, as the signals and the deadline,
// which are read directly, do.
inline bool fence_is_shut(const Shared& shared, ImageFence& fence) {
  return shared.fence_closed.load() || !fence.admit({});
}

asio::awaitable<void> await_signal(std::shared_ptr<Shared> shared, RunCancellationSignal& signal);
asio::awaitable<void> await_fence(std::shared_ptr<Shared> shared, std::shared_ptr<ImageFence> fence);

template <class Timer>
asio::awaitable<void> await_deadline(std::shared_ptr<Shared> shared, typename Timer::time_point deadline) {
  Timer timer(shared->strand);
  timer.expires_at(deadline);
  const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (!error) {
    shared->deadline_rang.store(true);
    shared->ring();
  }
}

template <class T>
struct WorkResult {
  std::optional<T> value;
  std::exception_ptr failure;
};

template <class T>
asio::awaitable<void> await_work(std::shared_ptr<Shared> shared, std::shared_ptr<WorkResult<T>> result,
                                 asio::awaitable<T> work) {
  try {
    result->value.emplace(co_await std::move(work));
  } catch (...) {
    result->failure = std::current_exception();
  }
  shared->work_done.store(true);
  shared->ring();
}

}  // namespace race_detail

// The wait of one call: (1) the run signal, (2) the context signal, (3) the fence's closing (when the call has a
// fence; its `closed` is asked for once, the first time the branch is polled, and a probe on each poll sees a fence
// that is no longer open), (4) the deadline, (5) the work. The
// losing branches are cancelled and waited for before the race answers, so the work may refer to the caller's state.
template <class T, class Timer = asio::steady_timer>
asio::awaitable<CallRaceOutcome<T>> race_call(RunCancellationSignal& run, RunCancellationSignal& context,
                                              std::shared_ptr<ImageFence> fence, typename Timer::time_point deadline,
                                              asio::awaitable<T> work) {
  using namespace race_detail;
  // The branches must be ended before this frame goes: the caller's cancellation is answered after that, not by an
  // exception from the middle of the wait.
  const bool threw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
  auto result = std::make_shared<WorkResult<T>>();
  bool started = false, fence_started = false;
  std::optional<CallRaceStop> stop;
  const auto ready = [&] {
    if (run.cancelled()) stop = CallRaceStop::RunCancelled;
    else if (context.cancelled()) stop = CallRaceStop::ContextStopped;
    if (!stop && fence) {
      if (!fence_started) {
        fence_started = true;
        shared->start(await_fence(shared, fence));
      }
      if (fence_is_shut(*shared, *fence)) stop = CallRaceStop::FenceClosed;
    }
    if (!stop && (shared->deadline_rang.load() || Timer::clock_type::now() >= deadline)) {
      stop = CallRaceStop::DeadlinePassed;
    }
    if (stop || shared->work_done.load()) return true;
    if (!started) {
      started = true;
      shared->start(await_signal(shared, run));
      shared->start(await_signal(shared, context));
      shared->start(await_deadline<Timer>(shared, deadline));
      shared->start(await_work<T>(shared, result, std::move(work)));
    }
    return false;
  };
  const bool answered = co_await shared->wait_until(ready);
  co_await shared->finish(!answered, threw_if_cancelled);
  if (stop) co_return std::unexpected(*stop);
  if (result->failure) std::rethrow_exception(result->failure);
  co_return std::move(*result->value);
}

// ---- Sending under a fence -----------------------------------------------------------------------------------------

struct FenceClosed {
  friend bool operator==(FenceClosed, FenceClosed) = default;
};

using FencedSendResult = std::variant<http::Response, http::Failure, FenceClosed>;

// Without a fence, the send itself. With one, its `closed` is asked for once, then the fence and the send race, the
// fence polled first on every wake-up; a fence that closes first abandons the send and answers `FenceClosed`.
asio::awaitable<FencedSendResult> send_under_fence(
    std::function<asio::awaitable<std::expected<http::Response, http::Failure>>()> send,
    std::shared_ptr<ImageFence> fence);

}  // namespace nomvel::agentic::provider_transport
