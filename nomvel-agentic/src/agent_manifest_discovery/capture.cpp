/*
 * Gathers the text of one discovery call under a size limit and gives it out once. A capture is
 * opened for a call, appended to piece by piece and then taken. Taking it, or failing a check
 * while it is open, closes it for good, and later appends and takes get Closed.
 */
#include "nomvel/agentic/agent_manifest_discovery/capture.hpp"

namespace nomvel::agentic::agent_manifest_discovery {

// Returns the reason it was given, so a caller can close and refuse in one expression.
CaptureRefusal DiscoveryCapture::close(CaptureRefusal why) {
  closed_ = true;
  std::string().swap(text_);  // the reserved room goes too
  return why;
}

std::expected<DiscoveryCapture, CaptureRefusal> open_discovery_capture(const DiscoveryCallState& call,
                                                                       const DiscoveryContextState& context) {
  if (!context.ready) return std::unexpected(CaptureRefusal::NotReady);
  if (context.identity != call.identity) return std::unexpected(CaptureRefusal::IdentityChanged);
  DiscoveryCapture capture;
  capture.identity_ = call.identity;
  capture.call_counter_ = call.call_counter;
  // Appends never pass this limit, so the room reserved here is enough for the whole capture.
  capture.text_.reserve(kMaxDiscoveryTextBytes);
  return capture;
}

std::expected<void, CaptureRefusal> append_discovery_text(DiscoveryCapture& capture, const DiscoveryCallState& call,
                                                          std::span<const std::string_view> pieces) {
  if (capture.closed_) return std::unexpected(CaptureRefusal::Closed);
  if (call.identity != capture.identity_) return std::unexpected(capture.close(CaptureRefusal::IdentityChanged));
  std::size_t total = capture.text_.size();
  for (const std::string_view piece : pieces) {
    // The total never exceeds the limit, so the subtraction cannot wrap. All pieces are measured
    // before one is appended: were the limit 100, with 90 held, pieces of 6 and 5 would fail at
    // the second, as 5 is more than the 4 left.
    if (piece.size() > kMaxDiscoveryTextBytes - total) return std::unexpected(capture.close(CaptureRefusal::TooLong));
    total += piece.size();
  }
  for (const std::string_view piece : pieces) capture.text_.append(piece);
  return {};
}

std::expected<std::string, CaptureRefusal> take_discovery_text(DiscoveryCapture& capture,
                                                               const DiscoveryCallState& call,
                                                               const std::function<bool()>& progress_accepts) {
  if (capture.closed_) return std::unexpected(CaptureRefusal::Closed);
  if (call.call_counter != capture.call_counter_ || call.identity != capture.identity_ || call.stop_pending) {
    return std::unexpected(capture.close(CaptureRefusal::CallChanged));
  }
  // Asked last, once the call is known to match. An empty function counts as a refusal, and either
  // way the text is dropped.
  if (!progress_accepts || !progress_accepts()) return std::unexpected(capture.close(CaptureRefusal::Progress));
  std::string text = std::move(capture.text_);
  capture.close(CaptureRefusal::Closed);
  return text;
}

}  // namespace nomvel::agentic::agent_manifest_discovery
