/*
 * Runs one model round for the agent and repacks a successful turn as an AgentClientRound, while a
 * failure is passed on unchanged.
 */
#include "nomvel/agentic/provider_transport/lead_client_handle.hpp"

#include <utility>

namespace nomvel::agentic::provider_transport {

LeadClientHandle::LeadClientHandle(LeadProviderClient client, std::string model, LeadTurnOptions options)
    : client_(std::move(client)), model_(std::move(model)), options_(std::move(options)) {}

asio::awaitable<std::expected<AgentClientRound, LeadModelFailure>> LeadClientHandle::run_round(
    LeadRequest request, std::shared_ptr<ImageFence> fence) {
  // The fence travels inside the request, so it has to be set before the request is moved into the
  // turn.
  request.image_fence = std::move(fence);
  // The round's deltas are not shown to anybody: the session offers the finished answer as a whole.
  auto turn = co_await run_lead_turn(client_, std::move(request), [](LeadStreamDelta&&) {}, options_);
  if (!turn) co_return std::unexpected(std::move(turn.error()));
  co_return client_round_of(std::move(*turn));
}

AgentClientRound client_round_of(LeadTurnSuccess&& turn) {
  AgentClientRound round;
  round.usage = {turn.usage.input_tokens, turn.usage.output_tokens};
  // Moving the items leaves the turn without usable items, so a caller must not read them from it
  // afterwards.
  round.items = std::move(turn.items);
  round.stop_reason = turn.stop_reason;
  round.cost = turn.cost;
  return round;
}

}  // namespace nomvel::agentic::provider_transport
