/*
 * Feeds streamed event text into a discovery capture, but only while each event's identities match
 * the request the sink was opened for. One foreign event or answer discards the capture, and
 * take_text then returns Closed.
 */
#include "nomvel/agentic/agent_manifest_discovery/event_sink.hpp"

#include <array>
#include <string_view>

namespace nomvel::agentic::agent_manifest_discovery {

std::expected<DiscoveryEventSink, CaptureRefusal> DiscoveryEventSink::open(
    const DiscoveryCallState& call, const DiscoveryContextState& context,
    const provider_transport::AgentRequestIdentities& request) {
  auto capture = open_discovery_capture(call, context);
  if (!capture) return std::unexpected(capture.error());
  return DiscoveryEventSink(call, std::move(*capture), request);
}

bool DiscoveryEventSink::belongs(const provider_transport::AgentRequestIdentities& found) {
  if (closed()) return false;
  if (provider_transport::request_identities_match(found, request_)) return true;
  capture_.reset();
  return false;
}

bool DiscoveryEventSink::accept_stream_event(const provider_transport::AgentStreamEvent& event) {
  if (!belongs(event.identities)) return false;
  // Appending is checked against the call stored at opening, whereas take_text compares the
  // capture with the call as the caller sees it at that moment.
  const std::array<std::string_view, 1> pieces{event.text};
  return append_discovery_text(*capture_, call_, pieces).has_value();
}

// Checks the answer's identities only; its content adds nothing to the captured text.
bool DiscoveryEventSink::offer_answer(const provider_transport::AgentTurnAnswer& answer) {
  return belongs(answer.identities);
}

std::expected<std::string, CaptureRefusal> DiscoveryEventSink::take_text(
    const DiscoveryCallState& now, const std::function<bool()>& progress_accepts) {
  if (!capture_) return std::unexpected(CaptureRefusal::Closed);
  return take_discovery_text(*capture_, now, progress_accepts);
}

}  // namespace nomvel::agentic::agent_manifest_discovery
