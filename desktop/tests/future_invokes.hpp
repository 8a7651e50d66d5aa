#pragma once
// The tests' dispatcher for asynchronous commands: each invoke becomes its future on an io_context the test polls.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/host/invoke.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace future_invokes {

// Starts the invoke's future on `io` with `body`; false for a command the table does not hold.
inline bool spawn_invoke(asio::io_context& io, const nomvel::platform::host::Invoke& invoke,
                         nomvel::desktop::AsyncCommandBody body) {
  using namespace nomvel::desktop;
  const CommandEntry* entry = process_command_table().find(invoke.command);
  if (entry == nullptr) return false;
  auto call =
      std::make_shared<const AsyncCommandCall>(AsyncCommandCall{entry, invoke.context, invoke.body, invoke.resolver});
  asio::co_spawn(io, run_command_future(std::move(call), body), asio::detached);
  return true;
}

// Before a test's `io` goes: a blocking job's pool thread lets go of the context's work only after the answer it
// posted has run, so the context runs until that is done; and the thread's last touch of the context (its scheduler
// told it has no more work) can still come after the context saw none, so every pool thread is met once more, which
// each can only be after its earlier task.
inline void release_blocking_jobs(asio::io_context& io) {
  using nomvel::desktop::kBlockingPoolThreads;
  io.restart();
  io.run_for(std::chrono::seconds(10));
  struct Meeting {
    std::mutex mutex;
    std::condition_variable all_here;
    std::size_t arrived = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  const auto everyone = [meeting] { return meeting->arrived >= kBlockingPoolThreads; };
  for (std::size_t thread = 0; thread < kBlockingPoolThreads; ++thread) {
    asio::post(nomvel::desktop::process_blocking_pool(), [meeting, everyone] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->all_here.notify_all();
      meeting->all_here.wait_for(lock, std::chrono::seconds(10), everyone);
    });
  }
  std::unique_lock lock(meeting->mutex);
  meeting->all_here.wait_for(lock, std::chrono::seconds(10), everyone);
}

// Runs what is ready on `io`, including what that makes ready in turn.
inline void run_ready(asio::io_context& io) {
  io.restart();
  for (int i = 0; i < 3; ++i) io.poll();
}

// Invokes `command` as the web view `label`, its log lines kept off the test's output, and runs what is ready.
template <class Host>
void invoke_quietly(Host& host, asio::io_context& io, std::string_view label, std::string_view command,
                    const std::string& text) {
  ::testing::internal::CaptureStderr();
  host.invoke(label, command, nomvel::platform::host::json_body(text));
  run_ready(io);
  static_cast<void>(::testing::internal::GetCapturedStderr());
}

}  // namespace future_invokes
