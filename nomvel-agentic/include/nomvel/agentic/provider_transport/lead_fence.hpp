#pragma once
// The image fence as a lead turn asks it: each round races the fence's closing (the sends themselves go under the
// fence through `send_under_fence`). The fence belongs to the agent context, which opens and closes it; a turn only
// probes it and waits for its closing. Every use of the fence by the lead client goes through here.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/agentic/provider_transport/call_race.hpp"

namespace nomvel::agentic::provider_transport {

// The work's result, or none when the fence closed first. The losing side is cancelled and awaited before this
// answers, so the work may refer to its caller's state. A work that finished as the fence closed loses too: the
// fence is asked once more before the result is taken.
template <class T>
asio::awaitable<std::optional<T>> race_fence(std::shared_ptr<ImageFence> fence, asio::awaitable<T> work) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (fence->closed() || std::move(work));
  if (first.index() == 0 || !fence->admit({})) co_return std::nullopt;
  co_return std::move(std::get<1>(first));
}

}  // namespace nomvel::agentic::provider_transport
