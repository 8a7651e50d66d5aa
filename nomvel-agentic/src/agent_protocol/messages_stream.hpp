#pragma once
// The Messages form of the turn stream reader, behind the same open, feed and finish as the Responses form.

#include <expected>
#include <memory>
#include <string_view>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace nomvel::agentic::agent_protocol {

class MessagesStreamReader;
struct MessagesStreamReaderDelete {
  void operator()(MessagesStreamReader* reader) const;
};
using MessagesStreamReaderBox = std::unique_ptr<MessagesStreamReader, MessagesStreamReaderDelete>;

MessagesStreamReaderBox open_messages_stream(const ModelRoute& route, provider_transport::SseDecoder decoder,
                                             std::shared_ptr<const provider_transport::AgentTurnContext> turn_context,
                                             CallChecks checks);
// As `feed_turn_stream` and `finish_turn_stream`; a fault is sticky.
std::expected<StreamProgress, StreamFaultValue> feed_messages_stream(MessagesStreamReader& reader,
                                                                     std::string_view chunk);
std::expected<TurnOutcome, StreamFaultValue> finish_messages_stream(MessagesStreamReader& reader);

}  // namespace nomvel::agentic::agent_protocol
