#pragma once
// The framing of a streamed answer into server-sent events: lines ended by CR LF, CR or LF (also when the CR and the
// LF arrive in different chunks), "data" lines joined by "\n", "event" naming the event, comments and every other
// field ignored. Everything a provider sends is bounded: a line, an event's data, the events of a stream and the
// stream's bytes; passing a bound is `Protocol`, never a cut.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxSseLineBytes = 4'194'304;
inline constexpr std::size_t kMaxSseDataBytes = 4'194'304;
inline constexpr std::uint64_t kMaxSseStreamBytes = 50'331'648;
inline constexpr std::uint64_t kMaxSseEvents = 200'000;

// One stream's framing state; used for one body only.
struct SseDecoder {
  std::string line;
  // The last line ended with a CR: an LF right after it (in this chunk or the next) ends nothing.
  bool pending_cr = false;
  std::string event;
  std::string data;
  bool has_data = false;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
};

// Frames one body chunk, appending each event it completes to `events`.
std::expected<void, LeadModelFailure> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                               std::vector<SseEvent>& events);

// One whole line, without its end: an empty line dispatches the pending event.
std::expected<void, LeadModelFailure> sse_line(SseDecoder& decoder, std::string_view line,
                                               std::vector<SseEvent>& events);

// The end of the body: a line still open is handled as a line, then a pending event is dispatched, so that a last
// event without its blank line is still delivered.
std::expected<void, LeadModelFailure> sse_finish(SseDecoder& decoder, std::vector<SseEvent>& events);

}  // namespace nomvel::agentic::provider_transport
