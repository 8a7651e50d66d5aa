#pragma once
// The one-byte fault of a streamed turn (the transport's protocol fault: it reports what the readers refuse), and
// the reply limits a route hands its stream reader.

#include <cstdint>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"

namespace nomvel::agentic::agent_protocol {

using StreamFault = provider_transport::ProtocolFault;

// The reply limits of a route, read by the turn stream reader.
struct TurnStreamLimits {
  std::uint32_t max_stream_bytes = 0;
  std::uint32_t max_events = 0;
  std::uint32_t max_text_bytes = 0;
  std::uint32_t max_argument_bytes = 0;
  std::uint8_t max_function_calls = 0;
  friend bool operator==(const TurnStreamLimits&, const TurnStreamLimits&) = default;
};

// What every route of this system carries.
inline constexpr TurnStreamLimits kTurnStreamLimits{.max_stream_bytes = 1'048'576,
                                                    .max_events = 2'048,
                                                    .max_text_bytes = 32'768,
                                                    .max_argument_bytes = 16'384,
                                                    .max_function_calls = 1};

}  // namespace nomvel::agentic::agent_protocol
