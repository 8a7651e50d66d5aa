#pragma once
// The turn stream reader as the agent calls drive it: the streamed turn hands it the body chunk by chunk and takes
// back each chunk's text deltas as events, a fault as the protocol fault with the last Responses event kind in the
// phase byte, and at the end the turn's answer. The full outcome, with its proposed call, goes to the protocol
// layer's hand-over as the answer is made: the decoder itself ends with the call.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "nomvel/agentic/provider_transport/agent_protocol.hpp"

namespace nomvel::agentic::agent_protocol {

// The event kind of a text delta.
inline constexpr std::uint8_t kTurnTextDeltaEvent = 1;

class TurnStreamDecoder final : public provider_transport::AgentStreamDecoder {
 public:
  using OutcomeHandOver = std::function<void(TurnOutcome)>;
  TurnStreamDecoder(TurnStreamReaderBox reader, const provider_transport::AgentRequestIdentities& identities,
                    OutcomeHandOver hand_over);

  std::expected<std::vector<provider_transport::AgentStreamEvent>, provider_transport::DecoderFault> feed(
      std::string_view chunk) override;
  // Usage is input and output; the form is the stop reason, `complete` 1 for a completed outcome, the lowest flag
  // bit the single-call flag.
  std::expected<provider_transport::AgentTurnAnswer, provider_transport::DecoderFault> finish() override;

 private:
  provider_transport::DecoderFault decoder_fault(StreamFaultValue fault) const;

  TurnStreamReaderBox reader_;
  provider_transport::AgentRequestIdentities identities_;
  OpenAiEventKind last_kind_ = OpenAiEventKind::None;
  OutcomeHandOver hand_over_;
};

// The decoder for a turn on `route`; a refused reader is its fault byte.
std::expected<std::unique_ptr<TurnStreamDecoder>, provider_transport::DecoderFault> start_turn_stream_decoder(
    const ModelRoute& route, std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
    CallChecks checks, const provider_transport::AgentRequestIdentities& identities,
    TurnStreamDecoder::OutcomeHandOver hand_over);

}  // namespace nomvel::agentic::agent_protocol
