#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

#include <utility>

#include "nomvel/agentic/provider_transport/family_readers.hpp"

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
  // The stream is read by its state's family (family_readers.hpp).
  std::expected<bool, LeadModelFailure> read_event(LeadStreamState& state, std::string_view type,
                                                   const nlohmann::json& data,
                                                   std::vector<LeadStreamDelta>& deltas) const override {
    return read_family_event(state, type, data, deltas);
  }
  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&& state,
                                                         std::vector<LeadStreamDelta>& deltas) const override {
    return finish_family_stream(std::move(state), deltas);
  }
};

}  // namespace

const LeadWireForm& lead_wire_form(WireFamily) {
  static const UnwrittenWireForm unwritten;
  return unwritten;
}

}  // namespace nomvel::agentic::provider_transport
