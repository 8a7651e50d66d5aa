#pragma once
// How asynchronous desktop code waits for the one answer the shell sends back over a plain channel or a reply slot:
// it polls the channel every 10 milliseconds on the runtime's timer instead of blocking a runtime thread, under a time limit (8
// seconds for a lead run start, 4 for a Work decision). When the limit passes first, the wait is abandoned with its
// pending sleep.
//
// The timer type is a parameter so that tests can run the wait on the manual clock; the program uses Asio's steady
// timer.

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/one_shot.hpp"

namespace nomvel::app {

inline constexpr std::chrono::milliseconds kChannelPollInterval{10};
inline constexpr std::chrono::seconds kLeadRunStartLimit{8};
inline constexpr std::chrono::seconds kWorkDecisionLimit{4};

// Why a wait gave no value; the caller treats both as no answer.
enum class ChannelWaitEnd : std::uint8_t { Disconnected, TimedOut };

// Whether a failed try means no value will ever come.
inline bool channel_try_closed(base::ChannelError error) { return error == base::ChannelError::Closed; }
inline bool channel_try_closed(base::ReplyError error) { return error == base::ReplyError::Closed; }

// What one try at the channel found.
enum class ChannelTry : std::uint8_t { Taken, Closed, Empty };

// The polling and the time limit, which do not depend on the value's type: every value type a caller waits for would
// otherwise compile its own copy of the timers' coroutines and of the race between them. `try_take` makes one try and
// keeps a value it finds; the wait ends with no reason when a try took one.
template <class Timer>
asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel(std::move_only_function<ChannelTry()> try_take) {
  Timer sleep(co_await asio::this_coro::executor);
  for (;;) {
    switch (try_take()) {
      case ChannelTry::Taken: co_return std::nullopt;
      case ChannelTry::Closed: co_return ChannelWaitEnd::Disconnected;
      case ChannelTry::Empty: break;
    }
    sleep.expires_after(kChannelPollInterval);
    const auto [error] = co_await sleep.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Only the time limit cancels the sleep; what is returned then is dropped.
    if (error) co_return ChannelWaitEnd::TimedOut;
  }
}

template <class Timer>
asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel_within(std::move_only_function<ChannelTry()> try_take,
                                                                   typename Timer::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  Timer limit_timer(co_await asio::this_coro::executor);
  limit_timer.expires_after(limit);
  auto first = co_await (poll_channel<Timer>(std::move(try_take)) ||
                         limit_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return ChannelWaitEnd::TimedOut;
}

// The program's timer: its polling is compiled once, in this component.
extern template asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel<asio::steady_timer>(
    std::move_only_function<ChannelTry()>);
extern template asio::awaitable<std::optional<ChannelWaitEnd>> poll_channel_within<asio::steady_timer>(
    std::move_only_function<ChannelTry()>, asio::steady_timer::duration);

// A try at `receiver` that moves a value it finds into `taken`.
template <class T, class Source>
std::move_only_function<ChannelTry()> channel_try(Source& receiver, std::optional<T>& taken) {
  return [&receiver, &taken] {
    auto tried = receiver.try_recv();
    if (tried) {
      taken.emplace(std::move(*tried));
      return ChannelTry::Taken;
    }
    return channel_try_closed(tried.error()) ? ChannelTry::Closed : ChannelTry::Empty;
  };
}

// Takes the value as soon as a try finds it, or the disconnection; between tries it sleeps 10 ms. Runs until it
// finishes or is abandoned; it is meant to run inside a time limit. `Source` is a channel's or a reply slot's
// receiver.
template <class T, class Timer = asio::steady_timer, class Source = base::Receiver<T>>
asio::awaitable<std::expected<T, ChannelWaitEnd>> wait_for_channel_value(Source& receiver) {
  std::optional<T> taken;
  if (const auto end = co_await poll_channel<Timer>(channel_try<T>(receiver, taken))) co_return std::unexpected(*end);
  co_return std::move(*taken);
}

// The wait bounded by `limit`: the value, the disconnection, or the time-out.
template <class T, class Timer = asio::steady_timer, class Source = base::Receiver<T>>
asio::awaitable<std::expected<T, ChannelWaitEnd>> wait_for_channel_value_within(Source& receiver,
                                                                                typename Timer::duration limit) {
  std::optional<T> taken;
  if (const auto end = co_await poll_channel_within<Timer>(channel_try<T>(receiver, taken), limit)) {
    co_return std::unexpected(*end);
  }
  co_return std::move(*taken);
}

// The answer in a reply slot, bounded by `limit`.
template <class T, class Timer = asio::steady_timer>
asio::awaitable<std::expected<T, ChannelWaitEnd>> wait_for_reply_within(base::ReplyReceiver<T>& receiver,
                                                                        typename Timer::duration limit) {
  return wait_for_channel_value_within<T, Timer, base::ReplyReceiver<T>>(receiver, limit);
}

// The shell's answer to a lead run start or preparation.
template <class T, class Timer = asio::steady_timer>
asio::awaitable<std::expected<T, ChannelWaitEnd>> wait_for_lead_run_start(base::Receiver<T>& receiver) {
  return wait_for_channel_value_within<T, Timer>(receiver, kLeadRunStartLimit);
}

// The shell's answer to a Work decision.
template <class T, class Timer = asio::steady_timer>
asio::awaitable<std::expected<T, ChannelWaitEnd>> wait_for_work_decision(base::Receiver<T>& receiver) {
  return wait_for_channel_value_within<T, Timer>(receiver, kWorkDecisionLimit);
}

}  // namespace nomvel::app
