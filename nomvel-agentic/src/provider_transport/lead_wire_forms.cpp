#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// The place of a family whose body and events have no form yet: a turn refuses before anything is sent
// (`BadRequest`), and a stream it could not read fails (`Protocol`), rather than half-reading a provider's answer.
class UnwrittenWireForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint&,
                                                             const LeadRequest&) const override {
    return std::unexpected(lead_failure(LeadModelFailureKind::BadRequest));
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
