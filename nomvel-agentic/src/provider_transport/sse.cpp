/*
 * Decodes a server-sent event stream, arriving in chunks of any size, into named events under
 * fixed limits. feed_sse_bytes cuts the chunks into lines, sse_line adds each line's field to the
 * event being built, and a blank line makes sse_dispatch append that event to the caller's list.
 * What is unfinished between calls, and the first fault, live in SseDecoder, so chunks must be fed
 * in stream order to one decoder, with finish_sse_decoder called after the last. sse_feed and
 * sse_finish run the same steps but report any fault as a Protocol failure.
 */
#include "nomvel/agentic/provider_transport/sse.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Storing the fault makes it final: feed_sse_bytes and finish_sse_decoder check it first and
// return it again without reading more.
std::unexpected<SseFault> sse_refused(SseDecoder& decoder, SseFault fault) {
  decoder.fault = fault;
  return std::unexpected(fault);
}

std::expected<void, SseFault> sse_dispatch(SseDecoder& decoder, std::vector<SseEvent>& events) {
  // A blank line with no data before it yields no event and does not count towards the limit; a
  // name given without data is dropped, so it cannot carry over to the next event.
  if (!decoder.has_data) {
    decoder.event.reset();
    return {};
  }
  // Checked before counting, so with max_events of 2 the second event passes and the third is
  // refused.
  if (decoder.events >= decoder.limits.max_events) return sse_refused(decoder, SseFault::Limit);
  ++decoder.events;
  std::string name = decoder.event ? std::move(*decoder.event) : std::string(decoder.limits.unnamed_event);
  events.push_back(SseEvent{std::move(name), std::exchange(decoder.data, std::string())});
  decoder.event.reset();
  decoder.has_data = false;
  return {};
}

std::expected<void, SseFault> sse_line(SseDecoder& decoder, std::string_view line, std::vector<SseEvent>& events) {
  if (line.empty()) return sse_dispatch(decoder, events);
  if (!core::utf8::is_valid(line)) return sse_refused(decoder, SseFault::Framing);
  if (line.front() == ':') return {};
  // Without a colon the whole line is the field name and the value is empty, so a bare "data" adds
  // an empty data line.
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // One space at most is dropped: "data:  x" keeps the value " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // Counts the newline that will join this value to the earlier ones: "data: a" then "data: b"
    // needs 1 + 1 + 1 = 3 bytes for "a\nb".
    const std::size_t joined = decoder.has_data ? 1 : 0;
    if (decoder.data.size() + joined + value.size() > decoder.limits.max_data_bytes) {
      return sse_refused(decoder, SseFault::Limit);
    }
    if (decoder.has_data) decoder.data.push_back('\n');
    decoder.data.append(value);
    // Kept apart from the text itself, because a lone "data:" still makes an event, one whose data
    // is empty.
    decoder.has_data = true;
  } else if (field == "event") {
    if (value.size() > decoder.limits.max_name_bytes) return sse_refused(decoder, SseFault::Limit);
    decoder.event.emplace(value);
  }
  // Any other field, such as "id" or "retry", is ignored.
  return {};
}

// The first CR or LF at or after `from`, or the end.
std::size_t sse_line_end(std::string_view chunk, std::size_t from) {
  const char* begin = chunk.data() + from;
  const char* end = chunk.data() + chunk.size();
  return static_cast<std::size_t>(std::find_if(begin, end, [](char c) { return c == '\n' || c == '\r'; }) -
                                  chunk.data());
}

std::unexpected<LeadModelFailure> lead_framing_refused() {
  return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
}

}  // namespace

