#pragma once
// The tests' dispatcher for asynchronous commands: each invoke becomes its future on an io_context the test polls.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <utility>

#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/platform/host/invoke.hpp"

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

}  // namespace future_invokes
