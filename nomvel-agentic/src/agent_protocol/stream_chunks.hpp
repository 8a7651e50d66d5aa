#pragma once
// The framing both stream readers share: a chunk is decoded into events and each is handed to the reader's own
// grammar; the end of the body must close the last event. A decoder fault is the stream's fault of the same byte.

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace nomvel::agentic::agent_protocol {

// `intake(event, deltas)` gives `std::expected<void, StreamFaultValue>`; the first fault ends the chunk.
template <class Intake>
std::expected<StreamProgress, StreamFaultValue> read_stream_chunk(
    provider_transport::SseDecoder& decoder, std::vector<provider_transport::SseEvent>& events,
    const std::shared_ptr<const provider_transport::AgentTurnContext>& context, std::string_view chunk,
    Intake&& intake) {
  events.clear();
  if (auto fed = provider_transport::feed_sse_bytes(decoder, chunk, events); !fed) {
    return std::unexpected(stream_fault_value(static_cast<StreamFault>(fed.error())));
  }
  StreamProgress progress{context, {}};
  for (const provider_transport::SseEvent& event : events) {
    if (auto handled = intake(event, progress.deltas); !handled) return std::unexpected(handled.error());
  }
  return progress;
}

inline std::expected<void, StreamFaultValue> finish_stream_framing(provider_transport::SseDecoder& decoder) {
  std::vector<provider_transport::SseEvent> none{};
  if (auto finished = provider_transport::finish_sse_decoder(decoder, none); !finished) {
    return std::unexpected(stream_fault_value(static_cast<StreamFault>(finished.error())));
  }
  return {};
}

}  // namespace nomvel::agentic::agent_protocol
