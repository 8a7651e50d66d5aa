#pragma once
// The lead model client as the client turn of an agent call: each round of the turn is one lead turn on the
// client's provider, under the call's fence when it shows page images.

#include <memory>
#include <string>

#include "nomvel/agentic/provider_transport/call_sessions.hpp"
#include "nomvel/agentic/provider_transport/lead_client.hpp"

namespace nomvel::agentic::provider_transport {

class LeadClientHandle final : public AgentClientHandle {
 public:
  // `model` is the model the client serves: a session whose route names another is refused before any round.
  LeadClientHandle(LeadProviderClient client, std::string model, LeadTurnOptions options = {});

  std::string_view model() const override { return model_; }
  asio::awaitable<std::expected<AgentClientRound, LeadModelFailure>> run_round(
      LeadRequest request, std::shared_ptr<ImageFence> fence) override;

 private:
  LeadProviderClient client_;
  std::string model_;
  LeadTurnOptions options_;
};

// One finished lead turn as a round of the client turn.
AgentClientRound client_round_of(LeadTurnSuccess&& turn);

}  // namespace nomvel::agentic::provider_transport
