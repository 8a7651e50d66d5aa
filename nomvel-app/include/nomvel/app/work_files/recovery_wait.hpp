#pragma once
// The asynchronous side's wait on a recoverable file operation: the first of its end, a stop asked for at a tick and
// the deadline, then a short grace for an operation told to stop. The timer type is a parameter so that the tests
// drive the wait on their manual clock.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/app/work_files/recovery.hpp"

namespace nomvel::app::work_files {

inline constexpr auto kRecoverableDeadline = std::chrono::seconds(15);
inline constexpr auto kRecoverableTick = std::chrono::milliseconds(25);
inline constexpr auto kStopQueryLimit = std::chrono::milliseconds(100);
inline constexpr auto kAfterStopLimit = std::chrono::milliseconds(300);

// The three events of the wait, examined from a randomly chosen one at every wake-up.
enum class RecoverableWaitEvent : std::uint8_t { Ended = 0, Tick = 1, Deadline = 2 };
std::uint8_t recoverable_wait_first_event();

// True when the run asks to stop; a question that gets no answer within 100 ms counts as a stop.
using StopQuery = std::function<asio::awaitable<bool>()>;

namespace detail {

// Sleeps until `until` or until the operation ends, whichever is first. The operation ends on a thread of the
// blocking pool, so its wake-up goes through a channel that may be sent to from any thread.
template <class Timer>
asio::awaitable<void> recoverable_sleep(const std::shared_ptr<RecoverableJoin>& join,
                                        typename Timer::time_point until) {
  using namespace asio::experimental::awaitable_operators;
  using Ended = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  auto executor = co_await asio::this_coro::executor;
  auto ended = std::make_shared<Ended>(executor, 1);
  join->on_end([ended] { static_cast<void>(ended->try_send(asio::error_code{}, true)); });
  if (!join->ended()) {
    Timer timer(executor, until);
    std::error_code timer_end;
    std::error_code channel_end;
    static_cast<void>(co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_end)) ||
                                ended->async_receive(asio::redirect_error(asio::use_awaitable, channel_end))));
  }
  join->on_end({});
}

}  // namespace detail

// Asks the stop query and gives it `limit`: its answer, or true when it stays silent. The question runs on as a
// detached task of its own, so a silent one never holds the caller.
template <class Timer = asio::steady_timer>
asio::awaitable<bool> ask_stop_within(StopQuery query, typename Timer::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  struct Answer {
    std::optional<bool> stop;
    std::weak_ptr<Timer> waiter;
  };
  auto answer = std::make_shared<Answer>();
  auto timer = std::make_shared<Timer>(executor, limit);
  answer->waiter = timer;
  asio::co_spawn(
      executor,
      [query = std::move(query), answer]() -> asio::awaitable<void> {
        bool stop = true;
        try {
          stop = co_await query();
        } catch (...) {
        }
        answer->stop = stop;
        if (auto waiting = answer->waiter.lock()) waiting->cancel();
      },
      asio::detached);
  std::error_code ignored;
  if (!answer->stop) co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_return answer->stop.value_or(true);
}

// The first of: the operation ended (its outcome; none gives `OutcomeUnconfirmed`), a tick whose stop question says
// stop, the deadline. On a stop the operation's flag is set and it gets 300 ms more: no end in time or no outcome is
// `OutcomeUnconfirmed`, a stop before moving after the deadline is `OperationTimedOut`, else its own answer. The
// operation is let go of either way: one still running keeps its slot until it ends.
template <class Timer = asio::steady_timer>
asio::awaitable<std::uint8_t> wait_for_recoverable_operation(std::shared_ptr<RecoverableJoin> join,
                                                             RecoverableStopFlag stop, StopQuery query,
                                                             typename Timer::duration deadline,
                                                             typename Timer::duration tick) {
  using Clock = typename Timer::clock_type;
  constexpr auto kUnconfirmed = static_cast<std::uint8_t>(FileChangeError::OutcomeUnconfirmed);
  const auto deadline_at = Clock::now() + deadline;
  auto next_tick = Clock::now();  // the first tick comes at once
  bool by_deadline = false;
  for (bool stopped = false; !stopped;) {
    const std::uint8_t first = recoverable_wait_first_event();
    for (std::uint8_t turn = 0; turn < 3 && !stopped; ++turn) {
      switch (static_cast<RecoverableWaitEvent>((first + turn) % 3)) {
        case RecoverableWaitEvent::Ended:
          if (join->ended()) co_return join->outcome().value_or(kUnconfirmed);
          break;
        case RecoverableWaitEvent::Tick:
          if (Clock::now() >= next_tick) {
            next_tick = Clock::now() + tick;
            stopped = co_await ask_stop_within<Timer>(query, kStopQueryLimit);
          }
          break;
        case RecoverableWaitEvent::Deadline:
          if (Clock::now() >= deadline_at) stopped = by_deadline = true;
          break;
      }
    }
    if (!stopped) co_await detail::recoverable_sleep<Timer>(join, std::min(next_tick, deadline_at));
  }
  stop->store(true, std::memory_order_release);
  const auto grace_end = Clock::now() + std::chrono::duration_cast<typename Clock::duration>(kAfterStopLimit);
  while (!join->ended() && Clock::now() < grace_end) co_await detail::recoverable_sleep<Timer>(join, grace_end);
  if (!join->ended()) co_return kUnconfirmed;
  const auto outcome = join->outcome();
  if (!outcome) co_return kUnconfirmed;
  if (*outcome == static_cast<std::uint8_t>(FileChangeError::StoppedBeforeMove) && by_deadline) {
    co_return static_cast<std::uint8_t>(FileChangeError::OperationTimedOut);
  }
  co_return *outcome;
}

}  // namespace nomvel::app::work_files
