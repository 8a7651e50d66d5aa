#pragma once
// The event sink a discovery call's turn streams into. Its events are kept in the call's bounded capture while they
// belong to the call's request and their text stays within 65,536 bytes; an event of another request, or text past
// the bound, closes the sink for good and drops what it held, so the answer reader never sees part of an answer.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "nomvel/agentic/agent_manifest_discovery/capture.hpp"
#include "nomvel/agentic/provider_transport/agent_policy.hpp"

namespace nomvel::agentic::agent_manifest_discovery {

class DiscoveryEventSink final : public provider_transport::AgentEventSink {
 public:
  // Opens the capture for `call` on `context` (refused as `open_discovery_capture` refuses); the sink then takes the
  // events of the request `request` alone.
  static std::expected<DiscoveryEventSink, CaptureRefusal> open(
      const DiscoveryCallState& call, const DiscoveryContextState& context,
      const provider_transport::AgentRequestIdentities& request);

  bool accept_stream_event(const provider_transport::AgentStreamEvent& event) override;
  // The finished answer is taken only from the same request while the sink is open; another request's closes it.
  bool offer_answer(const provider_transport::AgentTurnAnswer& answer) override;

  bool closed() const { return !capture_ || capture_->closed(); }
  // The captured text, handed to the answer reader as `take_discovery_text` allows; `Closed` once the sink closed.
  std::expected<std::string, CaptureRefusal> take_text(const DiscoveryCallState& now,
                                                       const std::function<bool()>& progress_accepts);

 private:
  DiscoveryEventSink(DiscoveryCallState call, DiscoveryCapture capture,
                     const provider_transport::AgentRequestIdentities& request)
      : call_(call), capture_(std::move(capture)), request_(request) {}
  bool belongs(const provider_transport::AgentRequestIdentities& found);

  DiscoveryCallState call_;
  std::optional<DiscoveryCapture> capture_;  // none once an event of another request closed the sink
  provider_transport::AgentRequestIdentities request_;
};

}  // namespace nomvel::agentic::agent_manifest_discovery
