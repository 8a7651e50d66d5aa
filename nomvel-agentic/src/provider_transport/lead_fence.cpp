/*
 * Sends an HTTP request, racing it against a fence if one is given, and folds the outcome into one
 * FencedSendResult.
 */
#include "nomvel/agentic/provider_transport/lead_fence.hpp"

namespace nomvel::agentic::provider_transport {

asio::awaitable<FencedSendResult> send_under_fence(
    std::function<asio::awaitable<std::expected<http::Response, http::Failure>>()> send,
    std::shared_ptr<ImageFence> fence) {
  using Sent = std::expected<http::Response, http::Failure>;
  const auto result_of = [](Sent sent) -> FencedSendResult {
    if (sent) return FencedSendResult(std::move(*sent));
    return FencedSendResult(sent.error());
  };
  if (!fence) co_return result_of(co_await send());
  auto sent = co_await race_fence(std::move(fence), send());
  // Failure of the outer result means the fence closed; a failed send is still a value here and
  // keeps its http::Failure.
  if (!sent) co_return FenceClosed{};
  co_return result_of(std::move(*sent));
}

}  // namespace nomvel::agentic::provider_transport