std::expected<SseDecoder, SseFault> new_sse_decoder(std::uint32_t max_events, std::uint32_t max_bytes) {
  if (max_events < 1 || max_events > kMaxAgentSseEvents || max_bytes < 1 || max_bytes > kMaxAgentSseStreamBytes) {
    return std::unexpected(SseFault::Limit);
  }
  SseDecoder decoder;
  decoder.limits = SseLimits{.max_line_bytes = kMaxAgentSseLineBytes,
                             .max_data_bytes = kMaxAgentSseDataBytes,
                             .max_name_bytes = kMaxAgentSseNameBytes,
                             .max_stream_bytes = max_bytes,
                             .max_events = max_events,
                             .unnamed_event = "message",
                             .strict_end = true};
  decoder.line.reserve(1'024);
  decoder.data.reserve(4'096);
  return decoder;
}

// Events completed before a fault stay in `events`, even when a later line of the same chunk is
// refused.
std::expected<void, SseFault> feed_sse_bytes(SseDecoder& decoder, std::string_view chunk,
                                             std::vector<SseEvent>& events) {
  if (decoder.fault) return std::unexpected(*decoder.fault);
  // The sum stops at UINT64_MAX instead of wrapping round to a small count that would pass the
  // limit. The whole chunk is counted before any of it is read, so a chunk that crosses the limit
  // adds no events.
  decoder.bytes = chunk.size() > UINT64_MAX - decoder.bytes ? UINT64_MAX : decoder.bytes + chunk.size();
  if (decoder.bytes > decoder.limits.max_stream_bytes) return sse_refused(decoder, SseFault::Limit);
  std::size_t at = 0;
  // The last chunk ended in CR and its line is already handled. An LF here is the second half of
  // that CRLF; read as a line end of its own it would be a blank line and dispatch the event too
  // early. An empty chunk leaves the flag standing.
  if (decoder.pending_cr && !chunk.empty()) {
    decoder.pending_cr = false;
    if (chunk.front() == '\n') at = 1;
  }
  while (at < chunk.size()) {
    const std::size_t end = sse_line_end(chunk, at);
    const std::string_view piece = chunk.substr(at, end - at);
    // The subtraction cannot wrap, since every append to `line` has passed this check and so never
    // takes it beyond max_line_bytes.
    if (piece.size() > decoder.limits.max_line_bytes - decoder.line.size()) {
      return sse_refused(decoder, SseFault::Limit);
    }
    // No line end was found, so the tail waits in `line` for the next chunk.
    if (end == chunk.size()) {
      decoder.line.append(piece);
      break;
    }
    // A line within one chunk is read where it lies; only a line split over chunks is gathered first.
    std::expected<void, SseFault> handled;
    if (decoder.line.empty()) {
      handled = sse_line(decoder, piece, events);
    } else {
      decoder.line.append(piece);
      handled = sse_line(decoder, decoder.line, events);
      decoder.line.clear();
    }
    if (!handled) return handled;
    at = end + 1;
    if (chunk[end] == '\r') {
      if (at == chunk.size()) {
        decoder.pending_cr = true;
      } else if (chunk[at] == '\n') {
        ++at;
      }
    }
  }
  return {};
}

std::expected<void, SseFault> finish_sse_decoder(SseDecoder& decoder, std::vector<SseEvent>& events) {
  if (decoder.fault) return std::unexpected(*decoder.fault);
  // A strict stream must end just after a blank line: "data: x\n" with nothing after it is
  // refused, not delivered as a half-finished event.
  if (decoder.limits.strict_end) {
    if (!decoder.line.empty() || decoder.event || decoder.has_data) return sse_refused(decoder, SseFault::Framing);
    return {};
  }
  // The lenient end treats a last line without its line break as complete, then dispatches
  // whatever event is pending.
  if (!decoder.line.empty()) {
    std::string line = std::exchange(decoder.line, std::string());
    if (auto handled = sse_line(decoder, line, events); !handled) return handled;
  }
  return sse_dispatch(decoder, events);
}

std::expected<void, LeadModelFailure> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                               std::vector<SseEvent>& events) {
  if (!feed_sse_bytes(decoder, chunk, events)) return lead_framing_refused();
  return {};
}

std::expected<void, LeadModelFailure> sse_finish(SseDecoder& decoder, std::vector<SseEvent>& events) {
  if (!finish_sse_decoder(decoder, events)) return lead_framing_refused();
  return {};
}

}  // namespace nomvel::agentic::provider_transport
