#pragma once
// The tests' dispatcher for asynchronous commands: each invoke becomes its future on an io_context the test polls.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_future.hpp"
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
