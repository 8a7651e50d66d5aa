#include "nomvel/agentic/provider_transport/sse.hpp"

#include <algorithm>
#include <cstring>

#include "nomvel/core/utf8.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

std::unexpected<LeadModelFailure> refused_framing() {
  return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
}

std::expected<void, LeadModelFailure> dispatch(SseDecoder& decoder, std::vector<SseEvent>& events) {
  if (!decoder.has_data) {
    decoder.event.clear();
    return {};
  }
  if (decoder.events >= kMaxSseEvents) return refused_framing();
  ++decoder.events;
  events.push_back(SseEvent{std::move(decoder.event), std::move(decoder.data)});
  decoder.event.clear();
  decoder.data.clear();
  decoder.has_data = false;
  return {};
}

// The first CR or LF at or after `from`, or the end.
std::size_t line_end(std::string_view chunk, std::size_t from) {
  const char* begin = chunk.data() + from;
  const char* end = chunk.data() + chunk.size();
  return static_cast<std::size_t>(std::find_if(begin, end, [](char c) { return c == '\n' || c == '\r'; }) -
                                  chunk.data());
}

}  // namespace

std::expected<void, LeadModelFailure> sse_line(SseDecoder& decoder, std::string_view line,
                                               std::vector<SseEvent>& events) {
  if (line.empty()) return dispatch(decoder, events);
  if (!core::utf8::is_valid(line)) return refused_framing();
  if (line.front() == ':') return {};
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    const std::size_t joined = decoder.has_data ? 1 : 0;
    if (decoder.data.size() + joined + value.size() > kMaxSseDataBytes) return refused_framing();
    if (decoder.has_data) decoder.data.push_back('\n');
    decoder.data.append(value);
    decoder.has_data = true;
  } else if (field == "event") {
    decoder.event.assign(value);
  }
  return {};
}

std::expected<void, LeadModelFailure> sse_feed(SseDecoder& decoder, std::string_view chunk,
                                               std::vector<SseEvent>& events) {
  decoder.bytes = chunk.size() > UINT64_MAX - decoder.bytes ? UINT64_MAX : decoder.bytes + chunk.size();
  if (decoder.bytes > kMaxSseStreamBytes) return refused_framing();
  std::size_t at = 0;
  if (decoder.pending_cr && !chunk.empty()) {
    decoder.pending_cr = false;
    if (chunk.front() == '\n') at = 1;
  }
  while (at < chunk.size()) {
    const std::size_t end = line_end(chunk, at);
    const std::string_view piece = chunk.substr(at, end - at);
    if (piece.size() > kMaxSseLineBytes - decoder.line.size()) return refused_framing();
    if (end == chunk.size()) {
      decoder.line.append(piece);
      break;
    }
    // A line within one chunk is read where it lies; only a line split over chunks is gathered first.
    std::expected<void, LeadModelFailure> handled;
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

std::expected<void, LeadModelFailure> sse_finish(SseDecoder& decoder, std::vector<SseEvent>& events) {
  if (!decoder.line.empty()) {
    std::string line = std::move(decoder.line);
    decoder.line.clear();
    if (auto handled = sse_line(decoder, line, events); !handled) return handled;
  }
  return dispatch(decoder, events);
}

}  // namespace nomvel::agentic::provider_transport
