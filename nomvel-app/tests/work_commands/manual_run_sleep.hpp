#pragma once
// A run's waits on the test's manual clock (through the manual Asio timer), for the runs and workers whose sleep is a
// parameter.

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "nomvel/app/work_commands/confined_git.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace manual_run_sleep {

inline nomvel::app::work_commands::RunSleep manual_sleep() {
  return [](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
    manual_asio_timer::ManualTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
}

}  // namespace manual_run_sleep
