#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// The body is written in the endpoint's family (family_writers.hpp). A family whose events have no reader yet fails
// its stream (`Protocol`) rather than half-reading a provider's answer.
class UnwrittenWireForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint& endpoint,
                                                             const LeadRequest& request) const override {
    return write_family_body(endpoint, request);
  }
  std::expected<bool, LeadModelFailure> read_event(LeadStreamState&, std::string_view, const nlohmann::json&,
                                                   std::vector<LeadStreamDelta>&) const override {
    return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  }
  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&&,
                                                         std::vector<LeadStreamDelta>&) const override {
    return std::unexpected(lead_failure(LeadModelFailureKind::Protocol));
  }
};

}  // namespace

const LeadWireForm& lead_wire_form(WireFamily) {
  static const UnwrittenWireForm unwritten;
  return unwritten;
}

}  // namespace nomvel::agentic::provider_transport
