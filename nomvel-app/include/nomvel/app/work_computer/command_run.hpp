#pragma once
// The run of one checked command: started by a given starter, watched on a 50 ms tick of the timer type given (the
// manual timer in tests), its output kept in the bounded capture and published to the step at most once a tick and
// only after 300 ms, and stopped by the application's quit, its time limit or the run's stop signal. A slow store
// call or stop query is given up after 100 ms rather than waited for.
//
// The output channel of a spawned command has no asynchronous wait, so each tick takes what its reader has queued
// (at most eight chunks are ever waiting) before it looks at the clock and the process.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/app/work_commands/output.hpp"
#include "nomvel/app/work_computer/command_tool.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::chrono::milliseconds kCommandTick{50};
inline constexpr std::chrono::milliseconds kCommandPublishEvery{300};
inline constexpr std::chrono::milliseconds kCommandHostCallLimit{100};
inline constexpr std::chrono::seconds kCommandStopGrace{2};
inline constexpr std::string_view kCommandCompletedNote = "Completed";
inline constexpr std::string_view kCommandFailedNote = "The command failed";
inline constexpr std::string_view kCommandAppQuitNote = "Stopped when the app quit";
inline constexpr std::string_view kCommandUnreadableNote = "The output could not be read";

// Starts the command in the canonical folder; a refusal is the starter's message.
using ShellCommandStart = std::function<std::expected<work_commands::SpawnedCommand, std::string_view>(
    const std::string& folder, const std::string& command)>;

// The record of a finished run from its capture; the note and success from the stop note and the exit.
ShellCommandRecord command_run_record(std::string_view folder, std::string command,
                                      const work_commands::CommandOutputRecorder& capture,
                                      std::optional<std::uint32_t> exit, std::uint32_t elapsed_ms,
                                      std::optional<std::string> stop_note);

// `/bin/sh -c` in the sandbox: the granted root bound read-only, or read-write once the person approved writes
// there; nothing else of the machine's files and no network.
ShellCommandStart confined_shell_start(std::string root, bool writable,
                                       work_commands::CommandJobRegistry& registry =
                                           work_commands::command_job_registry(),
                                       work_commands::SpawnSeams seams = {});

namespace command_run_detail {

// The call's answer, or nothing when it took longer than 100 ms.
template <class Timer>
asio::awaitable<std::optional<bool>> bounded(asio::awaitable<bool> call) {
  using namespace asio::experimental::awaitable_operators;
  Timer limit(co_await asio::this_coro::executor);
  limit.expires_after(kCommandHostCallLimit);
  auto first = co_await (std::move(call) || limit.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(first);
  co_return std::nullopt;
}

template <class Duration>
std::uint32_t saturated_ms(Duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace command_run_detail

template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<ShellCommandRecord, std::string>> run_shell_command(
    ComputerToolHost& host, core::work::ids::WorkStepId step, std::string folder, std::string command,
    std::uint32_t timeout, const ShellCommandStart& start) {
  using Clock = typename Timer::clock_type;
  const auto started = Clock::now();
  auto spawned = start(folder, command);
  if (!spawned) co_return std::unexpected(std::string(spawned.error()));

  work_commands::CommandOutputRecorder capture;
  std::optional<std::uint32_t> exit;
  bool output_finished = false;
  std::optional<std::string> stop_note;
  typename Clock::time_point stopped_at{};
  const auto stop = [&](std::string note) {
    if (stop_note) return;
    stop_note = std::move(note);
    stopped_at = Clock::now();
    work_commands::terminate_command_job(*spawned->job());
  };

  (void)co_await command_run_detail::bounded<Timer>(
      host.update_step_output(step, work_commands::collect_command_output(capture)));
  auto last_publish = Clock::now();

  Timer tick(co_await asio::this_coro::executor);
  auto next_tick = Clock::now();
  for (;;) {
    while (!output_finished) {
      auto item = spawned->output().try_recv();
      if (!item) {
        output_finished = item.error() == base::ChannelError::Closed;
        break;
      }
      if (!item->has_value()) {
        stop(std::string(kCommandUnreadableNote));
        continue;
      }
      work_commands::append_command_output(capture, **item);
    }
    if (exit && output_finished) break;

    next_tick += kCommandTick;
    tick.expires_at(next_tick);
    co_await tick.async_wait(asio::use_awaitable);

    if (!stop_note) {
      if (spawned->job()->stop_requested.load()) {
        stop(std::string(kCommandAppQuitNote));
      } else if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() >= timeout) {
        stop("Stopped after " + std::to_string(timeout) + " s");
      } else if (co_await command_run_detail::bounded<Timer>(host.run_stop_signal()) == std::optional(true)) {
        stop(std::string(kCommandStoppedNote));
      }
    }
    if (!exit) {
      auto waited = work_commands::try_wait_command_process(*spawned);
      if (!waited) co_return std::unexpected(std::string(waited.error()));
      if (*waited) {
        exit = **waited;
        // Nothing the command started may outlive it.
        work_commands::terminate_command_job(*spawned->job());
      }
    }
    if (stop_note && Clock::now() - stopped_at >= kCommandStopGrace) break;
    if (Clock::now() - last_publish >= kCommandPublishEvery) {
      auto output = work_commands::collect_command_output(capture);
      output.elapsed_ms = command_run_detail::saturated_ms(Clock::now() - started);
      (void)co_await command_run_detail::bounded<Timer>(host.update_step_output(step, std::move(output)));
      last_publish = Clock::now();
    }
    if (exit && output_finished) break;
  }
  co_return command_run_record(folder, std::move(command), capture, exit,
                               command_run_detail::saturated_ms(Clock::now() - started), std::move(stop_note));
}

// The command tool's run on this system: the shell in the sandbox over the command's root, watched by the loop above.
template <class Timer = asio::steady_timer>
ShellCommandRun confined_shell_run(
    work_commands::CommandJobRegistry& registry = work_commands::command_job_registry()) {
  return [&registry](ComputerToolHost& host, core::work::ids::WorkStepId step, ShellCommandPlace place,
                     std::string command,
                     std::uint32_t timeout) -> asio::awaitable<std::expected<ShellCommandRecord, std::string>> {
    const ShellCommandStart start = confined_shell_start(place.root, place.writable, registry);
    co_return co_await run_shell_command<Timer>(host, step, std::move(place.folder), std::move(command), timeout,
                                                start);
  };
}

}  // namespace nomvel::app::work_computer
