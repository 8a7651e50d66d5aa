#pragma once
// The image fence as a lead turn asks it, and the two races a turn with a fence runs: each round against the
// fence's closing, and each send under the fence. The fence belongs to the agent context, which opens and closes
// it; a turn only probes it and waits for its closing. Every use of the fence by the lead client goes through here.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "nomvel/http/client.hpp"

namespace nomvel::agentic::provider_transport {

class ImageFence {
 public:
  virtual ~ImageFence() = default;
  // While the fence is open (its expiry not reached, not closed) runs `action` through the fence's gate and answers
  // true; otherwise runs nothing. An empty action probes. The action must not wait.
  virtual bool admit(const std::function<void()>& action) = 0;
  // Completes once the fence is no longer open.
  virtual asio::awaitable<void> closed() = 0;
};

struct FenceClosed {
  friend bool operator==(FenceClosed, FenceClosed) = default;
};

using FencedSendResult = std::variant<http::Response, http::Failure, FenceClosed>;

// Without a fence, the send itself. With one, the fence and the send race and the fence wins a tie; a fence that
// closes first abandons the send (its transfer ends with it) and answers `FenceClosed`.
asio::awaitable<FencedSendResult> send_under_fence(
    std::function<asio::awaitable<std::expected<http::Response, http::Failure>>()> send,
    std::shared_ptr<ImageFence> fence);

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
