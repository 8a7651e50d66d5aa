#pragma once
// The program's own command futures, found by name in the registry's table and spawned on an io_context the test
// runs, for a recording host's dispatcher; `body` stands in for every command's own (a body on the manual clock).

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>

#include "nomvel/desktop/command_future.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace program_futures {

inline auto spawn_program_futures(asio::io_context& io, nomvel::desktop::AsyncCommandBody body = nullptr) {
  return [&io, body](nomvel::platform::host::Invoke invoke) {
    using namespace nomvel::desktop;
    const CommandEntry* entry = process_command_table().find(invoke.command);
    if (entry == nullptr) return false;
    auto call = std::make_shared<const AsyncCommandCall>(
        AsyncCommandCall{entry, invoke.context, invoke.body, invoke.resolver});
    asio::co_spawn(io, run_command_future(std::move(call), body ? body : command_future_body(invoke.command)),
                   asio::detached);
    return true;
  };
}

}  // namespace program_futures
