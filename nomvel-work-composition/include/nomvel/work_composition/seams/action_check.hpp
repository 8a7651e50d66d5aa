#pragma once
// What the reading stewards ask of the semantic page layer before they hand the controller an act of their own: its
// check that the node's role and state admit the act, which gives the act as it will run or nothing. And what the
// site-work steward asks of the decision calls to find the control that opens one view of a known app.

#include <cstdint>
#include <optional>

#include "nomvel/agentic/observation/semantic_action.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::work_composition::seams {

// Two further values a click-or-scroll request carries to the check.
struct ActCheckSettings {
  std::uint8_t kind = 0;
  std::uint32_t value = 0;
  friend bool operator==(const ActCheckSettings&, const ActCheckSettings&) = default;
};

struct ActCheckRequest {
  agentic::observation::PageActionPayload action{};  // the operation and the node's ref
  std::optional<ActCheckSettings> settings{};
  agentic::observation::ActionVerification outcome_codes{};
  std::uint32_t settle_millis = 0;
  friend bool operator==(const ActCheckRequest&, const ActCheckRequest&) = default;
};

class ActionCheck {
 public:
  virtual ~ActionCheck() = default;
  // The checked act, or none when the node's role and state do not admit the operation.
  virtual std::optional<agentic::observation::ProposedPageAction> check_action_against_node(
      const ActCheckRequest& request, const agentic::observation::SemanticSnapshot& observation) const = 0;
};

class AppViewControls {
 public:
  virtual ~AppViewControls() = default;
  // The ref of the clickable, public, enabled control whose label names that view of the app, or 0.
  virtual std::uint16_t find_app_view_control(const agentic::observation::SemanticSnapshot& observation,
                                              std::uint16_t view) const = 0;
};

}  // namespace nomvel::work_composition::seams
