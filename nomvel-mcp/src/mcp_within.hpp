#pragma once
// Racing one step of the client against its time limit.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace nomvel::mcp::detail {

// Runs `task` against a timer of `limit`: its value, or none when the limit came first (the task is cancelled).
template <class T>
asio::awaitable<std::optional<T>> run_within(asio::awaitable<T> task, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (std::move(task) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

}  // namespace nomvel::mcp::detail
