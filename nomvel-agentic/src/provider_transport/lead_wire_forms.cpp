#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"

#include <utility>

#include "nomvel/agentic/provider_transport/family_readers.hpp"
#include "provider_transport/family_writers.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// One form serves every family: the body is written in the endpoint's family (family_writers.hpp) and the stream is
// read by its state's family (family_readers.hpp), so the two sides of a family cannot be paired wrongly.
class FamilyWireForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint& endpoint,
                                                             const LeadRequest& request) const override {
    return write_family_body(endpoint, request);
  }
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
  static const FamilyWireForm form;
  return form;
}

}  // namespace nomvel::agentic::provider_transport
