#pragma once
// One wire family's own part of a lead turn: writing the request body as a JSON value, reading the family's stream
// events once the shared rules have settled their type, and the family's finish step. The lead client reaches the
// four families through `lead_wire_form`; the shared steps (body serialisation, end markers, event types, calling
// order) are written once around it.

#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/agentic/provider_transport/lead_failure.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace nomvel::agentic::provider_transport {

class LeadWireForm {
 public:
  virtual ~LeadWireForm() = default;

  // The body as one JSON object, or the request's failure.
  virtual std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint& endpoint,
                                                                     const LeadRequest& request) const = 0;

  // One parsed event. `type` is the event's type for Responses and Messages ("type" member, else the SSE event
  // name) and empty for the families whose chunks carry none. A type the family does not list is ok, not done.
  virtual std::expected<bool, LeadModelFailure> read_event(LeadStreamState& state, std::string_view type,
                                                           const nlohmann::json& data,
                                                           std::vector<LeadStreamDelta>& deltas) const = 0;

  // Maps the family's terminal information to the answer; `Protocol` when the stream ended without it.
  virtual std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&& state,
                                                                 std::vector<LeadStreamDelta>& deltas) const = 0;
};

// The family's built form.
const LeadWireForm& lead_wire_form(WireFamily family);

}  // namespace nomvel::agentic::provider_transport
