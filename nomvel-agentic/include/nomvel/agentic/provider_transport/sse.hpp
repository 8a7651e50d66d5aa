#pragma once
// The framing of a streamed answer into server-sent events: lines ended by CR LF, CR or LF (also when the CR and the
// LF arrive in different chunks), "data" lines joined by "\n", "event" naming the event, comments and every other
// field ignored. Everything a provider sends is bounded: a line, an event's data, an event's name, the events of a
// stream and the stream's bytes; passing a bound is a fault, never a cut. One machine serves both readers of
// streamed answers, each with its own bounds: the lead model client's, and the agent turn's stricter ones, which
// also want the blank line after the last event.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace nomvel::agentic::provider_transport {

// The values are the agent protocol's fault bytes of the same meaning.
enum class SseFault : std::uint8_t { Framing = 14, Limit = 15 };

struct SseLimits {
  std::size_t max_line_bytes = 0;
  std::size_t max_data_bytes = 0;
  std::size_t max_name_bytes = 0;
  std::uint64_t max_stream_bytes = 0;
  std::uint64_t max_events = 0;
  // An event without an "event" line is named so.
  std::string_view unnamed_event;
  // At the end of the body an open line or event is a framing fault rather than delivered.
  bool strict_end = false;
};

inline constexpr std::size_t kMaxSseLineBytes = 4'194'304;
inline constexpr std::size_t kMaxSseDataBytes = 4'194'304;
inline constexpr std::uint64_t kMaxSseStreamBytes = 50'331'648;
inline constexpr std::uint64_t kMaxSseEvents = 200'000;

inline constexpr SseLimits kLeadSseLimits{.max_line_bytes = kMaxSseLineBytes,
                                          .max_data_bytes = kMaxSseDataBytes,
                                          .max_name_bytes = kMaxSseLineBytes,
                                          .max_stream_bytes = kMaxSseStreamBytes,
                                          .max_events = kMaxSseEvents,
                                          .unnamed_event = "",
                                          .strict_end = false};

// The agent turn's bounds; the events and bytes of a stream are the route's.
inline constexpr std::size_t kMaxAgentSseLineBytes = 524'288;
inline constexpr std::size_t kMaxAgentSseDataBytes = 524'288;
inline constexpr std::size_t kMaxAgentSseNameBytes = 128;
inline constexpr std::uint32_t kMaxAgentSseEvents = 4'096;
inline constexpr std::uint32_t kMaxAgentSseStreamBytes = 2'097'152;

// One stream's framing state; used for one body only.
struct SseDecoder {
  SseLimits limits = kLeadSseLimits;
  std::string line;
  // The last line ended with a CR: an LF right after it (in this chunk or the next) ends nothing.
  bool pending_cr = false;
  std::optional<std::string> event;
  std::string data;
  bool has_data = false;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  // The first fault, given back by every later call without reading.
  std::optional<SseFault> fault;
};

// The agent turn's decoder: `Limit` unless the events are 1..4,096 and the bytes 1..2,097,152.
std::expected<SseDecoder, SseFault> new_sse_decoder(std::uint32_t max_events, std::uint32_t max_bytes);

// Frames one body chunk, appending each event it completes to `events`. The byte bound is checked before any byte
// of the chunk is looked at.
std::expected<void, SseFault> feed_sse_bytes(SseDecoder& decoder, std::string_view chunk,
                                             std::vector<SseEvent>& events);
// The end of the body. Under the strict end an open line, name or data is `Framing`; otherwise a line still open is
// handled as a line and a pending event dispatched, so that a last event without its blank line is still delivered.
std::expected<void, SseFault> finish_sse_decoder(SseDecoder& decoder, std::vector<SseEvent>& events);

// The lead model client's view: every fault is `Protocol`.
std::expected<void, LeadModelFailure> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                               std::vector<SseEvent>& events);
std::expected<void, LeadModelFailure> sse_finish(SseDecoder& decoder, std::vector<SseEvent>& events);

}  // namespace nomvel::agentic::provider_transport
