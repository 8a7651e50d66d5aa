#pragma once
// Runs one coroutine of a test to its end on an io_context, the manual clock moving 1 ms between polls.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

#include "nomvel/platform/fakes.hpp"

namespace manual_clock_tasks {

// Runs the task to its end, moving the manual clock 1 ms between polls, for at most `max_ms` of manual time;
// nothing when it did not end, or ended with an exception.
template <class T>
std::optional<T> run_on_manual_clock(asio::io_context& io, nomvel::platform::ManualClock& clock,
                                     asio::awaitable<T> task, int max_ms) {
  std::optional<T> out;
  bool threw = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T got) {
    threw = failure != nullptr;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the task threw: " << e.what();
      }
    }
    out = std::move(got);
  });
  io.restart();
  io.poll();
  for (int i = 0; !out && i < max_ms; ++i) {
    clock.advance(std::chrono::milliseconds(1));
    io.restart();
    io.poll();
  }
  if (threw) return std::nullopt;
  return out;
}

}  // namespace manual_clock_tasks
